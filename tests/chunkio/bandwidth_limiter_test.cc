/*
 * Checks how BandwidthLimiter queues requests, asks a source for byte grants, spends them and
 * gives up at deadlines. The fixture builds one limiter over a scripted source and a fake clock,
 * so a pause in the limiter moves time at once rather than taking it. Tests of queueing hold the
 * source first, start waiters while the front request blocks inside it, then release it; without
 * the hold the front could be served before the others had queued. Counters live in a registry
 * that outlasts a test, so they are compared as differences from the values taken when the limiter
 * was made.
 */
#include "chunkio/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/captured_log.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/stats_registry.h"

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// The clock counts nanoseconds while a grant's times are microseconds: a retry time of 500'000 is
// a pause of 500 * kMs.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::int64_t kStart = 1000 * kSecond;
constexpr std::int64_t kFar = kStart + 3600 * kSecond;

// Time stands still until a sleep moves it to its end, or the test moves it.
class FakeClock : public Clock {
 public:
  std::int64_t now() override { return now_.load(); }
  void sleepUntil(std::int64_t timeNs) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(timeNs);
    }
    // A time point already passed is recorded as a sleep too, but must not turn the clock back.
    if (timeNs > now_.load()) now_.store(timeNs);
  }
  // Records no sleep and wakes nobody: a thread waiting for a deadline has to look at the clock
  // itself.
  void advance(std::int64_t ns) { now_ += ns; }
  std::vector<std::int64_t> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::int64_t> now_{kStart};
  std::mutex mutex_;
  std::vector<std::int64_t> sleeps_;
};

// The parameters after the byte count come in another order than the fields they fill: retry,
// window, validity here, but validity, window, retry in the grant. All are microseconds of one
// type, so a swap would compile. The defaults are no pause, a window of 10 s and a validity of one
// hour.
IoLimitGrant grant(std::uint64_t bytes, std::uint64_t retryAfterUs = 0,
                   std::uint64_t windowUs = 10'000'000, std::uint64_t validityUs = 3'600'000'000) {
  return IoLimitGrant{7, bytes, validityUs, windowUs, retryAfterUs};
}

// Answers from a script, one step per request; an empty script grants what
// is asked. A step may throw instead. While held, a request blocks inside
// the source (as a slow master would) until released.
class ScriptedSource : public BandwidthSource {
 public:
  using Step = std::function<IoLimitGrant(std::uint64_t)>;

  IoLimitGrant request(std::uint64_t bytes) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the block below, so awaitRequests() sees a request that is still held.
    asked_.push_back(bytes);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    // The script is looked at after the hold, so steps added while a request is held still count
    // for it.
    if (script_.empty()) return grant(bytes);
    Step step = std::move(script_.front());
    script_.pop_front();
    // The step runs without the mutex: one that waits for other threads, as in the arrival order
    // test, would otherwise block then(), asked() and release().
    lock.unlock();
    return step(bytes);
  }

  void then(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(step));
  }
  void then(IoLimitGrant reply) {
    then([reply](std::uint64_t) { return reply; });
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void awaitRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return asked_.size() >= count; });
  }
  std::vector<std::uint64_t> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::deque<Step> script_;
  std::vector<std::uint64_t> asked_;
};

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter("BandwidthLimiter." + name).value();
}

// Turns a timeout into its message so that the exact text can be compared; another exception
// passes through.
std::string timeoutText(const std::function<void()>& call) {
  try {
    call();
  } catch (const TimeoutException& e) {
    return e.what();
  }
  return "<no timeout>";
}

class BandwidthLimiterTest : public testing::Test {
 protected:
  BandwidthLimiter& make(const std::string& name) {
    name_ = name;
    for (const char* what :
         {"bandwidthRequests.total", "bandwidthRequests.failed", "bandwidthRequests.satisfied",
          "bandwidthRequests.not-satisfied", "throttled"}) {
      // Taken before the limiter exists. A counter missing from this list would have a baseline of
      // 0 in counted() and so show its value since the process began.
      baseline_[what] = counter(name + "." + what);
    }
    limiter_ = std::make_unique<BandwidthLimiter>(name, source_, clock_);
    return *limiter_;
  }

  // What the limiter counted since it was made (a repeated test reuses its
  // counters).
  std::int64_t counted(const std::string& what) {
    return counter(name_ + "." + what) - baseline_[what];
  }

