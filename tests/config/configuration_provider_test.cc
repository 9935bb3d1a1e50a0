/*
 * Checks what a command line turns into: mount point, local host name, password, driver command,
 * switches and flags. The fixture's parse() builds a fresh provider for each line from services(),
 * which puts fixture members in place of the host name lookup and the password stream, and returns
 * either a record or an error text. parsed() is the variant for lines that must succeed. Many
 * tests walk a table of cases; the terminal test instead needs a pseudo-terminal and a second
 * thread, because the parse waits there until a line is typed.
 */
#include "config/configuration_provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "config/golden_file.h"
#include "config/windows_configuration.h"
#include "core/exceptions.h"
#include "datacache/path_sequence_predictor.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using Words = std::vector<std::string>;

// Parses command lines through the platform provider with a scripted host name
// and password input.
class ProviderTest : public testing::Test {
 protected:
  struct Run {
    std::unique_ptr<WindowsConfiguration> configuration;
    std::string error;  // empty when the line parsed
    std::string help;
  };

  // A refused line comes back with the error text set and a null configuration, so callers must
  // check before dereferencing. An exception that does not derive from Exception passes through
  // and fails the test.
  Run parse(const Words& words) {
    std::vector<const char*> arguments{"vyr-client"};
    for (const std::string& word : words) arguments.push_back(word.c_str());
    WindowsConfigurationProvider provider(services());
    Run run;
    try {
      run.configuration =
          provider.parseCommandLine(static_cast<int>(arguments.size()), arguments.data());
      run.help = provider.helpText(run.configuration->hiddenOptions);
    } catch (const Exception& e) {
      run.error = e.what();
    }
    return run;
  }

  // The parsed record; fails the test when the line does not parse.
  WindowsConfiguration& parsed(const Words& words) {
    // Keeping the run in the fixture keeps the returned reference valid until the test ends.
    // Growth of the vector moves only the unique_ptr, not the record it owns.
    runs_.push_back(parse(words));
    EXPECT_EQ(runs_.back().error, "");
    // EXPECT_EQ does not stop the test, so the throw keeps a null record from being dereferenced
    // below.
    if (!runs_.back().configuration) throw std::runtime_error("no record");
    return *runs_.back().configuration;
  }

  // The lambda and the stream pointer refer to the fixture, so a provider built from these
  // services must not outlive it. Changes to systemHostname_ or hostnameError_ after this call
  // still take effect, since they are read at lookup time.
  ProviderServices services() {
    ProviderServices s;
    s.localHostname = [this] {
      // Counted before the possible throw, so failed lookups are included.
      ++lookups_;
      if (hostnameError_) throw SocketException("no name for this host");
      return systemHostname_;
    };
    s.countPrefetchPatterns = [](const std::string& list) {
      return PathSequencePredictor(list).patterns().size();
    };
    s.passwordInput = &input_;
    return s;
  }

  std::string systemHostname_ = "client.example.com";
  bool hostnameError_ = false;
  int lookups_ = 0;
  std::istringstream input_;
  std::vector<Run> runs_;
};

// Host and password in one place, so that a test adds only the words it is about.
const Words kMaster = {"-H", "master", "-p", "secret"};

