// Hands the metadata changes that other clients made to the volume, one at a
// time and in arrival order, on a thread of its own, so that the volume's work
// never holds up the master session that received them.
//
// Owned by the metadata service, which enqueues from the master dispatcher
// thread; the volume installs the handler once it is mounted (notifications
// taken from the queue before that are dropped). `mutex_` guards the queue,
// the handler and the stop flag; it is never held while the handler runs, so
// the handler may take any lock of the volume. Destruction hands over what is
// still queued, then stops the worker.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "core/mutex.h"
#include "core/thread_annotations.h"

class MetadataNotificationsDispatcher {
 public:
  struct Notification {
    std::uint32_t inode = 0;
    // The directory in which something changed (messages of version 2 and 3).
    std::string directory;
    // The changed object (versions 1 to 3).
    std::string path;
    std::uint16_t events = 0;
    // Version 3 only; bit 0: the caches are left alone.
    std::uint32_t flags = 0;
  };
  using Handler = std::function<void(const Notification&)>;

  // Returns once the worker runs.
  MetadataNotificationsDispatcher();
  ~MetadataNotificationsDispatcher();
  MetadataNotificationsDispatcher(const MetadataNotificationsDispatcher&) = delete;
  MetadataNotificationsDispatcher& operator=(const MetadataNotificationsDispatcher&) = delete;

  void enqueue(Notification notification) EXCLUDES(mutex_);
  // The next notification taken from the queue goes to `handler`.
  void setHandler(Handler handler) EXCLUDES(mutex_);
  // Notifications the worker has not taken yet.
  std::size_t queued() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);
  void handOver() REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable condition_;
  Handler handler_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  std::deque<Notification> queue_ GUARDED_BY(mutex_);
  std::thread worker_;
};
