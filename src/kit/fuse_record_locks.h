// The record locks of the mount's files (only when the volume handles the
// lock events). They belong to their FUSE lock owner, as fcntl(2) and
// flock(2) have them: a process's POSIX locks on a file, or one open file's
// flock lock, kept as a whole-file range. A request over the owner's own
// ranges replaces them (upgrade, downgrade, split, merge) and never collides
// with them; other owners of this machine collide here first (a blocking
// request waits here for them), other clients in the volume. Each owner's
// ranges are held through one handle, its carrier, as `record_lock_plan`
// turns them into the volume's events; an F_GETLK answers from the other
// owners' ranges here and tries the rest with the volume. A waiting request
// ends when its issuer is interrupted (EINTR); a POSIX one that would wait
// here for an owner that waits here for it, directly or through others,
// fails at once (EDEADLK), as the kernel's own locks do. The close of a
// carrier drops what it held; a carrier whose volume handle other kernel
// handles share unlocks it in the volume first. The kernel sends a handle's release without
// waiting for it, after the last close(2) of an open file has returned: a
// handle is marked closing as its release is received, a lock request waits
// for the receipt of every request that the kernel queued before it, and a
// request that meets a range carried by a closing handle waits for its close
// instead of seeing it, so that an open file's locks are gone for every
// request that follows its last close.
//
// Owned by `FuseKitBackend`. Threads: libfuse's request threads lock, unlock
// and test (up to 64 at once, each waiting request holding one); the close
// of a handle, on any of them or on the thread that ends a session, drops
// its ranges. `mutex_` guards the owners' ranges and who waits for whom; it
// is never held while an event runs: an owner whose ranges are being carried
// to the volume is marked busy instead, and the others wait for it.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/mutex.h"
#include "kit/fuse_handle.h"
#include "kit/record_lock_plan.h"

struct fuse_session;
struct flock;
class FuseRequests;

class FuseRecordLocks {
 public:
  // The end of a lock that reaches the end of every file.
  static constexpr std::uint64_t kEndOfEveryFile = std::numeric_limits<std::uint64_t>::max();

  // Who holds record locks: a FUSE lock owner of a session, for its POSIX
  // locks or for its flock lock.
  struct Owner {
    struct fuse_session* session = nullptr;
    std::uint64_t id = 0;
    bool flock = false;

    auto operator<=>(const Owner&) const = default;
  };

  explicit FuseRecordLocks(FuseRequests& requests) : requests_(requests) {}
  FuseRecordLocks(const FuseRecordLocks&) = delete;
  FuseRecordLocks& operator=(const FuseRecordLocks&) = delete;

  // Record locks of `owner` on the handle's file: `wanted` locked (waiting
  // for other owners with `wait`), or [start, end) unlocked without it; 0 or
  // a negative errno.
  int change(FuseHandle& handle, const Owner& owner, std::optional<RecordLock> wanted,
             std::uint64_t start, std::uint64_t end, bool wait) EXCLUDES(mutex_);
  // F_GETLK: fills `lock` with a lock that keeps `owner` from `wanted`, or
  // F_UNLCK.
  int test(FuseHandle& handle, const Owner& owner, const RecordLock& wanted, struct flock& lock)
      EXCLUDES(mutex_);
  // The kernel released the handle: its close is coming.
  void closing(const FuseHandle* handle) EXCLUDES(mutex_);
  // The ranges held through the handle are gone with it (the handle is
  // closed).
  void dropCarriedBy(FuseHandle& handle) EXCLUDES(mutex_);
  // The kernel handle is closed, but not the volume's handle, which others
  // share: the ranges held through it are unlocked in the volume, and gone.
  void unlockCarriedBy(FuseHandle& handle) EXCLUDES(mutex_);

 private:
  struct OwnerLocks {
    // The handle through which the volume holds the owner's ranges.
    FuseHandle* carrier = nullptr;
    // The process that last asked, for F_GETLK's answers.
    std::uint32_t pid = 0;
    // What the volume holds, in order of start.
    std::vector<RecordLock> held;
    // A change is being carried to the volume.
    bool busy = false;
  };
  // An owner other than `owner` whose range keeps `wanted` out, with the
  // process that last asked for its ranges.
  struct Conflict {
    Owner owner;
    std::uint32_t pid = 0;
    RecordLock range;
    // The range goes with a handle that the kernel released.
    bool closing = false;
  };

  // Carries the plan's steps to the volume through `carrier`, keeping `held`
  // as what the volume holds; a refused step takes back the steps before it.
  int carrySteps(FuseHandle& carrier, std::vector<RecordLock>& held,
                 const std::vector<RecordLockStep>& steps, bool wait);
  int carryStep(FuseHandle& carrier, const RecordLockStep& step, bool wait);
  std::optional<Conflict> conflicting(CBFileInfo* file, const Owner& owner,
                                      const RecordLock& wanted) REQUIRES(mutex_);
  // Waits until no owner whose ranges the handle carries is busy.
  void awaitCarriedIdle(const FuseHandle& handle, MutexLock& lock) REQUIRES(mutex_);
  // Forgets the owners whose ranges the handle carries, and the handle's
  // closing.
  void forgetCarriedBy(const FuseHandle& handle) REQUIRES(mutex_);
  // Whether `waiter` is `holder` or waits here, directly or through other
  // waiting owners, for a range of `holder`'s.
  bool waitsFor(const Owner& waiter, const Owner& holder) REQUIRES(mutex_);

  FuseRequests& requests_;
  Mutex mutex_;
  std::condition_variable changed_;
  std::map<CBFileInfo*, std::map<Owner, OwnerLocks>> locks_ GUARDED_BY(mutex_);
  // Who waits here for whose ranges, to refuse a wait that closes a cycle.
  std::multimap<Owner, Owner> waits_ GUARDED_BY(mutex_);
  // Handles released by the kernel and not closed yet.
  std::set<const FuseHandle*> closing_ GUARDED_BY(mutex_);
};
