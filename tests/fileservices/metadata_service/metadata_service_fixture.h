// A metadata service over a master client that talks to the fake cluster on
// loopback, with a data service whose data path is made of in-memory doubles
// (they give the file-length lower bounds), and a replay log written to a
// temporary file.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "core/stats_registry.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/data_service.h"
#include "fileservices/metadata_service.h"
#include "fileservices/replay_log.h"
#include "master/client/master_client_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace metadata_service_test {

using namespace master_client_test;  // NOLINT: the master client tests' fixture and helpers
using fake_master::Action;
using fake_master::Version;

inline constexpr std::uint64_t kMiB = 1 << 20;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// The value of a process-wide counter.
inline std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

class MetadataServiceTest : public MasterClientTest {
 protected:
  MetadataServiceTest() {
    Configuration& options = processConfiguration();
    options.requestTimeout = config.requestTimeout;
    options.fileAttributesCacheTimeout = 30'000'000;
    options.negativeLookupCacheTimeout = 10'000'000;
    options.statfsCacheTimeout = 2'000'000;
    options.xattrCacheTimeout = 2'000'000;
    options.lookupMode = 2;
    // The data service's reports to the master: rare.
    options.closedFilesInterval = 10'000'000;
    options.locksHeldInterval = 10'000'000;
    config.lookupMode = 2;
  }
  ~MetadataServiceTest() override {
    if (metadata) {
      metadata->removeConnectionListeners();
    }
    stop();
    metadata.reset();
    dataService.reset();
  }

  Configuration& options() { return processConfiguration(); }

  // Case-insensitive lookups, for both the service and the master client.
  void ignoreCase() {
    options().caseInsensitiveLookup = true;
    config.caseInsensitiveLookup = true;
  }

  // Builds the services over a master of `version`, then starts the session.
  void startService(Version version = fake_master::kDefaultVersion) {
    master = &cluster.addServer(Role::kMaster, "master-uuid", version);
    makeClient();
    dataService = std::make_unique<DataService>(client.get(), &replayLog, LockSemantics::kWindows,
                                                doubles.factory());
    metadata = std::make_unique<MetadataService>(
        dataService.get(), client.get(), &replayLog,
        [this](const std::string& line) {
          MutexLock lock(changeMutex);
          changeLines.push_back(line);
        },
        timings);
    client->initializeSession();
  }

  fake_master::MetadataModel& model() { return cluster.metadata(); }

  void setLengthLowerBounds(std::vector<std::pair<std::uint32_t, std::uint64_t>> bounds) {
    MutexLock lock(doubles.state.mutex);
    doubles.state.lengthLowerBounds = std::move(bounds);
  }
  // What the write cache's next calls answer, one each, before the bounds
  // above answer again.
  void setNextLengthLowerBounds(
      std::deque<std::vector<std::pair<std::uint32_t, std::uint64_t>>> answers) {
    MutexLock lock(doubles.state.mutex);
    doubles.state.nextLengthLowerBounds = std::move(answers);
  }

  // The lines of the metadata-change log, once there are `count` of them.
  std::vector<std::string> waitForChangeLines(std::size_t count) {
    eventually([&] {
      MutexLock lock(changeMutex);
      return changeLines.size() >= count;
    });
    MutexLock lock(changeMutex);
    return changeLines;
  }

  // Packets of `type` that the master received.
  std::size_t count(std::uint32_t type) { return master->received(type).size(); }

  void startReplayLog() { replayLog.start(replayPath); }
  std::vector<std::string> replayLines() {
    std::ifstream file(replayPath, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  TempDir temp;
  const std::string replayPath = temp.path("replay.log");
  vyr_test::DataPathDoubles doubles;
  ReplayLog replayLog;
  FileServicesTimings timings;
  Mutex changeMutex;
  std::vector<std::string> changeLines GUARDED_BY(changeMutex);
  std::unique_ptr<DataService> dataService;
  std::unique_ptr<MetadataService> metadata;
};

}  // namespace metadata_service_test
