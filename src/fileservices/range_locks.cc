/*
 * Keeps the held ranges in one list and decides what may join or leave it. `conflicts` only
 * answers whether a request collides; `add` does not ask it, so callers must check first. Under
 * kPosix, adding and removing reshape the owner's ranges through `lock` and `unlock`, while under
 * kWindows records are appended and erased whole.
 */
#include "fileservices/range_locks.h"

#include <algorithm>

#include "core/exception.h"
#include "core/logger.h"

namespace {

// Ends are exclusive, so ranges that merely touch do not overlap: for [0, 10) and [10, 20) the
// test is 10 < 10. An empty range overlaps nothing.
bool overlaps(const RangeLockRequest& a, std::uint64_t start, std::uint64_t end) {
  return std::max(a.start, start) < std::min(a.end, end);
}

}  // namespace

bool RangeLockSet::conflicts(const RangeLockRequest& request) const {
  for (const RangeLockRequest& held : locks_) {
    if (!overlaps(held, request.start, request.end) || (held.isShared() && request.isShared())) {
      continue;
    }
    // An owner never collides with itself here, even across modes; `lock` settles such overlaps
    // when the request is added.
    if (semantics_ == LockSemantics::kPosix) {
      if (held.owner != request.owner) {
        return true;
      }
    } else {
      // A handle may take a shared lock inside its own exclusive one.
      const bool sharedInsideOwnExclusive = held.descriptor == request.descriptor &&
                                            held.owner == request.owner && !held.isShared() &&
                                            request.isShared();
      if (!sharedInsideOwnExclusive) {
        return true;
      }
    }
  }
  return false;
}

void RangeLockSet::add(RangeLockRequest request, WallClockTime requestedTime) {
  if (semantics_ == LockSemantics::kPosix) {
    // Works on the by-value copy, so the record stored below has the merged bounds. It must run
    // before the push, or the pass would find the new record itself and erase it.
    lock(request);
  }
  request.requestedTime = requestedTime;
  request.acquiredTime = wallClockNow();
  locks_.push_back(request);
}

void RangeLockSet::lock(RangeLockRequest& request) {
  VYR_ASSERT(semantics_ == LockSemantics::kPosix);
  RangeLockRequest& n = request;
  for (auto it = locks_.begin(); it != locks_.end();) {
    RangeLockRequest& h = *it;
    if (h.owner != n.owner) {
      ++it;
      continue;
    }
    if (h.start >= n.start && h.end <= n.end) {
      it = locks_.erase(it);
      continue;
    }
    if (h.mode == n.mode) {
      // These tests also accept ranges that touch, unlike `overlaps`. Held [0, 10) and a request
      // for [10, 20) of the same mode give a request of [0, 20), and the held record goes.
      if (n.start >= h.start && h.end >= n.end) {
        n.start = h.start;
        n.end = h.end;
        it = locks_.erase(it);
      } else if (n.start >= h.start && h.end >= n.start) {
        n.start = h.start;
        it = locks_.erase(it);
      } else if (n.end >= h.start && h.end >= n.end) {
        n.end = h.end;
        it = locks_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    if (h.start >= n.start && h.start < n.end) {
      h.start = n.end;
    } else if (h.start < n.start && h.end > n.end) {
      // Copied before `h.end` is cut, since the right part needs the old end. Held [0, 100) around
      // a request for [40, 60) becomes [0, 40) and [60, 100).
      RangeLockRequest right = h;
      right.start = n.end;
      h.end = n.start;
      // The right part lies past the request: nothing more to do with it.
      it = locks_.insert(std::next(it), right);
    } else if (h.start < n.start && n.start < h.end && h.end <= n.end) {
      h.end = n.start;
    }
    ++it;
  }
}

// A range that is not held is reported differently: kPosix returns false, kWindows throws.
bool RangeLockSet::remove(std::uint64_t descriptor, std::uint64_t owner, std::uint64_t start,
                          std::uint64_t end) {
  if (semantics_ == LockSemantics::kPosix) {
    return unlock(start, end, owner);
  }
  auto it = std::find_if(locks_.begin(), locks_.end(), [&](const RangeLockRequest& held) {
    return held.descriptor == descriptor && held.owner == owner && held.start == start &&
           held.end == end;
  });
  if (it == locks_.end()) {
    throw VyrError(VyrStatus::kNoSuchLock);
  }
  locks_.erase(it);
  return true;
}

bool RangeLockSet::unlock(std::uint64_t start, std::uint64_t end, std::uint64_t owner) {
  VYR_ASSERT(semantics_ == LockSemantics::kPosix);
  bool changed = false;
  for (auto it = locks_.begin(); it != locks_.end();) {
    RangeLockRequest& h = *it;
    if (h.owner != owner || !overlaps(h, start, end)) {
      ++it;
      continue;
    }
    changed = true;
    if (h.start >= start && h.end <= end) {
      it = locks_.erase(it);
      continue;
    }
    // Held [10, 30) less [5, 20) leaves [20, 30).
    if (h.start >= start) {
      h.start = end;
    } else if (h.end > end) {
      RangeLockRequest right = h;
      right.start = end;
      h.end = start;
      // `it` now points at the right part, which starts at `end`, so the increment below steps
      // past it.
      it = locks_.insert(std::next(it), right);
    } else {
      h.end = start;
    }
    ++it;
  }
  return changed;
}

bool RangeLockSet::removeDescriptor(std::uint64_t descriptor) {
  return std::erase_if(locks_, [&](const RangeLockRequest& held) {
           return held.descriptor == descriptor;
         }) > 0;
}

std::vector<LockedRange> RangeLockSet::list() const {
  std::vector<LockedRange> ranges;
  ranges.reserve(locks_.size());
  for (const RangeLockRequest& held : locks_) {
    std::uint32_t flags = 0;
    if (held.isShared()) {
      flags |= kLockedRangeShared;
    }
    if (semantics_ == LockSemantics::kWindows) {
      flags |= kLockedRangeWindowsSemantics;
    }
    if (held.kind == 1) {
      flags |= kLockedRangeMandatory;
    }
    // Trimming cannot produce an empty range, because fully covered ranges are erased first.
    VYR_ASSERT(held.start < held.end);
    ranges.push_back(LockedRange{held.start, held.end, flags});
  }
  return ranges;
}
