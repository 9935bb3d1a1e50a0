#include "chunkio/connection_event_worker.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <thread>
#include <utility>

#include "core/exception.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "net/interruptible_multiplexer.h"

namespace {

enum WorkerState : int { kIdle = 0, kServing = 1, kStopping = 2 };

constexpr std::uint32_t kPoolMaxIdle = 12;
constexpr std::int64_t kPoolIdleTimeoutUs = 3'000'000;
constexpr std::chrono::seconds kPauseAfterUnexpectedFailure{1};

}  // namespace

struct ConnectionEventWorker::State {
  Mutex mutex;
  ErrorHandler errorHandler GUARDED_BY(mutex);
  std::vector<Multiplexable*> connections GUARDED_BY(mutex);
  std::condition_variable condition;
  std::thread thread;
  std::list<Task> tasks GUARDED_BY(mutex);
  // Polled by the worker's thread without the mutex; replaced only by that
  // thread, under the mutex, so other threads use it under the mutex.
  std::unique_ptr<InterruptibleMultiplexer> multiplexer =
      std::make_unique<InterruptibleMultiplexer>(kMultiplexerCapacity);
  int state GUARDED_BY(mutex) = kIdle;
  // The thread waits on `condition` for a task or a wish to send (not idle,
  // not in a poll).
  bool waiting GUARDED_BY(mutex) = false;

  bool anyConnectionWantsIo() const REQUIRES(mutex) {
    for (Multiplexable* connection : connections) {
      if (connection->wantsToRead() || connection->wantsToWrite()) {
        return true;
      }
    }
    return false;
  }

  // The owner hears of the first failure only.
  void reportFailure(const std::exception_ptr& failure) REQUIRES(mutex) {
    connections.clear();
    if (errorHandler) {
      ErrorHandler handler = std::move(errorHandler);
      errorHandler = nullptr;
      handler(failure);
    }
  }

  // Unregisters every connection; a multiplexer that fails at it is
  // reported and replaced by a fresh one.
  void removeAllConnections() REQUIRES(mutex) {
    try {
      multiplexer->removeAll();
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      multiplexer = std::make_unique<InterruptibleMultiplexer>(kMultiplexerCapacity);
      reportFailure(failure);
    }
  }

  // Back to idle; wakes the callers of `clearConnections`.
  void becomeIdle() REQUIRES(mutex) {
    errorHandler = nullptr;
    if (state != kStopping) {
      state = kIdle;
    }
    condition.notify_all();
  }

  // Runs the tasks in order; those after a task that throws are dropped
  // unrun. They go before the caller takes the mutex again.
  static void runTasks(std::list<Task>& batch) {
    std::list<Task> running;
    running.swap(batch);
    while (!running.empty()) {
      Task task = std::move(running.front());
      running.pop_front();
      task();
    }
  }

  // One round of service: waits for connections, serves them until they are
  // taken away or fail, and becomes idle again. `lock` holds `mutex`; tasks
  // and polls run with the mutex let go for their scope, which leaves `lock`
  // owning it on every way out.
  void serve(MutexLock& lock) REQUIRES(mutex) {
    while (connections.empty() && state != kStopping) {
      condition.wait(lock.native());
    }
    if (state == kStopping) {
      return;
    }
    VYR_ASSERT(!connections.empty());
    state = kServing;
    try {
      for (Multiplexable* connection : connections) {
        multiplexer->add(connection);
      }
      while (!connections.empty()) {
        while (tasks.empty() && !connections.empty() && !anyConnectionWantsIo()) {
          waiting = true;
          condition.wait(lock.native());
          waiting = false;
        }
        if (!tasks.empty()) {
          // Every task queued so far runs in one go, the mutex let go once;
          // the writes they queue leave in the next poll's sends together.
          std::list<Task> batch;
          batch.swap(tasks);
          MutexUnlock unlocked(mutex);
          runTasks(batch);
        } else if (!connections.empty()) {
          MutexUnlock unlocked(mutex);
          multiplexer->poll(kPollTimeoutUs);
        }
      }
    } catch (...) {
      reportFailure(std::current_exception());
    }
    removeAllConnections();
    becomeIdle();
  }
};

ConnectionEventWorker::ConnectionEventWorker() : state_(std::make_unique<State>()) {
  state_->thread = std::thread(&ConnectionEventWorker::run, state_.get());
}

ConnectionEventWorker::ConnectionEventWorker(ConnectionEventWorker&& other) noexcept
    : StatsCountable(std::move(other)), state_(std::move(other.state_)) {}

ConnectionEventWorker& ConnectionEventWorker::operator=(ConnectionEventWorker&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ConnectionEventWorker::~ConnectionEventWorker() { stop(); }

void ConnectionEventWorker::stop() {
  if (state_ == nullptr) {
    return;
  }
  {
    MutexLock lock(state_->mutex);
    state_->state = kStopping;
    state_->condition.notify_all();
  }
  state_->thread.join();
  state_.reset();
}

void ConnectionEventWorker::run(State* state) {
  MutexLock lock(state->mutex);
  while (state->state != kStopping) {
    try {
      state->serve(lock);
    } catch (...) {
      getLogger().log(kError) << "Unexpected exception in ConnectionEventWorker thread: "
                              << describeException(std::current_exception());
      // Whatever was being served is gone: a caller of `clearConnections`
      // must not wait for a state that would never come.
      state->connections.clear();
      state->removeAllConnections();
      state->becomeIdle();
      // Paused, unless the worker is being stopped.
      const auto until = std::chrono::steady_clock::now() + kPauseAfterUnexpectedFailure;
      while (state->state != kStopping &&
             state->condition.wait_until(lock.native(), until) != std::cv_status::timeout) {
      }
    }
  }
}

void ConnectionEventWorker::setErrorHandler(ErrorHandler handler) {
  VYR_ASSERT(state_ != nullptr);
  MutexLock lock(state_->mutex);
  state_->errorHandler = std::move(handler);
}

void ConnectionEventWorker::setConnections(std::vector<Multiplexable*> connections,
                                           std::int64_t connectTimeoutUs,
                                           std::int64_t noDataTimeoutUs) {
  VYR_ASSERT(state_ != nullptr);
  MutexLock lock(state_->mutex);
  VYR_ASSERT(state_->connections.empty());
  state_->connections = std::move(connections);
  state_->multiplexer->setConnectTimeout(connectTimeoutUs);
  state_->multiplexer->setNoDataTimeout(noDataTimeoutUs);
  state_->condition.notify_all();
}

void ConnectionEventWorker::post(Task task) {
  VYR_ASSERT(state_ != nullptr);
  MutexLock lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->waiting) {
    state_->condition.notify_all();
  }
}

void ConnectionEventWorker::clearConnections() {
  VYR_ASSERT(state_ != nullptr);
  std::list<Task> dropped;
  {
    MutexLock lock(state_->mutex);
    state_->connections.clear();
    if (state_->waiting) {
      state_->condition.notify_all();
    } else {
      state_->multiplexer->interrupt();
    }
    while (state_->state != kIdle) {
      state_->condition.wait(lock.native());
    }
    dropped.swap(state_->tasks);
  }
  // The tasks hold shares of blocks; they go without the worker's mutex.
}

Pool<ConnectionEventWorker>& connectionEventWorkerPool() {
  static Pool<ConnectionEventWorker> pool(kPoolMaxIdle, kPoolIdleTimeoutUs);
  return pool;
}

void cleanupConnectionEventWorkerPool() { connectionEventWorkerPool().shutdown(); }
