/*
 * Runs the logger against in-memory streams and against files in a temporary directory, then reads
 * the text back and compares it. Timestamps differ on each run, so lines go through
 * afterTimestamp, while session headers, which carry none, are compared whole. A line reaches its
 * destination when the MessageStream returned by log() is destroyed, so the checks on output come
 * after that statement or block. One test swaps the process-wide logger and has to put it back,
 * because the slot is shared by whatever runs later in the process.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/version.h"
#include "support/file_contents.h"
#include "support/timestamp_shape.h"

namespace {

namespace fs = std::filesystem;
using vyr_test::afterTimestamp;

// The newline is dropped and a final one adds no empty element: "a\nb\n" gives two lines. A
// missing last newline would go unnoticed here.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string sessionHeader() { return "----- NEW SESSION (" + versionText() + ") -----"; }

// A fresh directory per test, removed with everything in it.
class LogFileTest : public testing::Test {
 protected:
  LogFileTest() {
    // mkdtemp overwrites the X characters in place, so it needs this writable string; assigning
    // the result to dir_ copies the name before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "vyr-logger-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  // Runs after the test body, when the loggers local to it have already closed their files.
  ~LogFileTest() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST(Severity, Names) {
  struct Case {
    std::int32_t severity;
    const char* name;
  };
  // The last three values lie below and above the named range and must give the placeholder. The
  // field is a plain integer so that they need no cast.
  const Case cases[] = {
      {kDebug, "DEBUG"},       {kInfo, "INFO"}, {kWarning, "WARNING"}, {kError, "ERROR"},
      {kCritical, "CRITICAL"}, {-1, "????"},    {5, "????"},           {7, "????"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(severityName(c.severity), c.name) << c.severity;
  }
}

TEST(LevelAwareLogger, LineFormatAndFilter) {
  struct Case {
    Severity minimum;
    Severity severity;
    bool microseconds;
    const char* text;
    const char* expected;  // after the timestamp; null: no output at all
  };
  // The kInfo/kInfo and kDebug/kDebug rows show that the minimum itself passes. Severity 7 has no
  // name but passes a kInfo minimum, as the filter goes by order, not by known names.
  const Case cases[] = {
      {kInfo, kDebug, false, "hidden", nullptr},
      {kCritical, kError, false, "hidden", nullptr},
      {kInfo, kInfo, false, "shown", "[INFO] shown"},
      {kDebug, kDebug, false, "low", "[DEBUG] low"},
      {kInfo, kError, false, "T", "[ERROR] T"},
      {kInfo, kError, true, "T", "[ERROR] T"},
      {kInfo, static_cast<Severity>(7), false, "seven", "[????] seven"},
      // Written as inserted: neither escaped nor cut.
      {kInfo, kWarning, true, "two\nlines", "[WARNING] two\nlines"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    LevelAwareLogger logger(out, c.minimum, c.microseconds);
    // The temporary stream dies at the end of this statement, which writes the line, so the next
    // one can read it.
    logger.log(c.severity) << c.text;
    std::string written = out.str();
    if (c.expected == nullptr) {
      EXPECT_EQ(written, "") << c.text;
    } else {
      // An assertion rather than an expectation, because pop_back on an empty string is undefined.
      // Only the final newline is removed; the one inside "two\nlines" stays for the comparison.
      ASSERT_TRUE(written.ends_with('\n')) << written;
      written.pop_back();
      EXPECT_EQ(afterTimestamp(written, c.microseconds), c.expected);
    }
  }
}

// Counts how often it is formatted.
struct Formatted {
  // A pointer, since the inserter takes the value by const reference and still has to count.
  int* count;
};
std::ostream& operator<<(std::ostream& out, const Formatted& value) {
  ++*value.count;
  return out << "formatted";
}

TEST(LevelAwareLogger, FilteredLineFormatsNothing) {
  std::ostringstream out;
  LevelAwareLogger logger(out, kInfo, false);
  int formatted = 0;
  {
    // Named, so that its text can be looked at before destruction; the inner block then ends the
    // line before the output is checked.
    MessageStream line = logger.log(kDebug);
    line << "text " << 1 << Formatted{&formatted};
    EXPECT_EQ(line.str(), "");
  }
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(out.str(), "");
  // The same insertion at a level that passes raises the count to 1, which shows that the zero
  // above came from the filter.
  logger.log(kInfo) << Formatted{&formatted};
  EXPECT_EQ(formatted, 1);
}

TEST(LevelAwareLogger, MinimumChangesAtRunTime) {
  std::ostringstream out;
  LevelAwareLogger logger(out, kInfo, false);
  EXPECT_EQ(logger.setMinSeverity(kError), kInfo);
  EXPECT_EQ(logger.minSeverity(), kError);
  logger.log(kWarning) << "dropped";
  {
    // A line keeps the decision taken when it was started.
    MessageStream started = logger.log(kError);
    // Raises the minimum above kError while an error line is open. A filter applied on insertion
    // or at destruction would lose "kept".
    logger.setMinSeverity(kCritical);
    started << "kept";
  }
  logger.log(kError) << "dropped";
  logger.setMinSeverity(kDebug);
  logger.log(kDebug) << "back";
  auto lines = splitLines(out.str());
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_EQ(afterTimestamp(lines[0], false), "[ERROR] kept");
  EXPECT_EQ(afterTimestamp(lines[1], false), "[DEBUG] back");
}

TEST(LevelAwareLogger, ProcessWideSlot) {
  std::ostringstream out;
  // Moving the logger out leaves the slot null, so nothing may log through it until a replacement
  // is stored below.
  std::unique_ptr<LevelAwareLogger> previous = std::move(loggerSlot());
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->description(), "logging to unknown stream");
  EXPECT_EQ(previous->minSeverity(), kInfo);

  loggerSlot() = std::make_unique<LevelAwareLogger>(out, kWarning, false);
  getLogger().log(kInfo) << "dropped";
  logWarning() << "warned " << 3;
  // Restored before the assertions: a failing ASSERT returns at once and would leave the slot with
  // a logger writing to the destroyed local stream.
  loggerSlot() = std::move(previous);

  auto lines = splitLines(out.str());
  ASSERT_EQ(lines.size(), 1u) << out.str();
  EXPECT_EQ(afterTimestamp(lines[0], false), "[WARNING] warned 3");
}

TEST(LevelAwareLogger, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::ostringstream out;
  LevelAwareLogger logger(out, kDebug, true);
  {
    // jthread joins when the vector is destroyed, so the closing brace guarantees that all 2400
    // lines are written before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // One letter per thread, 'a' for thread 0 to 'h' for thread 7, so that a piece of another
        // thread's line inside the padding shows up.
        std::string padding(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          logger.log(kInfo) << "thread " << t << " line " << i << " " << padding;
        }
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : splitLines(out.str())) {
    std::istringstream fields(afterTimestamp(line, true));
    std::string severity, threadWord, lineWord, padding, rest;
    // A line that ends before its numbers leaves these at -1, and the range check rejects it.
    int t = -1;
    int i = -1;
    fields >> severity >> threadWord >> t >> lineWord >> i >> padding;
    // The range check has to come first, because t indexes next below. The last condition fails if
    // anything follows the padding.
    ASSERT_TRUE(severity == "[INFO]" && threadWord == "thread" && lineWord == "line" && t >= 0 &&
                t < kThreads && !(fields >> rest))
        << line;
    ASSERT_EQ(padding, std::string(200, static_cast<char>('a' + t))) << line;
    // Each thread's lines arrive whole and in its own order.
    ASSERT_EQ(i, next[t]++) << line;
  }
  // Catches lines missing from a thread's end, which the loop alone can't notice.
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST_F(LogFileTest, AppendsWithOneHeaderPerOpening) {
  std::string file = path("client.log");
  // The temporary closes the file at the end of the statement, before a logger opens it.
  std::ofstream(file) << "earlier content\n";
  for (const char* text : {"first", "second"}) {
    LevelAwareLogger logger(file, kInfo, false);
    EXPECT_EQ(logger.description(), "logging to " + file);
    EXPECT_EQ(logger.teeDescription(), "not teeing");
    logger.log(kInfo) << text;
  }
  // Each turn of the loop opens and closes a logger, adding a header and a message: 1 + 2 * 2 = 5
  // lines.
  auto lines = splitLines(readAll(file));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "earlier content");
  EXPECT_EQ(lines[1], sessionHeader());
  EXPECT_EQ(afterTimestamp(lines[2], false), "[INFO] first");
  EXPECT_EQ(lines[3], sessionHeader());
  EXPECT_EQ(afterTimestamp(lines[4], false), "[INFO] second");
}

TEST_F(LogFileTest, UnopenablePathIsAnError) {
  std::string file = path("missing-dir/client.log");
  try {
    LevelAwareLogger logger(file, kInfo, false);
    // Reached only if the constructor did not throw; FAIL records the failure and returns from the
    // test.
    FAIL() << "opened " << file;
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), "could not open file '" + file + "' for logging");
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }

  LogSink sink;
  EXPECT_THROW(openLogFile(sink, file, std::ios::out | std::ios::app, false), Exception);
  // After the failed open the sink must still accept a line without throwing.
  sink.writeLine("goes nowhere");
}

TEST_F(LogFileTest, NewFilesAreForTheOwnerOnlyAndOldOnesKeepTheirMode) {
  // The program log and the tee both open through openLogFile.
  std::string primary = path("primary.log");
  std::string tee = path("tee.log");
  std::string shared = path("shared.log");
  std::ofstream(shared) << "earlier\n";
  // Set explicitly, so that the expected mode doesn't depend on the umask under which the file was
  // created.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  {
    LevelAwareLogger logger(primary, kInfo, false);
    logger.startTee(tee, false);
    LogSink sink;
    openLogFile(sink, shared, std::ios::out | std::ios::app, false);
    sink.writeLine("appended");
  }
  // The mask keeps the read, write and execute bits and drops set-id and sticky bits; the
  // comparisons below are exact, so an extra group bit fails them.
  auto mode = [](const std::string& file) {
    return fs::status(file).permissions() & fs::perms::all;
  };
  EXPECT_EQ(mode(primary), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(tee), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(shared), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  auto lines = splitLines(readAll(shared));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(lines[1], sessionHeader());
  // writeLine on a sink adds a timestamp but no severity tag; that tag appears only on lines from
  // a logger.
  EXPECT_EQ(afterTimestamp(lines[2], false), "appended");
}

TEST_F(LogFileTest, TeeGetsEveryLineWhileItRuns) {
  std::string primary = path("primary.log");
  std::string tee = path("tee.log");
  std::string second = path("second.log");
  LevelAwareLogger logger(primary, kInfo, false);
  logger.log(kInfo) << "before";
  // The tee uses microseconds while the program log does not, so each destination has to format
  // its own timestamp.
  logger.startTee(tee, true);
  EXPECT_EQ(logger.description(), "logging to " + primary);
  EXPECT_EQ(logger.teeDescription(), "teeing to " + tee);
  logger.log(kError) << "both";
  logger.log(kDebug) << "filtered";

  // A tee that cannot be opened leaves the running one in place.
  EXPECT_THROW(logger.startTee(path("missing-dir/tee.log"), false), Exception);
  EXPECT_EQ(logger.teeDescription(), "teeing to " + tee);
  logger.log(kWarning) << "still both";

  logger.startTee(second, false);
  logger.log(kInfo) << "replaced";
  logger.stopTee();
  EXPECT_EQ(logger.teeDescription(), "not teeing");
  logger.log(kInfo) << "after";
  // Stopping with no tee running has to be harmless.
  logger.stopTee();

  // The logger is still open here, so the lines must have reached the files without waiting for it
  // to close.
  auto primaryLines = splitLines(readAll(primary));
  auto teeLines = splitLines(readAll(tee));
  auto secondLines = splitLines(readAll(second));
  ASSERT_EQ(primaryLines.size(), 6u);
  ASSERT_EQ(teeLines.size(), 3u);
  ASSERT_EQ(secondLines.size(), 2u);
  EXPECT_EQ(teeLines[0], sessionHeader());
  EXPECT_EQ(afterTimestamp(teeLines[1], true), "[ERROR] both");
  EXPECT_EQ(afterTimestamp(teeLines[2], true), "[WARNING] still both");
  EXPECT_EQ(secondLines[0], sessionHeader());
  EXPECT_EQ(afterTimestamp(secondLines[1], false), "[INFO] replaced");
  const char* expected[] = {"[INFO] before", "[ERROR] both", "[WARNING] still both",
                            "[INFO] replaced", "[INFO] after"};
  EXPECT_EQ(primaryLines[0], sessionHeader());
  // Index i + 1 steps over the session header: expected[0] belongs to primaryLines[1].
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(afterTimestamp(primaryLines[i + 1], false), expected[i]);
  }
}

TEST(Assertion, HoldingInvariantPassesQuietly) {
  int evaluated = 0;
  // The side effect shows that the macro evaluates its condition exactly once: skipping it leaves
  // 0, repeating it gives 2.
  VYR_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

TEST(AssertionDeathTest, LogsTheLineAndAborts) {
  // This style runs the test binary afresh for the dying statement instead of continuing in a
  // plain fork, which suits a process that also uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against standard error. The space right after the eight time characters
  // rules out microseconds.
  EXPECT_DEATH(VYR_ASSERT(1 + 1 == 3),
               "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\[CRITICAL\\] "
               "logger_test\\.cc:[0-9]+ assertion failed: 1 \\+ 1 == 3\n");
}

}  // namespace
