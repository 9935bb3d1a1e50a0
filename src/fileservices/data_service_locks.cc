// Byte-range locks: granting, waiting, releasing and listing them.
//
// A grant or release of one inode is settled with the master while
// descriptorsMutex_ is let go; the inode's `updating` flag keeps the other
// grants and releases of that inode out meanwhile, and `changed` wakes the
// requests that wait, which then look at the held ranges again.

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/keyed_lock_guard.h"
#include "core/request_context.h"
#include "core/wait_with_timeout.h"
#include "datacache/file_reader.h"
#include "fileservices/data_service_impl.h"
#include "fileservices/replay_log.h"
#include "fileservices/replay_log_operations.h"
#include "master/master_client.h"

namespace {

// The only blocking mode that refuses to wait.
constexpr std::uint32_t kNonBlocking = 1;

bool locksSynchroniseFiles(const Configuration& configuration) {
  return configuration.enableDistributedFileRangeLocks &&
         configuration.synchronizeFilesWithLockedRange;
}

}  // namespace

void DataService::Impl::lockFileRange(std::uint64_t descriptor, std::uint64_t owner,
                                      std::uint8_t mode, std::uint32_t blockingMode,
                                      std::uint32_t kind, std::uint64_t start, std::uint64_t end) {
  ReplayLogEntry entry =
      replay::lockFileRange(*replayLog_, descriptor, owner, mode, blockingMode, start, end);
  try {
    // An empty or wrapped range would break the held ranges' invariant
    // (start < end) and every report made of them.
    if (end <= start) {
      throw VyrError(VyrStatus::kInvalidArgument);
    }
    const Configuration& configuration = processConfiguration();
    const std::chrono::microseconds requestTimeout(configuration.requestTimeout);
    Timeout requestDeadline(requestTimeout);
    const Timeout lockDeadline{std::chrono::microseconds(configuration.fileLockTimeout)};
    const std::uint32_t inode = findDescriptor(descriptor).inode;
    const bool nonBlocking = blockingMode == kNonBlocking;

    {
      MutexLock lock(descriptorsMutex_);
      InodeData& inodeData = inodes_.at(inode);
      RangeLocks& rangeLocks = inodeData.rangeLocks();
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
              MutexUnlock unlocked(descriptorsMutex_);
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
        if (inodeData.lockReportsSupported()) {
          MutexUnlock unlocked(descriptorsMutex_);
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

    if (locksSynchroniseFiles(processConfiguration())) {
      // Data read under the lock must not come from before it; programs
      // lock a few bytes and read the whole file under them.
      KeyedLockGuard inodeLock(inodeLocks_, inode);
      invalidateReaders(inode, 0, UINT64_MAX);
      dataPath_->chunkPrefetch->dropPrepared(inode);
    }
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

void DataService::Impl::unlockRanges(std::uint32_t inode,
                                     const std::function<bool(RangeLocks&)>& change,
                                     MutexLock& descriptorsMutexLock) {
  VYR_ASSERT(descriptorsMutexLock.native().owns_lock());
  InodeData& inodeData = inodes_.at(inode);
  RangeLocks& rangeLocks = inodeData.rangeLocks();
  while (rangeLocks.updating) {
    rangeLocks.changed.wait(descriptorsMutexLock.native());
  }
  if (!change(rangeLocks)) {
    return;
  }
  rangeLocks.updating = true;
  const std::vector<LockedRange> ranges = rangeLocks.acquired.list();
  const bool tellMaster = inodeData.lockReportsSupported();
  std::exception_ptr flushFailure;
  std::exception_ptr failure;
  {
    MutexUnlock unlocked(descriptorsMutex_);
    try {
      if (locksSynchroniseFiles(processConfiguration())) {
        // What was written under the lock reaches the cluster before others
        // may take the range.
        KeyedLockGuard inodeLock(inodeLocks_, inode);
        try {
          dataPath_->writeCache->flush(inode, DataPathWriteCache::kFlushSynchronous);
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

void DataService::Impl::unlockFileRange(std::uint64_t descriptor, std::uint64_t owner,
                                        std::uint64_t start, std::uint64_t end) {
  ReplayLogEntry entry = replay::unlockFileRange(*replayLog_, descriptor, owner, start, end);
  try {
    const std::uint32_t inode = findDescriptor(descriptor).inode;
    MutexLock lock(descriptorsMutex_);
    unlockRanges(
        inode,
        [&](RangeLocks& rangeLocks) {
          return rangeLocks.acquired.remove(descriptor, owner, start, end);
        },
        lock);
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

std::vector<LockListEntry> DataService::Impl::listLocks(const std::string& path) {
  const std::uint32_t inode = masterClient_->lookupPath(path).inode;
  const std::uint32_t ownSession = masterClient_->getSessionId();
  const std::vector<LockEntry> masterEntries = masterClient_->listLocks(inode);

  std::vector<LockListEntry> entries;
  // The inodes on which the master lists ranges of this client, with the
  // master's path: the client's own list replaces the master's summary.
  std::map<std::uint32_t, std::string> ownRanges;
  MutexLock lock(descriptorsMutex_);
  for (const LockEntry& entry : masterEntries) {
    if (entry.sessionId != ownSession) {
      entries.push_back(LockListEntry{entry.inode, entry.path, entry.sessionId, 0, entry.start,
                                      entry.end, entry.flags});
    } else if (entry.start != 0 || entry.end != 0) {
      ownRanges.emplace(entry.inode, entry.path);
    } else if (InodeData* inodeData = findInode(entry.inode); inodeData != nullptr) {
      for (const auto& [id, bsdLock] : inodeData->bsdLocks().locks) {
        if (bsdLock.state == BsdLock::kHeld) {
          const std::uint32_t flags = bsdLock.mode == BsdLock::kShared ? kLockedRangeShared : 0;
          entries.push_back(
              LockListEntry{entry.inode, entry.path, ownSession, bsdLock.pid, 0, 0, flags});
        }
      }
    }
  }
  for (const auto& [ownInode, ownPath] : ownRanges) {
    InodeData* inodeData = findInode(ownInode);
    if (inodeData == nullptr) {
      continue;
    }
    const RangeLockSet& acquired = inodeData->rangeLocks().acquired;
    // `list` gives the ranges in the order of `locks`, with their flags.
    const std::vector<LockedRange> ranges = acquired.list();
    auto held = acquired.locks().begin();
    for (const LockedRange& range : ranges) {
      entries.push_back(LockListEntry{ownInode, ownPath, ownSession, held->pid, range.start,
                                      range.end, range.flags});
      ++held;
    }
  }
  return entries;
}

std::vector<OpenFileListEntry> DataService::Impl::listOpenFiles(const std::string& path) {
  return masterClient_->listOpenFiles(masterClient_->lookupPath(path).inode);
}
