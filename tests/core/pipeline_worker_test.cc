/*
 * Tests a bounded queue served by one worker thread. Request 0 holds the worker at a gate, so a
 * test can fill the queue and block a producer in a known state before it clears or shuts down.
 * Opening the gate lets the worker go on, and the recorded requests then show what ran and in
 * which order.
 */
#include "core/pipeline_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/captured_log.h"
#include "core/exceptions.h"
#include "support/eventually.h"

namespace {

// What the worker processed, with a gate that holds it inside request 0.
class Processed {
 public:
  void process(int request) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the wait, so waitFor(1) returns while the worker is still held inside
    // request 0.
    requests_.push_back(request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return request != 0 || open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= count; });
  }
  std::vector<int> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> requests_;
  bool open_ = false;
};

TEST(PipelineWorker, FullQueueHoldsProducersAndClearDropsWhatWaits) {
  Processed processed;
  PipelineWorker<int> worker(2, [&](int& request) { processed.process(request); });
  worker.push(0);
  processed.waitFor(1);  // the worker is inside request 0
  worker.push(1);
  // Request 0 has left the queue, so 1 and 2 fill its two places and 3 has to wait.
  worker.push(2);
  std::atomic<bool> pushed = false;
  std::thread producer([&] {
    worker.push(3);
    pushed = true;
  });
  // Without this, pushed could be false merely because the thread had not started.
  ASSERT_TRUE(eventually([&] { return worker.waitingProducers() == 1; }));
  EXPECT_FALSE(pushed);  // the queue is full
  worker.clear();
  // Joined first, so that 3 is queued ahead of 4.
  producer.join();
  worker.push(4);
  processed.open();
  worker.shutdown();
  EXPECT_EQ(processed.requests(), (std::vector<int>{0, 3, 4}));
}

TEST(PipelineWorker, ShutdownRunsWhatIsQueuedThenRefusesProducers) {
  Processed processed;
  PipelineWorker<int> worker(1, [&](int& request) { processed.process(request); });
  worker.push(0);
  processed.waitFor(1);
  worker.push(1);
  std::thread waitingProducer([&] {
    try {
      worker.push(2);
      ADD_FAILURE() << "a push waiting at shut-down must fail";
    } catch (const QueueShuttingDownException& error) {
      EXPECT_STREQ(error.what(), "Queue is shutting down");
    }
  });
  ASSERT_TRUE(eventually([&] { return worker.waitingProducers() == 1; }));
  std::thread stopper([&] { worker.shutdown(); });
  // Has to come before the gate opens: otherwise the worker could take request 1 and make room for
  // 2.
  waitingProducer.join();
  processed.open();
  stopper.join();
  worker.shutdown();  // again: nothing to do
  EXPECT_EQ(processed.requests(), (std::vector<int>{0, 1}));
  EXPECT_THROW(worker.push(3), QueueShuttingDownException);
}

TEST(PipelineWorker, FailingRequestIsLoggedAndTheWorkerGoesOn) {
  vyr_test::CapturedLog log;
  std::vector<int> done;
  {
    PipelineWorker<int> worker(4, [&](int& request) {
      if (request == 1) {
        throw std::runtime_error("request 1 failed");
      }
      done.push_back(request);
    });
    for (int request : {0, 1, 2}) {
      worker.push(request);
    }
  }
  // The worker thread fills done without a lock, so it is read only after the block has destroyed
  // the worker.
  EXPECT_EQ(done, (std::vector<int>{0, 2}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ERROR] Unexpected exception in pipeline worker caught to prevent "
                             "client termination: request 1 failed"}));
}

}  // namespace
