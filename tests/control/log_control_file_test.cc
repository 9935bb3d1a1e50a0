/*
 * Drives the control files of four logs: replay log, execution log, logger and oplog. Writing a
 * command to a file starts or stops its log, and reading the file gives the current status. One
 * loop puts all four through the same steps, with a Target holding the texts in which they differ,
 * and further tests cover what single logs do on their own. The logger is shared by the whole
 * process, so tests must undo what they change in it.
 */
#include "control/log_control_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "control/control_file_io.h"
#include "core/captured_log.h"
#include "core/clock.h"
#include "core/execution_log.h"
#include "core/version.h"
#include "fileservices/replay_log.h"
#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"
#include "support/utf16le_bytes.h"

namespace {

using control_test::readFile;
using control_test::writeFile;

// The text expected when a start command is understood but fails: the outer message names the log
// and the cause follows on its own line.
std::string wrapped(const std::string& displayName, const std::string& cause) {
  return "failed to write to " + displayName + " control file\n  caused by: " + cause;
}

// One log control file with what it shows.
struct Target {
  std::string displayName;
  SpecialFile* file;
  // Gets the name that was given to start. The execution log ignores it, since its status names no
  // file.
  std::function<std::string(const std::string&)> startedStatus;
  std::string stoppedStatus;
  std::function<std::string(const std::string&)> openFailure;
  // What "stop" gives while nothing runs.
  std::string idleStop;
};

// Members are built in the order of their declaration, so each log exists before the control file
// that points to it and outlives that file.
class LogControlSpecialFileTest : public testing::Test {
 protected:
  LogControlSpecialFileTest() { setProcessConfiguration(std::make_unique<Configuration>()); }
  ~LogControlSpecialFileTest() override {
    // A tee left running would carry on into later tests, because getLogger() is not part of the
    // fixture. This also covers a test that ended before its own stop.
    getLogger().stopTee();
    executionLog_.close();
  }

  // The entries point to members of the fixture and must not outlive it. Only the replay log
  // objects to a stop while nothing runs; the others accept it silently.
  std::vector<Target> targets() {
    return {
        {"replay log", &replayFile_, [](const std::string& n) { return "logging to " + n; },
         "not logging",
         [](const std::string& n) { return "could not open " + n + " for writing the replay log"; },
         "logging not started"},
        {"execution log", &executionFile_,
         [](const std::string&) { return std::string("log recording in progress"); },
         "log recording stopped",
         [](const std::string& n) { return "can't open " + n + " for the execution log"; }, ""},
        {"log", &loggerFile_,
         [](const std::string& n) { return "logging to unknown stream; teeing to " + n; },
         "logging to unknown stream; not teeing",
         [](const std::string& n) { return "could not open file '" + n + "' for logging"; }, ""},
        {"oplog", &oplogFile_, [](const std::string& n) { return "logging to " + n; },
         "not logging",
         [](const std::string& n) { return "could not open file '" + n + "' for logging"; }, ""},
    };
  }

