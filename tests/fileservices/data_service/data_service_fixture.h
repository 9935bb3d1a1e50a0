// A data service over a master client that talks to the fake cluster on
// loopback, with the data path replaced by in-memory doubles and the
// service's periods shortened.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/data_service.h"
#include "fileservices/data_service_impl.h"
#include "fileservices/replay_log.h"
#include "master/client/master_client_fixture.h"
#include "protocol/master_messages_session.h"
#include "support/eventually.h"

namespace data_service_test {

using namespace master_client_test;  // NOLINT: the master client tests' fixture and helpers
using namespace std::chrono_literals;
using fake_master::Action;
using fake_master::decodeAccessUpdate;
using fake_master::decodeMetadataBroadcast;
using fake_master::decodeOpenRequest;
using fake_master::decodeTruncateEndRequest;
using fake_master::inodeOfRequest;

inline FileServicesTimings fastFileTimings() {
  FileServicesTimings timings;
  timings.maintenancePeriod = 20ms;
  timings.retryPause = 20ms;
  timings.takeReaderWait = 7ms;
  timings.qosCleanupPeriod = 1h;
  return timings;
}

class DataServiceTest : public MasterClientTest {
 protected:
  DataServiceTest() {
    processConfiguration().requestTimeout = 2'000'000;
    processConfiguration().residualMemorySize = 64 << 20;
    // The reports' periods: long unless a test shortens them.
    processConfiguration().closedFilesInterval = 10'000'000;
    processConfiguration().locksHeldInterval = 10'000'000;
  }
  ~DataServiceTest() override { service.reset(); }

  // Starts the master client against a master of `version`, then the
  // service, and makes the file "/a.txt".
  void startService(fake_master::Version version = fake_master::kDefaultVersion,
                    FileServicesTimings timings = fastFileTimings()) {
    master = &cluster.addServer(Role::kMaster, "master-uuid", version);
    start();
    fileA = cluster.metadata().addFile(1, "a.txt", 10);
    service = std::make_unique<DataService>(client.get(), &replayLog, LockSemantics::kWindows,
                                            doubles.factory(), timings);
  }

  DataService::Impl& impl() { return service->impl(); }

  std::uint64_t open(std::uint32_t inode, const std::string& path, SharingInfo sharing = {},
                     std::uint8_t mode = 1) {
    return service->open(inode, path, mode, sharing).descriptor;
  }

  // Packets of `type` that the master received.
  std::size_t count(std::uint32_t type) { return master->received(type).size(); }

  // Returns once the master has received every packet that the client had
  // handed to the master's connection before: a request takes the session's
  // lock, under which the periodic reports are built and queued, and its
  // reply comes after the master has read what preceded it on the socket.
  void roundTrip() { client->getStatistics(); }

  // Waits for `passes` more maintenance passes to have begun and ended: the
  // connection cleanup opens each pass, so the pass after the next one has
  // seen everything that came before.
  void waitForMaintenancePasses(int passes = 2) {
    int target;
    {
      MutexLock lock(doubles.state.mutex);
      target = doubles.state.cleanupConnectionsCalls + passes;
    }
    ASSERT_TRUE(eventually([&] {
      MutexLock lock(doubles.state.mutex);
      return doubles.state.cleanupConnectionsCalls >= target;
    })) << "no maintenance pass";
  }

  // Drops the master's connection with the reclaim refused, so that the
  // client registers a new session; returns once it has.
  void forceNewSession() {
    const std::size_t sessions = cluster.sessions().size();
    master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
    master->drop();
    ASSERT_TRUE(eventually([&] { return cluster.sessions().size() == sessions + 1; }));
    ASSERT_TRUE(eventually([&] { return client->getSessionId() == cluster.sessions().back().id; }));
  }

  // Drops the connection; the client reclaims its session.
  void forceReclaim() {
    const int connections = master->connectionCount();
    const int reclaims = cluster.sessions().back().reclaims;
    master->drop();
    ASSERT_TRUE(master->waitForConnections(connections + 1));
    ASSERT_TRUE(eventually([&] { return cluster.sessions().back().reclaims == reclaims + 1; }));
  }

  // Stops the service and the session, so that the captured log may be read.
  std::vector<std::string> stopAndReadLog() {
    service.reset();
    stop();
    return log.lines();
  }

  vyr_test::DataPathDoubles doubles;
  ReplayLog replayLog;
  std::uint32_t fileA = 0;
  std::unique_ptr<DataService> service;
};

}  // namespace data_service_test
