/*
 * Decides whether a look-up should be preceded by a listing of its directory. Successful look-ups
 * are counted per directory, and `beforeLookUp` weighs the count against the size of the last
 * listing; it may pick its caller to list while others wait on `listingEnded_`. That caller must
 * report back through `listed` with `ahead` set, or the waiters stay blocked.
 */
#include "kit/fuse_listing_ahead.h"

#include <algorithm>
#include <utility>

FuseListingAhead::FuseListingAhead(SteadyClock clock) : clock_(std::move(clock)) {}

void FuseListingAhead::setLifetimeNs(std::int64_t lifetime) {
  MutexLock lock(mutex_);
  lifetime_ = std::max<std::int64_t>(lifetime, 0);
}

bool FuseListingAhead::beforeLookUp(std::uint64_t directory) {
  MutexLock lock(mutex_);
  if (lifetime_ == 0) {
    return false;
  }
  auto known = directories_.find(directory);
  while (known != directories_.end() && known->second.listing) {
    listingEnded_.wait(lock.native());
    // The wait gives up the mutex, so the map may have changed and the old iterator may no longer
    // be valid.
    known = directories_.find(directory);
  }
  if (known == directories_.end()) {
    return false;
  }
  Directory& entry = known->second;
  const std::int64_t now = clock_();
  if (entry.listedAt && !expired(*entry.listedAt, now)) {
    return false;
  }
  // A directory never listed has 0 entries and needs 1 look-up; one with 100 entries needs 100 / 8
  // = 12.
  const std::size_t needed = std::max<std::size_t>(1, entry.entries / kEntriesPerLookUp);
  if (expired(entry.windowStart, now) || entry.found < needed) {
    return false;
  }
  entry.listing = true;
  return true;
}

void FuseListingAhead::found(std::uint64_t directory) {
  MutexLock lock(mutex_);
  if (lifetime_ == 0) {
    return;
  }
  Directory& entry = directories_[directory];
  const std::int64_t now = clock_();
  if (entry.found == 0 || expired(entry.windowStart, now)) {
    entry.found = 0;
    entry.windowStart = now;
  }
  ++entry.found;
}

void FuseListingAhead::listed(std::uint64_t directory, std::optional<std::size_t> entries,
                              bool ahead) {
  MutexLock lock(mutex_);
  auto known = directories_.find(directory);
  if (known == directories_.end()) {
    if (lifetime_ == 0 || !entries) {
      return;
    }
    known = directories_.emplace(directory, Directory{}).first;
  }
  Directory& entry = known->second;
  // A failed listing sets the time too, so a known directory is not listed ahead again until the
  // lifetime has passed.
  entry.listedAt = clock_();
  entry.found = 0;
  if (entries) {
    entry.entries = *entries;
  }
  if (ahead) {
    entry.listing = false;
    listingEnded_.notify_all();
  }
}

void FuseListingAhead::forget(std::uint64_t directory) {
  MutexLock lock(mutex_);
  auto known = directories_.find(directory);
  // A directory that a look-up lists is held by the kernel until it ends.
  if (known != directories_.end() && !known->second.listing) {
    directories_.erase(known);
  }
}
