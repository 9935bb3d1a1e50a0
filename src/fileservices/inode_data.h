// The data service's record of one inode that has open descriptors or opens
// under way, or had them and still has data in the write cache: its
// descriptors and their combined sharing pair. Its locks are in the lock
// service's record of the inode (inode_locks.h), made and erased with this
// one.
//
// Records live in the data service's inode map; the service's descriptor
// mutex guards every field. A record holds no lock of its own.

#pragma once

#include <cstdint>
#include <map>

#include "core/version.h"
#include "master/sharing_info.h"

class DescriptorData;

// No restriction: what a descriptor without a handle, or a record without
// descriptors, contributes.
inline constexpr SharingInfo kUnrestrictedSharing{0, 7};

// One step of the sharing rule: the pair of an inode's descriptors taken
// together, `running` being that of the descriptors before `next`. The first
// descriptor that asks for access sets the pair; later ones that ask for
// access add their access and narrow what is shared; descriptors that ask for
// none change nothing once someone asks.
SharingInfo combineSharing(const SharingInfo& running, const SharingInfo& next);

class InodeData {
 public:
  // Records made under an older master give up their opens' sharing pairs.
  static constexpr VyrVersion kSharingVersion{2, 12, 1};

  explicit InodeData(VyrVersion masterVersion) : masterVersion(masterVersion) {}

  InodeData(const InodeData&) = delete;
  InodeData& operator=(const InodeData&) = delete;

  bool sharingSupported() const { return masterVersion >= kSharingVersion; }

  // Combines the pairs of all descriptors again, in descriptor order.
  void recomputeSharing();

  // Open descriptors of the inode, by id; the records belong to the data
  // service's descriptor map.
  std::map<std::uint64_t, DescriptorData*> descriptors;
  SharingInfo sharing = kUnrestrictedSharing;
  // A close changed `sharing` and the master has not heard of it yet: the
  // maintenance pass tells it, or, when that did not get through, the
  // inode's next close or release.
  bool accessUpdateOwed = false;
  // Opens of the inode between the record's lookup under the inode's lock
  // and their descriptor in `descriptors` (or their failure): the record is
  // not erased, nor the inode closed at the master, while one is under way.
  std::uint32_t opensUnderWay = 0;
  // The master granted an open of the inode to one of the record's
  // descriptors: whoever erases the record closes the file there.
  bool openAtMaster = false;

  // The master's version when the record was made.
  VyrVersion masterVersion;
};
