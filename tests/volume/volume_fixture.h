// A volume on the injecting kit backend against the test cluster on loopback
// (fake master with its metadata model, fake chunkservers), with short
// timings, so that tests raise the kit's events on it in-process.
//
//   class ReadTest : public volume_test::VolumeTest {};
//   TEST_F(ReadTest, ...) {
//     const std::uint32_t inode = addFile("/a.txt", bytes("hello"));  // or metadata().addFile
//     mountVolume();                       // construct + initializeAndMount
//     KitOpenResult opened = kit().open(u"\\a.txt", KitOpenRequest{});
//     ... kit().raise(&CBFSConnectEvents::OnReadFile, opened.handle.file, ...) ...
//     kit().close(opened.handle);
//   }
//
// The data path is the in-memory doubles of the data service's tests unless
// the test calls `useClusterDataPath()` first: then files live on the fake
// chunkservers. `clusterOptions` and `config()` may be changed before the
// first use of `cluster()` and before `makeVolume()`, respectively. Events
// that no handler serves yet get a placeholder (the kit refuses to mount
// without them) that fails with `kEventInternalError`; `placeholderEvents()`
// names them. The captured log outlives the volume: read `log.lines()` after
// `destroyVolume()`.
//
// Suites that include it link vyr_volume and vyr_test_minicluster and carry
// the label `master`.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "config/windows_configuration.h"
#include "core/captured_log.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/program_data_path.h"
#include "kit/cbfs_connect_events.h"
#include "kit/ecbfs_connect_error.h"
#include "kit/injecting_kit_backend.h"
#include "master/session/master_session_fixture.h"
#include "support/loopback_client.h"
#include "support/minicluster/minicluster.h"
#include "volume/cbfs_volume.h"

