// The byte ranges of one file that this client holds locked, under one of two
// lock semantics.
//
// `kPosix` merges and splits the ranges of one owner as POSIX record locks
// do: a new lock replaces whatever the owner held inside it, joins touching
// ranges of the same mode and cuts ranges of the other mode. `kWindows` keeps
// every lock as it was granted, so identical ranges may be held twice and an
// unlock must name one of them exactly.
//
// A `RangeLockSet` is a plain value without a lock: the data service keeps one
// per open inode and guards it with its descriptor mutex (copying it to try a
// grant while that mutex is released).

#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "core/log_timestamp.h"
#include "fileservices/locked_range.h"

enum class LockSemantics : std::uint8_t {
  kWindows = 0,
  kPosix = 1,
};

// One lock request; granted, the same record is a held range.
struct RangeLockRequest {
  static constexpr std::uint8_t kExclusive = 0;
  static constexpr std::uint8_t kShared = 1;

  std::uint64_t descriptor = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint8_t mode = kExclusive;
  std::uint64_t owner = 0;
  // The process that asked for the lock.
  std::uint64_t pid = 0;
  // 1 marks a mandatory lock.
  std::uint32_t kind = 0;
  WallClockTime requestedTime;
  // Set when the range entered the held set; zero while waiting.
  WallClockTime acquiredTime;
  // While waiting: the held ranges must be checked again.
  bool ready = true;
  // While waiting: the grant is being settled with the master.
  bool inFlight = false;

  bool isShared() const { return mode == kShared; }
};

class RangeLockSet {
 public:
  explicit RangeLockSet(LockSemantics semantics) : semantics_(semantics) {}

  LockSemantics semantics() const { return semantics_; }

  // Whether `request` collides with a held range (requests still waiting are
  // not looked at). Two shared locks never collide. Otherwise overlapping
  // ranges collide when, under kPosix, their owners differ; under kWindows,
  // unless the request is a shared lock of the same descriptor and owner
  // inside that holder's exclusive lock.
  bool conflicts(const RangeLockRequest& request) const;

  // Holds `request` from now on, as requested at `requestedTime`. Under
  // kPosix the owner's held ranges are adjusted first (`lock`).
  void add(RangeLockRequest request, WallClockTime requestedTime);

  // kPosix only: makes room for `request` among its owner's ranges in one
  // pass, in list order. Ranges inside it go; ranges of the same mode that
  // overlap or touch it are merged into it (widening `request`); ranges of
  // the other mode are trimmed or split around it.
  void lock(RangeLockRequest& request);

  // Releases a range. kPosix: `unlock` of the range for the owner. kWindows:
  // the first held range with exactly this descriptor, owner, start and end;
  // throws VyrError 46 (no such lock) when there is none. Returns whether a
  // held range changed.
  bool remove(std::uint64_t descriptor, std::uint64_t owner, std::uint64_t start,
              std::uint64_t end);

  // kPosix only: removes [start, end) from the owner's ranges whatever their
  // mode, trimming and splitting them. Returns whether anything changed.
  bool unlock(std::uint64_t start, std::uint64_t end, std::uint64_t owner);

  // Drops every range of the descriptor; returns whether it held any.
  bool removeDescriptor(std::uint64_t descriptor);
  void clear() { locks_.clear(); }

  // The held ranges in order, as reported to the master.
  std::vector<LockedRange> list() const;

  // The held ranges in the order they were added.
  const std::list<RangeLockRequest>& locks() const { return locks_; }

 private:
  LockSemantics semantics_;
  std::list<RangeLockRequest> locks_;
};
