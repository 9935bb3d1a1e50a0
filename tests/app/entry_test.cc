/*
 * Runs the client's entry from command line to exit code, with a fake volume, a fake driver kit
 * and string streams in place of the real ones. `run` hands these over in an EntryEnvironment. The
 * fake volume logs through the process's logger, so its calls and the entry's own lines come out
 * in one ordered list on `err_`. A test sets `script_` or the option words, calls `run`, and
 * compares exit code, `out_` and `errLines()`. Streams and script keep their state between runs,
 * so a test with several runs clears what it compares again.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "config/configuration.h"
#include "core/captured_log.h"
#include "core/exceptions.h"
#include "core/execution_log.h"
#include "core/logger.h"
#include "kit/ecbfs_connect_error.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/timestamp_shape.h"

namespace {

using Lines = std::vector<std::string>;

// What the fake volume does; each step may fail instead.
struct VolumeScript {
  std::function<void()> construct = [] {};
  std::function<void()> initializeAndMount = [] {};
  std::function<void()> addMountPoint = [] {};
  // isMounted answers true this many times, then false.
  int mountedPolls = 0;
  // Raised from isMounted when not 0, as if it came from outside.
  int signal = 0;
  // Raised while the tear-down waits, when not 0.
  int signalWhileTearingDown = 0;
  // What the tear-down reports.
  bool sessionLost = false;
  bool complete = true;
};

// Logs every call, so that the order of calls and log lines shows in one list.
class FakeVolume : public Volume {
 public:
  // The line is logged before the step runs, so a step that throws still leaves "built" but no
  // "destroyed": C++ does not run the destructor of an object whose constructor threw.
  explicit FakeVolume(VolumeScript& script) : script_(script) {
    getLogger().log(kInfo) << "volume: built";
    script_.construct();
  }
  ~FakeVolume() override { getLogger().log(kInfo) << "volume: destroyed"; }

  void initializeAndMount() override {
    getLogger().log(kInfo) << "volume: initializeAndMount";
    script_.initializeAndMount();
  }
  void addMountPoint(const std::string& mountPoint, const std::string& volumeName,
                     const std::string& host) override {
    getLogger().log(kInfo) << "volume: addMountPoint " << mountPoint << " " << volumeName << " "
                           << host;
    script_.addMountPoint();
  }
  bool isMounted() override {
    getLogger().log(kInfo) << "volume: isMounted";
    // std::raise returns only after a handler has run, so the entry's handler has seen the signal
    // before this poll answers.
    if (script_.signal != 0) std::raise(script_.signal);
    // With 2 the answers are true, true, false, which makes three polls. The count is used up in
    // the fixture's own script, so it has to be set again before another run.
    return script_.mountedPolls-- > 0;
  }
  bool unmountAndTearDown(const std::function<bool()>& stopWaiting) override {
    getLogger().log(kInfo) << "volume: unmountAndTearDown";
    // Asked once on entry and once after the optional signal. The first answer has to be no even
    // when a stop signal caused the tear-down, since only a further signal ends the wait; a yes
    // here adds a line that upsets the positions the tests check.
    if (stopWaiting && stopWaiting()) getLogger().log(kInfo) << "volume: told to stop at once";
    if (script_.signalWhileTearingDown != 0) std::raise(script_.signalWhileTearingDown);
    if (stopWaiting && stopWaiting()) getLogger().log(kInfo) << "volume: stops waiting";
    return script_.complete;
  }
  bool sessionLost() const override { return script_.sessionLost; }

 private:
  VolumeScript& script_;
};

class FakeKit : public DriverKit {
 public:
  std::uint32_t install(const std::string&, const std::string&, std::uint32_t) override {
    // Access denied takes the path where the driver commands put their own text in place of the
    // kit's error; the code uninstall throws below passes through as a kit error.
    throw ECBFSConnectError(kAccessDenied);
  }
  std::uint32_t uninstall(const std::string&, const std::string&) override {
    throw ECBFSConnectError(ENOENT);
  }
  ModuleStatus moduleStatus(const std::string&, std::uint32_t) override { return {}; }
};

class EntryTest : public testing::Test {
 protected:
  // The execution log belongs to the process, so it is closed here even when a test stopped early
  // and cannot stay open for the next one.
  ~EntryTest() override { ExecutionLog::instance().close(); }

  int run(const std::vector<std::string>& words) {
    // Element 0 is the program name, so the words start at index 1. The pointers refer to the
    // strings in `words`, which outlive the call.
    std::vector<const char*> arguments{"vyr-client"};
    for (const std::string& word : words) arguments.push_back(word.c_str());
    EntryEnvironment environment;
    environment.out = &out_;
    environment.err = &err_;
    environment.in = &in_;
    environment.makeVolume = [this] { return std::make_unique<FakeVolume>(script_); };
    environment.makeDriverKit = [] { return std::make_unique<FakeKit>(); };
    environment.localHostname = [] { return std::string("client.lan"); };
    environment.hideArgumentText = [this](int argument, std::size_t offset) {
      hidden_.emplace_back(argument, offset);
    };
    environment.mountPointProblem = [this](const std::string& point) {
      checkedMountPoints_.push_back(point);
      return mountPointProblem_;
    };
    return runClient(static_cast<int>(arguments.size()), arguments.data(), environment);
  }

  Lines errLines() const { return logLines(err_.str()); }

  vyr_test::CapturedLog restoresTheLogger_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  VolumeScript script_;
  std::vector<std::pair<int, std::size_t>> hidden_;
  std::optional<std::string> mountPointProblem_;
  std::vector<std::string> checkedMountPoints_;
};

// Names only the master, the password and the mount point; the volume name VYR, port 9421 and
// subfolder / seen in the log are filled in by the run.
const std::vector<std::string> kMount = {"-H", "master", "-p", "pw", "/mnt/vyr"};

TEST_F(EntryTest, MountsPollsAndTearsDownWhenTheMountPointGoes) {
  script_.mountedPolls = 2;
  EXPECT_EQ(run(kMount), 0);
  EXPECT_EQ(out_.str(), "Mount successful.\n");
  EXPECT_EQ(errLines(), (Lines{
                            "[INFO] volume: built",
                            "[INFO] volume: initializeAndMount",
                            "[INFO] volume: addMountPoint /mnt/vyr VYR master",
                            "[INFO] Volume VYR of master master:9421 (subfolder /) is mounted "
                            "at /mnt/vyr",
                            "[INFO] volume: isMounted",
                            "[INFO] volume: isMounted",
                            "[INFO] volume: isMounted",
                            "[INFO] volume: unmountAndTearDown",
                            "[INFO] volume: destroyed",
                        }));
  // The volume reads the record from the process-wide slot.
  EXPECT_EQ(processConfiguration().mountPoint, "/mnt/vyr");
  // The host name callback gives client.lan; the part from the dot on is cut off.
  EXPECT_EQ(processConfiguration().localHostname, "client");
}

TEST_F(EntryTest, AMountPointThatCannotTakeTheMountEndsTheRunBeforeTheVolumeIsBuilt) {
  mountPointProblem_ = "Mount point /mnt/vyr is not a directory: name an empty directory";
  EXPECT_EQ(run(kMount), 1);
  EXPECT_EQ(checkedMountPoints_, std::vector<std::string>{"/mnt/vyr"});
  EXPECT_EQ(out_.str(), "");
  // The problem text is logged as it stands, without the "Uncaught exception" prefix, and the
  // absence of volume lines shows that none was built.
  EXPECT_EQ(errLines(), Lines{"[CRITICAL] " + *mountPointProblem_});
}

// Options that cannot work together end the run at once with a line that
// names what is missing, before the mount point is looked at or the volume
// (and with it the master's connection) is built.
TEST_F(EntryTest, OptionsThatCannotWorkTogetherEndTheRunBeforeTheVolumeIsBuilt) {
  // An empty --tls-ca-file= counts as no file given, so the second case ends with the same line as
  // the first.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--tls=yes"}, "TLS authentication requires trusted CAs: --tls-ca-file or --tls-ca-dir"},
      {{"--tls=yes", "--tls-ca-file="},
       "TLS authentication requires trusted CAs: --tls-ca-file or --tls-ca-dir"},
      {{"--kerberos=yes"}, "Kerberos authentication requires the master server NetBIOS name"},
  };
  for (const auto& [options, line] : cases) {
    SCOPED_TRACE(line);
    err_.str("");
    std::vector<std::string> words = options;
    words.insert(words.end(), kMount.begin(), kMount.end());
    EXPECT_EQ(run(words), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(errLines(), Lines{"[CRITICAL] Uncaught exception: " + line});
    EXPECT_TRUE(checkedMountPoints_.empty());
  }
}

TEST_F(EntryTest, StopSignalsUnmountInOrderAndAreThenReleased) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    err_.str("");
    // Far more polls than the run needs, so that it is the signal and not the end of the count
    // that stops it.
    script_.mountedPolls = 1000;
    script_.signal = signal;
    // What the test inherited (a job started in the background by a script
    // ignores SIGINT) is what the run must leave behind.
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    EXPECT_EQ(run(kMount), 0);
    Lines lines = errLines();
    // Four lines up to the mounted message, one poll, the signal's line, the tear-down and the
    // destruction make 8. A second poll or a "told to stop at once" line would break the count.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[4], "[INFO] volume: isMounted");
    EXPECT_EQ(lines[5], "[INFO] Received signal " + std::to_string(signal) + ", unmounting.");
    EXPECT_EQ(lines[6], "[INFO] volume: unmountAndTearDown");
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    EXPECT_EQ(current.sa_handler, before.sa_handler);
  }
}

// Another stop signal while the tear-down waits for files still open ends
// the wait; the first one does not.
TEST_F(EntryTest, ASecondStopSignalEndsTheTearDownsWait) {
  script_.mountedPolls = 1000;
  script_.signal = SIGTERM;
  script_.signalWhileTearingDown = SIGINT;
  EXPECT_EQ(run(kMount), 0);
  Lines lines = errLines();
  ASSERT_GE(lines.size(), 3u);
  // Counted from the end. The tear-down line directly before "stops waiting" shows that
  // stopWaiting still said no after the first signal, as a yes would have put its own line between
  // them.
  EXPECT_EQ(lines[lines.size() - 3], "[INFO] volume: unmountAndTearDown");
  EXPECT_EQ(lines[lines.size() - 2], "[INFO] volume: stops waiting");
  EXPECT_EQ(lines.back(), "[INFO] volume: destroyed");
}

// A session lost for good, or buffered data lost by a stop that did not
// wait, ends the run with its line and exit code 1 after the tear-down.
TEST_F(EntryTest, ATearDownThatLostSomethingEndsWithItsLine) {
  const struct {
    bool sessionLost;
    bool complete;
    const char* line;
  } cases[] = {
      {true, true,
       "[CRITICAL] The session with the master was lost for good; the volume was unmounted."},
      {false, false,
       "[CRITICAL] Buffered data was lost: the client stopped before it was written back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    err_.str("");
    // `mountedPolls` is 0 after the reset, so the first poll already ends the mount and the run
    // goes on to the tear-down.
    script_ = {};
    script_.sessionLost = c.sessionLost;
    script_.complete = c.complete;
    EXPECT_EQ(run(kMount), 1);
    Lines lines = errLines();
    ASSERT_GE(lines.size(), 2u);
    // The final line comes when the volume is already destroyed, so the entry has to ask
    // sessionLost() before it lets the volume go.
    EXPECT_EQ(lines[lines.size() - 2], "[INFO] volume: destroyed");
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(EntryTest, FailuresWhileMountingAreLoggedAfterTheVolumeIsGone) {
  struct Case {
    const char* name;
    std::function<void()> VolumeScript::*step;
    std::function<void()> failure;
    std::string line;
  };
  // A kit error is logged by its number and the text for that number, not by the message it
  // carries: ENOENT with "no mount helper" gives "Error 2: No such file or directory". The other
  // kinds follow "Uncaught exception", the detailed status with its second text in brackets, and
  // the thrown int, which has no text, as "Unknown exception".
  const Case cases[] = {
      {"kit error while adding the mount point", &VolumeScript::addMountPoint,
       [] { throw ECBFSConnectError(ENOENT, "no mount helper"); },
       "[CRITICAL] Error 2: No such file or directory"},
      {"wrapped kit error while mounting", &VolumeScript::initializeAndMount,
       [] { throw CbfsException("Error while initializing filesystem instance: 13 (denied)"); },
       "[CRITICAL] Uncaught exception: Error while initializing filesystem instance: 13 (denied)"},
      {"status value", &VolumeScript::construct, [] { throw VyrError(VyrStatus::kIoError); },
       "[CRITICAL] Uncaught exception: IO error"},
      {"detailed status", &VolumeScript::initializeAndMount,
       [] { throw VyrDetailedError(VyrStatus::kIoError, "session refused", "try later"); },
       "[CRITICAL] Uncaught exception: session refused (try later)"},
      {"standard exception", &VolumeScript::addMountPoint,
       [] { throw std::runtime_error("out of something"); },
       "[CRITICAL] Uncaught exception: out of something"},
      {"anything else", &VolumeScript::initializeAndMount, [] { throw 42; },
       "[CRITICAL] Uncaught exception: Unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    script_ = {};
    script_.*c.step = c.failure;
    EXPECT_EQ(run(kMount), 1);
    EXPECT_EQ(out_.str(), "");
    Lines lines = errLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), c.line);
    if (c.step != &VolumeScript::construct) {
      EXPECT_EQ(lines[lines.size() - 2], "[INFO] volume: destroyed");
    }
  }
}

TEST_F(EntryTest, DriverCommandRunsBetweenOpeningAndClosingTheExecutionLog) {
  TempDir dir;
  EXPECT_EQ(run({"--driver-info", "--event-file", dir.path("events")}), 0);
  EXPECT_EQ(out_.str(), "{\n    \"driver_installed\": false\n}\n");
  EXPECT_EQ(errLines(), Lines{"[INFO] Driver status: not installed"});
  EXPECT_TRUE(std::filesystem::exists(dir.path("events")));
  EXPECT_FALSE(ExecutionLog::instance().running());

  err_.str("");
  out_.str("");
  // Here the command fails after the event file was opened, and the execution log has to be closed
  // on that path too.
  EXPECT_EQ(run({"--install-driver=/x.cab", "--event-file", dir.path("events")}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(errLines(), (Lines{"[INFO] Installing CBFS Connect driver /x.cab",
                               "[CRITICAL] Uncaught exception: Administrator rights are required "
                               "to install the driver."}));
  EXPECT_FALSE(ExecutionLog::instance().running());

  err_.str("");
  EXPECT_EQ(run({"--uninstall-driver=/x.cab"}), 1);
  EXPECT_EQ(errLines().back(), "[CRITICAL] Error 2: No such file or directory");

  // An event file that cannot be created stops the program before the command.
  err_.str("");
  out_.str("");
  EXPECT_EQ(run({"--driver-info", "--event-file", dir.path("no/such/folder/events")}), 1);
  EXPECT_EQ(errLines(), Lines{"[CRITICAL] Uncaught exception: can't open the execution log file"});
  EXPECT_EQ(out_.str(), "");
}

TEST_F(EntryTest, EventFileNameKeepsItsBytes) {
  TempDir dir;
  // Not UTF-8: a round trip through UTF-16 would name another file.
  const std::string name = dir.path("events\xff\xfe");
  EXPECT_EQ(run({"--driver-info", "--event-file", name}), 0);
  EXPECT_TRUE(std::filesystem::exists(name));
}

TEST_F(EntryTest, PasswordOnTheCommandLineIsHiddenAfterTheParse) {
  EXPECT_EQ(run({"--driver-info", "-p", "first", "--password=secret"}), 0);
  // Arguments count from the program name at 0, so "first" is 3 and --password=secret is 4. Offset
  // 11 is the length of "--password=", which leaves the option's name readable; a value in an
  // argument of its own is hidden from 0.
  EXPECT_EQ(hidden_, (std::vector<std::pair<int, std::size_t>>{{3, 0}, {4, 11}}));
  char argument[] = "--password=secret";
  hideArgumentText(argument, 11);
  EXPECT_STREQ(argument, "--password=xxxxxx");
  hideArgumentText(argument, 40);  // past the end: nothing
  EXPECT_STREQ(argument, "--password=xxxxxx");
}

TEST_F(EntryTest, FinalLineReachesStandardErrorWhenTheLogFileCannotBeWritten) {
  // /dev/full can be opened, but writing to it fails as on a full disk. The "Installing" line is
  // therefore lost with the log file, and the final line alone has to reach standard error.
  EXPECT_EQ(run({"--install-driver=/x.cab", "--log-file", "/dev/full"}), 1);
  EXPECT_EQ(errLines(), Lines{"[CRITICAL] Uncaught exception: Administrator rights are required "
                              "to install the driver."});
}

TEST_F(EntryTest, ConfiguredLogTakesOverAfterTheParse) {
  TempDir dir;
  // On standard error with the configured minimum severity and timestamps.
  EXPECT_EQ(run({"--driver-info", "--min-log-severity=WARNING"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(run({"--driver-info", "--log-microseconds"}), 0);
  EXPECT_EQ(vyr_test::afterTimestamp(err_.str(), true), "[INFO] Driver status: not installed\n");
  err_.str("");

  // In a file, with its session header; the start-up logger reports a file
  // that cannot be opened.
  EXPECT_EQ(run({"--driver-info", "--log-file", dir.path("client.log"), "--log-microseconds"}), 0);
  EXPECT_EQ(err_.str(), "");
  std::ifstream log(dir.path("client.log"));
  std::string header;
  std::string line;
  std::getline(log, header);
  std::getline(log, line);
  // The first 19 characters are the fixed part, up to and including the opening bracket; the rest
  // of the header is not compared.
  EXPECT_EQ(header.substr(0, 19), "----- NEW SESSION (");
  EXPECT_EQ(vyr_test::afterTimestamp(line, true), "[INFO] Driver status: not installed");

  std::string missing = dir.path("no/such/folder/client.log");
  // Earlier runs left their JSON here; it is cleared so that the last check shows this run ended
  // before the command printed anything.
  out_.str("");
  EXPECT_EQ(run({"--driver-info", "--log-file", missing}), 1);
  EXPECT_EQ(errLines(), Lines{"[CRITICAL] Uncaught exception: could not open file '" + missing +
                              "' for logging"});
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