  vyr_test::CapturedLog log_;
  TempDir dir_;
  ReplayLog replayLog_;
  ExecutionLog executionLog_{1000};
  LoggerProvider loggerProvider_;
  Oplog<char16_t> oplog_{4096};
  LogControlSpecialFile<ReplayLog> replayFile_{&replayLog_, "replay log"};
  LogControlSpecialFile<ExecutionLog> executionFile_{&executionLog_, "execution log"};
  LevelAwareLogControlSpecialFile<LoggerProvider> loggerFile_{&loggerProvider_, "log"};
  LogControlSpecialFile<Oplog<char16_t>> oplogFile_{&oplog_, "oplog"};
};

TEST_F(LogControlSpecialFileTest, CommandsOfEveryLog) {
  for (const Target& target : targets()) {
    SCOPED_TRACE(target.displayName);
    SpecialFile& file = *target.file;
    const std::string name = dir_.path(target.displayName + " file.log");
    const std::string missing = dir_.path("missing/x.log");
    EXPECT_EQ(readFile(file), target.stoppedStatus + "\n");
    EXPECT_EQ(writeFile(file, "stop"), target.idleStop);

    // Blanks before the name are skipped, those inside it kept; the status
    // read right after shows the new state.
    EXPECT_EQ(writeFile(file, "start   " + name + "\n"), "");
    EXPECT_EQ(readFile(file), target.startedStatus(name) + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0);
    // Only the owner may read or write the log file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Words after "stop" are ignored.
    EXPECT_EQ(writeFile(file, "stop now please"), "");
    EXPECT_EQ(readFile(file), target.stoppedStatus + "\n");

    EXPECT_EQ(writeFile(file, "start"), wrapped(target.displayName, "no filename given"));
    EXPECT_EQ(writeFile(file, "start  \r"), wrapped(target.displayName, "no filename given"));
    EXPECT_EQ(writeFile(file, "start " + missing),
              wrapped(target.displayName, target.openFailure(missing)));
    // A start that could not open its file must leave the log stopped.
    EXPECT_EQ(readFile(file), target.stoppedStatus + "\n");
    // Commands are case-sensitive, and one that is not recognised gives the special file's own
    // message without the log's name around it.
    for (const std::string& command : {"START " + name, std::string("Stop"), std::string("go")}) {
      EXPECT_EQ(writeFile(file, command), "special file: could not parse '" + command + "'");
    }

    // UTF-16 text keeps its CR LF through the trimming; the name loses both.
    const std::string wideName = dir_.path(target.displayName + " wide.log");
    EXPECT_EQ(writeFile(file, utf16le(u"start " + std::u16string(wideName.begin(), wideName.end()) +
                                      u"\r\n")),
              "");
    EXPECT_EQ(readFile(file), target.startedStatus(wideName) + "\n");
    // The file under the exact name shows that neither CR nor LF became part of it.
    EXPECT_TRUE(std::filesystem::exists(wideName));
    EXPECT_EQ(writeFile(file, utf16le(u"stop\r\n")), "");
    EXPECT_EQ(readFile(file), target.stoppedStatus + "\n");
  }
}

TEST_F(LogControlSpecialFileTest, TheReplayLogStartsOnlyOnce) {
  const std::string first = dir_.path("first.log");
  EXPECT_EQ(writeFile(replayFile_, "start " + first), "");
  EXPECT_EQ(writeFile(replayFile_, "start " + dir_.path("second.log")),
            wrapped("replay log", "logging already in progress"));
  EXPECT_EQ(readFile(replayFile_), "logging to " + first + "\n");
  // The second start is refused before its file is opened, so no empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path("second.log")));
}

TEST_F(LogControlSpecialFileTest, ASecondExecutionLogStartRecordsIntoTheNewFileOnly) {
  const std::string first = dir_.path("first.log");
  const std::string second = dir_.path("second.log");
  EXPECT_EQ(writeFile(executionFile_, "start " + first), "");
  // Unlike the replay log, the execution log accepts a start while it records and moves on to the
  // new file.
  EXPECT_EQ(writeFile(executionFile_, "start " + second), "");
  executionLog_.append(7, "read", "detail", steadyClockNowNs(), steadyClockNowNs());
  // The writer takes records on its own rounds; a stop drops what it has not
  // taken.
  EXPECT_TRUE(eventually([&] { return !readAll(second).empty(); }));
  EXPECT_EQ(writeFile(executionFile_, "stop"), "");
  // Nothing was appended before the switch, and the first file does not get so much as a header.
  EXPECT_EQ(readAll(first), "");
  EXPECT_THAT(readAll(second), testing::HasSubstr("\tread\t"));
}

TEST_F(LogControlSpecialFileTest, TheTeeGetsTheSessionHeaderAndLaterLines) {
  const std::string tee = dir_.path("tee.log");
  EXPECT_EQ(writeFile(loggerFile_, "start " + tee), "");
  getLogger().log(kInfo) << "after the start";
  // Read while the tee is still running, so the line must have reached the file by the end of the
  // log statement.
  const std::string text = readAll(tee);
  // `rfind` with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("----- NEW SESSION (" + versionText() + ") -----\n", 0), 0u);
  EXPECT_THAT(text, testing::HasSubstr("[INFO] after the start\n"));
}

TEST_F(LogControlSpecialFileTest, SeverityCommands) {
  EXPECT_EQ(writeFile(loggerFile_, "severity warning"), "");
  EXPECT_EQ(getLogger().minSeverity(), kWarning);
  // Level names are accepted in either case, unlike the command words. A wrong or missing level
  // leaves the last valid one in force, as the later check for kCritical shows.
  EXPECT_EQ(writeFile(loggerFile_, utf16le(u"severity Critical\r\n")), "");
  EXPECT_EQ(getLogger().minSeverity(), kCritical);
  EXPECT_EQ(writeFile(loggerFile_, "severity verbose"), "invalid severity level given");
  EXPECT_EQ(writeFile(loggerFile_, "severity"), "no severity given");
  EXPECT_EQ(getLogger().minSeverity(), kCritical);
  // The other files know no severity.
  EXPECT_EQ(writeFile(replayFile_, "severity debug"),
            "special file: could not parse 'severity debug'");
  // The severity belongs to the shared logger, and kCritical would hide the lines that later tests
  // look for.
  getLogger().setMinSeverity(kDebug);
}

TEST(ReadCommandArgumentTest, UpToTheFirstLineFeedWithoutOneCarriageReturn) {
  EXPECT_EQ(readCommandArgument(std::string("a b\r\nc"), "filename"), "a b");
  // Only one carriage return is removed, so the first of the two stays.
  EXPECT_EQ(readCommandArgument(std::string("a\r\r"), "filename"), "a\r");
  EXPECT_EQ(readCommandArgument(std::u16string(u"n\r\n"), "filename"), u"n");
  try {
    // An empty first line counts as no argument, even with text after it. The second parameter
    // goes into the message.
    readCommandArgument(std::string("\r\nname"), "level");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "no level given");
  }
}

}  // namespace
