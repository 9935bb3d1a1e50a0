#include "fileservices/inode_data.h"

#include "core/exception.h"
#include "fileservices/descriptor_data.h"

SharingInfo combineSharing(const SharingInfo& running, const SharingInfo& next) {
  if (running.accessMask == 0) {
    return next;
  }
  if (next.accessMask == 0) {
    return running;
  }
  return SharingInfo{running.accessMask | next.accessMask, running.shareMode & next.shareMode};
}

void InodeData::recomputeSharing() {
  SharingInfo combined = kUnrestrictedSharing;
  for (const auto& [id, descriptor] : descriptors) {
    combined = combineSharing(combined, descriptor->sharing);
  }
  sharing = combined;
}

namespace {

bool overlaps(std::uint64_t start, std::uint64_t end, const IoRange& io) {
  return start < io.end && io.start < end;
}

// One of this client's own mandatory ranges against an I/O: a shared lock
// forbids writing, an exclusive one everything through another descriptor.
bool ownLockForbids(const RangeLockRequest& lock, const IoRange& io) {
  if (lock.kind != 1 || !overlaps(lock.start, lock.end, io)) {
    return false;
  }
  return lock.isShared() ? io.isWrite : lock.descriptor != io.owner;
}

}  // namespace

bool InodeData::allowsIo(const IoRange& io, std::uint32_t ownSession) const {
  for (const auto& [session, ranges] : remoteMandatoryLocks) {
    if (session == ownSession) {
      for (const RangeLockRequest& lock : rangeLocks_.acquired.locks()) {
        if (ownLockForbids(lock, io)) {
          return false;
        }
      }
      for (const RangeLockRequest& lock : rangeLocks_.pending) {
        if (lock.inFlight && ownLockForbids(lock, io)) {
          return false;
        }
      }
      continue;
    }
    for (const LockedRange& range : ranges) {
      if ((range.flags & kLockedRangeMandatory) != 0 && overlaps(range.start, range.end, io) &&
          (io.isWrite || (range.flags & kLockedRangeShared) == 0)) {
        return false;
      }
    }
  }
  return true;
}

const std::string& InodeData::pathOfDescriptor(std::uint64_t descriptor) const {
  auto found = descriptors.find(descriptor);
  if (found == descriptors.end()) {
    throw Exception("Descriptor " + std::to_string(descriptor) + " does not refer to the file.");
  }
  return found->second->path;
}
