// The lock service's records, byte-range and whole-file locks (granting,
// waiting, releasing, listing) and the test of reads and writes against the
// mandatory locks.
//
// A grant or release of one inode is settled with the master while mutex_ is
// let go; the inode's `updating` flag keeps the other grants and releases of
// that inode out meanwhile, and `changed` wakes the requests that wait, which
// then look at the held ranges again.

#include "fileservices/file_lock_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/wait_with_timeout.h"
#include "master/master_client.h"

namespace {

// The only blocking mode that refuses to wait.
constexpr std::uint32_t kNonBlocking = 1;

}  // namespace

FileLockService::FileLockService(MasterClient* masterClient, Host& host,
                                 LockSemantics lockSemantics, FileServicesTimings timings)
    : timings_(timings),
      masterClient_(masterClient),
      host_(host),
      lockSemantics_(lockSemantics),
      sessionEntries_(*masterClient),
      acknowledgementThread_("remote mandatory lock acknowledged thread",
                             timings_.acknowledgementPeriod,
                             [this] { acknowledgeRemoteMandatoryLocks(); }) {
  registerWithMasterSession();
}

FileLockService::~FileLockService() {
  unregisterFromMasterSession();
  // Acknowledgements still queued are dropped unsent.
  acknowledgementThread_.stopAndJoin();
}

bool FileLockService::locksSynchroniseFiles(const Configuration& configuration) {
  return configuration.enableDistributedFileRangeLocks &&
         configuration.synchronizeFilesWithLockedRange;
}

void FileLockService::addInode(std::uint32_t inode, VyrVersion masterVersion) {
  MutexLock lock(mutex_);
  inodes_.try_emplace(inode, masterVersion, lockSemantics_);
}

void FileLockService::removeInode(std::uint32_t inode) {
  MutexLock lock(mutex_);
  inodes_.erase(inode);
}

void FileLockService::addDescriptor(std::uint32_t inode, std::uint64_t descriptor,
                                    const std::string& path) {
  MutexLock lock(mutex_);
  inodes_.at(inode).descriptorPaths.emplace(descriptor, path);
}

void FileLockService::removeDescriptor(std::uint32_t inode, std::uint64_t descriptor) {
  MutexLock lock(mutex_);
  InodeLocks& inodeLocks = inodes_.at(inode);
  inodeLocks.descriptorPaths.erase(descriptor);
  if (inodeLocks.descriptorPaths.empty()) {
    VYR_ASSERT(inodeLocks.bsdLocks().locks.empty());
    VYR_ASSERT(inodeLocks.rangeLocks().acquired.locks().empty());
  }
}

