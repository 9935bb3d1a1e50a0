/*
 * Works out how large a mount's read-ahead window should be and raises the device's sysfs setting
 * to it, at most once per object.
 */
#include "kit/fuse_read_ahead.h"

#include <algorithm>
#include <fstream>

#include "core/logger.h"
#include "kit/fuse_operations.h"
#include "kit/fuse_read_reply.h"
#include "kit/splice_pipe.h"

std::size_t FuseReadAhead::wantedBytes() {
  const std::size_t largest = FuseOperations::kMaxRequestBytes;
  return FuseReadReply::kernelTakesSplices() ? std::min(largest, SplicePipe::largestReply())
                                             : largest;
}

void FuseReadAhead::raiseOnce() {
  // Later calls stop at the load; of threads racing past it, the exchange lets one through. A
  // failed attempt is not repeated.
  if (done_.load(std::memory_order_acquire) || done_.exchange(true)) {
    return;
  }
  if (device_.empty()) {
    return;
  }
  const std::string path = "/sys/class/bdi/" + device_ + "/read_ahead_kb";
  const std::size_t wanted = wantedBytes() / 1024;
  std::size_t present = 0;
  if (std::ifstream(path) >> present && present >= wanted) {
    return;
  }
  std::ofstream window(path);
  // Flushed now, so that a refused write shows in the stream's state tested next.
  window << wanted << std::flush;
  if (!window) {
    getLogger().log(kInfo) << "The kernel's read-ahead of device " << device_ << " stays at "
                           << present << " KiB (" << path << " cannot be written)";
  }
}
