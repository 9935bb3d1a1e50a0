/*
 * Runs an ExecutionLog against a clock that the fixture moves by hand and compares the text its
 * writer leaves on disk. A test opens the log, appends records with start and end times in
 * nanoseconds, then polls the file until the tab-separated lines arrive, since the writer works
 * apart from append(). Times in the file are microseconds since the opening, so the tests take the
 * clock's value around open() as their zero point. Further tests cover reopening, a failing open,
 * non-ASCII paths and use from several threads.
 */
#include "core/execution_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/exception.h"
#include "core/text_conversion.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCapacity = 64;
constexpr std::int64_t kUs = 1000;

class ExecutionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "execution_log.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
    // after this call. On failure the ASSERT leaves SetUp and the test body is skipped.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string read(const std::string& path) {
    // A file that does not exist reads as an empty string, so waitFor() can poll without checking
    // first that it is there.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // The writer runs on its own cadence: poll the file until it holds
  // `expected`, for a bounded while.
  static std::string waitFor(const std::string& path, const std::string& expected) {
    Timeout timeout(std::chrono::seconds(10));
    std::string content = read(path);
    while (content != expected && !timeout.expired()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      content = read(path);
    }
    // On a timeout this is the last content read, so the caller's comparison fails and shows how
    // far the writer got.
    return content;
  }

  // Declared before log_, whose clock callback reads it: members are destroyed in reverse order,
  // so the log goes first. Atomic because several threads read it in the threading test.
  std::atomic<std::int64_t> nowNs_{1'000'000'000};
  ExecutionLog log_{kCapacity, [this] { return nowNs_.load(); }};
  fs::path dir_;
};

TEST_F(ExecutionLogTest, WritesLinesWhileOpen) {
  const std::string file = path("events.log");
  log_.open(file);
  EXPECT_TRUE(log_.running());
  const std::int64_t t0 = nowNs_;
  // 2^32 microseconds, in nanoseconds. Offsets are written modulo 2^32: a start at wrap + 5us
  // comes out as 5, an end at 2 * wrap + 17us as 17.
  const std::int64_t wrap = (std::int64_t{1} << 32) * kUs;

  // Starts 1ns before the opening, so it is left out although it ends after it.
  log_.append(1, "early", "x", t0 - 1, t0 + 10 * kUs);
  log_.append(7, "A", "B", t0 + 250 * kUs, t0 + 750 * kUs);
  log_.append(4294967295u, "wrap", "two words", t0 + wrap + 5 * kUs, t0 + 2 * wrap + 17 * kUs);
  log_.append(0, "same", "", t0, t0);

  const std::string expected =
      "7\tA\t250\t750\tB\n"
      "4294967295\twrap\t5\t17\ttwo words\n"
      "0\tsame\t0\t0\t\n";
  EXPECT_EQ(waitFor(file, expected), expected);
  log_.close();
  EXPECT_FALSE(log_.running());
  EXPECT_EQ(read(file), expected);
}

TEST_F(ExecutionLogTest, ReopenStartsNewFileAndSkipsEarlierRecords) {
  const std::string first = path("first.log");
  const std::string second = path("second.log");
  log_.open(first);
  const std::int64_t firstStart = nowNs_;
  log_.append(1, "one", "", firstStart, firstStart + kUs);
  const std::string firstLine = "1\tone\t0\t1\t\n";
  ASSERT_EQ(waitFor(first, firstLine), firstLine);

  nowNs_ += 5000 * kUs;
  log_.open(second);
  EXPECT_EQ(read(first), firstLine);
  EXPECT_EQ(read(second), "");

  // An operation that began under the first opening ends under the second.
  log_.append(2, "old", "", firstStart + 10 * kUs, nowNs_ + kUs);
  // Offsets count from the second opening, at firstStart + 5000us, so this gives 2 and 3 rather
  // than 5002 and 5003.
  log_.append(3, "new", "", nowNs_ + 2 * kUs, nowNs_ + 3 * kUs);
  const std::string secondLine = "3\tnew\t2\t3\t\n";
  EXPECT_EQ(waitFor(second, secondLine), secondLine);

  // Opening a path that already holds a log empties it instead of adding to it.
  log_.open(first);
  EXPECT_EQ(read(first), "");
  EXPECT_EQ(read(second), secondLine);
}

TEST_F(ExecutionLogTest, UnopenablePathLeavesLogClosed) {
  const std::string missing = path("missing/events.log");
  struct Case {
    bool wide;
    bool wasRunning;
    std::string error;
  };
  // The parent directory does not exist, so the open fails. The narrow overload names the path in
  // its message, the wide one does not.
  const Case cases[] = {
      {false, false, "can't open " + missing + " for the execution log"},
      {false, true, "can't open " + missing + " for the execution log"},
      {true, false, "can't open the execution log file"},
      {true, true, "can't open the execution log file"},
  };
  const std::string good = path("good.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + (c.wasRunning ? " while running" : ""));
    if (c.wasRunning) {
      log_.open(good);
    }
    try {
      c.wide ? log_.open(toWide(missing)) : log_.open(missing);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.status(), VyrStatus::kIoError);
    }
    // A failed open() also ends the log that was running before; there is no return to good.log.
    // Appending to or closing a closed log does nothing, and good.log is still empty at the end.
    EXPECT_FALSE(log_.running());
    log_.append(1, "dropped", "", nowNs_, nowNs_);
    log_.close();
    EXPECT_FALSE(log_.running());
  }
  EXPECT_EQ(read(good), "");
}

TEST_F(ExecutionLogTest, OpensWidePath) {
  // The log gets the wide form of this UTF-8 name while read() uses the bytes, so both forms must
  // lead to the same file.
  const std::string file = path("\xC3\xA4vents.log");
  log_.open(toWide(file));
  log_.append(9, "w", "\xC3\xA4", nowNs_, nowNs_ + kUs);
  const std::string line = "9\tw\t0\t1\t\xC3\xA4\n";
  EXPECT_EQ(waitFor(file, line), line);
}

TEST_F(ExecutionLogTest, OpensAndClosesFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string file = path("thread" + std::to_string(t) + ".log");
      for (int i = 0; i < 25; ++i) {
        log_.open(file);
        log_.append(static_cast<std::uint32_t>(i), "n", "", nowNs_, nowNs_);
        log_.close();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // A thread's calls may hit a file another thread opened, so the per-thread files are not
  // compared. Each thread ends with close(), so whichever call comes last leaves the log closed.
  EXPECT_FALSE(log_.running());

  const std::string file = path("after.log");
  log_.open(file);
  log_.append(5, "after", "", nowNs_, nowNs_);
  EXPECT_EQ(waitFor(file, "5\tafter\t0\t0\t\n"), "5\tafter\t0\t0\t\n");
}

}  // namespace
