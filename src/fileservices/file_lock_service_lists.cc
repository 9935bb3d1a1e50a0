// The lock service's lists of locks: a file's locks for the tools, and this
// client's locks for the locks control file.

#include <map>
#include <string>
#include <vector>

#include "fileservices/file_lock_service.h"
#include "fileservices/inode_locks.h"
#include "master/master_client.h"

namespace {

// Builds two lists of locks out of inodes_, each under mutex_. One copies this client's own locks,
// held and waiting, straight from the records of the inodes. The other starts from the master's
// answer for a path and replaces what the master says of this session with the client's own
// records, which also know the pid. The master is asked before mutex_ is taken, so the two sources
// may differ by whatever changed in between.
LockSpecialFileEntry::Time entryTime(const WallClockTime& time) {
  return {static_cast<std::int64_t>(time.seconds), time.microseconds};
}

// Serves held and waiting requests alike: only with kAcquired is the acquired time copied, so a
// waiting request (status 0) keeps the entry's default there.
LockSpecialFileEntry rangeEntry(std::uint32_t inode, const InodeLocks& inodeLocks,
                                const RangeLockRequest& request, std::uint32_t status) {
  LockSpecialFileEntry entry;
  entry.inode = inode;
  entry.path = inodeLocks.lockPath(request.descriptor);
  entry.type = request.isShared() ? LockSpecialFileEntry::kShared : 0;
  entry.start = request.start;
  entry.end = request.end;
  entry.ownerPid = static_cast<std::int64_t>(request.pid);
  entry.status = status;
  entry.requested = entryTime(request.requestedTime);
  if (status == LockSpecialFileEntry::kAcquired) {
    entry.acquired = entryTime(request.acquiredTime);
  }
  return entry;
}

}  // namespace

std::vector<LockSpecialFileEntry> FileLockService::lockSpecialFileEntries() {
  std::vector<LockSpecialFileEntry> entries;
  MutexLock lock(mutex_);
  for (const auto& [inode, inodeLocks] : inodes_) {
    for (const auto& [descriptor, bsdLock] : inodeLocks.bsdLocks().locks) {
      // A BSD lock covers the whole file, so start, end, owner pid and both times stay at the
      // entry's defaults.
      LockSpecialFileEntry entry;
      entry.inode = inode;
      entry.path = inodeLocks.lockPath(descriptor);
      entry.type = bsdLock.mode == BsdLock::kShared ? LockSpecialFileEntry::kShared : 0;
      entry.status = bsdLock.state == BsdLock::kHeld ? LockSpecialFileEntry::kAcquired : 0;
      entries.push_back(std::move(entry));
    }
    for (const RangeLockRequest& held : inodeLocks.rangeLocks().acquired.locks()) {
      entries.push_back(rangeEntry(inode, inodeLocks, held, LockSpecialFileEntry::kAcquired));
    }
    for (const RangeLockRequest& waiting : inodeLocks.rangeLocks().pending) {
      entries.push_back(rangeEntry(inode, inodeLocks, waiting, 0));
    }
  }
  return entries;
}

std::vector<LockListEntry> FileLockService::listLocks(const std::string& path) {
  const std::uint32_t inode = masterClient_->lookupPath(path).inode;
  const std::uint32_t ownSession = masterClient_->getSessionId();
  const std::vector<LockEntry> masterEntries = masterClient_->listLocks(inode);

  std::vector<LockListEntry> entries;
  // The inodes on which the master lists ranges of this client, with the
  // master's path: the client's own list replaces the master's summary.
  std::map<std::uint32_t, std::string> ownRanges;
  MutexLock lock(mutex_);
  for (const LockEntry& entry : masterEntries) {
    if (entry.sessionId != ownSession) {
      // The 0 stands in the pid's place: for locks of other sessions no pid is filled in.
      entries.push_back(LockListEntry{entry.inode, entry.path, entry.sessionId, 0, entry.start,
                                      entry.end, entry.flags});
    } else if (entry.start != 0 || entry.end != 0) {
      // Several ranges on one inode, say 0-10 and 20-30, leave a single key here, so the client's
      // own list is added once and not twice.
      ownRanges.emplace(entry.inode, entry.path);
    } else if (InodeLocks* inodeLocks = findInode(entry.inode); inodeLocks != nullptr) {
      // Start and end both 0 mark a BSD lock. The master's one entry becomes one per descriptor
      // that holds the lock; waiting ones are left out.
      for (const auto& [id, bsdLock] : inodeLocks->bsdLocks().locks) {
        if (bsdLock.state == BsdLock::kHeld) {
          const std::uint32_t flags = bsdLock.mode == BsdLock::kShared ? kLockedRangeShared : 0;
          entries.push_back(
              LockListEntry{entry.inode, entry.path, ownSession, bsdLock.pid, 0, 0, flags});
        }
      }
    }
  }
  for (const auto& [ownInode, ownPath] : ownRanges) {
    InodeLocks* inodeLocks = findInode(ownInode);
    if (inodeLocks == nullptr) {
      // Without a record the inode's ranges are missing from the result, as the master's entries
      // for them were not added either.
      continue;
    }
    const RangeLockSet& acquired = inodeLocks->rangeLocks().acquired;
    // `list` gives the ranges in the order of `locks`, with their flags.
    const std::vector<LockedRange> ranges = acquired.list();
    // Advances in step with `ranges` to supply the pid, so `list` must return exactly one range
    // per lock, without merging neighbours.
    auto held = acquired.locks().begin();
    for (const LockedRange& range : ranges) {
      entries.push_back(LockListEntry{ownInode, ownPath, ownSession, held->pid, range.start,
                                      range.end, range.flags});
      ++held;
    }
  }
  return entries;
}
