#include "volume/cbfs_volume.h"

#include "core/exceptions.h"

namespace {
const char kNoVolume[] = "the volume is not available in this build of the client";
}  // namespace

CbfsVolume::CbfsVolume() { throw CbfsException(kNoVolume); }

// Unreachable while construction fails; they fail the same way.
void CbfsVolume::initializeAndMount() { throw CbfsException(kNoVolume); }
void CbfsVolume::addMountPoint(const std::string&, const std::string&, const std::string&) {
  throw CbfsException(kNoVolume);
}
bool CbfsVolume::isMounted() { return false; }
void CbfsVolume::unmountAndTearDown() {}
