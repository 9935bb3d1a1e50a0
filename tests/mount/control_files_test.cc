// The control files in the root of a real mount: read and written with
// ordinary system calls and shell commands, hidden by block-files, the
// byte-range locks of the cluster listed while a process holds one, and the
// log teed to a file on request.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/version.h"
#include "support/file_contents.h"
#include "support/mounted_client/commands.h"
#include "support/mounted_client/mounted_client.h"

namespace {

// The words of the first line of `table` that starts with `name`.
std::vector<std::string> rowOf(const std::string& table, const std::string& name) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name keeps a longer name from matching, and position 0 makes this a
    // prefix test: "check-read-crc" finds "check-read-crc rw true" but not a row whose name merely
    // begins with it.
    if (line.rfind(name + " ", 0) == 0) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) {
        words.push_back(word);
      }
      return words;
    }
  }
  // With no such row the result is empty, so a comparison with expected words fails as an ordinary
  // mismatch.
  return {};
}

// Mounting is left to the test bodies rather than SetUp, because the client's command line differs
// between tests.
class ControlFiles : public testing::Test {
 protected:
  void mount(std::vector<std::string> arguments = {}) {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    MountedClientOptions options;
    options.arguments = std::move(arguments);
    client_ = std::make_unique<MountedClient>(options);
  }

  // Runs after a test body that an ASSERT cut short too, so every test that mounted also checks
  // that the client exits with 0 on SIGTERM.
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->stop(SIGTERM), 0) << client_->log();
    }
  }

  // Null until mount() has made a client, which is why TearDown tests it first.
  std::unique_ptr<MountedClient> client_;
};

TEST_F(ControlFiles, ZerosStatisticsAndParametersAreServed) {
  mount();
  const int zero = ::open(client_->path(".-devzero").c_str(), O_RDWR);
  ASSERT_GE(zero, 0) << std::strerror(errno);
  // Filled with 'x' so that a byte the read left untouched shows up in the check for zeros.
  std::vector<char> buffer(1 << 20, 'x');
  // The offset is 1 TiB: the file must have no end there that would cut the read short, and a
  // single call has to fill the whole 1 MiB.
  EXPECT_EQ(::pread(zero, buffer.data(), buffer.size(), std::int64_t{1} << 40),
            static_cast<ssize_t>(buffer.size()));
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));
  EXPECT_EQ(::pwrite(zero, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(buffer.size()));
  ::close(zero);
  // dd as a user would run it.
  const std::string dd = "dd if='" + client_->path(".-devzero") +
                         "' bs=1M count=2 status=none | cmp -n 2097152 - /dev/zero";
  // A pipeline's status is that of its last command, here cmp. The 2 blocks of 1 MiB are exactly
  // the 2097152 bytes it compares, so a short output from dd ends cmp early and fails the test as
  // well.
  EXPECT_EQ(std::system(dd.c_str()), 0);

  EXPECT_NE(readAll(client_->path(".-stats")), "");
  EXPECT_NE(readAll(client_->path(".-params")), "");
}

