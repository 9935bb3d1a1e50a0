#include "datacache/stripe_prefetch_service.h"

#include <exception>
#include <utility>

#include "core/exception.h"
#include "core/logger.h"

StripePrefetchService::StripePrefetchService(std::uint32_t threadCount, std::uint64_t stepTimeoutUs)
    : stepTimeoutUs_(stepTimeoutUs) {
  {
    MutexLock lock(mutex_);
    nextEntry_ = entries_.end();
  }
  workers_.reserve(threadCount);
  for (std::uint32_t i = 0; i < threadCount; ++i) {
    workers_.emplace_back([this] { workerLoop(); });
  }
}

StripePrefetchService::~StripePrefetchService() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    wakeUp_.notify_all();
    stopping_.notify_all();
  }
  for (std::thread& worker : workers_) {
    worker.join();
  }
  // The queued entries, and with them the service's references to readers,
  // go with the members.
}

void StripePrefetchService::enqueue(std::shared_ptr<FileReader> reader) {
  {
    MutexLock lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.reader == reader) {
        if (entry.inProgress) {
          entry.requestedAgain = true;
        }
        return;
      }
    }
    entries_.push_front(Entry{std::move(reader)});
    if (nextEntry_ != entries_.end()) {
      return;
    }
    nextEntry_ = entries_.begin();
  }
  // Woken with the lock let go, the worker does not block on it at once.
  wakeUp_.notify_one();
}

StripePrefetchService::Entries::iterator StripePrefetchService::nextWaitingAfter(
    Entries::iterator from) {
  auto it = from;
  for (;;) {
    ++it;
    if (it == entries_.end()) {
      it = entries_.begin();
    }
    if (it == from) {
      return entries_.end();
    }
    if (!it->inProgress) {
      return it;
    }
  }
}

void StripePrefetchService::workerLoop() {
  MutexLock lock(mutex_);
  while (!stop_) {
    // A reference that may be the reader's last one is let go without the
    // lock, so that a reader's destructor never runs under it.
    std::shared_ptr<FileReader> released;
    try {
      if (nextEntry_ == entries_.end()) {
        wakeUp_.wait(lock.native());
        continue;
      }
      const auto entry = nextEntry_;
      nextEntry_ = nextWaitingAfter(entry);
      const bool moreWaiting = nextEntry_ != entries_.end();
      std::shared_ptr<FileReader> reader = entry->reader;
      entry->inProgress = true;
      lock.unlock();
      if (moreWaiting) {
        wakeUp_.notify_one();
      }

      bool more = false;
      bool failed = false;
      try {
        more = reader->prefetchStep(stepTimeoutUs_);
      } catch (...) {
        // A reader that cannot prefetch now is queued again by its next read.
        failed = true;
      }

      lock.lock();
      entry->inProgress = false;
      released = std::move(reader);
      if (!failed && (more || entry->requestedAgain)) {
        entry->requestedAgain = false;
        if (nextEntry_ == entries_.end()) {
          nextEntry_ = entry;
        }
      } else {
        // Not the last reference: `released` still holds one.
        entries_.erase(entry);
      }
    } catch (...) {
      if (!lock.native().owns_lock()) {
        lock.native().lock();
      }
      getLogger().log(kError) << "Unexpected exception in StripePrefetchService worker thread: "
                              << describeException(std::current_exception());
      // The pause lets the mutex go, so that readers can still queue work; a
      // stop ends it.
      stopping_.wait_for(lock.native(), kFailurePause, [this]() REQUIRES(mutex_) { return stop_; });
    }
    if (released) {
      lock.unlock();
      released.reset();
      lock.lock();
    }
  }
}