// The first list is taken by value, which leaves kMaster unchanged for the next case.
Words with(Words words, const Words& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

TEST_F(ProviderTest, PositionalWordsGiveTheMountPoint) {
  struct Case {
    Words words;
    std::string mountPoint;
    std::string error;
  };
  // The rows also fix which complaint comes first: an empty line lacks both host and mount point
  // and reports the mount point. With surplus words only the first one is named, so "b c" after
  // the mount point gives "b ...".
  const Case cases[] = {
      {{}, "", "mount point argument not provided"},
      {kMaster, "", "mount point argument not provided"},
      {with(kMaster, {"/mnt/vyr"}), "/mnt/vyr", ""},
      {with(kMaster, {"V:"}), "V:", ""},
      {with(kMaster, {"/mnt/vyr", "/mnt/other"}), "", "superfluous arguments: /mnt/other ..."},
      {with(kMaster, {"/mnt/vyr", "b", "c"}), "", "superfluous arguments: b ..."},
      {{"--help"}, "", ""},
      {{"-v", "a", "b"}, "", ""},
      // Validation runs after the mount point.
      {{"/mnt/vyr"}, "", "host not set"},
      // An unknown option wins over help.
      {{"--help", "--no-such-option"}, "", "--no-such-option is not a recognized option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Run run = parse(c.words);
    EXPECT_EQ(run.error, c.error);
    // Rows that expect an error have no record, and their mountPoint column is not looked at.
    if (run.configuration) {
      EXPECT_EQ(run.configuration->mountPoint, c.mountPoint);
    }
  }
}

TEST_F(ProviderTest, LocalHostNameIsCutAtTheFirstDotUnlessGiven) {
  struct Case {
    std::string system;
    Words words;
    std::string localHostname;
    int lookups;
  };
  // Only the name from the system is shortened: "client.example.com" and "client." both become
  // "client". A name given as an option keeps its dots and causes no lookup.
  const Case cases[] = {
      {"client.example.com", with(kMaster, {"/m"}), "client", 1},
      {"client", with(kMaster, {"/m"}), "client", 1},
      {"client.", with(kMaster, {"/m"}), "client", 1},
      {"unused", with(kMaster, {"--local-hostname=given.example.com", "/m"}), "given.example.com",
       0},
      // Help still asks the system.
      {"helper.lan", {"--help"}, "helper", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    systemHostname_ = c.system;
    // Reset for each row, so the count covers a single parse.
    lookups_ = 0;
    EXPECT_EQ(parsed(c.words).localHostname, c.localHostname);
    EXPECT_EQ(lookups_, c.lookups);
  }
  hostnameError_ = true;
  EXPECT_EQ(parse(with(kMaster, {"/m"})).error,
            "Unable to retrieve local hostname; specify it in the --local-hostname parameter: "
            "no name for this host");
  // The 32 characters end inside the word "hostname"; that is enough to show that a failed lookup
  // stops even a request for help.
  EXPECT_EQ(parse({"--help"}).error.substr(0, 32), "Unable to retrieve local hostnam");
}

TEST_F(ProviderTest, PasswordFileLosesOnlyTrailingLineEnds) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string password;
  };
  // Line ends are removed from the end only, in whatever mix of CR and LF, while spaces, tabs and
  // inner line ends stay. The last row gives its length, 3 + 1 + 6 = 10, because a plain literal
  // would stop at the NUL.
  const Case cases[] = {
      {"secret\r\n\r\n", "secret"},
      {"  spaced out \t\n", "  spaced out \t"},
      {"two\r\nlines\n\n", "two\r\nlines"},
      {"", ""},
      {"\n\r\n", ""},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    std::string path = dir.write("password", c.content);
    EXPECT_EQ(parsed({"-H", "m", "--password-file", path, "/m"}).password, c.password);
  }
}

TEST_F(ProviderTest, PasswordFileErrors) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  // A FIFO without a writer would block the start; a device or a huge file
  // would fill the memory.
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.path("huge");
  std::filesystem::resize_file(dir.write("huge", ""), 1 << 30);  // sparse
  const std::string notRegular = "error opening password file: not a regular file";
  const std::string tooLong = "error reading password file: longer than 65536 bytes";
  // The limit is 65536 bytes: 65537 is refused here, and exactly 65536 is accepted after the loop.
  const Case cases[] = {
      {dir.path("missing"), "error opening password file"},
      {dir.root().string(), notRegular},
      {"/dev/zero", notRegular},
      {fifo, notRegular},
      {huge, tooLong},
      {dir.write("long", std::string(65537, 'x')), tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse({"-H", "m", "--password-file=" + c.path, "/m"}).error, c.error);
  }
  EXPECT_EQ(
      parsed({"-H", "m", "--password-file", dir.write("longest", std::string(65536, 'x')), "/m"})
          .password.size(),
      65536u);
  // A password on the command line means the file is never opened.
  EXPECT_EQ(
      parsed({"-H", "m", "-p", "given", "--password-file", dir.path("missing"), "/m"}).password,
      "given");
  // Help and version never read it either.
  EXPECT_EQ(parse({"--help", "--password-file", dir.path("missing")}).error, "");
}

