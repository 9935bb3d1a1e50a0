// The volume of the Vyr file system on the kit: the client core with every
// service, the callback trace and the handlers' statistics, the kit's set-up,
// the mount point that publishes the volume, and the tear-down.
//
// Built by the program's entry after the configuration has been stored in the
// process-wide slot, which it reads and never writes. The kit's user context
// is the volume itself, so a handler reaches it with `CbfsVolume::of(sender)`.
//
// Threads: construction, set-up, `addMountPoint`, `isMounted`, tear-down and
// destruction run on the main thread. `onSessionLost` runs on a master
// session thread; the notifiers run on the data service's maintenance thread
// and on the kit worker that waits for a lock; the directory-change handler on
// the metadata notification dispatcher's worker; the connection listener on a
// session thread. Each of those touches only the kit, the metadata service
// and the callback trace, which guard themselves; the volume holds no lock of
// its own around kit calls.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controlfiles/oplog.h"
#include "core/clock.h"
#include "fileservices/data_path.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/metadata_notifications_dispatcher.h"
#include "kit/cbfs_connect.h"
#include "kit/kit_backend.h"
#include "master/master_session_timings.h"
#include "volume/client_core.h"
#include "volume/handler_frame.h"
#include "volume/volume.h"

class Socket;
struct VyrVersion;

// What tests change of the volume's surroundings. The program uses the
// defaults.
struct CbfsVolumeOptions {
  // Empty: the program's data path (chunkservers, caches, object storage).
  DataPathFactory dataPathFactory;
  MasterSessionTimings sessionTimings;
  FileServicesTimings fileTimings;
  // The pause between attempts to unmount media that the kit refuses.
  std::chrono::milliseconds unmountRetryInterval{1000};
  // Runs on the event table after the volume installed its handlers and
  // before the table goes to the kit.
  std::function<void(CBFSConnectEvents&)> adjustEvents;
};

class CbfsVolume : public CBFSConnect, public Volume {
 public:
  // The callback trace keeps this much; "/.-oplog.txt" shows as much.
  static constexpr std::uint64_t kCallbackTraceCapacity = 0x200000;
  // The flags of a mounting point that publishes the volume.
  static constexpr std::uint32_t kMountingPointFlags = 0x10040001;
  // The master's subscription flags for the mounted root and all below it.
  static constexpr std::uint16_t kSubscribeSubtree = 3;

  // Builds the client core, registers the callback trace's control files and,
  // with metawatch and metawatch-subscribe-all, the root subscription of
  // every master connection, then starts the master session. Without
  // delayed-init a session that cannot be had fails the construction with
  // the session's exception.
  explicit CbfsVolume(std::unique_ptr<KitBackend> backend, CbfsVolumeOptions options = {});
  // Undoes whatever set-up is still in place; never throws.
  ~CbfsVolume() override;

  // The volume a handler serves: the kit's user context of `sender`.
  static CbfsVolume& of(CBFSConnect* sender);

  // Volume. `initializeAndMount` throws CbfsException "Error while
  // initializing filesystem instance: <code> (<text>)" for a kit failure;
  // `addMountPoint` throws Exception for a malformed drive letter and the
  // kit's own error otherwise.
  void initializeAndMount() override;
  void addMountPoint(const std::string& mountPoint, const std::string& volumeName,
                     const std::string& host) override;
  bool isMounted() override;
  // After a lost session the unmount is forced at once: nothing that is
  // still open could reach the cluster any more, and it fails from now on;
  // what the client holds is written back for at most request-timeout, as
  // after a stop that ends the wait for open files.
  bool unmountAndTearDown(const std::function<bool()>& stopWaiting = {}) override;
  bool sessionLost() const override { return sessionLost_; }

  // Deletes every mounting point, so that the main thread's poll ends and
  // the tear-down follows. A kit failure passes on.
  void removeAllMountPoints();
  // The volume-lost callback: remembers why, then removes the mount points.
  void onSessionLost();

  // For the handlers. The core and its services exist until the tear-down.
  ClientCore& core() { return *core_; }
  DataService& dataService() { return core_->dataService(); }
  MetadataService& metadataService() { return core_->metadataService(); }
  Oplog<char16_t>& callbackTrace() { return callbackTrace_; }
  RequestStatistics& requestStatistics() { return requestStatistics_; }
  // The control file stored under exactly this path, or null.
  SpecialFile* findSpecialFile(std::string_view path) { return core_->findSpecialFile(path); }
  // Twice request-timeout in milliseconds (microseconds / 1000, truncated):
  // the media's mount timeout and every timeout reset.
  std::int32_t mountTimeoutMs() const;

 private:
  // Installs the handlers of every event family into the kit.
  void registerEventHandlers();
  // The data service reports that another client changed the file's length.
  void onFileChanged(const std::string& path);
  // A lock request still waits: the kernel must not give up on it.
  void resetKernelTimeout();
  // On every new master connection (metawatch-subscribe-all).
  void onMasterConnected(Socket& socket, VyrVersion version);
  // Another client changed something: tell the system.
  void onMetadataNotification(const MetadataNotificationsDispatcher::Notification& notification);
  // Shuts the core down and destroys it.
  void tearDownCore();
  // Sleeps the unmount's retry interval; true as soon as `stopWaiting` says
  // to stop.
  bool waitForRetry(const std::function<bool()>& stopWaiting);
  // Unmounts by force and writes the buffered data back for at most
  // request-timeout; false when some of it did not reach the cluster.
  bool stopNow();
  // Writes the buffered data back until `deadline` (request-timeout from
  // now by default), after which every failed write-back loses its data at
  // once; false when some of it did not reach the cluster.
  bool writeBackWithinRequestTimeout(std::optional<Timeout> deadline = std::nullopt);
  // The end of the write-back after a lost session: request-timeout from the
  // loss, which the requests under way and the unmount share with it.
  Timeout sessionLossDeadline() const;

  CbfsVolumeOptions options_;
  // When the session was lost (steady clock, ns); written before
  // `sessionLost_` is set.
  std::atomic<std::int64_t> sessionLostAtNs_{0};
  std::atomic<bool> sessionLost_{false};
  std::unique_ptr<ClientCore> core_;
  Oplog<char16_t> callbackTrace_{kCallbackTraceCapacity};
  RequestStatistics requestStatistics_;
};
