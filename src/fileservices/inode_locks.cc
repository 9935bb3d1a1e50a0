/*
 * Checks reads and writes against mandatory byte ranges and looks up descriptor paths. The check
 * walks the master's picture session by session, but for this client's session it consults the
 * local lock table, which knows the descriptor behind each range.
 */
#include "fileservices/inode_locks.h"

#include "core/exception.h"

namespace {

bool overlaps(std::uint64_t start, std::uint64_t end, const IoRange& io) {
  // Ends are exclusive: a lock on 0 to 10 leaves I/O starting at 10 alone.
  return start < io.end && io.start < end;
}

// One of this client's own mandatory ranges against an I/O: a shared lock
// forbids writing, an exclusive one everything through another descriptor.
bool ownLockForbids(const RangeLockRequest& lock, const IoRange& io) {
  if (lock.kind != 1 || !overlaps(lock.start, lock.end, io)) {
    return false;
  }
  // The shared case ignores the owner, so even the holding descriptor cannot write.
  return lock.isShared() ? io.isWrite : lock.descriptor != io.owner;
}

}  // namespace

bool InodeLocks::allowsIo(const IoRange& io, std::uint32_t ownSession) const {
  for (const auto& [session, ranges] : remoteMandatoryLocks) {
    if (session == ownSession) {
      for (const RangeLockRequest& lock : rangeLocks_.acquired.locks()) {
        if (ownLockForbids(lock, io)) {
          return false;
        }
      }
      for (const RangeLockRequest& lock : rangeLocks_.pending) {
        // Requests merely waiting block nothing.
        if (lock.inFlight && ownLockForbids(lock, io)) {
          return false;
        }
      }
      // The pushed ranges name no descriptor, so testing them here would block the holder's own
      // I/O.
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

// The reference lasts only until the descriptor's entry is erased.
const std::string& InodeLocks::pathOfDescriptor(std::uint64_t descriptor) const {
  auto found = descriptorPaths.find(descriptor);
  if (found == descriptorPaths.end()) {
    throw Exception("Descriptor " + std::to_string(descriptor) + " does not refer to the file.");
  }
  return found->second;
}

std::string InodeLocks::lockPath(std::uint64_t descriptor) const {
  auto found = descriptorPaths.find(descriptor);
  if (found == descriptorPaths.end()) {
    // Takes the lowest remaining id; in an empty map this is still end(), hence the second test.
    found = descriptorPaths.begin();
  }
  return found == descriptorPaths.end() ? std::string() : found->second;
}
