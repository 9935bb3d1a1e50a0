/*
 * Folds the descriptors' sharing pairs into one, starting afresh each time because share bits lost
 * to the AND cannot be recovered when a descriptor goes.
 */
#include "fileservices/inode_data.h"

#include "fileservices/descriptor_data.h"

SharingInfo combineSharing(const SharingInfo& running, const SharingInfo& next) {
  if (running.accessMask == 0) {
    return next;
  }
  if (next.accessMask == 0) {
    return running;
  }
  // Pairs {1, 7} and {2, 3} give {3, 3}.
  return SharingInfo{running.accessMask | next.accessMask, running.shareMode & next.shareMode};
}

void InodeData::recomputeSharing() {
  SharingInfo combined = kUnrestrictedSharing;
  for (const auto& [id, descriptor] : descriptors) {
    combined = combineSharing(combined, descriptor->sharing);
  }
  sharing = combined;
}
