#include "volume/cbfs_volume.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "config/configuration.h"
#include "config/windows_configuration.h"
#include "control/log_control_file.h"
#include "core/clock.h"
#include "core/exceptions.h"
#include "core/file_operation_names.h"
#include "core/logger.h"
#include "core/text_conversion.h"
#include "core/units.h"
#include "core/version.h"
#include "core/vyr_status.h"
#include "fileservices/program_data_path.h"
#include "kit/cbfs_connect_events.h"
#include "volume/conversions.h"
#include "volume/event_handlers.h"

namespace {

const char kFileSystemName[] = "VYR";
constexpr std::int32_t kSectorSize = 512;
constexpr std::int32_t kAllocationUnit = 4096;
// The kit's further volume properties, by position.
constexpr std::array<std::int64_t, CBFSConnect::kVolumePropertyCount> kVolumeProperties = {
    257, 1, 0, 0, 1, 0, 0, 0, 1, 0};

// Change flags of a metadata notification.
constexpr std::uint16_t kChangeCreated = 0x1;
constexpr std::uint16_t kChangeDeleted = 0x2;
constexpr std::uint16_t kChangePermissions = 0x4;
constexpr std::uint16_t kChangeLength = 0x8;
constexpr std::uint16_t kChangeMovedAway = 0x10;
constexpr std::uint16_t kChangeMovedHere = 0x20;

CbfsVolumeOptions withDefaults(CbfsVolumeOptions options) {
  if (!options.dataPathFactory) {
    options.dataPathFactory = makeProgramDataPathFactory();
  }
  return options;
}

bool isDriveLetter(const std::string& mountPoint) {
  return mountPoint.size() == 2 && mountPoint[1] == ':';
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

CbfsVolume::CbfsVolume(std::unique_ptr<KitBackend> backend, CbfsVolumeOptions options)
    : CBFSConnect(std::move(backend)), options_(withDefaults(std::move(options))) {
  core_ = std::make_unique<ClientCore>([this] { onSessionLost(); }, options_.dataPathFactory,
                                       options_.sessionTimings, options_.fileTimings);
  try {
    core_->registerSpecialFile("/.-oplog.txt", std::make_unique<Oplog<char16_t>::OplogFile>(
                                                   callbackTrace_, kCallbackTraceCapacity));
    core_->registerSpecialFile(
        "/.-oplogctl",
        std::make_unique<LogControlSpecialFile<Oplog<char16_t>>>(&callbackTrace_, "oplog"));
    const Configuration& configuration = processConfiguration();
    const auto* platform = dynamic_cast<const WindowsConfiguration*>(&configuration);
    if (configuration.metawatch && platform != nullptr && platform->metawatchSubscribeAll) {
      // Kept for the life of the metadata service: the session stops calling
      // it when it is shut down.
      core_->metadataService()
          .addConnectionListener(
              [this](Socket& socket, VyrVersion version) { onMasterConnected(socket, version); })
          .commit();
    }
    core_->masterClient().initializeSession();
  } catch (...) {
    // The session may have started threads that call into the services.
    try {
      core_->shutdown();
    } catch (...) {
      // The first failure is the one to report.
    }
    core_.reset();
    throw;
  }
}

CbfsVolume::~CbfsVolume() {
  const auto guarded = [](const std::function<void()>& steps) {
    try {
      steps();
    } catch (const std::exception& e) {
      getLogger().log(kError) << "Shutdown failed: " << e.what();
    } catch (...) {
      // Nothing may escape a destructor.
      getLogger().log(kError) << "Shutdown failed: " << describeException(std::current_exception());
    }
  };
  guarded([this] {
    if (mediaActive()) {
      getLogger().log(kInfo) << "Unmounting media...";
      unmountMedia(true);
    }
    if (storageExists()) {
      getLogger().log(kInfo) << "Deleting storage...";
      deleteStorage(false);
    }
    if (core_) {
      tearDownCore();
    }
  });
  if (core_) {
    // The kit failed above: the services must still stop before they go, or
    // their threads outlive them.
    guarded([this] { core_->shutdown(); });
    // Before the callback trace, which its control files point into.
    core_.reset();
  }
}

CbfsVolume& CbfsVolume::of(CBFSConnect* sender) {
  void* context = sender->userContext();
  VYR_ASSERT(context != nullptr);
  return *static_cast<CbfsVolume*>(context);
}

std::int32_t CbfsVolume::mountTimeoutMs() const {
  return static_cast<std::int32_t>(processConfiguration().requestTimeout / 1000 * 2);
}

void CbfsVolume::initializeAndMount() {
  const Configuration& configuration = processConfiguration();
  if (!configuration.oplogFile.empty()) {
    callbackTrace_.startLogging(toWide(configuration.oplogFile));
  }
  try {
    Initialize(kProductName);
    setFileSystemName(kFileSystemName);
    setSectorSize(kSectorSize);
    setAllocationUnit(kAllocationUnit);
    // The system keeps names and attributes as long as the metadata service's
    // cache does, and is told when the cache learns of a change.
    setMetadataCacheTimeout(configuration.fileAttributesCacheTimeout);
    for (int index = 0; index < kVolumePropertyCount; ++index) {
      setVolumeProperty(index, kVolumeProperties[static_cast<std::size_t>(index)]);
    }
    setUserContext(static_cast<void*>(this));
    registerEventHandlers();
    createStorage();
    mountMedia(mountTimeoutMs());
    dataService().registerFileChangeNotifier(
        [this](const std::string& path) { onFileChanged(path); });
  } catch (const ECBFSConnectError& e) {
    throw CbfsException("Error while initializing filesystem instance: " +
                        std::to_string(e.code()) + " (" + e.message() + ")");
  }
  dataService().registerFileChangeNotifier([this] { resetKernelTimeout(); });
  // A lock request that its process gave up (killed, or a signal caught
  // while it waits) stops waiting.
  dataService().registerLockWaitAbandonedCheck([this] { return requestInterrupted(); });
  metadataService().setNotificationHandler(
      [this](const MetadataNotificationsDispatcher::Notification& notification) {
        onMetadataNotification(notification);
      });
}

void CbfsVolume::registerEventHandlers() {
  CBFSConnectEvents events;
  installCreateOpenHandlers(events);
  installDataHandlers(events);
  installNamespaceHandlers(events);
  installVolumeHandlers(events, processConfiguration().enableDistributedFileRangeLocks);
  if (options_.adjustEvents) {
    options_.adjustEvents(events);
  }
  setEvents(std::move(events));
}

void CbfsVolume::addMountPoint(const std::string& mountPoint, const std::string& volumeName,
                               const std::string& host) {
  if (isDriveLetter(mountPoint)) {
    if (!isAsciiLetter(mountPoint[0])) {
      throw Exception("Invalid mapped drive mount point '" + mountPoint +
                      "' - expected a single letter and colon");
    }
    getLogger().log(kInfo) << "The mount is accessible as drive " << mountPoint;
  } else {
    getLogger().log(kInfo) << "The mount is accessible at \\\\.\\" << volumeName;
  }
  const auto* platform = dynamic_cast<const WindowsConfiguration*>(&processConfiguration());
  const bool skipPrefix = platform != nullptr && platform->skipUncVyrPrefix;
  const std::string server = skipPrefix ? host : "VYR-" + host;
  getLogger().log(kInfo) << "The mount is accessible at \\\\" << server << "\\" << volumeName;
  addMountingPoint(toWide(mountPoint + ";" + server + ";" + volumeName), kMountingPointFlags);
}

bool CbfsVolume::isMounted() { return mountingPointCount() > 0; }

void CbfsVolume::removeAllMountPoints() {
  while (mountingPointCount() > 0) {
    try {
      deleteMountingPoint(0);
    } catch (const ECBFSConnectError&) {
      // The last one may have gone from outside meanwhile.
      if (mountingPointCount() > 0) {
        throw;
      }
    }
  }
}

void CbfsVolume::onSessionLost() {
  sessionLostAtNs_ = steadyClockNowNs();
  sessionLost_ = true;
  removeAllMountPoints();
}

bool CbfsVolume::unmountAndTearDown(const std::function<bool()>& stopWaiting) {
  // A stop request ends the main thread's poll while the volume is still
  // published; the media cannot go before its mounting points.
  removeAllMountPoints();
  bool complete = true;
  if (sessionLost_) {
    unmountMedia(true);
    complete = writeBackWithinRequestTimeout(sessionLossDeadline());
  } else {
    bool warned = false;
    for (;;) {
      try {
        unmountMedia(false);
        break;
      } catch (const ECBFSConnectError& e) {
        // The system refuses while files are in use; they will be closed.
        if (!warned) {
          warned = true;
          getLogger().log(kWarning)
              << "Unmounting the media failed: " << e.code() << " (" << e.message()
              << "); retrying every second"
              << (stopWaiting ? ", until another stop request ends the wait" : "");
        }
      }
      if (waitForRetry(stopWaiting)) {
        if (sessionLost_) {
          unmountMedia(true);
          complete = writeBackWithinRequestTimeout(sessionLossDeadline());
        } else {
          complete = stopNow();
        }
        break;
      }
    }
  }
  getLogger().log(kInfo) << "Successfully unmounted volume.";
  deleteStorage(false);
  tearDownCore();
  getLogger().log(kInfo) << "Storage tear-down complete.";
  return complete;
}

bool CbfsVolume::waitForRetry(const std::function<bool()>& stopWaiting) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (auto waited = std::chrono::milliseconds(0); waited < options_.unmountRetryInterval;
       waited += kSlice) {
    if (sessionLost_ || (stopWaiting && stopWaiting())) {
      return true;
    }
    std::this_thread::sleep_for(std::min(kSlice, options_.unmountRetryInterval - waited));
  }
  return sessionLost_ || (stopWaiting && stopWaiting());
}

bool CbfsVolume::stopNow() {
  const std::int64_t timeoutUs = processConfiguration().requestTimeout;
  getLogger().log(kWarning) << "Not waiting any longer: files still open on the mount fail from "
                               "now on, and their buffered data is written back for at most "
                            << formatDuration(timeoutUs);
  // First the mount goes, so that nothing more is written meanwhile.
  unmountMedia(true);
  return writeBackWithinRequestTimeout();
}

Timeout CbfsVolume::sessionLossDeadline() const {
  return Timeout(sessionLostAtNs_, processConfiguration().requestTimeout * 1000);
}

bool CbfsVolume::writeBackWithinRequestTimeout(std::optional<Timeout> deadline) {
  const std::int64_t timeoutUs = processConfiguration().requestTimeout;
  // From the deadline on, a write-back that fails loses its data at once
  // (logged once per file) instead of being retried for write-retry-timeout,
  // so the core's shutdown that follows does not wait for it either.
  const bool complete = dataService().writeBackAll(
      deadline.value_or(Timeout(steadyClockNowNs(), timeoutUs * 1000)));
  if (!complete) {
    getLogger().log(kError) << "Buffered data could not be written back before the client stopped";
  }
  return complete;
}

void CbfsVolume::tearDownCore() {
  core_->shutdown();
  core_.reset();
}

void CbfsVolume::onFileChanged(const std::string& path) {
  notifyDirectoryChange(toWindowsPath(path), kDirectoryChangeModified, false);
  metadataService().invalidateAttributes(path);
}

void CbfsVolume::resetKernelTimeout() { resetTimeout(mountTimeoutMs()); }

void CbfsVolume::onMasterConnected(Socket& socket, VyrVersion) {
  try {
    metadataService().subscribeForChangesInRoot(
        socket, watchedChangeEvents(processConfiguration().metawatchEvents), kSubscribeSubtree);
  } catch (const VyrError& e) {
    getLogger().log(kWarning) << "Master server responded with an error to request for metadata "
                              << "change notifications: " << statusText(e.status()) << ". "
                              << "Metadata notifications will not be provided.";
  }
}

void CbfsVolume::onMetadataNotification(
    const MetadataNotificationsDispatcher::Notification& notification) {
  Stopwatch stopwatch;
  std::int32_t action;
  // The master tells of a rename twice: the old path moved away, the new
  // one moved here. For the kit the old name is removed and the new one
  // added, so that nothing answers for the old name any longer.
  if ((notification.events & (kChangeCreated | kChangeMovedHere)) != 0) {
    action = kDirectoryChangeAdded;
  } else if ((notification.events & (kChangeDeleted | kChangeMovedAway)) != 0) {
    action = kDirectoryChangeRemoved;
  } else if ((notification.events & (kChangePermissions | kChangeLength)) != 0) {
    action = kDirectoryChangeModified;
  } else {
    return;
  }
  const std::u16string path = toWindowsPath(notification.path);
  notifyDirectoryChange(path, action, false);
  if (!callbackTrace_.isActive()) {
    return;
  }
  std::u16string line = u"0 0 notify(path=";
  line += path;
  line += u", events=";
  line += formatFlagNames(notification.events, changeFlagNames());
  line += u")  <";
  line += toWide(std::to_string(stopwatch.elapsedUs()));
  line += u" us>";
  callbackTrace_.log(line);
}
