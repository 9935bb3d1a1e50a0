/*
 * Runs a worker thread that drains a queue filled by other threads. enqueue() wakes it through the
 * condition variable, run() waits for work or a stop, and handOver() empties the queue, releasing
 * the mutex around each handler call. The constructor waits on the same condition variable for the
 * worker's start.
 */
#include "fileservices/metadata_notifications_dispatcher.h"

#include <chrono>
#include <exception>
#include <string>

#include "core/exception.h"
#include "core/logger.h"

namespace {
constexpr std::chrono::seconds kFailurePause{1};
}  // namespace

MetadataNotificationsDispatcher::MetadataNotificationsDispatcher() {
  worker_ = std::thread([this] { run(); });
  MutexLock lock(mutex_);
  while (!running_) {
    condition_.wait(lock.native());
  }
}

MetadataNotificationsDispatcher::~MetadataNotificationsDispatcher() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  condition_.notify_all();
  // Joined with the mutex released, because the worker needs it to see the stop flag and drain the
  // queue.
  worker_.join();
  MutexLock lock(mutex_);
  queue_.clear();
  handler_ = nullptr;
}

void MetadataNotificationsDispatcher::enqueue(Notification notification) {
  MutexLock lock(mutex_);
  queue_.push_back(std::move(notification));
  condition_.notify_all();
}

void MetadataNotificationsDispatcher::setHandler(Handler handler) {
  MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

std::size_t MetadataNotificationsDispatcher::queued() {
  MutexLock lock(mutex_);
  return queue_.size();
}

void MetadataNotificationsDispatcher::handOver() {
  // Everything queued goes, even once a stop was asked for: destruction
  // delivers what arrived before it.
  while (!queue_.empty()) {
    Notification notification = std::move(queue_.front());
    queue_.pop_front();
    // Copied under the lock, so setHandler() can replace the handler while this call is still
    // running the old one.
    Handler handler = handler_;
    bool failed = false;
    std::string failure;
    {
      MutexUnlock unlock(mutex_);
      try {
        if (handler) {
          handler(notification);
        }
      } catch (...) {
        // A throwing handler loses only its own notification; the loop goes on with the next.
        failed = true;
        failure = describeException(std::current_exception());
      }
    }
    if (failed) {
      getLogger().log(kWarning) << "Could not handle metadata change notification: " << failure;
    }
  }
}

void MetadataNotificationsDispatcher::run() {
  MutexLock lock(mutex_);
  running_ = true;
  condition_.notify_all();
  while (!stop_) {
    try {
      while (queue_.empty() && !stop_) {
        condition_.wait(lock.native());
      }
      handOver();
    } catch (...) {
      getLogger().log(kError) << "Unexpected exception in MetadataNotificationsDispatcher: "
                              << describeException(std::current_exception());
      // Sleeping unlocked lets enqueue() proceed, while the pause keeps a repeating failure from
      // spinning.
      MutexUnlock unlock(mutex_);
      std::this_thread::sleep_for(kFailurePause);
    }
  }
}
