// A master connection with shortened timings against a fake cluster on
// loopback, and the helpers its tests share.

#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "core/captured_log.h"
#include "core/exceptions.h"
#include "master/master_connection.h"
#include "master/master_connection_test_peer.h"
#include "net/apr_socket.h"
#include "protocol/master_request.h"
#include "support/eventually.h"
#include "support/fake_master/fake_cluster.h"
#include "support/loopback_client.h"
#include "support/skipping_clock.h"
#include "support/status_printer.h"

namespace master_session_test {

using namespace std::chrono_literals;
using fake_master::Bytes;
using fake_master::FakeCluster;
using fake_master::FakeServer;
using fake_master::Role;

// A request type the fake answers only from its reply table or scripts.
inline constexpr std::uint32_t kTestRequest = 1234;
inline constexpr std::uint32_t kTestReply = 1235;

inline MasterSessionTimings fastTimings() {
  MasterSessionTimings timings;
  timings.poll = 20ms;
  timings.keepAlive = 100ms;
  timings.topologyRefetch = 200ms;
  timings.recentConnectionWindow = 300ms;
  timings.reconnectDelay = 200ms;
  timings.delayStep = 10ms;
  timings.delayLimit = 200ms;
  timings.authenticationRetry = 1000ms;
  timings.dispatcherFailurePause = 100ms;
  timings.startupFirstDelay = 50ms;
  timings.noData = 5s;
  timings.outOfClusterGrace = 500ms;
  return timings;
}

// The test request: version 0, the placeholder message ID, one word.
inline NetworkPacket testRequest(std::uint32_t value = 5) {
  return buildVersionedRequest(kTestRequest, 0, value);
}

// The test reply as the fake's reply table holds it (message ID written in).
inline Bytes testReply(std::uint32_t type = kTestReply, std::uint32_t value = 9) {
  fake_master::Writer w;
  w.u32(0).u32(value);
  return fake_master::makeVersioned(type, 0, w.bytes());
}

inline std::uint32_t replyValue(const NetworkPacket& packet) {
  fake_master::Reader r(fake_master::packetPayload(packet.bytes()));
  r.u32();
  return r.u32();
}

class MasterSession : public testing::Test {
 protected:
  MasterSession() {
    setProcessConfiguration(std::make_unique<Configuration>());
    cluster.setNopInterval(fake_master::Duration(0));
    configureLoopbackClient(config, cluster.advertiser().port());
    config.registrationFlags = 0x61;
  }

  ~MasterSession() override { stop(); }

  // Shuts the connection down (once); the captured log may be read after.
  void stop() {
    if (connection && !stopped) {
      stopped = true;
      connection->shutdown();
    }
  }

  void makeConnection(MasterSessionTimings timings = fastTimings()) {
    timings.clock = clock.clock();
    connection = std::make_unique<MasterConnection>(
        config, [this] { ++volumeLost; }, timings);
    peer.emplace(*connection);
  }

  static AprSocket connectTo(const FakeServer& server) {
    AprSocket socket;
    socket.connect(NetworkAddress{0x7F000001, server.port()}, 1000000);
    return socket;
  }

  static NetworkAddress addressOf(const FakeServer& server) {
    return NetworkAddress{0x7F000001, server.port()};
  }

  // Session 1 and an Active record for `server`, as a registration would
  // leave them.
  void installRecord(FakeServer& server, bool master) {
    AprSocket socket = connectTo(server);
    peer->addRecord(server.uuid(), addressOf(server), VyrVersion{5, 13, 1}, &socket, master);
  }

  // The session and the record come from the test: the connection must not
  // make its own at start.
  void startWithMaster(MasterSessionTimings timings = fastTimings()) {
    config.delayedInit = true;
    makeConnection(timings);
    master = &cluster.addServer(Role::kMaster, "master-uuid");
    peer->setSession(SessionInfo{1, "token", {5, 13, 1}, 0x61});
    installRecord(*master, true);
    connection->start();
  }

  vyr_test::CapturedLog log;
  Configuration config;
  FakeCluster cluster;
  // The session's ages; tests skip it ahead instead of waiting them out.
  SkippingClock clock;
  bool stopped = false;
  FakeServer* master = nullptr;
  std::atomic<int> volumeLost{0};
  std::unique_ptr<MasterConnection> connection;
  std::optional<MasterConnectionTestPeer> peer;
};

// Whether a line of the captured log starts with `prefix`.
inline bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// The captured log as one text, continuation lines joined to their entry.
inline std::string logText(const std::vector<std::string>& lines) {
  std::string text;
  const std::string continuation = "<no timestamp> ";
  for (const std::string& line : lines) {
    if (line.rfind(continuation, 0) == 0) {
      text += "\n" + line.substr(continuation.size());
    } else {
      text += (text.empty() ? "" : "\n") + line;
    }
  }
  return text;
}

// Whether an entry of the log (continuation lines included) starts with
// `prefix`.
inline bool hasEntry(const std::vector<std::string>& lines, const std::string& prefix) {
  return ("\n" + logText(lines)).find("\n" + prefix) != std::string::npos;
}

// The types a server received on one of its connections, NOPs left out.
inline std::vector<std::uint32_t> typesOn(const FakeServer& server, int connection) {
  std::vector<std::uint32_t> types;
  for (const auto& r : server.received()) {
    if (r.connection == connection && r.type != 0) {
      types.push_back(r.type);
    }
  }
  return types;
}

inline std::size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

}  // namespace master_session_test
