// A volume of the kit whose events go to a directory: the kit's FUSE backend
// measured against the passthrough file system over the same kind of
// directory, without the cluster behind it.
//
// Each handle keeps a descriptor of its file in its user context; data events
// find it through the kit's current handle. Listings show no entries and the
// events that the benchmarks never raise succeed without effect. Handlers run
// on the backend's threads and share no state.

#pragma once

#include <string>

#include "kit/cbfs_connect_events.h"

class DirectoryVolume {
 public:
  explicit DirectoryVolume(std::string source) : source_(std::move(source)) {}

  CBFSConnectEvents events() const;

 private:
  const std::string source_;
};
