#include "volume/client_core.h"

#include <string>
#include <utility>

#include "chunkio/chunkserver_registry.h"
#include "config/configuration.h"
#include "control/benchmark_file.h"
#include "control/devzero_file.h"
#include "control/locks_file.h"
#include "control/log_control_file.h"
#include "control/log_file.h"
#include "control/nonexistent_file.h"
#include "control/open_files_file.h"
#include "control/params_file.h"
#include "control/performance_monitor_file.h"
#include "control/usage_stats_file.h"
#include "control/watch_stats_file.h"
#include "core/exceptions.h"
#include "core/execution_log.h"
#include "core/logger.h"

namespace {

// What "/.-logctl" controls: the process-wide logger, whichever is in place.
LoggerProvider loggerProvider;

}  // namespace

ClientCore::ClientCore(std::function<void()> volumeLostCallback, DataPathFactory dataPathFactory,
                       MasterSessionTimings sessionTimings, FileServicesTimings fileTimings) {
  Configuration& configuration = processConfiguration();
  masterClient_ = std::make_unique<MasterClient>(
      configuration, std::move(volumeLostCallback),
      [](const NetworkAddress& address, VyrVersion version) {
        ChunkserverRegistry::instance().get(address).setVersion(version);
      },
      sessionTimings);
  replayLog_ = std::make_unique<ReplayLog>();
  metadataChangeLog_ = std::make_unique<Oplog<char>>(kMetadataChangeLogCapacity);
  // Ranges stay exactly as they were locked: an unlock names a held range.
  dataService_ = std::make_unique<DataService>(
      masterClient_.get(), replayLog_.get(), LockSemantics::kWindows, dataPathFactory, fileTimings);
  metadataService_ = std::make_unique<MetadataService>(
      dataService_.get(), masterClient_.get(), replayLog_.get(),
      [log = metadataChangeLog_.get()](const std::string& line) { log->log(line); }, fileTimings);
  // The table is complete before the volume is mounted, and fixed from then.
  benchmarkService_ = std::make_unique<BenchmarkService>(
      *masterClient_, [this](const std::string& path) { return findSpecialFile(path) != nullptr; });
  if (configuration.masterProxy) {
    masterProxy_ = std::make_unique<MasterProxy>(metadataService_.get(), dataService_.get(),
                                                 masterClient_.get());
  }
  registerControlFiles();
}

ClientCore::~ClientCore() {
  if (!shutDown_) {
    // A core given up without its shutdown (a failed tear-down, a test) must
    // still stop the session before the services go.
    try {
      shutdown();
    } catch (...) {
      getLogger().log(kError) << "Client core shutdown failed: "
                              << describeException(std::current_exception());
    }
  }
  // Also when a shutdown failed before it reached the benchmark service: no
  // run may report into the benchmark file while the table goes.
  benchmarkService_->shutdown();
}

void ClientCore::registerControlFiles() {
  Configuration& configuration = processConfiguration();
  registerSpecialFile("/.-stats", std::make_unique<UsageStatsFile>());
  registerSpecialFile("/.-watch", std::make_unique<WatchStatsFile>());
  registerSpecialFile("/.-replayctl", std::make_unique<LogControlSpecialFile<ReplayLog>>(
                                          replayLog_.get(), "replay log"));
  registerSpecialFile("/.-master-connections", masterClient_->createMasterConnectionsFile());
  registerSpecialFile("/.-metachanges", std::make_unique<Oplog<char>::OplogFile>(
                                            *metadataChangeLog_, kMetadataChangeFileLimit));
  registerSpecialFile("/.-locks", std::make_unique<LocksSpecialFile>(dataService_.get()));
  registerSpecialFile("/.-open-files", std::make_unique<OpenFilesSpecialFile>(dataService_.get()));
  // A data path without QoS (tests' doubles) has no file to show.
  if (std::unique_ptr<SpecialFile> qos = dataService_->createQosSpecialFile()) {
    registerSpecialFile("/.-qos", std::move(qos));
  }
  registerSpecialFile("/.-params",
                      std::make_unique<ParamsSpecialFile>(masterClient_.get(), configuration));
  registerSpecialFile("/.-performance-monitor", std::make_unique<PerformanceMonitorSpecialFile>());
  registerSpecialFile("/.-log", std::make_unique<LogSpecialFile>());
  registerSpecialFile(
      "/.-logctl",
      std::make_unique<LevelAwareLogControlSpecialFile<LoggerProvider>>(&loggerProvider, "log"));
  registerSpecialFile("/.-execlogctl", std::make_unique<LogControlSpecialFile<ExecutionLog>>(
                                           &ExecutionLog::instance(), "execution log"));
  registerSpecialFile("/.-devzero", std::make_unique<DevZeroSpecialFile>());
  registerSpecialFile("/.-benchmark", std::make_unique<BenchmarkSpecialFile>(*benchmarkService_));
  // Last: a blocked path hides whatever control file was stored under it.
  for (const std::string& path : configuration.blockFiles) {
    registerSpecialFile(path, std::make_unique<NonexistentSpecialFile>());
  }
}

void ClientCore::shutdown() {
  shutDown_ = true;
  // No tool request may run into the services while they stop.
  masterProxy_.reset();
  benchmarkService_->shutdown();
  dataService_->shutdown();
  metadataService_->removeConnectionListeners();
  masterClient_->shutdown();
}

SpecialFile* ClientCore::findSpecialFile(std::string_view path) const {
  const auto found = specialFiles_.find(path);
  return found == specialFiles_.end() ? nullptr : found->second.get();
}

void ClientCore::registerSpecialFile(std::string path, std::unique_ptr<SpecialFile> file) {
  specialFiles_.insert_or_assign(std::move(path), std::move(file));
}
