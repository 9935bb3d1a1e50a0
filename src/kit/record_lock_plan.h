// How one owner's POSIX record locks change, turned into the lock and unlock
// events of a volume that keeps every range as it was granted.
//
// fcntl(2) replaces whatever the owner holds under a new lock (upgrade,
// downgrade, split, merge) and unlocks any part of a range. The volume's
// ranges (`RecordLock`) are held through one handle, exactly as they were
// locked: an unlock must name a whole range, and the handle's own ranges
// collide with a new one unless both are shared or the new one is a shared
// range inside the handle's exclusive one (the volume's rule). The plan keeps
// the owner's ranges disjoint and orders its steps so that no step collides
// with the owner's own ranges, and so that what can be refused comes before
// what gives something up:
// - new ranges (parts of the request the owner did not hold) first;
// - a downgrade locks the shared part inside the exclusive range, then
//   unlocks the exclusive range;
// - an upgrade keeps the parts outside the request as shared ranges, unlocks
//   the shared range and locks the request's part exclusive;
// - what an unlock or downgrade leaves of an exclusive range is locked again
//   after the range was unlocked (`kRestore`), which the volume gives back
//   unless another client took it in between.
//
// Plain values and functions, without state or locks.

#pragma once

#include <cstdint>
#include <vector>

struct RecordLock {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool exclusive = false;

  bool operator==(const RecordLock&) const = default;
};

struct RecordLockStep {
  enum class Role {
    // A part of the request that the owner did not hold: may be refused.
    kNew,
    // Keeps a part of a range that is about to be unlocked (a shared lock
    // inside a range of the owner's): not refused by the owner's own ranges.
    kKeep,
    kUnlock,
    // The request's part of a range whose mode changes to exclusive: may be
    // refused, and the range's old mode is then locked again.
    kChange,
    // Locks again what an unlock of an exclusive range did not mean to free.
    kRestore,
  };

  Role role = Role::kNew;
  // The range, with the mode to lock (ignored for an unlock).
  RecordLock range;

  bool isLock() const { return role != Role::kUnlock; }
  bool operator==(const RecordLockStep&) const = default;
};

bool overlaps(const RecordLock& range, std::uint64_t start, std::uint64_t end);

// The steps that make `held` (disjoint, ordered) hold `wanted` as well, in
// the order to take them.
std::vector<RecordLockStep> planRecordLock(const std::vector<RecordLock>& held,
                                           const RecordLock& wanted);
// The steps that free [start, end) of `held`.
std::vector<RecordLockStep> planRecordUnlock(const std::vector<RecordLock>& held,
                                             std::uint64_t start, std::uint64_t end);

// What the volume holds after a step it carried out: a lock adds its range,
// an unlock removes the range it names. In order of start; ranges overlap
// only while a plan is under way.
void applyRecordLockStep(std::vector<RecordLock>& held, const RecordLockStep& step);
// The step that takes `step` back: an unlock for a lock, a `kRestore` lock of
// the range for an unlock.
RecordLockStep inverseOf(const RecordLockStep& step);

// The parts of [start, end) that `held` does not cover, in order.
std::vector<RecordLock> uncoveredParts(const std::vector<RecordLock>& held, std::uint64_t start,
                                       std::uint64_t end);
