// The takings of requests from a session's device that are under way. The
// loop's threads take requests side by side; what a thread does as it takes
// one (a release marks its handle closing) must be seen by the requests that
// the kernel queued after it. A request that depends on that waits, before it
// looks, for the takings that began before its own ended: those are the only
// ones that can hold an earlier request, and none of them lasts longer than
// a read of the device and what is done on receipt.
//
// Owned by `FuseNodes`, one per session. Threads: libfuse's request
// threads. `mutex_` is held only to count a taking in or out, never across
// the read.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <vector>

#include "core/mutex.h"

class FuseReceipts {
 public:
  FuseReceipts() = default;
  FuseReceipts(const FuseReceipts&) = delete;
  FuseReceipts& operator=(const FuseReceipts&) = delete;

  // Before a thread reads the device: the number of its taking.
  std::uint64_t begin() EXCLUDES(mutex_);
  // Once the taking `number` has read (and done what is done on receipt):
  // the number of the next taking to begin, below which every taking began
  // before this one ended.
  std::uint64_t end(std::uint64_t number) EXCLUDES(mutex_);
  // Waits until no taking numbered below `horizon` is under way.
  void awaitBefore(std::uint64_t horizon) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t next_ GUARDED_BY(mutex_) = 0;
  // Unordered: at most one per loop thread.
  std::vector<std::uint64_t> underWay_ GUARDED_BY(mutex_);
  std::uint32_t awaiting_ GUARDED_BY(mutex_) = 0;
};