TEST_F(ProviderTest, PasswordFromOneLineOfInput) {
  struct Case {
    std::string input;
    Words words;
    std::string password;
    std::string left;  // what the parse leaves of the input
  };
  // One line is consumed and the rest stays in the stream, as with "next line\n" in the first row.
  // The line end goes, with a CR before it, but spaces are part of the password. Empty input gives
  // an empty password, not an error.
  const Case cases[] = {
      {"typed\nnext line\n", {"/m"}, "typed", "next line\n"},
      {"typed\r\n", {"/m"}, "typed", ""},
      {" no line end ", {"/m"}, " no line end ", ""},
      {"", {"/m"}, "", ""},
      {"\n", {"/m"}, "", ""},
      // Kerberos needs no password, and driver commands and help read nothing.
      {"unread\n", {"--kerberos", "--master-netbios-name=M", "/m"}, "", "unread\n"},
      {"unread\n", {"--driver-info"}, "", "unread\n"},
      {"unread\n", {"--help"}, "", "unread\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A row that ran into the end of its input leaves the stream flags set, and str() replaces
    // only the text. Without clear() the next row could not read anything.
    input_.clear();
    input_.str(c.input);
    EXPECT_EQ(parsed(with({"-H", "m"}, c.words)).password, c.password);
    // Reads the buffer directly, so white space is kept and flags left by the parse do not matter.
    std::string left(std::istreambuf_iterator<char>(input_), {});
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(ProviderTest, PasswordLineOfInputHasALimit) {
  // The line end does not count towards the limit, so 65537 characters of input still make an
  // acceptable password of 65536.
  input_.str(std::string(65536, 'x') + "\n");
  EXPECT_EQ(parsed({"-H", "m", "/m"}).password.size(), 65536u);
  // Without a line end, standard input would otherwise grow without bound.
  input_.clear();
  input_.str(std::string(65537, 'x'));
  EXPECT_EQ(parse({"-H", "m", "/m"}).error,
            "error reading password from standard input: longer than 65536 bytes");
}

// A pseudo-terminal: the password input reads its follower side, the test
// types on the leader side and sees what the terminal echoes.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    leader_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The follower side can be opened only after grantpt and unlockpt have succeeded on the
    // leader.
    if (leader_ < 0 || ::grantpt(leader_) != 0 || ::unlockpt(leader_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    follower_ = ::open(::ptsname(leader_), O_RDWR | O_NOCTTY);
    if (follower_ < 0) throw std::runtime_error("no pseudo-terminal follower");
  }
  ~Terminal() {
    ::close(follower_);
    ::close(leader_);
  }
  // The object owns two descriptors; a copy would close them a second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int follower() const { return follower_; }
  void type(const std::string& text) const {
    ASSERT_EQ(::write(leader_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the terminal has shown so far.
  std::string shown() const {
    std::string text;
    char block[256];
    // Reads until the terminal has been quiet for 100 ms, so the call takes at least that long
    // when nothing ends it earlier. What it returns is consumed and will not be shown again.
    for (pollfd ready{leader_, POLLIN, 0}; ::poll(&ready, 1, 100) == 1;) {
      const ssize_t count = ::read(leader_, block, sizeof(block));
      if (count <= 0) break;
      text.append(block, static_cast<std::size_t>(count));
    }
    return text;
  }
  // The echo setting belongs to the terminal, not to a descriptor, so a change made through
  // another descriptor of the follower shows up here.
  bool echoes() const {
    termios settings{};
    ::tcgetattr(follower_, &settings);
    return (settings.c_lflag & ECHO) != 0;
  }

 private:
  int leader_ = -1;
  int follower_ = -1;
};

TEST_F(ProviderTest, PasswordTypedOnATerminalIsNotEchoed) {
  Terminal terminal;
  // Without echo at the start, the wait for it to go off would succeed before the parse had done
  // anything.
  ASSERT_TRUE(terminal.echoes());
  // The stream owns its own descriptor of the follower side.
  __gnu_cxx::stdio_filebuf<char> buffer(::dup(terminal.follower()), std::ios::in);
  std::istream typed(&buffer);
  std::ostringstream prompt;
  ProviderServices s = services();
  s.passwordInput = &typed;
  s.passwordTerminal = terminal.follower();
  s.promptOutput = &prompt;
  std::string password;
  // The parse blocks until a line arrives, so it runs beside the thread that types. The main
  // thread reads password and prompt only after join().
  std::thread reader([&] {
    WindowsConfigurationProvider provider(s);
    const char* arguments[] = {"vyr-client", "-H", "m", "/m"};
    password = provider.parseCommandLine(4, arguments)->password;
  });
  // The user types after the prompt, once the echo is off.
  EXPECT_TRUE(eventually([&] { return !terminal.echoes(); }));
  // Typed even if the wait above failed: the reader needs a line to finish, and leaving the test
  // with a joinable thread would end the process through std::terminate.
  terminal.type("typed secret\n");
  reader.join();
  EXPECT_EQ(password, "typed secret");
  // The user's own Enter is not echoed, so the line break after the prompt has to come from the
  // provider.
  EXPECT_EQ(prompt.str(), "Password: \n");
  EXPECT_EQ(terminal.shown().find("secret"), std::string::npos);
  EXPECT_TRUE(terminal.echoes());
}

TEST_F(ProviderTest, PasswordValuesOnTheCommandLineAreLocated) {
  struct Case {
    Words words;
    int argument;
    std::size_t offset;
  };
  // Argument numbers count the program name as 0, then "-H" and "m" as 1 and 2, so "-p" is 3 and
  // its separate value 4. The offset skips the option text in the same word: 2 for "-p", 11 for
  // "--password=".
  const Case cases[] = {
      {{"-p", "secret"}, 4, 0},
      {{"-psecret"}, 3, 2},
      {{"--password", "secret"}, 4, 0},
      {{"--password=secret"}, 3, 11},
      // A value that looks like the option belongs to the option before it.
      {{"--user", "-psecret", "--password=secret"}, 5, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::vector<std::string> words = with({"-H", "m"}, c.words);
    words.push_back("/m");
    // These pointers refer to the strings in words, so "/m" is appended beforehand; growing the
    // vector later could leave them dangling.
    std::vector<const char*> arguments{"vyr-client"};
    for (const std::string& word : words) arguments.push_back(word.c_str());
    WindowsConfigurationProvider provider(services());
    EXPECT_EQ(
        provider.parseCommandLine(static_cast<int>(arguments.size()), arguments.data())->password,
        "secret");
    const auto found = provider.commandLineValues("password");
    // Fatal on a mismatch, because the checks below index the first element.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].argument, c.argument);
    EXPECT_EQ(found[0].offset, c.offset);
    EXPECT_EQ(std::string(arguments[found[0].argument]).substr(found[0].offset), "secret");
  }
}

TEST_F(ProviderTest, DriverCommandsReplaceTheMount) {
  struct Case {
    Words words;
    DriverCommand command;
    std::string driversPath;
    std::string error;
  };
  // The last command on the line wins, but a path given earlier survives a command that brings
  // none: "--install-driver=/a.cab --driver-info" yields kDriverInfo with "/a.cab". None of the
  // accepted rows needs a host or a mount point.
  const Case cases[] = {
      {{"--driver-info"}, kDriverInfo, "", ""},
      {{"--install-driver", "C:\\drivers.cab"}, kInstallDriver, "C:\\drivers.cab", ""},
      {{"--uninstall-driver=/x.cab"}, kUninstallDriver, "/x.cab", ""},
      {{"--install-driver=/a.cab", "--driver-info"}, kDriverInfo, "/a.cab", ""},
      {{"--driver-info", "--uninstall-driver=/b.cab"}, kUninstallDriver, "/b.cab", ""},
      {{"--install-driver=/a.cab", "--uninstall-driver=/b.cab"}, kUninstallDriver, "/b.cab", ""},
      {{"--install-driver=/a.cab", "/mnt/vyr"},
       kNoDriverCommand,
       "",
       "superfluous arguments: /mnt/vyr ..."},
      {{"--driver-info", "a", "b"}, kNoDriverCommand, "", "superfluous arguments: a ..."},
      {{"--install-driver"}, kNoDriverCommand, "", "--install-driver requires an argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Run run = parse(c.words);
    EXPECT_EQ(run.error, c.error);
    if (!run.configuration) continue;
    EXPECT_EQ(run.configuration->driverCommand, c.command);
    EXPECT_EQ(run.configuration->driversPath, c.driversPath);
    EXPECT_EQ(run.configuration->mountPoint, "");
    EXPECT_EQ(run.configuration->lookupMode, 2u);
    // The mask limits the check to bits 0x40, 0x20 and 0x01; other flags may vary.
    EXPECT_EQ(run.configuration->registrationFlags & 0x61, 0x61u);
  }
  EXPECT_NE(parse({"--driver-info=yes"}).error, "");
}

// The platform switches, the registration flags and the lookup mode.
std::tuple<bool, bool, bool, bool, bool, bool, bool, std::uint64_t, std::uint32_t> switches(
    const WindowsConfiguration& c) {
  // Compared by position, so the expected tuples in the next test must keep this order.
  return {c.skipUncVyrPrefix,
          c.metawatchSubtree,
          c.metawatchSubscribeAll,
          c.sharingRestrictions,
          c.workaroundStaleParentMetadataAfterMove,
          c.reportMtimeForCrtime,
          c.ignoreNoBuffer,
          c.registrationFlags.load(),
          c.lookupMode};
}

TEST_F(ProviderTest, PlatformSwitchesAndForcedSettings) {
  // The defaults, against which the next check turns every switch round. Its flags differ by 0x10
  // alone, which comes from --read-only: 0x6F | 0x10 = 0x7F.
  EXPECT_EQ(switches(parsed(with(kMaster, {"/m"}))),
            std::tuple(false, false, false, true, true, true, true, 0x6Fu, 2u));
  EXPECT_EQ(
      switches(parsed(with(
          kMaster,
          {"--skip-unc-vyr-prefix", "--metawatch-subtree", "--metawatch-subscribe-all=true",
           "--disable-sharing-restrictions", "--workaround-stale-parent-metadata-after-move=no",
           "--report-mtime-for-crtime=0", "--ignore-no-buffer=false", "--read-only=yes", "/m"}))),
      std::tuple(true, true, true, false, false, false, false, 0x7Fu, 2u));

  // The option is the negative of the field, so "no" leaves the restrictions on.
  EXPECT_TRUE(
      parsed(with(kMaster, {"--disable-sharing-restrictions=no", "/m"})).sharingRestrictions);
  EXPECT_EQ(parsed({"--version"}).registrationFlags & 0x61, 0x61u);
  std::string error = parse(with(kMaster, {"--ignore-no-buffer=maybe", "/m"})).error;
  EXPECT_NE(error.find("wrong boolean value, expected 0/1, true/false, or yes/no"),
            std::string::npos)
      << error;
}

TEST_F(ProviderTest, StartedWithoutEvenAProgramName) {
  WindowsConfigurationProvider provider(services());
  // With a count of 0 the array holds just the terminating null, and the provider must fall back
  // to its own program name.
  const char* none[] = {nullptr};
  try {
    provider.parseCommandLine(0, none);
    FAIL();
  } catch (const ConfigurationException& e) {
    EXPECT_STREQ(e.what(), "mount point argument not provided");
  }
  EXPECT_EQ(provider.programName(), "vyr-client");
}

TEST_F(ProviderTest, HelpText) {
  Run run = parse({"-h"});
  // Fatal, since a failed parse would leave no record for the next line.
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.configuration->mode, Configuration::kHelp);
  golden::expectMatches("help_text.txt", run.help);
  // The opening is also fixed here because expectMatches compares nothing when it is told to
  // rewrite the golden file.
  EXPECT_TRUE(run.help.starts_with(
      "vyr-client - VYR native client program\n\nusage: vyr-client [options...] mountpoint\n\n"
      "where options are:\n\n"));
}

}  // namespace
