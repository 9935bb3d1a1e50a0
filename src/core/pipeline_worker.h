// A bounded first-in first-out queue of requests with exactly one worker
// thread that runs a processor on each request in turn.
//
// Producers `push` and wait while the queue is full; `clear` drops what is
// queued; `shutdown` (once, also from the destructor) lets the worker finish
// what is still queued and joins it. After shut-down `push` throws
// `QueueShuttingDownException`, also to a producer that was waiting.
//
// Threads: any thread may push and clear; the owner shuts down, never from
// the processor. `mutex_` guards the queue, `shuttingDown_` and the count of
// waiting producers; the processor runs with no lock held.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/mutex.h"

template <typename Request>
class PipelineWorker {
 public:
  using Processor = std::function<void(Request&)>;

  // Starts the worker and returns once it runs.
  PipelineWorker(std::size_t capacity, Processor processor)
      : capacity_(capacity), processor_(std::move(processor)) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    worker_ = std::thread([this, started = std::move(started)]() mutable {
      started.set_value();
      run();
    });
    running.wait();
  }

  ~PipelineWorker() { shutdown(); }

  PipelineWorker(const PipelineWorker&) = delete;
  PipelineWorker& operator=(const PipelineWorker&) = delete;

  void push(Request request) {
    MutexLock lock(mutex_);
    const auto mayGoOn = [this]() REQUIRES(mutex_) {
      return shuttingDown_ || queue_.size() < capacity_;
    };
    if (!mayGoOn()) {
      ++waitingProducers_;
      notFull_.wait(lock.native(), mayGoOn);
      --waitingProducers_;
    }
    if (shuttingDown_) {
      throw QueueShuttingDownException();
    }
    queue_.push_back(std::move(request));
    added_.notify_one();
  }

  // Drops every queued request (one being processed goes on) and wakes every
  // waiting thread.
  void clear() {
    MutexLock lock(mutex_);
    queue_.clear();
    notFull_.notify_all();
    added_.notify_all();
  }

  // Producers waiting in `push` for room: what a test waits for before it
  // clears or shuts down under them.
  std::size_t waitingProducers() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return waitingProducers_;
  }

  void shutdown() {
    std::call_once(shutdownOnce_, [this] {
      {
        MutexLock lock(mutex_);
        shuttingDown_ = true;
        notFull_.notify_all();
        added_.notify_all();
      }
      worker_.join();
    });
  }

 private:
  void run() {
    for (;;) {
      MutexLock lock(mutex_);
      added_.wait(lock.native(),
                  [this]() REQUIRES(mutex_) { return shuttingDown_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // shutting down, nothing left
      }
      Request request = std::move(queue_.front());
      queue_.pop_front();
      notFull_.notify_one();
      lock.unlock();
      try {
        processor_(request);
      } catch (...) {
        getLogger().log(kError)
            << "Unexpected exception in pipeline worker caught to prevent client termination: "
            << describeException(std::current_exception());
      }
    }
  }

  const std::size_t capacity_;
  const Processor processor_;

  Mutex mutex_;
  std::condition_variable added_;    // an element was added, or shut-down
  std::condition_variable notFull_;  // an element was taken, the queue cleared, or shut-down
  std::deque<Request> queue_ GUARDED_BY(mutex_);
  bool shuttingDown_ GUARDED_BY(mutex_) = false;
  std::size_t waitingProducers_ GUARDED_BY(mutex_) = 0;
  std::once_flag shutdownOnce_;

  std::thread worker_;
};