TEST_F(ControlFiles, BlockedPathsAreNotThere) {
  mount({"--block-files=/.-stats"});
  struct stat st {};
  EXPECT_EQ(::stat(client_->path(".-stats").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // A control file that the option does not name stays reachable, so the ENOENT above comes from
  // the option and not from a mount without control files.
  EXPECT_EQ(::stat(client_->path(".-watch").c_str(), &st), 0);
}

TEST_F(ControlFiles, TheClustersRangeLocksAreListed) {
  mount({"--enable-distributed-file-range-locks=yes"});
  const int file = ::open(client_->path("welcome.txt").c_str(), O_RDWR);
  ASSERT_GE(file, 0) << std::strerror(errno);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 10;
  // F_SETLK returns at once instead of waiting for a conflicting lock. Start 0 and length 10 cover
  // bytes 0 to 9.
  ASSERT_EQ(::fcntl(file, F_SETLK, &lock), 0) << std::strerror(errno);
  // The list has to be read before the close below, since closing a descriptor of the file drops
  // the process's record locks on it.
  EXPECT_NE(readAll(client_->path(".-locks")).find("welcome.txt"), std::string::npos)
      << readAll(client_->path(".-locks"));
  ::close(file);
}

TEST_F(ControlFiles, ParametersAreSetAndReadOnlyFilesRefuseWrites) {
  mount();
  const std::string params = quoted(client_->path(".-params"));
  // A row is the parameter's name, its access and its value. Starting from "true" makes the change
  // to "off" below visible.
  EXPECT_EQ(rowOf(runCommand("cat " + params).output, "check-read-crc"),
            (std::vector<std::string>{"check-read-crc", "rw", "true"}));
  // The order of the redirections matters: stderr first takes over the original stdout, whose text
  // ends up in set.output, and only then does stdout go to the control file. The other way round,
  // error messages would be written into the control file too.
  CommandResult set = runCommand("echo 'set check-read-crc off' 2>&1 > " + params);
  EXPECT_EQ(set.code, 0) << set.output;
  // The value is shown in one spelling whatever word set it: "off" reads back as "false".
  EXPECT_EQ(rowOf(runCommand("cat " + params).output, "check-read-crc"),
            (std::vector<std::string>{"check-read-crc", "rw", "false"}));
  // A line that is no command of the file is a wrong argument, and the log
  // says which line.
  CommandResult wrong = runCommand("bash -c \"echo check-read-crc=true > " + params + "\" 2>&1");
  EXPECT_NE(wrong.code, 0);
  EXPECT_NE(wrong.output.find("Invalid argument"), std::string::npos) << wrong.output;
  EXPECT_NE(client_->log().find("special file: could not parse 'check-read-crc=true'"),
            std::string::npos);
  // The refused line asked for true, so a value that is still false shows that it had no effect.
  EXPECT_EQ(rowOf(runCommand("cat " + params).output, "check-read-crc"),
            (std::vector<std::string>{"check-read-crc", "rw", "false"}));

  const std::string locks = quoted(client_->path(".-locks"));
  const CommandResult before = runCommand("cat " + locks);
  ASSERT_EQ(before.code, 0);
  // Must not be empty, or the comparison at the end of the test could pass on two empty reads.
  ASSERT_NE(before.output, "");
  // bash names the failure of its echo; dash only says "I/O error".
  CommandResult refused = runCommand("bash -c \"echo x > " + locks + "\" 2>&1");
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.output.find("Operation not supported"), std::string::npos) << refused.output;
  const int file = ::open(client_->path(".-locks").c_str(), O_WRONLY);
  // Opening for writing succeeds even though the file takes no writes; the refusal comes from
  // write itself.
  ASSERT_GE(file, 0) << std::strerror(errno);
  EXPECT_EQ(::write(file, "x\n", 2), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(file);
  EXPECT_EQ(runCommand("cat " + locks).output, before.output);
}

TEST_F(ControlFiles, TheLogIsTeedToAFileOnRequest) {
  mount();
  // The leading space and the line end pin the whole counter name, so a longer name containing it
  // does not count.
  EXPECT_NE(readAll(client_->path(".-stats")).find(" requests.total.vyrReadFile\n"),
            std::string::npos);

  const std::string tee = (client_->directory() / "tee.log").string();
  const std::string logctl = quoted(client_->path(".-logctl"));
  const std::string log = quoted(client_->path(".-log"));
  CommandResult start = runCommand("echo 'start " + tee + "' 2>&1 > " + logctl);
  ASSERT_EQ(start.code, 0) << start.output << client_->log();
  struct stat st {};
  // No polling here: the file has to exist by the time the start command has returned.
  ASSERT_EQ(::stat(tee.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0600 means
  // owner read and write and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Searching backwards from position 0 can match only at the very start, so the session header
  // must come before any log line.
  EXPECT_EQ(readAll(tee).rfind("----- NEW SESSION (" + versionText() + ") -----\n", 0), 0u)
      << readAll(tee);
  EXPECT_NE(runCommand("cat " + logctl).output.find("; teeing to " + tee + "\n"), std::string::npos)
      << runCommand("cat " + logctl).output;

  ASSERT_EQ(runCommand("echo 'teed line' > " + log).code, 0);
  // A line written to the log file comes back with the INFO tag. It is polled for because it may
  // reach the tee some time after the echo has ended.
  EXPECT_TRUE(eventually([&] {
    return readAll(tee).find("[INFO] teed line\n") != std::string::npos;
  })) << readAll(tee);

  ASSERT_EQ(runCommand("echo stop > " + logctl).code, 0);
  EXPECT_NE(runCommand("cat " + logctl).output.find("; not teeing\n"), std::string::npos)
      << runCommand("cat " + logctl).output;
  ASSERT_EQ(runCommand("echo 'after the tee' > " + log).code, 0);
  // Waiting until the line is in the client's own log gives the check below its meaning: the line
  // has been logged by then, so its absence from the tee is not mere delay.
  ASSERT_TRUE(eventually(
      [&] { return client_->log().find("[INFO] after the tee\n") != std::string::npos; }));
  EXPECT_EQ(readAll(tee).find("after the tee"), std::string::npos) << readAll(tee);
}

}  // namespace

// A benchmark command that cannot run is the writer's mistake (EINVAL), and
// a run never makes a file that the mount's own control file would hide.
TEST_F(ControlFiles, BadBenchmarkCommandsAreInvalidArguments) {
  mount();
  // The list covers a missing argument, one that is only blanks or a tab, paths of control files,
  // the root itself and an unknown command.
  for (const std::string command :
       {"read_stripes", "write_chunk", "write_chunk ", "read_stripes \t", "write_chunk /.-stats",
        "read_stripes /.-benchmark", "write_chunk /", "no_such_command /x"}) {
    const int file = ::open(client_->path(".-benchmark").c_str(), O_WRONLY);
    ASSERT_GE(file, 0) << std::strerror(errno);
    const std::string line = command + "\n";
    EXPECT_EQ(::write(file, line.data(), line.size()), -1) << command;
    EXPECT_EQ(errno, EINVAL) << command;
    ::close(file);
  }
  for (const auto& entry : std::filesystem::directory_iterator(client_->mountPoint())) {
    // A listing is used because a stat of this path would meet the control file itself and could
    // not tell whether a real file of that name had been made behind it.
    EXPECT_NE(entry.path().filename(), ".-stats");
  }
}

// A line that is no command of the control file, a command without its
// argument and one with a value it does not take are the writer's mistakes:
// EINVAL on every file that takes commands, with the reason in the log; a
// command that fails for another reason stays an IO error, and the commands
// that a file takes keep working.
TEST_F(ControlFiles, UsageMistakesAreInvalidArgumentsOnEveryCommandFile) {
  mount();
  struct Case {
    const char* file;
    // Held without its line end, which the loop below appends before writing.
    std::string line;
    int error;  // 0: the command succeeds
    // Text expected in the client's log; null where a row checks the errno alone.
    const char* logged = nullptr;
  };
  const std::string replayLog = (client_->directory() / "replay.log").string();
  // The rows run in order against one mount, so state carries over: "severity info" undoes
  // "severity warning" for the rows after it, and the replay log that one row starts is stopped by
  // the next.
  const Case cases[] = {
      {".-logctl", "severity", EINVAL, "no severity given"},
      {".-logctl", "severity loud", EINVAL, "invalid severity level given"},
      {".-logctl", "start", EINVAL, "no filename given"},
      {".-logctl", "louder", EINVAL, "could not parse 'louder'"},
      // Not the writer's mistake: the file cannot be opened.
      {".-logctl", "start /no-such-directory/vyr.log", EIO, "could not open file"},
      {".-logctl", "severity warning", 0},
      {".-logctl", "severity info", 0},
      {".-logctl", "stop", 0},
      {".-replayctl", "start", EINVAL, "no filename given"},
      {".-replayctl", "severity debug", EINVAL},
      {".-replayctl", "start " + replayLog, 0},
      {".-replayctl", "stop", 0},
      {".-oplogctl", "start", EINVAL},
      {".-oplogctl", "begin /tmp/x", EINVAL},
      {".-oplogctl", "stop", 0},
      {".-execlogctl", "start", EINVAL},
      {".-execlogctl", "stop", 0},
      {".-params", "set registration-flags abc", EINVAL, "invalid unsigned integer value: 'abc'"},
      {".-params", "set registration-flags -1", EINVAL},
      {".-params", "set check-read-crc maybe", EINVAL, "invalid boolean value: 'maybe'"},
      {".-params", "set check-read-crc", EINVAL},
      {".-params", "set chunk-size 1", EINVAL},
      {".-params", "get check-read-crc", EINVAL},
      {".-params", "set check-read-crc yes", 0},
      {".-params", "set registration-flags 111", 0},
      {".-stats", "reset now", EINVAL},
      {".-stats", "reset", 0},
      {".-watch", "soon", EINVAL},
      {".-watch", "5s", 0},
      {".-watch", "disable", 0},
      {".-benchmark", "read_stripes", EINVAL},
      {".-benchmark", "run", EINVAL},
      {".-benchmark", "reset", 0},
      {".-log", "any line at all", 0},
  };
  for (const Case& c : cases) {
    const int file = ::open(client_->path(c.file).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0) << c.file << ": " << std::strerror(errno);
    const std::string line = c.line + "\n";
    const ssize_t written = ::write(file, line.data(), line.size());
    // errno is saved before the close, which could overwrite it.
    const int error = written < 0 ? errno : 0;
    ::close(file);
    EXPECT_EQ(error, c.error) << c.file << " '" << c.line << "': " << std::strerror(error);
    if (error == 0) {
      // A command that succeeds must consume its whole line, line end included: "stop" has to
      // return 5, not 4.
      EXPECT_EQ(written, static_cast<ssize_t>(line.size())) << c.file;
    }
    if (c.logged != nullptr) {
      EXPECT_NE(client_->log().find(c.logged), std::string::npos) << c.file << " '" << c.line
                                                                   << "'\n"
                                                                   << client_->log();
    }
  }
}