  // Starts a thread that waits for `bytes` and records its index when it is
  // through; returns once the request is queued.
  void startWaiter(int index, std::uint64_t bytes) {
    // The waiter is taken as queued once the count differs from this one. That holds while nothing
    // else joins or leaves the queue, which the tests get by holding the source.
    const std::uint64_t before = limiter_->status().waitingCount;
    threads_.emplace_back([this, index, bytes] {
      // A timeout thrown here would leave the thread's function and end the process, so the
      // deadline is an hour off.
      limiter_->wait(bytes, kFar);
      std::lock_guard<std::mutex> lock(doneMutex_);
      done_.push_back(index);
      doneChanged_.notify_all();
    });
    // isDone() covers a request served so fast that the count has already dropped back.
    while (limiter_->status().waitingCount == before && !isDone(index)) {
      std::this_thread::yield();
    }
  }

  bool isDone(int index) {
    std::lock_guard<std::mutex> lock(doneMutex_);
    return std::find(done_.begin(), done_.end(), index) != done_.end();
  }

  void awaitDone(std::size_t count) {
    std::unique_lock<std::mutex> lock(doneMutex_);
    doneChanged_.wait(lock, [&] { return done_.size() >= count; });
  }

  std::vector<int> joinAll() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    // After the joins no waiter can touch done_, so it is read without the mutex.
    return done_;
  }

  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<BandwidthLimiter> limiter_;
  std::string name_;
  std::map<std::string, std::int64_t> baseline_;
  std::vector<std::thread> threads_;
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  std::vector<int> done_;
};

TEST_F(BandwidthLimiterTest, ServesInArrivalOrder) {
  make("fifo");
  const std::vector<std::uint64_t> sizes = {100, 20, 300, 1, 50, 7};
  // Every front asks the source, which grants exactly that front's bytes, and
  // only once all requests before it have returned: a request served out of
  // turn shows in the order of returns, and one returning early cannot
  // overtake the record of the one before it.
  for (std::size_t index = 0; index < sizes.size(); ++index) {
    source_->then([this, index, &sizes](std::uint64_t) {
      awaitDone(index);
      return grant(sizes[index]);
    });
  }
  source_->hold();
  // Request 0 must be inside the source before the others start: the front then stays put, and
  // each startWaiter() adds one request behind it.
  startWaiter(0, sizes[0]);
  source_->awaitRequests(1);
  for (int i = 1; i < static_cast<int>(sizes.size()); ++i) startWaiter(i, sizes[i]);
  source_->release();
  EXPECT_EQ(joinAll(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(source_->asked().size(), sizes.size());
}

TEST_F(BandwidthLimiterTest, AsksOncePerShortageForEverythingOutstanding) {
  make("outstanding");
  const std::vector<std::uint64_t> sizes = {100, 20, 0, 300, 1, 50, 0, 7};
  source_->hold();
  startWaiter(0, sizes[0]);
  source_->awaitRequests(1);
  for (int i = 1; i < static_cast<int>(sizes.size()); ++i) startWaiter(i, sizes[i]);
  EXPECT_EQ(limiter_->status().waitingCount, sizes.size()) << "0-byte requests wait their turn";
  source_->release();
  EXPECT_EQ(joinAll().size(), sizes.size());
  // The front asked for its own bytes; the next front for all that waited
  // behind it plus the first request's bytes inside the window; that grant
  // served everyone else, the 0-byte requests in their turn.
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{100, 100 + 20 + 300 + 1 + 50 + 7}));
  EXPECT_EQ(counted("bandwidthRequests.total"), 2);
  EXPECT_EQ(counted("bandwidthRequests.satisfied"), 2);
  BandwidthLimiter::Status status = limiter_->status();
  EXPECT_EQ(status.waitingCount, 0u);
  EXPECT_EQ(status.waitingBytes, 0u);
  // All 478 bytes asked for count as used. The two grants gave 100 + 478 bytes, so 100 are still
  // unspent, and those are not part of the window.
  EXPECT_EQ(status.windowBytes, 478u);
}

TEST_F(BandwidthLimiterTest, AZeroByteRequestAloneNeitherConsumesNorAsks) {
  BandwidthLimiter& limiter = make("zero");
  limiter.wait(0, kStart);  // even at its deadline
  EXPECT_TRUE(source_->asked().empty());
  // isIdle() asserts that no request is queued, so this also shows that the 0-byte request has
  // left the queue.
  EXPECT_TRUE(limiter.isIdle());
  BandwidthLimiter::Status status = limiter.status();
  EXPECT_EQ(status.windowBytes, 0u);
  EXPECT_EQ(status.waitingBytes, 0u);
}

