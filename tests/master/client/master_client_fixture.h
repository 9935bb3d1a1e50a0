// A master client with shortened session timings against a fake cluster on
// loopback, recording the chunkserver versions it hands on.

#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/request_context.h"
#include "master/client/master_client_test_peer.h"
#include "master/master_client.h"
#include "master/session/master_session_fixture.h"
#include "support/loopback_client.h"

namespace master_client_test {

using namespace master_session_test;  // NOLINT: the session tests' helpers

struct ChunkserverVersion {
  NetworkAddress address;
  VyrVersion version;
  bool operator==(const ChunkserverVersion&) const = default;
};

// The text of the MasterClientException that `call` raises, checking its
// status; "<no failure>" when it raises none.
inline std::string failureOf(const std::function<void()>& call,
                             VyrStatus status = VyrStatus::kIoError) {
  try {
    call();
  } catch (const MasterClientException& e) {
    EXPECT_EQ(e.status(), status);
    return e.what();
  }
  return "<no failure>";
}

// The status of the VyrError that `call` raises; none when it raises none.
inline std::optional<VyrStatus> vyrStatusOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const VyrError& e) {
    return e.status();
  }
  return std::nullopt;
}

class MasterClientTest : public testing::Test {
 protected:
  MasterClientTest() {
    setProcessConfiguration(std::make_unique<Configuration>());
    cluster.setNopInterval(fake_master::Duration(0));
    configureLoopbackClient(config, cluster.advertiser().port());
  }

  ~MasterClientTest() override { stop(); }

  void makeClient(MasterSessionTimings timings = fastTimings()) {
    client = std::make_unique<MasterClient>(
        config, [this] { ++volumeLost; },
        [this](const NetworkAddress& address, VyrVersion version) {
          MutexLock lock(mutex_);
          chunkserverVersions_.push_back({address, version});
        },
        timings);
    stopped = false;
    peer.emplace(*client);
  }

  // A client whose session is made at once with the cluster's master (the
  // master is added first when the test has none).
  void start() {
    if (master == nullptr) {
      master = &cluster.addServer(Role::kMaster, "master-uuid");
    }
    makeClient();
    client->initializeSession();
  }

  // Shuts the client's session down (once).
  void stop() {
    if (client && !stopped) {
      stopped = true;
      client->shutdown();
    }
  }

  static AprSocket connectTo(const FakeServer& server) {
    AprSocket socket;
    socket.connect(NetworkAddress{0x7F000001, server.port()}, 1000000);
    return socket;
  }

  std::vector<ChunkserverVersion> chunkserverVersions() {
    MutexLock lock(mutex_);
    return chunkserverVersions_;
  }

  vyr_test::CapturedLog log;
  Configuration config;
  FakeCluster cluster;
  FakeServer* master = nullptr;
  std::atomic<int> volumeLost{0};
  std::unique_ptr<MasterClient> client;
  std::optional<MasterClientTestPeer> peer;
  bool stopped = false;

 private:
  Mutex mutex_;
  std::vector<ChunkserverVersion> chunkserverVersions_ GUARDED_BY(mutex_);
};

}  // namespace master_client_test
