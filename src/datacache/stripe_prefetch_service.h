// The pool of background threads that advance the read-ahead of file readers.
//
// A reader with data to prefetch queues a shared reference to itself; the
// workers take queued readers in turn and run one `FileReader::prefetchStep`
// (one stripe) at a time on each, round-robin, until the reader reports that
// nothing is left. The queue entry keeps the reader alive, so a reader closed
// meanwhile stays valid until its step ends. A failed step drops the reader
// silently; its next read queues it again.
//
// Owned by the data service, one for the process. Any thread may enqueue,
// also with its reader's lock held: the lock order is reader before service,
// and no worker holds `mutex_` while a step runs or takes a reader's lock
// while holding `mutex_`. `mutex_` guards the entry list and the cursor.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "datacache/file_reader.h"

class StripePrefetchService {
 public:
  // How long a worker pauses after a failure of its own machinery.
  static constexpr std::chrono::seconds kFailurePause{1};

  // Starts `threadCount` unnamed workers; each step is given `stepTimeoutUs`
  // (cs-hard-read-timeout).
  StripePrefetchService(std::uint32_t threadCount, std::uint64_t stepTimeoutUs);
  // Lets running steps finish, joins the workers and drops the queued
  // readers without further steps.
  ~StripePrefetchService();
  StripePrefetchService(const StripePrefetchService&) = delete;
  StripePrefetchService& operator=(const StripePrefetchService&) = delete;

  // Queues prefetch work for `reader`; a reader has at most one entry. Never
  // waits for prefetch work.
  void enqueue(std::shared_ptr<FileReader> reader) EXCLUDES(mutex_);

 private:
  struct Entry {
    std::shared_ptr<FileReader> reader;
    bool inProgress = false;      // a worker runs a step for it
    bool requestedAgain = false;  // queued again while a step ran
  };
  using Entries = std::list<Entry>;

  void workerLoop() EXCLUDES(mutex_);
  // The first entry after `from`, in list order and wrapping around, that is
  // not in progress and is not `from`; the end when there is none.
  Entries::iterator nextWaitingAfter(Entries::iterator from) REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable wakeUp_;
  // Ends a worker's pause after a failure.
  std::condition_variable stopping_;
  std::vector<std::thread> workers_;
  const std::uint64_t stepTimeoutUs_;
  bool stop_ GUARDED_BY(mutex_) = false;
  // Newest first. Every entry not in progress waits to be served.
  Entries entries_ GUARDED_BY(mutex_);
  // The entry the next free worker serves: never one in progress; the end
  // when no entry waits.
  Entries::iterator nextEntry_ GUARDED_BY(mutex_);
};