TEST_F(BandwidthLimiterTest, TheRestOfTheBudgetGoesTowardTheNextRequestBeforeAsking) {
  BandwidthLimiter& limiter = make("rest");
  source_->then(grant(kMiB));
  limiter.wait(600 * kKiB, kFar);
  limiter.wait(600 * kKiB, kFar);
  // 424 KiB were left; the second ask covers both requests, the first one
  // being still inside the window.
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{600 * kKiB, 1200 * kKiB}));
  // The second grant (1200 KiB) less the 176 KiB still missing.
  source_->then(grant(0));
  // 1200 - 176 = 1024 KiB are left, exactly this request, so the budget can be used to its last
  // byte.
  limiter.wait(1024 * kKiB, kFar);
  EXPECT_EQ(source_->asked().size(), 2u) << "served from the budget left";
}

TEST_F(BandwidthLimiterTest, AShortGrantPausesForTheRetryTime) {
  BandwidthLimiter& limiter = make("short");
  // Half of what is asked, with a retry time of 500 ms. The second ask still names the full 1 MiB
  // and not the missing half; the script is empty by then, so it is granted.
  source_->then(grant(512 * kKiB, 500'000));
  limiter.wait(kMiB, kFar);
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::int64_t>{kStart + 500 * kMs}));
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{kMiB, kMiB}));
  EXPECT_EQ(counted("throttled"), 1);
  EXPECT_EQ(counted("bandwidthRequests.not-satisfied"), 1);
  EXPECT_EQ(counted("bandwidthRequests.satisfied"), 1);
}

TEST_F(BandwidthLimiterTest, ADeadlineInsideThePauseFailsAtOnce) {
  BandwidthLimiter& limiter = make("short-deadline");
  source_->then(grant(512 * kKiB, 500'000));
  // The pause would end at 500 ms, past the deadline at 400 ms, so the wait throws without
  // sleeping.
  EXPECT_EQ(timeoutText([&] { limiter.wait(kMiB, kStart + 400 * kMs); }),
            "Reached timeout while waiting for bandwidth to be granted");
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_EQ(clock_->now(), kStart);
  // The timed-out request stays counted in the window: the next ask covers it.
  limiter.wait(kKiB, kStart + 600 * kMs);
  EXPECT_EQ(source_->asked(), (std::vector<std::uint64_t>{kMiB, kMiB + kKiB}));
}

TEST_F(BandwidthLimiterTest, AFailingSourcePausesOneSecondPerFailureAndLogs) {
  BandwidthLimiter& limiter = make("failing");
  // Neither kind of exception may reach the caller of wait(). Each failure pauses 1 s from the
  // moment it happens, which gives the sleeps to 1 s and 2 s; the third ask finds the script empty
  // and succeeds, so total is 3 and failed is 2.
  source_->then([](std::uint64_t) -> IoLimitGrant { throw Exception("master gone"); });
  source_->then([](std::uint64_t) -> IoLimitGrant { throw VyrError(VyrStatus{22}); });
  vyr_test::CapturedLog log;
  limiter.wait(kKiB, kFar);
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::int64_t>{kStart + kSecond, kStart + 2 * kSecond}));
  EXPECT_EQ(counted("bandwidthRequests.failed"), 2);
  EXPECT_EQ(counted("bandwidthRequests.total"), 3);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[WARNING] Failed to request bandwidth: master gone; will retry",
                             "[WARNING] Failed to request bandwidth: IO error; will retry"}));
}

