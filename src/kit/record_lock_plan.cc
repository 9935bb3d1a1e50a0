/*
 * Computes lock changes as lists of steps over half-open ranges, without calling the volume. The
 * two planners only read the owner's ranges, which must be disjoint and ordered by start;
 * `applyRecordLockStep` then brings the list up to date for a step carried out, and `inverseOf`
 * gives the step that undoes one.
 */
#include "kit/record_lock_plan.h"

#include <algorithm>

namespace {

using Role = RecordLockStep::Role;

RecordLockStep step(Role role, std::uint64_t start, std::uint64_t end, bool exclusive) {
  return RecordLockStep{role, RecordLock{start, end, exclusive}};
}

}  // namespace

bool overlaps(const RecordLock& range, std::uint64_t start, std::uint64_t end) {
  // Ranges that only touch, such as [0, 10) and [10, 20), do not overlap.
  return range.start < end && start < range.end;
}

std::vector<RecordLock> uncoveredParts(const std::vector<RecordLock>& held, std::uint64_t start,
                                       std::uint64_t end) {
  std::vector<RecordLock> parts;
  // Everything before `next` is covered or already listed: with [10, 20) and [30, 40) held, [0,
  // 35) yields [0, 10) and [20, 30).
  std::uint64_t next = start;
  for (const RecordLock& range : held) {
    if (range.end <= next || !overlaps(range, start, end)) {
      continue;
    }
    if (range.start > next) {
      parts.push_back(RecordLock{next, range.start, false});
    }
    next = std::max(next, range.end);
  }
  if (next < end) {
    parts.push_back(RecordLock{next, end, false});
  }
  return parts;
}

std::vector<RecordLockStep> planRecordLock(const std::vector<RecordLock>& held,
                                           const RecordLock& wanted) {
  std::vector<RecordLockStep> steps;
  for (const RecordLock& part : uncoveredParts(held, wanted.start, wanted.end)) {
    steps.push_back(step(Role::kNew, part.start, part.end, wanted.exclusive));
  }
  for (const RecordLock& range : held) {
    // A part already held in the wanted mode needs no step.
    if (!overlaps(range, wanted.start, wanted.end) || range.exclusive == wanted.exclusive) {
      continue;
    }
    const std::uint64_t from = std::max(range.start, wanted.start);
    const std::uint64_t to = std::min(range.end, wanted.end);
    const bool left = range.start < from;
    const bool right = to < range.end;
    // With [0, 100) shared and [40, 60) wanted exclusive: keep [0, 40) and [60, 100), unlock [0,
    // 100), lock [40, 60).
    if (wanted.exclusive) {
      // Upgrade: the parts that stay shared are kept before the range goes.
      if (left) {
        steps.push_back(step(Role::kKeep, range.start, from, false));
      }
      if (right) {
        steps.push_back(step(Role::kKeep, to, range.end, false));
      }
      steps.push_back(RecordLockStep{Role::kUnlock, range});
      steps.push_back(step(Role::kChange, from, to, true));
    } else {
      // Downgrade: the shared part is granted inside the exclusive range.
      steps.push_back(step(Role::kKeep, from, to, false));
      steps.push_back(RecordLockStep{Role::kUnlock, range});
      // The exclusive rest has to wait for the unlock, as it would collide with the range it is
      // cut from.
      if (left) {
        steps.push_back(step(Role::kRestore, range.start, from, true));
      }
      if (right) {
        steps.push_back(step(Role::kRestore, to, range.end, true));
      }
    }
  }
  return steps;
}

std::vector<RecordLockStep> planRecordUnlock(const std::vector<RecordLock>& held,
                                             std::uint64_t start, std::uint64_t end) {
  std::vector<RecordLockStep> steps;
  for (const RecordLock& range : held) {
    if (!overlaps(range, start, end)) {
      continue;
    }
    const bool left = range.start < start;
    const bool right = end < range.end;
    // Shared leftovers may overlap the shared range, so they are locked before it goes and are not
    // free in between.
    if (!range.exclusive) {
      if (left) {
        steps.push_back(step(Role::kKeep, range.start, start, false));
      }
      if (right) {
        steps.push_back(step(Role::kKeep, end, range.end, false));
      }
    }
    steps.push_back(RecordLockStep{Role::kUnlock, range});
    if (range.exclusive) {
      if (left) {
        steps.push_back(step(Role::kRestore, range.start, start, true));
      }
      if (right) {
        steps.push_back(step(Role::kRestore, end, range.end, true));
      }
    }
  }
  return steps;
}

void applyRecordLockStep(std::vector<RecordLock>& held, const RecordLockStep& done) {
  if (done.isLock()) {
    // A range goes behind those with the same start. When a downgrade covers a whole range, the
    // shared copy thus stands after the exclusive one, and the search below, which ignores the
    // mode, removes the exclusive one.
    auto at = std::upper_bound(
        held.begin(), held.end(), done.range,
        [](const RecordLock& a, const RecordLock& b) { return a.start < b.start; });
    held.insert(at, done.range);
    return;
  }
  auto named = std::find_if(held.begin(), held.end(), [&](const RecordLock& range) {
    return range.start == done.range.start && range.end == done.range.end;
  });
  if (named != held.end()) {
    held.erase(named);
  }
}

RecordLockStep inverseOf(const RecordLockStep& done) {
  if (done.isLock()) {
    return RecordLockStep{Role::kUnlock, done.range};
  }
  // The planners copy the held range whole into an unlock step, so its old mode is still there to
  // lock again.
  return RecordLockStep{Role::kRestore, done.range};
}
