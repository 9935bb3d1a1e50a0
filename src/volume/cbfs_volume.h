// The volume of the Vyr file system on the kit: the client core with every
// service, the kit storage that serves it, and its mount points.
//
// Built by the program's entry after the configuration has been stored in the
// process-wide slot, which it reads and never writes. This build has no
// client core yet: construction fails, so the program cannot report a mount
// that did not happen.

#pragma once

#include "volume/volume.h"

class CbfsVolume : public Volume {
 public:
  // Throws CbfsException.
  CbfsVolume();

  void initializeAndMount() override;
  void addMountPoint(const std::string& mountPoint, const std::string& volumeName,
                     const std::string& host) override;
  bool isMounted() override;
  void unmountAndTearDown() override;
};
