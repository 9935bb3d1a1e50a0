#include "core/periodic_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/captured_log.h"
#include "core/clock.h"
#include "core/exception.h"
#include "core/wait_with_timeout.h"

namespace {

using namespace std::chrono_literals;
using vyr_test::CapturedLog;

// Long enough that a test which has to wait it out fails clearly instead.
constexpr auto kForever = 1min;

// The start times of a task's runs, and a way to wait for the next ones.
class Runs {
 public:
  void record() {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(steadyClockNowNs());
    changed_.notify_all();
  }

  // True once `count` runs have started, false after 10 s without.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return starts_.size() >= count; });
  }

  std::vector<std::int64_t> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  std::size_t count() { return starts().size(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> starts_;
};

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(WaitWithTimeout, NothingLeftReturnsAtOnceAsTimedOut) {
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock<std::mutex> lock(mutex);
  for (std::int64_t remaining : {0, -1}) {
    EXPECT_TRUE(waitWithTimeout(condition, lock, remaining)) << remaining;
  }
  EXPECT_TRUE(waitWithTimeout(condition, lock, 1'000'000));  // nobody notifies
  EXPECT_TRUE(lock.owns_lock());
}

TEST(PeriodicThread, RunsAgainWhenThePeriodHasPassedSinceTheTaskEnded) {
  constexpr auto kPeriod = 200ms;
  constexpr auto kTaskTime = 50ms;
  Runs runs;
  PeriodicThread thread("cadence", kPeriod, [&] {
    runs.record();
    std::this_thread::sleep_for(kTaskTime);
  });
  ASSERT_TRUE(runs.waitFor(4));
  thread.stopAndJoin();

  std::vector<std::int64_t> starts = runs.starts();
  const std::int64_t cycle = std::chrono::nanoseconds(kPeriod + kTaskTime).count();
  for (std::size_t i = 1; i < starts.size(); ++i) {
    std::int64_t gap = starts[i] - starts[i - 1];
    EXPECT_GE(gap, cycle) << "run " << i;
    // Loose: a busy machine may start the thread late, but not by a second.
    EXPECT_LT(gap, cycle + std::chrono::nanoseconds(1s).count()) << "run " << i;
  }
}

TEST(PeriodicThread, WakeUpEndsTheNextWait) {
  Runs runs;
  Gate taskMayEnd;
  PeriodicThread thread("woken", kForever, [&] {
    runs.record();
    if (runs.count() == 1) {
      taskMayEnd.pass();
    }
  });
  // Woken while its first run is under way: it runs again right after it.
  ASSERT_TRUE(runs.waitFor(1));
  thread.wakeUp();
  taskMayEnd.open();
  ASSERT_TRUE(runs.waitFor(2));
  // Woken while it waits.
  thread.wakeUp();
  ASSERT_TRUE(runs.waitFor(3));
  thread.stopAndJoin();
  EXPECT_EQ(runs.count(), 3u);
}

TEST(PeriodicThread, StopDuringTheWaitReturnsPromptly) {
  struct Case {
    const char* name;
    bool taskThrows;  // then it waits out the failure back-off instead of the period
  };
  const Case cases[] = {{"period", false}, {"back-off", true}};
  for (const auto& c : cases) {
    CapturedLog log;
    Runs runs;
    PeriodicThread thread(
        "stopped", kForever,
        [&] {
          runs.record();
          if (c.taskThrows) {
            throw Exception("failed");
          }
        },
        kForever);
    ASSERT_TRUE(runs.waitFor(1)) << c.name;
    Stopwatch stopwatch;
    thread.stopAndJoin();
    EXPECT_LT(stopwatch.elapsedNs(), std::chrono::nanoseconds(10s).count()) << c.name;
    EXPECT_EQ(runs.count(), 1u) << c.name;
  }
}

TEST(PeriodicThread, StopDuringTheTaskWaitsForItAndRunsItNoMore) {
  Runs runs;
  Gate taskMayEnd;
  PeriodicThread thread("busy", 1ms, [&] {
    runs.record();
    taskMayEnd.pass();
  });
  ASSERT_TRUE(runs.waitFor(1));
  std::atomic<bool> joined = false;
  std::thread stopper([&] {
    thread.stopAndJoin();
    joined = true;
  });
  // A join that must stay blocked has no event to wait for.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(joined);
  taskMayEnd.open();
  stopper.join();
  EXPECT_TRUE(joined);
  EXPECT_EQ(runs.count(), 1u);
}

TEST(PeriodicThread, FailingTaskLogsEachRunAndGoesOnAfterTheBackoff) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* description;
  };
  const Case cases[] = {
      {"Exception", [] { throw Exception("disk gone"); }, "disk gone"},
      {"standard", [] { throw std::runtime_error("bad state"); }, "bad state"},
      {"other", [] { throw 7; }, "Unknown exception"},
  };
  constexpr auto kBackoff = 20ms;
  for (const auto& c : cases) {
    CapturedLog log;
    Runs runs;
    PeriodicThread thread(
        "flaky", kForever,
        [&] {
          runs.record();
          c.fail();
        },
        kBackoff);
    // With the period at a minute, every further run comes from the back-off.
    ASSERT_TRUE(runs.waitFor(3)) << c.name;
    thread.stopAndJoin();

    std::vector<std::int64_t> starts = runs.starts();
    for (std::size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], std::chrono::nanoseconds(kBackoff).count()) << c.name;
    }
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), starts.size()) << c.name;
    for (const std::string& line : lines) {
      EXPECT_EQ(line,
                std::string("[ERROR] Unexpected exception in thread 'flaky' caught to prevent "
                            "client termination: ") +
                    c.description)
          << c.name;
    }
  }
}

TEST(PeriodicThread, EmptyTaskIsAFailureLikeAnyOther) {
  CapturedLog log;
  {
    // The task runs at least once, even when the stop comes first.
    PeriodicThread thread("empty", kForever, PeriodicThread::Task(), 1ms);
  }
  std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line,
              "[ERROR] Unexpected exception in thread 'empty' caught to prevent client "
              "termination: bad_function_call");
  }
}

TEST(PeriodicThread, StartedLaterAndStoppedWithoutStart) {
  PeriodicThread never;
  never.stopAndJoin();  // nothing runs: nothing to do

  Runs runs;
  PeriodicThread later;
  later.start("later", kForever, [&] { runs.record(); });
  ASSERT_TRUE(runs.waitFor(1));
  later.stopAndJoin();
  later.stopAndJoin();
  EXPECT_EQ(runs.count(), 1u);
}

TEST(PeriodicThreadDeathTest, StartingTwiceIsABrokenInvariant) {
  EXPECT_DEATH(
      {
        PeriodicThread thread("twice", kForever, [] {});
        thread.start("twice", kForever, [] {});
      },
      "assertion failed: !thread_.joinable\\(\\) && !stop_");
}

}  // namespace
