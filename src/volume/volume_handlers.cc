// The handlers of byte-range locks and of the volume-wide events: the
// volume's id, size and label, and the acknowledgement of mount, unmount and
// ejection.
//
// Byte-range locks become the cluster's distributed range locks, held through
// the data service with the handle's descriptor; a waiting request occupies
// the kit's worker thread that raised it until the lock is granted or
// file-lock-timeout passes. Control files take no part in locking. Each
// handler runs inside the handler frame and keeps no state of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/text_conversion.h"
#include "core/vyr_status.h"
#include "fileservices/data_service.h"
#include "fileservices/metadata_service.h"
#include "kit/cbfs_connect.h"
#include "volume/cbfs_volume.h"
#include "volume/conversions.h"
#include "volume/event_handlers.h"
#include "volume/file_contexts.h"
#include "volume/handler_frame.h"

namespace {

constexpr std::uint32_t kVolumeId = 1;

// The owner the volume locks for: one per descriptor, which the data service
// tells apart by itself.
constexpr std::uint64_t kLockOwner = 0;

std::u16string_view traceName(const char16_t* name) {
  return name != nullptr ? std::u16string_view(name) : std::u16string_view(u"(null)");
}

std::u16string_view nameOf(const char16_t* name) {
  return name != nullptr ? std::u16string_view(name) : std::u16string_view();
}

// [offset, offset + length) as the data service takes it: an end past the
// last byte a file can have means up to the end of the file. A range that
// holds no byte is refused here, since the data service keeps only ranges
// with start < end.
std::uint64_t rangeEnd(std::uint64_t offset, std::uint64_t length) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = length > kLast - offset ? kLast : offset + length;
  if (length == 0 || end <= offset) {
    throw VyrError(VyrStatus::kInvalidArgument);
  }
  return end;
}

void lockFile(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
              std::uint64_t byteOffset, std::uint64_t length, std::int32_t exclusive,
              std::int32_t failImmediately) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrLockFile", [&](OplogLine& line) {
    const char16_t* name = fileInfo->get_FileName();
    if (volume.findSpecialFile(toInternalPath(nameOf(name))) != nullptr) {
      return;
    }
    WinVyrHandleContext& handle = getHandleContext(handleInfo);
    line << u"lockFile(path=" << traceName(name) << u", hid=" << handle.id() << u", offset="
         << byteOffset << u", length=" << length << u", mode=" << (exclusive != 0 ? u"ex" : u"sh")
         << u", blocking=" << (failImmediately != 0 ? u"no" : u"yes") << u")";
    const std::uint64_t end = rangeEnd(byteOffset, length);
    volume.dataService().lockFileRange(handle.dataDescriptor(), kLockOwner, exclusive != 0 ? 0 : 1,
                                       failImmediately != 0 ? 1 : 0, 1, byteOffset, end);
    if (processConfiguration().synchronizeFilesWithLockedRange) {
      // Programs lock a few bytes and read the whole file, and names beside
      // it, under the lock (a database and its journal): what the client
      // cached of the directory's names from before the lock goes too.
      const std::string path = toInternalPath(nameOf(name));
      volume.metadataService().invalidateSubtree(path.substr(0, path.find_last_of('/') + 1));
    }
    line << u" -> OK";
  });
}

void unlockFile(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                std::uint64_t byteOffset, std::uint64_t length) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrUnlockFile", [&](OplogLine& line) {
    const char16_t* name = fileInfo->get_FileName();
    if (volume.findSpecialFile(toInternalPath(nameOf(name))) != nullptr) {
      return;
    }
    WinVyrHandleContext& handle = getHandleContext(handleInfo);
    line << u"unlockFile(path=" << traceName(name) << u", hid=" << handle.id() << u", offset="
         << byteOffset << u", length=" << length << u")";
    const std::uint64_t end = rangeEnd(byteOffset, length);
    volume.dataService().unlockFileRange(handle.dataDescriptor(), kLockOwner, byteOffset, end);
    line << u" -> OK";
  });
}

// Mounting and tearing down are the volume's own doing; the events only say
// that they happened.
void mount(CBFSConnect* sender) {
  runHandler(sender, "vyrMount", [&](OplogLine& line) { line << u"mount() -> OK"; });
}

void unmount(CBFSConnect* sender) {
  runHandler(sender, "vyrUnmount", [&](OplogLine& line) { line << u"unmount() -> OK"; });
}

void storageEjected(CBFSConnect* sender) {
  runHandler(sender, "vyrStorageEjected",
             [&](OplogLine& line) { line << u"storageEjected() -> OK"; });
}

void getVolumeId(CBFSConnect* sender, std::uint32_t& volumeId) {
  runHandler(sender, "vyrGetVolumeId", [&](OplogLine& line) {
    volumeId = kVolumeId;
    line << u"getVolumeId() -> 0x01";
  });
}

void getVolumeSize(CBFSConnect* sender, std::int64_t& totalSectors,
                   std::int64_t& availableSectors) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrGetVolumeSize", [&](OplogLine& line) {
    line << u"getVolumeSize()";
    const VyrVolumeStats stats = volume.metadataService().getStatistics("/");
    const auto sector = static_cast<std::uint64_t>(sender->sectorSize());
    totalSectors = static_cast<std::int64_t>(stats.totalSpace / sector);
    availableSectors = static_cast<std::int64_t>(stats.availableSpace / sector);
    line << u" -> OK";
  });
}

void getVolumeLabel(CBFSConnect* sender, VolumeLabel& volumeLabel) {
  runHandler(sender, "vyrGetVolumeLabel", [&](OplogLine& line) {
    const std::u16string label = toWide(processConfiguration().volumeName);
    // A label of the buffer's full size goes without a terminator.
    volumeLabel.fill(u'\0');
    std::copy_n(label.begin(), std::min(label.size(), volumeLabel.size()), volumeLabel.begin());
    line << u"getVolumeLabel() -> \"" << label << u"\"";
  });
}

void setVolumeLabel(CBFSConnect* sender, const char16_t* volumeLabel) {
  runHandler(sender, "vyrSetVolumeLabel", [&](OplogLine& line) {
    line << u"setVolumeLabel(label=" << traceName(volumeLabel) << u") -> NOT_IMPLEMENTED";
  });
}

}  // namespace

void installVolumeHandlers(CBFSConnectEvents& events, bool rangeLocks) {
  if (rangeLocks) {
    events.OnLockFile = lockFile;
    events.OnUnlockFile = unlockFile;
  }
  events.OnMount = mount;
  events.OnUnmount = unmount;
  events.OnStorageEjected = storageEjected;
  events.OnGetVolumeId = getVolumeId;
  events.OnGetVolumeSize = getVolumeSize;
  events.OnGetVolumeLabel = getVolumeLabel;
  events.OnSetVolumeLabel = setVolumeLabel;
}
