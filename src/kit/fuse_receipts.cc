/*
 * Numbers takings in order of their beginning and lets a thread wait until those below a horizon
 * have ended.
 */
#include "kit/fuse_receipts.h"

#include <algorithm>

std::uint64_t FuseReceipts::begin() {
  MutexLock lock(mutex_);
  underWay_.push_back(next_);
  return next_++;
}

std::uint64_t FuseReceipts::end(std::uint64_t number) {
  MutexLock lock(mutex_);
  auto found = std::find(underWay_.begin(), underWay_.end(), number);
  // Ending 4 of {4, 5, 6} leaves {6, 5}.
  if (found != underWay_.end()) {
    *found = underWay_.back();
    underWay_.pop_back();
  }
  if (awaiting_ > 0) {
    ended_.notify_all();
  }
  return next_;
}

void FuseReceipts::awaitBefore(std::uint64_t horizon) {
  MutexLock lock(mutex_);
  // Counted under the mutex, so `end` notifies only when somebody waits.
  ++awaiting_;
  ended_.wait(lock.native(), [&]() REQUIRES(mutex_) {
    return std::none_of(underWay_.begin(), underWay_.end(),
                        [horizon](std::uint64_t number) { return number < horizon; });
  });
  --awaiting_;
}
