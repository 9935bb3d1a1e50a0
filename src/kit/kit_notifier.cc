/*
 * Passes queued directory changes to a callback on one thread of its own: callers push under the
 * mutex, and the loop takes the front entry and drops the mutex while the callback runs.
 */
#include "kit/kit_notifier.h"

#include <exception>

#include "core/logger.h"
#include "core/text_conversion.h"

// The thread is the last member declared, so the queue, mutex and flag it uses exist before it
// starts.
KitNotifier::KitNotifier(Deliver deliver)
    : deliver_(std::move(deliver)), thread_([this] { run(); }) {}

KitNotifier::~KitNotifier() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void KitNotifier::enqueue(KitDirectoryChange change) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(change));
  }
  changed_.notify_all();
}

void KitNotifier::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      changed_.wait(lock.native());
    }
    if (queue_.empty()) {
      return;  // stopping, and everything queued has been delivered
    }
    // Moved out, since the queue may change once the mutex is released.
    KitDirectoryChange change = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      deliver_(change);
    } catch (const std::exception& e) {
      getLogger().log(kWarning) << "Directory change notification for " << toNarrow(change.path)
                                << " failed: " << e.what();
    } catch (...) {
      getLogger().log(kWarning) << "Directory change notification for " << toNarrow(change.path)
                                << " failed";
    }
    lock.lock();
  }
}
