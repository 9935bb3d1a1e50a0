// The data service's list of its locks for the locks control file.

#include <string>
#include <vector>

#include "fileservices/data_service_impl.h"
#include "fileservices/descriptor_data.h"
#include "fileservices/inode_data.h"

namespace {

// Flattens the lock tables of the open inodes into one list of rows. For each inode the BSD locks
// come first, then the held byte ranges, then the requests still waiting. The walk runs under a
// single hold of descriptorsMutex_, which lockPath relies on when it follows descriptor records.
LockSpecialFileEntry::Time entryTime(const WallClockTime& time) {
  return {static_cast<std::int64_t>(time.seconds), time.microseconds};
}

// The path the lock's descriptor opened the file under; another descriptor's
// path when that one is gone.
std::string lockPath(const InodeData& inodeData, std::uint64_t descriptor) {
  auto found = inodeData.descriptors.find(descriptor);
  if (found == inodeData.descriptors.end()) {
    // With no descriptors left, begin() equals end(), so the check below is still needed and
    // yields an empty path.
    found = inodeData.descriptors.begin();
  }
  return found == inodeData.descriptors.end() ? std::string() : found->second->path;
}

LockSpecialFileEntry rangeEntry(std::uint32_t inode, const InodeData& inodeData,
                                const RangeLockRequest& request, std::uint32_t status) {
  LockSpecialFileEntry entry;
  entry.inode = inode;
  entry.path = lockPath(inodeData, request.descriptor);
  entry.type = request.isShared() ? LockSpecialFileEntry::kShared : 0;
  entry.start = request.start;
  entry.end = request.end;
  entry.ownerPid = static_cast<std::int64_t>(request.pid);
  entry.status = status;
  entry.requested = entryTime(request.requestedTime);
  // A waiting request (status 0) has no grant to date, so `acquired` keeps its default.
  if (status == LockSpecialFileEntry::kAcquired) {
    entry.acquired = entryTime(request.acquiredTime);
  }
  return entry;
}

}  // namespace

std::vector<LockSpecialFileEntry> DataService::Impl::lockSpecialFileEntries() {
  std::vector<LockSpecialFileEntry> entries;
  MutexLock lock(descriptorsMutex_);
  for (const auto& [inode, inodeData] : inodes_) {
    for (const auto& [descriptor, bsdLock] : inodeData.bsdLocks().locks) {
      // Range, owner pid and times stay at their defaults: a BSD lock covers the whole file.
      LockSpecialFileEntry entry;
      entry.inode = inode;
      entry.path = lockPath(inodeData, descriptor);
      entry.type = bsdLock.mode == BsdLock::kShared ? LockSpecialFileEntry::kShared : 0;
      entry.status = bsdLock.state == BsdLock::kHeld ? LockSpecialFileEntry::kAcquired : 0;
      entries.push_back(std::move(entry));
    }
    for (const RangeLockRequest& held : inodeData.rangeLocks().acquired.locks()) {
      entries.push_back(rangeEntry(inode, inodeData, held, LockSpecialFileEntry::kAcquired));
    }
    // lockFileRange adds a granted range and erases its pending request under one hold of the
    // mutex, so no request shows up here as both held and waiting.
    for (const RangeLockRequest& waiting : inodeData.rangeLocks().pending) {
      entries.push_back(rangeEntry(inode, inodeData, waiting, 0));
    }
  }
  return entries;
}
