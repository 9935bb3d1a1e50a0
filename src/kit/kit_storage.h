// The kit's side of one volume: the storage that the kit serves to the
// system, its media and the mount points through which users reach it.
//
// The volume owns one storage and drives it from the main thread: set-up and
// mount, then the mount-point count while mounted, then unmount and deletion.
// The count may be asked while the kit's own threads serve requests, and the
// mount points may disappear from outside at any time. Every failure is
// thrown as `ECBFSConnectError`.

#pragma once

#include <cstdint>
#include <string>

class KitStorage {
 public:
  // The flags that the volume gives every mount point it adds.
  static constexpr std::uint32_t kMountPointFlags = 0x10040001;

  virtual ~KitStorage() = default;

  // Creates the storage under the product's name and file-system name.
  virtual void createStorage(const std::string& productName, const std::string& fileSystemName) = 0;
  // Mounts the media, waiting at most `timeoutUs` for the kit to take it.
  virtual void mountMedia(std::int64_t timeoutUs) = 0;
  // `point` is the mount point's text: the local name, the server and the
  // share, joined by ";".
  virtual void addMountPoint(const std::u16string& point, std::uint32_t flags) = 0;
  virtual std::int32_t mountPointCount() = 0;
  virtual bool mediaMounted() = 0;
  // Unmounts the media; `force` does not wait for open handles.
  virtual void unmountMedia(bool force) = 0;
  virtual bool storageExists() = 0;
  virtual void deleteStorage() = 0;
};
