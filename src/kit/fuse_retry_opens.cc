/*
 * Each record carries what an open that failed leaves for its thread's next look-up and open. The
 * calls share one map under one mutex, and handles that leave it are moved out to the caller, so
 * none is destroyed while the lock is held.
 */
#include "kit/fuse_retry_opens.h"

#include <utility>

#include "core/clock.h"

namespace {

// How long after an open answered ESTALE its thread's next open counts as
// the kernel's retry of it, which follows at once.
constexpr std::int64_t kRetryWithinNs = 1'000'000'000;

}  // namespace

void FuseRetryOpens::expireLocked(std::int64_t now, Handles& expired) {
  for (auto it = records_.begin(); it != records_.end();) {
    // The deadline itself is already too late: a record made at 5'000'000'000 ns goes once the
    // clock reads 6'000'000'000.
    if (it->second.untilNs > now) {
      ++it;
      continue;
    }
    if (it->second.retry.handle) {
      expired.push_back(std::move(it->second.retry.handle));
    }
    it = records_.erase(it);
  }
  countLocked();
}

FuseRetryOpens::Handles FuseRetryOpens::answered(std::uint32_t thread, Retry retry) {
  Handles expired;
  MutexLock lock(mutex_);
  const std::int64_t now = coarseClockNowNs();
  expireLocked(now, expired);
  Record& record = records_[thread];
  // A record of this thread that has not expired is replaced, so its handle goes to the caller
  // first.
  if (record.retry.handle) {
    expired.push_back(std::move(record.retry.handle));
  }
  record = Record{std::move(retry), now + kRetryWithinNs};
  countLocked();
  return expired;
}

std::optional<FuseRetryOpens::Pending> FuseRetryOpens::lookingUp(std::uint32_t thread,
                                                                 const std::u16string& path,
                                                                 Handles& expired) {
  if (noneKept()) {
    return std::nullopt;
  }
  MutexLock lock(mutex_);
  expireLocked(coarseClockNowNs(), expired);
  auto found = records_.find(thread);
  if (found == records_.end() || found->second.retry.path != path) {
    return std::nullopt;
  }
  Retry& retry = found->second.retry;
  // The record stays, with an empty handle, which is the state that `keep` requires; its deadline
  // is not extended.
  return Pending{retry.access, retry.attributes, std::move(retry.handle)};
}

std::unique_ptr<FuseHandle> FuseRetryOpens::keep(std::uint32_t thread, const std::u16string& path,
                                                 std::unique_ptr<FuseHandle> handle,
                                                 const KitFileInformation& opened) {
  MutexLock lock(mutex_);
  auto found = records_.find(thread);
  // An occupied slot is left alone, since storing over it would destroy a handle that no caller
  // had closed.
  if (found == records_.end() || found->second.retry.path != path || found->second.retry.handle) {
    return handle;
  }
  found->second.retry.handle = std::move(handle);
  found->second.retry.opened = opened;
  return nullptr;
}

std::optional<FuseRetryOpens::Retry> FuseRetryOpens::take(std::uint32_t thread, Handles& expired) {
  if (noneKept()) {
    return std::nullopt;
  }
  MutexLock lock(mutex_);
  expireLocked(coarseClockNowNs(), expired);
  auto found = records_.find(thread);
  if (found == records_.end()) {
    return std::nullopt;
  }
  // The path is not compared here: the record goes whichever file this open is for, and its handle
  // may be empty.
  Retry retry = std::move(found->second.retry);
  records_.erase(found);
  countLocked();
  return retry;
}

FuseRetryOpens::Handles FuseRetryOpens::takeAll() {
  Handles all;
  MutexLock lock(mutex_);
  for (auto& [thread, record] : records_) {
    if (record.retry.handle) {
      all.push_back(std::move(record.retry.handle));
    }
  }
  // A handle lent out now is not in the result; with its record gone, `keep` gives it back to its
  // caller.
  records_.clear();
  countLocked();
  return all;
}
