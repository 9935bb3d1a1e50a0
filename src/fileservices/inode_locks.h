// The lock service's record of one open inode: the byte ranges held or
// wanted through its descriptors, their whole-file locks, the mandatory-lock
// pictures of other sessions, the reads and writes under way, and the paths
// of the descriptors that the locks are reported under.
//
// Records live in the lock service's inode map, made and erased with the
// data service's inode records; the lock service's mutex guards every field,
// and the condition variables of the lock tables wait on it. A record holds
// no lock of its own.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/version.h"
#include "fileservices/locked_range.h"
#include "fileservices/range_locks.h"

// The byte-range locks of one inode.
struct RangeLocks {
  explicit RangeLocks(LockSemantics semantics) : acquired(semantics) {}

  std::condition_variable changed;
  // A grant or release of this inode is being settled with the master.
  bool updating = false;
  RangeLockSet acquired;
  // Waiting requests, in arrival order.
  std::list<RangeLockRequest> pending;
};

// One whole-file lock of a descriptor.
struct BsdLock {
  static constexpr std::uint8_t kExclusive = 0;
  static constexpr std::uint8_t kShared = 1;
  static constexpr std::uint8_t kWaiting = 0;
  static constexpr std::uint8_t kHeld = 1;

  std::uint8_t mode = kExclusive;
  std::uint8_t state = kWaiting;
  // Check again.
  bool ready = false;
  // A shared waiter still waits for an exclusive holder to go.
  bool waitingForExclusive = false;
  // The process that asked.
  std::uint64_t pid = 0;
};

// The whole-file locks of one inode. Nothing in this client adds one, so the
// table stays empty; reports, releases and session changes still walk it.
struct BsdLocks {
  std::condition_variable changed;
  // A release is being told to the master.
  bool updating = false;
  std::map<std::uint64_t, BsdLock> locks;
};

// One read or write under way, for the mandatory-lock acknowledgements.
struct IoRange {
  std::uint64_t owner = 0;  // the descriptor
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool isWrite = false;
};

class InodeLocks {
 public:
  // Lock reports and whole-file unlocks are sent from this master version on.
  static constexpr VyrVersion kLockReportsVersion{2, 13, 0};

  InodeLocks(VyrVersion masterVersion, LockSemantics lockSemantics)
      : rangeLocks_(lockSemantics), masterVersion(masterVersion) {}

  InodeLocks(const InodeLocks&) = delete;
  InodeLocks& operator=(const InodeLocks&) = delete;

  RangeLocks& rangeLocks() { return rangeLocks_; }
  const RangeLocks& rangeLocks() const { return rangeLocks_; }
  BsdLocks& bsdLocks() { return bsdLocks_; }
  const BsdLocks& bsdLocks() const { return bsdLocks_; }

  bool lockReportsSupported() const { return masterVersion >= kLockReportsVersion; }

  // Whether the read or write `io` may go ahead under the mandatory locks:
  // those other sessions hold, as the master last pushed them, and, when the
  // master named this session (`ownSession`) among the holders, the
  // mandatory ranges this client holds or is being granted, which keep other
  // descriptors from the range.
  bool allowsIo(const IoRange& io, std::uint32_t ownSession) const;

  // The path of one of this inode's descriptors; throws Exception
  // "Descriptor <id> does not refer to the file." for another one.
  const std::string& pathOfDescriptor(std::uint64_t descriptor) const;
  // The path the descriptor opened the file under; another descriptor's path
  // when that one is gone, empty when none is left.
  std::string lockPath(std::uint64_t descriptor) const;

  // The paths of the inode's open descriptors, by id.
  std::map<std::uint64_t, std::string> descriptorPaths;

 private:
  RangeLocks rangeLocks_;
  BsdLocks bsdLocks_;

 public:
  // The mandatory-lock picture last pushed by the master, by session.
  std::map<std::uint32_t, std::vector<LockedRange>> remoteMandatoryLocks;
  std::list<IoRange> ongoingIo;
  // The master's version when the record was made.
  VyrVersion masterVersion;
};