void FileLockService::lockRange(std::uint32_t inode, std::uint64_t descriptor, std::uint64_t owner,
                                std::uint8_t mode, std::uint32_t blockingMode, std::uint32_t kind,
                                std::uint64_t start, std::uint64_t end) {
  VYR_ASSERT(start < end);
  const Configuration& configuration = processConfiguration();
  const std::chrono::microseconds requestTimeout(configuration.requestTimeout);
  Timeout requestDeadline(requestTimeout);
  const Timeout lockDeadline{std::chrono::microseconds(configuration.fileLockTimeout)};
  const bool nonBlocking = blockingMode == kNonBlocking;

  MutexLock lock(mutex_);
  InodeLocks& inodeLocks = inodes_.at(inode);
  RangeLocks& rangeLocks = inodeLocks.rangeLocks();
  while (rangeLocks.updating) {
    rangeLocks.changed.wait(lock.native());
  }

  RangeLockRequest request;
  request.descriptor = descriptor;
  request.start = start;
  request.end = end;
  request.mode = mode;
  request.owner = owner;
  request.pid = RequestContext::current().originator;
  request.kind = kind;
  request.requestedTime = wallClockNow();
  request.ready = true;
  request.inFlight = false;
  rangeLocks.pending.push_back(request);
  // The request leaves `pending` on every way out, with the mutex held
  // (it is destroyed before `lock`).
  ElementEraserGuard<std::list<RangeLockRequest>> pendingGuard(
      rangeLocks.pending, std::prev(rangeLocks.pending.end()), nullptr);
  pendingGuard.eraseOnExit();
  RangeLockRequest& waiting = *std::prev(rangeLocks.pending.end());

  for (;;) {
    while (rangeLocks.updating || !waiting.ready) {
      const Timeout& earlier = requestDeadline.remainingNs() < lockDeadline.remainingNs()
                                   ? requestDeadline
                                   : lockDeadline;
      std::int64_t waitNs = earlier.remainingNs();
      if (lockWaitAbandoned_) {
        waitNs = std::min<std::int64_t>(waitNs, timings_.lockWaitCheckPeriod.count());
      }
      const bool timedOut = waitWithTimeout(rangeLocks.changed, lock.native(), waitNs);
      if (!timedOut || !(rangeLocks.updating || !waiting.ready)) {
        continue;
      }
      if (lockWaitAbandoned_ && lockWaitAbandoned_()) {
        throw VyrError(VyrStatus::kTimeout);
      }
      if (!earlier.expired()) {
        continue;
      }
      if (lockDeadline.expired()) {
        throw VyrError(VyrStatus::kTimeout);
      }
      if (requestDeadline.expired()) {
        requestDeadline = Timeout(requestTimeout);
        // The volume keeps the waiting request alive; it is not called
        // with the service's mutex held.
        if (timeoutResetNotifier_) {
          MutexUnlock unlocked(mutex_);
          timeoutResetNotifier_();
        }
      }
    }
    waiting.ready = false;
    if (rangeLocks.acquired.conflicts(waiting)) {
      if (nonBlocking) {
        throw VyrError(VyrStatus::kWouldBlock);
      }
      continue;
    }

    rangeLocks.updating = true;
    waiting.inFlight = true;
    // The list is taken before the mutex goes: a new session may empty
    // `acquired` meanwhile.
    RangeLockSet proposed = rangeLocks.acquired;
    proposed.add(waiting, waiting.requestedTime);
    const std::vector<LockedRange> ranges = proposed.list();
    VyrStatus answer = VyrStatus::kOk;
    std::exception_ptr failure;
    if (inodeLocks.lockReportsSupported()) {
      MutexUnlock unlocked(mutex_);
      try {
        answer = masterClient_->updateRangeLocks(inode, nonBlocking, ranges);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    waiting.inFlight = false;
    rangeLocks.updating = false;
    rangeLocks.changed.notify_all();
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (answer == VyrStatus::kAlreadyLocked) {
      // Another client holds the range: its release (pushed by the
      // master) or a new session wakes the request.
      if (nonBlocking) {
        throw VyrError(VyrStatus::kWouldBlock);
      }
      continue;
    }
    break;
  }
  rangeLocks.acquired.add(waiting, waiting.requestedTime);
}

void FileLockService::unlockRanges(std::uint32_t inode,
                                   const std::function<bool(RangeLocks&)>& change,
                                   MutexLock& lock) {
  VYR_ASSERT(lock.native().owns_lock());
  InodeLocks& inodeLocks = inodes_.at(inode);
  RangeLocks& rangeLocks = inodeLocks.rangeLocks();
  while (rangeLocks.updating) {
    rangeLocks.changed.wait(lock.native());
  }
  if (!change(rangeLocks)) {
    return;
  }
  rangeLocks.updating = true;
  const std::vector<LockedRange> ranges = rangeLocks.acquired.list();
  const bool tellMaster = inodeLocks.lockReportsSupported();
  std::exception_ptr flushFailure;
  std::exception_ptr failure;
  {
    MutexUnlock unlocked(mutex_);
    try {
      if (locksSynchroniseFiles(processConfiguration())) {
        // What was written under the lock reaches the cluster before others
        // may take the range.
        try {
          host_.flushInode(inode);
        } catch (const Exception&) {
          // Raised once the master knows of the release.
          flushFailure = std::current_exception();
        }
      }
      if (tellMaster &&
          masterClient_->updateRangeLocks(inode, true, ranges) == VyrStatus::kAlreadyLocked) {
        throw Exception("unexpected failure to unlock range(inode=" + std::to_string(inode) + ")");
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The caller's descriptor keeps the record.
  RangeLocks& after = inodes_.at(inode).rangeLocks();
  after.updating = false;
  for (RangeLockRequest& request : after.pending) {
    request.ready = true;
  }
  after.changed.notify_all();
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (flushFailure) {
    std::rethrow_exception(flushFailure);
  }
}

void FileLockService::unlockRange(std::uint32_t inode, std::uint64_t descriptor,
                                  std::uint64_t owner, std::uint64_t start, std::uint64_t end) {
  MutexLock lock(mutex_);
  unlockRanges(
      inode,
      [&](RangeLocks& rangeLocks) {
        return rangeLocks.acquired.remove(descriptor, owner, start, end);
      },
      lock);
}

void FileLockService::releaseDescriptor(std::uint32_t inode, std::uint64_t descriptor) {
  MutexLock lock(mutex_);
  const InodeLocks* inodeLocks = findInode(inode);
  const std::string path = inodeLocks != nullptr ? inodeLocks->lockPath(descriptor) : "";
  auto logFailure = [&path] {
    getLogger().log(kWarning) << "Exception in dropping file locks while closing file " << path
                              << ": " << describeException(std::current_exception());
  };
  try {
    releaseBsdLock(inode, descriptor, lock);
  } catch (...) {
    logFailure();
  }
  // Also after a failure above: no range may outlive its descriptor.
  try {
    unlockRanges(
        inode,
        [descriptor](RangeLocks& rangeLocks) {
          return rangeLocks.acquired.removeDescriptor(descriptor);
        },
        lock);
  } catch (...) {
    logFailure();
  }
}

void FileLockService::releaseBsdLock(std::uint32_t inode, std::uint64_t descriptor,
                                     MutexLock& lock) {
  InodeLocks& inodeLocks = inodes_.at(inode);
  BsdLocks& bsdLocks = inodeLocks.bsdLocks();
  while (bsdLocks.updating) {
    bsdLocks.changed.wait(lock.native());
  }
  auto found = bsdLocks.locks.find(descriptor);
  if (found == bsdLocks.locks.end()) {
    return;
  }
  if (found->second.state != BsdLock::kHeld) {
    throw VyrError(VyrStatus::kOperationNotPermitted);
  }
  bool exclusive = found->second.mode == BsdLock::kExclusive;
  for (auto& [id, bsdLock] : bsdLocks.locks) {
    if (bsdLock.state == BsdLock::kWaiting) {
      bsdLock.ready = true;
      if (exclusive && bsdLock.mode == BsdLock::kShared) {
        bsdLock.waitingForExclusive = false;
      }
    }
  }
  bsdLocks.changed.notify_all();
  bsdLocks.locks.erase(found);
  for (const auto& [id, bsdLock] : bsdLocks.locks) {
    if (bsdLock.state == BsdLock::kHeld) {
      return;
    }
  }
  bsdLocks.updating = true;
  bool tellMaster = inodeLocks.lockReportsSupported();
  std::exception_ptr failure;
  if (tellMaster) {
    MutexUnlock unlocked(mutex_);
    try {
      masterClient_->unlockFile(inode);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The record cannot have gone: the caller's descriptor still holds it.
  BsdLocks& after = inodes_.at(inode).bsdLocks();
  after.updating = false;
  after.changed.notify_all();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

FileLockService::IoGuard FileLockService::registerIo(std::uint32_t inode, std::uint64_t descriptor,
                                                     std::uint64_t offset, std::uint64_t size,
                                                     bool isWrite) {
  const std::uint32_t ownSession = masterClient_->getSessionId();
  const IoRange io{descriptor, offset, offset + size, isWrite};
  MutexLock lock(mutex_);
  InodeLocks& inodeLocks = inodes_.at(inode);
  if (!inodeLocks.allowsIo(io, ownSession)) {
    throw VyrError(VyrStatus::kMandatoryLockViolation);
  }
  inodeLocks.ongoingIo.push_back(io);
  // The I/O leaves the list when the read or write ends, however it ends.
  IoGuard guard(inodeLocks.ongoingIo, std::prev(inodeLocks.ongoingIo.end()), &mutex_,
                [this] { onIoFinished(); });
  guard.eraseOnExit();
  return guard;
}
