#include "core/periodic_thread.h"

#include <exception>
#include <utility>

#include "core/clock.h"
#include "core/exception.h"
#include "core/logger.h"
#include "core/wait_with_timeout.h"

PeriodicThread::PeriodicThread(std::string name, std::chrono::nanoseconds period, Task task,
                               std::chrono::nanoseconds failureBackoff) {
  start(std::move(name), period, std::move(task), failureBackoff);
}

PeriodicThread::~PeriodicThread() { stopAndJoin(); }

void PeriodicThread::start(std::string name, std::chrono::nanoseconds period, Task task,
                           std::chrono::nanoseconds failureBackoff) {
  {
    MutexLock lock(mutex_);
    VYR_ASSERT(!thread_.joinable() && !stop_);
  }
  name_ = std::move(name);
  period_ = period;
  failureBackoff_ = failureBackoff;
  // The thread gets its own copy of the task, independent of the caller's.
  thread_ = std::thread([this, task = std::move(task)] { run(task); });
}

void PeriodicThread::wakeUp() {
  MutexLock lock(mutex_);
  wake_ = true;
  condition_.notify_one();
}

void PeriodicThread::stopAndJoin() {
  if (!thread_.joinable()) {
    return;
  }
  {
    MutexLock lock(mutex_);
    stop_ = true;
    condition_.notify_one();
  }
  thread_.join();
}

void PeriodicThread::run(const Task& task) {
  for (;;) {
    try {
      task();  // an empty task throws std::bad_function_call, handled below
      Timeout timeout(period_);
      MutexLock lock(mutex_);
      while (!wake_ && !stop_ && !timeout.expired()) {
        waitWithTimeout(condition_, lock.native(), timeout.remainingNs());
      }
    } catch (...) {
      logFailure();
      // The back-off replaces the period's wait. A wake-up does not cut it
      // short (a failing task would spin), a stop does.
      MutexLock lock(mutex_);
      condition_.wait_for(lock.native(), failureBackoff_,
                          [this]() REQUIRES(mutex_) { return stop_; });
    }
    MutexLock lock(mutex_);
    if (stop_) {
      return;
    }
    wake_ = false;
  }
}

void PeriodicThread::logFailure() const {
  getLogger().log(kError) << "Unexpected exception in thread '" << name_
                          << "' caught to prevent client termination: "
                          << describeException(std::current_exception());
}