namespace volume_test {

using namespace std::chrono_literals;

inline FileServicesTimings fastFileTimings() {
  FileServicesTimings timings;
  timings.maintenancePeriod = 20ms;
  timings.retryPause = 20ms;
  timings.takeReaderWait = 7ms;
  timings.readRetryPause = 20ms;
  timings.truncateChunkRetryPause = 20ms;
  timings.qosCleanupPeriod = 1h;
  return timings;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class VolumeTest : public testing::Test {
 protected:
  VolumeTest() {
    auto configuration = std::make_unique<WindowsConfiguration>();
    config_ = configuration.get();
    setProcessConfiguration(std::move(configuration));
    WindowsConfiguration& c = *config_;
    // The cluster's port is known once `makeVolume` started it.
    configureLoopbackVolumeClient(c, 0);
    c.mountPoint = "X:";
    c.volumeName = "VYR";
    c.fileLockTimeout = 2'000'000;
    c.csHardReadTimeout = 1'000'000;
    c.stripePrefetchThreads = 1;
    c.prefetchPatterns = "//";
  }
  ~VolumeTest() override { destroyVolume(); }

  // The process configuration; change it before `makeVolume`.
  WindowsConfiguration& config() { return *config_; }

  // The test cluster, started on first use with `clusterOptions`.
  Minicluster& cluster() {
    if (!cluster_) {
      cluster_ = std::make_unique<Minicluster>(clusterOptions);
      cluster_->cluster().setNopInterval(fake_master::Duration(0));
    }
    return *cluster_;
  }
  fake_master::MetadataModel& metadata() { return cluster().metadata(); }
  // The master (also the topology advertiser).
  fake_master::FakeServer& master() { return cluster().cluster().advertiser(); }
  // A file under the root with `data`, on the chunkservers; returns its inode.
  std::uint32_t addFile(const std::string& name, std::span<const std::uint8_t> data = {}) {
    return cluster().addFile(1, name, data);
  }

  // Files are read and written through the fake chunkservers rather than the
  // in-memory doubles. Before `makeVolume`.
  void useClusterDataPath() { clusterDataPath_ = true; }

  // Builds the volume: client core, control files, master session. The kit
  // is not set up yet.
  CbfsVolume& makeVolume() {
    cluster();
    config_->port = cluster().port();
    auto backend = std::make_unique<InjectingKitBackend>();
    kit_ = backend.get();
    CbfsVolumeOptions options;
    options.dataPathFactory = clusterDataPath_ ? makeProgramDataPathFactory() : doubles.factory();
    options.sessionTimings = master_session_test::fastTimings();
    options.fileTimings = fastFileTimings();
    options.unmountRetryInterval = 10ms;
    options.adjustEvents = [this](CBFSConnectEvents& events) { fillPlaceholders(events); };
    volume_ = std::make_unique<CbfsVolume>(std::move(backend), std::move(options));
    return *volume_;
  }
  // `makeVolume` (unless made already) and `initializeAndMount`: the kit is
  // set up, the media mounted and the notifiers connected. No mount point.
  CbfsVolume& mountVolume() {
    if (!volume_) {
      makeVolume();
    }
    volume_->initializeAndMount();
    return *volume_;
  }
  // The volume's destructor: forced unmount, storage deleted, core shut down.
  void destroyVolume() { volume_.reset(); }

  CbfsVolume& volume() { return *volume_; }
  InjectingKitBackend& kit() { return *kit_; }
  // The events that no handler served at set-up, in the kit's order.
  const std::vector<std::string_view>& placeholderEvents() const { return placeholders_; }

  vyr_test::CapturedLog log;
  MiniclusterOptions clusterOptions;
  vyr_test::DataPathDoubles doubles;

 private:
  template <typename Handler>
  void fillPlaceholder(CBFSConnectEvents& events, Handler CBFSConnectEvents::*event,
                       std::string_view name) {
    if (!(events.*event)) {
      events.*event = [](auto&&...) {
        throw ECBFSConnectError(kEventInternalError, "no handler in this build");
      };
      placeholders_.push_back(name);
    }
  }
  void fillPlaceholders(CBFSConnectEvents& events) {
    placeholders_.clear();
    using E = CBFSConnectEvents;
    fillPlaceholder(events, &E::OnCreateFile, "OnCreateFile");
    fillPlaceholder(events, &E::OnOpenFile, "OnOpenFile");
    fillPlaceholder(events, &E::OnRenameOrMoveFile, "OnRenameOrMoveFile");
    fillPlaceholder(events, &E::OnCanFileBeDeleted, "OnCanFileBeDeleted");
    fillPlaceholder(events, &E::OnDeleteFile, "OnDeleteFile");
    fillPlaceholder(events, &E::OnEnumerateDirectory, "OnEnumerateDirectory");
    fillPlaceholder(events, &E::OnCloseDirectoryEnumeration, "OnCloseDirectoryEnumeration");
    fillPlaceholder(events, &E::OnIsDirectoryEmpty, "OnIsDirectoryEmpty");
    fillPlaceholder(events, &E::OnGetFileInfo, "OnGetFileInfo");
    fillPlaceholder(events, &E::OnSetAllocationSize, "OnSetAllocationSize");
    fillPlaceholder(events, &E::OnSetFileAttributes, "OnSetFileAttributes");
    fillPlaceholder(events, &E::OnSetEndOfFile, "OnSetEndOfFile");
    fillPlaceholder(events, &E::OnSetValidDataLength, "OnSetValidDataLength");
    fillPlaceholder(events, &E::OnCleanupFile, "OnCleanupFile");
    fillPlaceholder(events, &E::OnCloseFile, "OnCloseFile");
    fillPlaceholder(events, &E::OnReadFile, "OnReadFile");
    fillPlaceholder(events, &E::OnWriteFile, "OnWriteFile");
    fillPlaceholder(events, &E::OnFlushFile, "OnFlushFile");
    fillPlaceholder(events, &E::OnGetVolumeId, "OnGetVolumeId");
    fillPlaceholder(events, &E::OnGetVolumeSize, "OnGetVolumeSize");
    fillPlaceholder(events, &E::OnGetVolumeLabel, "OnGetVolumeLabel");
    fillPlaceholder(events, &E::OnSetVolumeLabel, "OnSetVolumeLabel");
    fillPlaceholder(events, &E::OnMount, "OnMount");
    fillPlaceholder(events, &E::OnUnmount, "OnUnmount");
    fillPlaceholder(events, &E::OnStorageEjected, "OnStorageEjected");
  }

  WindowsConfiguration* config_ = nullptr;
  bool clusterDataPath_ = false;
  std::vector<std::string_view> placeholders_;
  // Declared after the log and before the volume: the volume's threads talk
  // to the cluster until the volume is gone.
  std::unique_ptr<Minicluster> cluster_;
  InjectingKitBackend* kit_ = nullptr;
  std::unique_ptr<CbfsVolume> volume_;
};

}  // namespace volume_test
