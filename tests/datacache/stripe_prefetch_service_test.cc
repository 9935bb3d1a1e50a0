/*
 * Checks how StripePrefetchService shares its workers among queued readers, and when it lets go of
 * them. Scripted readers log their name at each step and answer whether more work is left; a
 * reader with work left goes to the back of the queue. A Gate holds a worker inside a step while
 * the test arranges the queue, which makes the order of steps predictable. The usual sequence is
 * to enqueue, await the waiter, change the queue, open the gate and wait for the release. Release
 * is seen through the shared_ptr use count, so a test must know how many references it holds
 * itself.
 */
#include "datacache/stripe_prefetch_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// ScriptedReader expects this very value in each step, which shows that the service passes its
// constructor argument through.
constexpr std::uint64_t kStepTimeoutUs = 12345;

// A gate that steps wait at until the test opens it.
class Gate {
 public:
  // The gate stays open, so later steps pass without waiting.
  void open() {
    MutexLock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Announces the arrival before waiting, so that awaitWaiter() can wake. Both sides share one
  // condition variable, hence notify_all and a predicate on each wait. There is no timeout:
  // destroying the service waits for the running step and cannot finish until the gate opens.
  void pass() {
    MutexLock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock.native(), [this] { return open_; });
  }
  // Waits until a step waits at the gate.
  bool awaitWaiter() {
    // The count of waiters never goes down, so this also succeeds for a step that has already
    // passed. It gives false after 10 s.
    MutexLock lock(mutex_);
    return changed_.wait_for(lock.native(), 10s, [this] { return waiting_ > 0; });
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// The order in which steps ran, across readers.
class StepLog {
 public:
  void add(const std::string& name) {
    MutexLock lock(mutex_);
    steps_.push_back(name);
  }
  // Returns a copy made under the lock, since workers may still be adding steps.
  std::vector<std::string> steps() {
    MutexLock lock(mutex_);
    return steps_;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> steps_;
};

// A reader whose steps run a script: step n (from 1) runs script(n).
class ScriptedReader : public FileReader {
 public:
  using Script = std::function<bool(int step)>;

  // The base class is initialized before name_, so it reads the parameter before the move empties
  // it.
  ScriptedReader(std::string name, StepLog& log, Script script)
      : FileReader("/" + name, 1, 1, nullptr),
        name_(std::move(name)),
        log_(log),
        script_(std::move(script)) {}

  FileReadResult read(std::uint64_t, std::uint64_t, std::uint64_t, std::uint8_t*,
                      const Timeout&) override {
    return {};
  }
  FileReaderStatus getStatus() override { return {}; }

  // Logs and counts before the script can block or throw, so a step held at a gate is already in
  // the log and a failing step still counts.
  bool prefetchStep(std::uint64_t timeoutUs) override {
    EXPECT_EQ(timeoutUs, kStepTimeoutUs);
    log_.add(name_);
    return script_(++steps_);
  }

  int steps() const { return steps_; }

 private:
  std::string name_;
  StepLog& log_;
  Script script_;
  // Atomic because a worker counts while the test thread may be reading.
  std::atomic<int> steps_{0};
};

// Steps n times with more work, then reports that none is left.
ScriptedReader::Script stepsThenDone(int n) {
  // For n = 3 the answers are true, true, false, which makes three steps.
  return [n](int step) { return step < n; };
}

// True once the service holds no reference to `reader` (the test holds the
// only one).
bool awaitReleased(const std::shared_ptr<ScriptedReader>& reader) {
  // The service lets go after a reader's last step, so once this holds the reader's step count is
  // final.
  return eventually([&] { return reader.use_count() <= 1; }, 10s);
}

class StripePrefetchServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedReader> reader(const std::string& name, ScriptedReader::Script script) {
    return std::make_shared<ScriptedReader>(name, log_, std::move(script));
  }

  // Readers keep a reference to this log; as a fixture member it outlives the services and readers
  // made in the test bodies.
  StepLog log_;
};

// The gate keeps the only worker in a's first step until b is queued; otherwise a could step again
// before b arrives. After that each reader goes behind the other until both have had three steps.
TEST_F(StripePrefetchServiceTest, OneWorkerAlternatesBetweenReaders) {
  StripePrefetchService service(1, kStepTimeoutUs);
  Gate gate;
  auto a = reader("a", [&](int step) {
    if (step == 1) {
      gate.pass();
    }
    return step < 3;
  });
  auto b = reader("b", stepsThenDone(3));
  service.enqueue(a);
  ASSERT_TRUE(gate.awaitWaiter());
  service.enqueue(b);
  gate.open();
  ASSERT_TRUE(awaitReleased(a));
  ASSERT_TRUE(awaitReleased(b));
  EXPECT_EQ(log_.steps(), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
}

// The script never asks for more, so the second step comes from queueing alone. Two calls during
// one step merge into one request: 1 + 1 steps, not 1 + 2.
TEST_F(StripePrefetchServiceTest, QueueingDuringAStepGivesOneMoreStep) {
  StripePrefetchService service(2, kStepTimeoutUs);
  Gate gate;
  auto a = reader("a", [&](int step) {
    if (step == 1) {
      gate.pass();
    }
    return false;
  });
  service.enqueue(a);
  ASSERT_TRUE(gate.awaitWaiter());
  service.enqueue(a);
  service.enqueue(a);
  gate.open();
  ASSERT_TRUE(awaitReleased(a));
  EXPECT_EQ(a->steps(), 2);
}

TEST_F(StripePrefetchServiceTest, QueueingTwiceWhileWaitingLeavesOneEntry) {
  StripePrefetchService service(1, kStepTimeoutUs);
  Gate gate;
  auto busy = reader("busy", [&](int) {
    gate.pass();
    return false;
  });
  auto a = reader("a", stepsThenDone(2));
  service.enqueue(busy);
  ASSERT_TRUE(gate.awaitWaiter());
  service.enqueue(a);
  service.enqueue(a);
  // One reference is the test's and one the queue's; a second queue entry would make three.
  EXPECT_EQ(a.use_count(), 2);
  gate.open();
  ASSERT_TRUE(awaitReleased(a));
  EXPECT_EQ(log_.steps(), (std::vector<std::string>{"busy", "a", "a"}));
}

TEST_F(StripePrefetchServiceTest, AFailedStepDropsItsReaderSilently) {
  std::ostringstream logText;
  std::unique_ptr<LevelAwareLogger> previous = std::move(loggerSlot());
  // Captures log output down to debug level, so even a quiet message about a failed step would
  // fail the test.
  loggerSlot() = std::make_unique<LevelAwareLogger>(logText, kDebug, false);
  {
    // The inner scope destroys the service before the logger is put back and the text is read, so
    // no worker can log in between.
    StripePrefetchService service(1, kStepTimeoutUs);
    Gate gate;
    auto first = reader("first", [&](int) {
      gate.pass();
      return false;
    });
    auto good = reader("good", stepsThenDone(3));
    // Covers the project's exceptions, a standard one and a thrown int, which no handler for
    // std::exception would catch. The good reader takes its first step before these four and its
    // other two after them, which shows that the worker survives.
    auto failures = std::vector<std::shared_ptr<ScriptedReader>>{
        reader("exception", [](int) -> bool { throw Exception("step failed"); }),
        reader("status", [](int) -> bool { throw VyrError(VyrStatus::kIoError); }),
        reader("standard", [](int) -> bool { throw std::runtime_error("step failed"); }),
        reader("other", [](int) -> bool { throw 7; }),
    };
    service.enqueue(first);
    ASSERT_TRUE(gate.awaitWaiter());
    service.enqueue(good);
    for (const auto& failing : failures) {
      service.enqueue(failing);
    }
    gate.open();
    ASSERT_TRUE(awaitReleased(good));
    EXPECT_EQ(good->steps(), 3);
    for (const auto& failing : failures) {
      ASSERT_TRUE(awaitReleased(failing));
      EXPECT_EQ(failing->steps(), 1);
    }
  }
  loggerSlot() = std::move(previous);
  EXPECT_EQ(logText.str(), "");
}

TEST_F(StripePrefetchServiceTest, DestructionLetsTheRunningStepEndAndDropsTheQueue) {
  auto service = std::make_unique<StripePrefetchService>(1, kStepTimeoutUs);
  Gate gate;
  auto running = reader("running", [&](int) {
    gate.pass();
    return true;
  });
  auto queued = reader("queued", stepsThenDone(5));
  service->enqueue(running);
  ASSERT_TRUE(gate.awaitWaiter());
  service->enqueue(queued);
  EXPECT_EQ(queued.use_count(), 2);

  // The destructor blocks on the held step, so it runs on another thread while this one opens the
  // gate. The 50 ms timeout shows that it really waits.
  auto destroyed = std::async(std::launch::async, [&] { service.reset(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
  gate.open();
  destroyed.get();
  // The step answered that more work is left, yet destruction grants no second one.
  EXPECT_EQ(running->steps(), 1);
  EXPECT_EQ(queued->steps(), 0);
  EXPECT_EQ(running.use_count(), 1);
  EXPECT_EQ(queued.use_count(), 1);
}

// With no workers nothing ever steps, so the second reference is the queue's until the destructor
// drops it.
TEST_F(StripePrefetchServiceTest, WithoutWorkersReadersStayQueuedUntilDestruction) {
  auto service = std::make_unique<StripePrefetchService>(0, kStepTimeoutUs);
  auto a = reader("a", stepsThenDone(1));
  service->enqueue(a);
  EXPECT_EQ(a.use_count(), 2);
  service.reset();
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(a->steps(), 0);
}

// A reader whose last owner is the service: dropped at the end of its last
// step, outside the service's lock, so that its destructor may queue another
// reader.
TEST_F(StripePrefetchServiceTest, AReaderClosedWhileQueuedLivesUntilItsStepEnds) {
  StripePrefetchService service(1, kStepTimeoutUs);
  Gate gate;
  auto after = reader("after", stepsThenDone(1));
  struct Closing : ScriptedReader {
    Closing(StepLog& log, Gate& gate, StripePrefetchService& service,
            std::shared_ptr<ScriptedReader> after)
        : ScriptedReader("closing", log,
                         [&gate](int) {
                           gate.pass();
                           return false;
                         }),
          service_(service),
          after_(std::move(after)) {}
    // Runs on the worker when the service drops the last reference, and calls back into that same
    // service.
    ~Closing() override { service_.enqueue(after_); }
    StripePrefetchService& service_;
    std::shared_ptr<ScriptedReader> after_;
  };
  auto closing = std::make_shared<Closing>(log_, gate, service, after);
  service.enqueue(closing);
  ASSERT_TRUE(gate.awaitWaiter());
  // The step is still held at the gate, so from here on the service alone keeps the reader alive.
  closing.reset();
  gate.open();
  // The closing reader holds a reference to this one too, so the count cannot reach one before
  // that reader is destroyed and its successor has stepped.
  ASSERT_TRUE(awaitReleased(after));
  EXPECT_EQ(log_.steps(), (std::vector<std::string>{"closing", "after"}));
}

}  // namespace
