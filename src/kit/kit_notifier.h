// The thread that tells the system about directory changes, one at a time and
// in the order they were queued.
//
// Handlers notify from inside events, and a notification sent to the kernel
// from a thread that serves a request can wait for that very request; so
// notifications are only queued on the calling thread and delivered here.
// `enqueue` takes the queue's mutex for a push and never waits for a delivery.
// The owner (`CBFSConnect`) makes one when the storage is created and destroys
// it before the storage goes: destruction delivers what is queued, then joins.
// A delivery that throws is logged and the next one follows.

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "core/mutex.h"
#include "kit/kit_backend.h"

class KitNotifier {
 public:
  using Deliver = std::function<void(const KitDirectoryChange&)>;

  explicit KitNotifier(Deliver deliver);
  ~KitNotifier();
  KitNotifier(const KitNotifier&) = delete;
  KitNotifier& operator=(const KitNotifier&) = delete;

  void enqueue(KitDirectoryChange change) EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  const Deliver deliver_;
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<KitDirectoryChange> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};