TEST_F(BandwidthLimiterTest, DisableReleasesEveryWaiterWithoutBytes) {
  make("disable");
  source_->hold();
  // What the held request gets after disable(): no bytes and a retry time of an hour. A limiter
  // that still obeyed it would sleep, which the empty list of sleeps below rules out.
  source_->then(grant(0, 3'600'000'000));
  startWaiter(0, kMiB);
  source_->awaitRequests(1);
  for (int i = 1; i <= 10; ++i) startWaiter(i, kMiB);
  limiter_->disable();
  source_->release();
  EXPECT_EQ(joinAll().size(), 11u);
  EXPECT_EQ(source_->asked().size(), 1u);
  EXPECT_TRUE(clock_->sleeps().empty());
  limiter_->wait(kMiB, kFar);
  EXPECT_EQ(source_->asked().size(), 1u) << "later requests pass as well";
}

TEST_F(BandwidthLimiterTest, AQueuedRequestTimesOutWithoutTrace) {
  make("queued-timeout");
  source_->hold();
  startWaiter(0, 100);
  source_->awaitRequests(1);
  std::string text;
  std::thread late([&] { text = timeoutText([&] { limiter_->wait(5000, kStart + 2 * kMs); }); });
  while (limiter_->status().waitingCount < 2) std::this_thread::yield();
  EXPECT_EQ(limiter_->status().waitingBytes, 5100u);
  // Passes the deadline of 2 ms without waking the queued waiter: join() returns once that waiter
  // has noticed by itself, with the front still held in the source.
  clock_->advance(3 * kMs);
  late.join();
  // The text for a request behind the front; a front whose grant is late gets the one ending in
  // "to be granted".
  EXPECT_EQ(text, "Reached timeout while waiting for bandwidth");
  EXPECT_EQ(limiter_->status().waitingBytes, 100u);
  source_->release();
  joinAll();
}

TEST_F(BandwidthLimiterTest, StatusMeasuresThroughputOverTheWindow) {
  BandwidthLimiter& limiter = make("status");
  EXPECT_EQ(limiter.status().throughput, 0.0) << "no window before the first reply";
  // One grant with a window of 2 s covers both requests: 4 MiB used over 2 s make 2 MiB per
  // second.
  source_->then(grant(4 * kMiB, 0, 2'000'000));
  limiter.wait(3 * kMiB, kFar);
  limiter.wait(kMiB, kFar);
  BandwidthLimiter::Status status = limiter.status();
  EXPECT_EQ(status.windowBytes, 4 * kMiB);
  EXPECT_DOUBLE_EQ(status.throughput, 2.0 * kMiB);
  // One nanosecond more than the window, so both requests have dropped out of it.
  clock_->advance(2 * kSecond + 1);
  status = limiter.status();
  EXPECT_EQ(status.windowBytes, 0u);
  EXPECT_EQ(status.throughput, 0.0);
}

TEST_F(BandwidthLimiterTest, AnExpiredBudgetIsDroppedAndTheLimiterIdles) {
  BandwidthLimiter& limiter = make("expiry");
  EXPECT_TRUE(limiter.isIdle()) << "no budget yet";
  // Valid for 1 s. The steps below stand at 1 s - 1 ns, 1 s and 1 s + 1 ns: the budget still
  // serves at the first, still keeps the limiter from being idle at the second and is gone at the
  // third.
  source_->then(grant(kMiB, 0, 1'000'000, 1'000'000));
  limiter.wait(kKiB, kFar);
  EXPECT_FALSE(limiter.isIdle());
  clock_->advance(kSecond - 1);
  limiter.wait(kKiB, kFar);
  EXPECT_EQ(source_->asked().size(), 1u) << "served from the valid budget";
  clock_->advance(1);
  EXPECT_FALSE(limiter.isIdle()) << "not idle at the very end of the validity";
  clock_->advance(1);
  EXPECT_TRUE(limiter.isIdle());
  limiter.wait(kKiB, kFar);
  EXPECT_EQ(source_->asked().size(), 2u) << "the rest of the old grant expired";
}

TEST_F(BandwidthLimiterTest, AbsurdTimesFromTheSourceDoNotWrap) {
  BandwidthLimiter& limiter = make("absurd");
  // So many microseconds overflow 64 bits when turned into nanoseconds. Wrapped round, they could
  // become a pause or a validity that is already over; the timeout and isIdle() below show that
  // they count as very far away.
  const std::uint64_t huge = ~std::uint64_t{0};
  source_->then(IoLimitGrant{0, kKiB, huge, huge, huge});
  EXPECT_EQ(timeoutText([&] { limiter.wait(2 * kKiB, kFar); }),
            "Reached timeout while waiting for bandwidth to be granted");
  EXPECT_FALSE(limiter.isIdle()) << "valid until the end of time";
  // The timed-out request counts with its full 2 KiB, although 1 KiB was granted.
  EXPECT_EQ(limiter.status().windowBytes, 2 * kKiB);
}

TEST(BandwidthLimiterDeathTest, AskingIdlenessWhileRequestsWaitIsAnAssertion) {
  struct AskingSource : BandwidthSource {
    // Set after construction, since the limiter needs its source first, but before wait(), which
    // leads to request().
    BandwidthLimiter* limiter = nullptr;
    IoLimitGrant request(std::uint64_t bytes) override {
      // Called from inside wait(): the request is still queued while the source answers, the very
      // state isIdle() forbids.
      limiter->isIdle();
      return grant(bytes);
    }
  };
  EXPECT_DEATH(
      {
        auto source = std::make_shared<AskingSource>();
        BandwidthLimiter limiter("death", source, std::make_shared<FakeClock>());
        source->limiter = &limiter;
        limiter.wait(1, kFar);
      },
      "assertion failed: pendingRequests_.empty\\(\\)");
}

TEST(RealClockTest, SleepsUntilATimePoint) {
  RealClock clock;
  const std::int64_t start = clock.now();
  clock.sleepUntil(start + 2 * kMs);
  EXPECT_GE(clock.now(), start + 2 * kMs);
  clock.sleepUntil(start);  // passed: returns at once
}

}  // namespace
