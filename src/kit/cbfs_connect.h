// The kit on which the volume stands: its settings, its storage with the media
// and mounting points that make the volume reachable, the events it raises on
// the volume and the services a handler may ask for while it serves one.
//
// The volume derives from it and drives the set-up and tear-down from its main
// thread, in this order: `Initialize`, the settings, `createStorage`,
// `mountMedia`, `addMountingPoint`; later `unmountMedia` and `deleteStorage`.
// Every refused or failed operation throws `ECBFSConnectError` with an errno
// code and `systemErrorText` of it, and changes nothing. What happens on the
// platform is the `KitBackend`'s, which the kit owns.
//
// Threads: `mountingPointCount`, `deleteMountingPoint` and the queries may be
// called from any thread; `notifyDirectoryChange`, `resetTimeout`,
// `originatorProcessId`, `currentHandleInfo` and `requestInterrupted` from
// handlers, on the backend's threads. `mutex_` guards the settings and the state; it is never
// held while the backend works, so a handler may call the kit while the main
// thread waits in a backend call. Lock order: `mutex_` before the notifier's.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "kit/cb_directory_enumeration_info.h"
#include "kit/cb_file_info.h"
#include "kit/cb_handle_info.h"
#include "kit/cbfs_connect_events.h"
#include "kit/driver_kit.h"
#include "kit/ecbfs_connect_error.h"
#include "kit/kit_backend.h"

class KitNotifier;

class CBFSConnect {
 public:
  static constexpr std::size_t kMaxFileSystemNameLength = 10;
  static constexpr std::int32_t kMinSectorSize = 512;
  static constexpr std::int32_t kMaxSectorSize = 4096;
  static constexpr int kVolumePropertyCount = 10;
  // Actions of `notifyDirectoryChange`.
  static constexpr std::int32_t kDirectoryChangeAdded = 1;
  static constexpr std::int32_t kDirectoryChangeRemoved = 2;
  static constexpr std::int32_t kDirectoryChangeModified = 6;

  explicit CBFSConnect(std::unique_ptr<KitBackend> backend);
  // Stops the notifier; the storage and media are the owner's to remove first.
  virtual ~CBFSConnect();
  CBFSConnect(const CBFSConnect&) = delete;
  CBFSConnect& operator=(const CBFSConnect&) = delete;

  void Initialize(const std::string& productName);

  // Settings, accepted only before the storage exists (EBUSY after).
  // The name has 1 to 10 characters (EINVAL otherwise).
  void setFileSystemName(const std::string& name) EXCLUDES(mutex_);
  std::string fileSystemName() const EXCLUDES(mutex_);
  // 512 to 4096 in multiples of 512 (EINVAL otherwise).
  void setSectorSize(std::int32_t bytes) EXCLUDES(mutex_);
  std::int32_t sectorSize() const EXCLUDES(mutex_);
  // A positive multiple of the sector size (EINVAL otherwise).
  void setAllocationUnit(std::int32_t bytes) EXCLUDES(mutex_);
  std::int32_t allocationUnit() const EXCLUDES(mutex_);
  // How long the system may keep the names and attributes that the volume
  // reported, in microseconds: no longer than the volume's own caches keep
  // them (0, the default: it asks the volume every time). Not negative
  // (EINVAL otherwise).
  void setMetadataCacheTimeout(std::int64_t microseconds) EXCLUDES(mutex_);
  std::int64_t metadataCacheTimeout() const EXCLUDES(mutex_);
  // The volume's ten further properties by position, 0 to 9 (EINVAL
  // otherwise); each is 0 until set.
  void setVolumeProperty(int index, std::int64_t value) EXCLUDES(mutex_);
  std::int64_t volumeProperty(int index) const EXCLUDES(mutex_);
  void setUserContext(void* context) EXCLUDES(mutex_);
  void* userContext() const EXCLUDES(mutex_);
  // Accepted while the media is not mounted (EBUSY otherwise).
  void setEvents(CBFSConnectEvents events) EXCLUDES(mutex_);
  // The handlers; they do not change while the media is mounted, which is
  // when backends raise them.
  const CBFSConnectEvents& events() const NO_THREAD_SAFETY_ANALYSIS { return events_; }

  // EBUSY when it exists already; EINVAL when the allocation unit is no
  // longer a multiple of the sector size. Starts the notifier.
  void createStorage() EXCLUDES(mutex_);
  // Needs the storage (ENODEV) and a handler for every mandatory event
  // (EINVAL); EBUSY when mounted already; a negative timeout is EINVAL.
  void mountMedia(std::int32_t timeoutMs) EXCLUDES(mutex_);
  // `point` is "mount point;server;volume". Needs mounted media (ENODEV).
  void addMountingPoint(const std::u16string& point, std::uint32_t flags) EXCLUDES(mutex_);
  // Mounting points may disappear from outside at any time.
  std::int32_t mountingPointCount();
  // EINVAL for an index outside the mounting points.
  void deleteMountingPoint(std::int32_t index);
  // Nothing to do when the media is not mounted.
  void unmountMedia(bool force) EXCLUDES(mutex_);
  // Refused (EBUSY) while mounting points remain or the media is mounted.
  // Delivers what the notifier holds, stops it, then lets the backend go.
  // Nothing to do when there is no storage.
  void deleteStorage(bool force) EXCLUDES(mutex_);
  bool mediaActive() const EXCLUDES(mutex_);
  bool storageExists() const EXCLUDES(mutex_);

  // Tells the system that an entry changed. Queued and delivered later on the
  // notifier thread, in order; never blocks and never fails. Dropped while
  // there is no storage, since nothing is served then.
  void notifyDirectoryChange(const std::u16string& path, std::int32_t action, bool flag)
      EXCLUDES(mutex_);
  // Re-arms the system's timer of the request that the calling thread serves.
  void resetTimeout(std::int32_t timeoutMs);
  // The process that issued the calling thread's request, when known.
  std::optional<std::uint32_t> originatorProcessId();
  // The handle of the calling thread's request, or null when the request came
  // without one.
  CBHandleInfo* currentHandleInfo();
  // Whether the calling thread's request was given up by its issuer.
  bool requestInterrupted();

  // Whether a name matches a listing mask, ignoring case: "*" stands for any
  // run of characters and "?" for one; a mask ending in "*" or ".*" also
  // matches names without that part, and one ending in "." names without a dot.
  static bool nameMatchesMask(std::u16string_view name, std::u16string_view mask);

  KitBackend& backend() { return *backend_; }

 private:
  // Throws ECBFSConnectError(EBUSY) once the storage exists.
  void requireNoStorage() const REQUIRES(mutex_);

  const std::unique_ptr<KitBackend> backend_;
  mutable Mutex mutex_;
  std::string fileSystemName_ GUARDED_BY(mutex_);
  std::int32_t sectorSize_ GUARDED_BY(mutex_) = kMinSectorSize;
  std::int32_t allocationUnit_ GUARDED_BY(mutex_) = kMinSectorSize;
  std::int64_t metadataCacheTimeout_ GUARDED_BY(mutex_) = 0;
  std::array<std::int64_t, kVolumePropertyCount> volumeProperties_ GUARDED_BY(mutex_){};
  void* userContext_ GUARDED_BY(mutex_) = nullptr;
  CBFSConnectEvents events_ GUARDED_BY(mutex_);
  bool storageExists_ GUARDED_BY(mutex_) = false;
  bool mediaActive_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<KitNotifier> notifier_ GUARDED_BY(mutex_);
};
