/*
 * Checks the life of a single server connection's record and then the connection object that holds
 * such records. A record starts Idle, becomes Connected when it is given a socket and Active once
 * attached to a multiplexer; closing it fails whatever waits on it and leaves it Discarded. The
 * fixture drives these steps against a loopback peer, and failures reach the waiting side through
 * shared PendingReply objects. The last tests install sessions and records through the test peer
 * and check when a session counts as present and what destruction demands.
 */
#include "master/connection_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/exception.h"
#include "master/master_connection.h"
#include "master/master_connection_test_peer.h"
#include "net/interruptible_multiplexer.h"
#include "net/loopback_peer.h"
#include "protocol/master_messages_session.h"

namespace {

using namespace std::chrono_literals;

constexpr NetworkAddress kAddress{0x0a000001, 9421};

// Sockets read the process-wide configuration.
class ProcessConfiguration : public testing::Environment {
 public:
  void SetUp() override { setProcessConfiguration(std::make_unique<Configuration>()); }
};
// Registered during static initialization, so SetUp runs before the first test opens a socket.
// GoogleTest takes ownership of the environment and deletes it.
const testing::Environment* const kProcessConfiguration =
    testing::AddGlobalTestEnvironment(new ProcessConfiguration);

TEST(ConnectionRecord, Describe) {
  // An empty UUID drops the parenthesis. For the topology advertiser neither the UUID nor the
  // shadow flag changes the text, as the last two rows show.
  const struct {
    ConnectionRecord::Kind kind;
    const char* uuid;
    bool isShadow;
    const char* text;
  } cases[] = {
      {ConnectionRecord::Kind::kMetadataServer, "u1", false,
       "the master metadata server at 10.0.0.1:9421 (UUID u1)"},
      {ConnectionRecord::Kind::kMetadataServer, "u1", true,
       "the shadow metadata server at 10.0.0.1:9421 (UUID u1)"},
      {ConnectionRecord::Kind::kMetadataServer, "", false,
       "the master metadata server at 10.0.0.1:9421"},
      {ConnectionRecord::Kind::kTopologyAdvertiser, "", true,
       "the topology advertiser at 10.0.0.1:9421"},
      {ConnectionRecord::Kind::kTopologyAdvertiser, "u1", false,
       "the topology advertiser at 10.0.0.1:9421"},
  };
  for (const auto& c : cases) {
    const ConnectionRecord record(c.kind, c.uuid, kAddress, {});
    EXPECT_EQ(record.describe(c.isShadow), c.text);
  }
}

TEST(ConnectionRecord, Names) {
  const char* states[] = {"Idle",   "Connecting", "Given-Up", "Connected",
                          "Active", "Error",      "Discarded"};
  // The cast relies on the enumerators counting up from 0 in the order of the table, so a state
  // inserted in the middle shifts every name after it.
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_STREQ(connectionStateName(static_cast<ConnectionState>(i)), states[i]);
  }
  EXPECT_STREQ(serverStatusName(ServerStatus::kInCluster), "In-Cluster");
  EXPECT_STREQ(serverStatusName(ServerStatus::kOutOfCluster), "Out-Of-Cluster");
  EXPECT_STREQ(serverStatusName(ServerStatus::kSuperseded), "Superseded");
}

TEST(ConnectionRecord, NewRecordIsIdleAndInCluster) {
  const ConnectionRecord record(ConnectionRecord::Kind::kMetadataServer, "u", kAddress, {5, 13, 1});
  EXPECT_EQ(record.connectionState, ConnectionState::kIdle);
  EXPECT_EQ(record.serverStatus, ServerStatus::kInCluster);
  EXPECT_FALSE(record.hasConnection());
  EXPECT_EQ(record.connectionCount, 0u);
  EXPECT_EQ(record.sessionId, 0u);
}

TEST(ConnectionRecord, ShouldKeepConnecting) {
  // The record reads time through a lambda over this variable, so the test moves the clock by hand
  // and can hit the edge of the grace to the nanosecond.
  std::int64_t nowNs = 0;
  ConnectionRecord record(ConnectionRecord::Kind::kMetadataServer, "u", kAddress, {}, 50ms,
                          [&] { return nowNs; });
  EXPECT_TRUE(record.shouldKeepConnecting());
  // A superseded server is given up at once, without any grace, although the stopwatch has not
  // been started.
  record.serverStatus = ServerStatus::kSuperseded;
  EXPECT_FALSE(record.shouldKeepConnecting());
  record.serverStatus = ServerStatus::kOutOfCluster;
  record.closedStopwatch.start();
  // The limit is inclusive: at 50,000,000 ns after the start the record still keeps connecting,
  // and at 50,000,001 ns it stops.
  nowNs += std::chrono::nanoseconds(50ms).count();
  EXPECT_TRUE(record.shouldKeepConnecting()) << "the last instant of the grace";
  nowNs += 1;
  EXPECT_FALSE(record.shouldKeepConnecting());
  // Restarting the stopwatch measures from the present moment, so the full grace is available
  // again.
  record.closedStopwatch.start();
  EXPECT_TRUE(record.shouldKeepConnecting());
}

// A record connected to a loopback peer and attached to a multiplexer.
class ConnectedRecord : public testing::Test {
 protected:
  ConnectedRecord()
      : multiplexer_(8), record_(ConnectionRecord::Kind::kMetadataServer, "u", kAddress, {}) {
    AprSocket socket;
    socket.connect(NetworkAddress{0x7f000001, peer_.port()}, 1000000);
    // Connecting first and accepting afterwards works on one thread, because the system completes
    // the handshake for a listening socket before accept is called.
    peer_.acceptConnection();
    record_.setConnection(std::move(socket), 7);
  }

  // The caller keeps a share of the reply, so it can still call take() after the record has
  // dropped its map entry.
  std::shared_ptr<PendingReply> addPending(std::uint32_t messageId) {
    return record_.pendingRequests[messageId] = std::make_shared<PendingReply>();
  }

  LoopbackPeer peer_;
  InterruptibleMultiplexer multiplexer_;
  ConnectionRecord record_;
};

TEST_F(ConnectedRecord, SetConnectionAndAttach) {
  EXPECT_EQ(record_.connectionState, ConnectionState::kConnected);
  EXPECT_TRUE(record_.hasConnection());
  EXPECT_EQ(record_.connectionCount, 1u);
  EXPECT_EQ(record_.sessionId, 7u);
  record_.attachToMultiplexer(multiplexer_);
  EXPECT_EQ(record_.connectionState, ConnectionState::kActive);
  record_.closeConnection(multiplexer_, std::make_exception_ptr(Exception("gone")));
}

TEST_F(ConnectedRecord, CloseFailsEveryPendingRequest) {
  record_.attachToMultiplexer(multiplexer_);
  auto first = addPending(1);
  auto second = addPending(2);
  // Closing is accepted from Error as well as from Active. A record that is merely Connected is
  // refused, as the death test below shows.
  record_.connectionState = ConnectionState::kError;
  record_.closeConnection(multiplexer_, std::make_exception_ptr(Exception("connection lost")));
  EXPECT_THAT([&] { first->take(); }, testing::ThrowsMessage<Exception>("connection lost"));
  EXPECT_THAT([&] { second->take(); }, testing::ThrowsMessage<Exception>("connection lost"));
  EXPECT_TRUE(record_.pendingRequests.empty());
  EXPECT_EQ(record_.connectionState, ConnectionState::kDiscarded);
  EXPECT_FALSE(record_.hasConnection());
  // The peer sees the connection end.
  EXPECT_EQ(peer_.receive(1), "");
}

// Failing the requests replaces each reply under its ID with a fresh one. The old object, still
// held here, delivers the error, while the entry stays so that an answer arriving later finds its
// place.
TEST_F(ConnectedRecord, FailPendingKeepsTheEntries) {
  record_.attachToMultiplexer(multiplexer_);
  auto pending = addPending(3);
  record_.failPendingRequests(std::make_exception_ptr(VyrError(VyrStatus::kNotTheMaster)));
  try {
    pending->take();
    ADD_FAILURE() << "no failure";
  } catch (const VyrError& e) {
    EXPECT_EQ(e.status(), VyrStatus::kNotTheMaster);
  }
  ASSERT_EQ(record_.pendingRequests.count(3), 1u);
  // A late reply is matched to the fresh entry.
  record_.pendingRequests[3]->setValue(NetworkPacket(matoan::error::kType, 1));
  EXPECT_NO_THROW(record_.pendingRequests[3]->take());
  record_.pendingRequests.erase(3);
  record_.closeConnection(multiplexer_, std::make_exception_ptr(Exception("end")));
}

TEST(ConnectionRecord, DestroyedRecordFailsWhatIsPending) {
  // Declared outside the block so that it survives the record, whose destructor must wake the
  // waiter with an error.
  auto pending = std::make_shared<PendingReply>();
  {
    ConnectionRecord record(ConnectionRecord::Kind::kMetadataServer, "u", kAddress, {});
    record.pendingRequests[1] = pending;
  }
  EXPECT_THAT([&] { pending->take(); },
              testing::ThrowsMessage<Exception>(
                  "connection to the metadata server was broken before receiving response"));
}

using ConnectedRecordDeathTest = ConnectedRecord;

TEST_F(ConnectedRecordDeathTest, CloseWhileConnectedIsFatal) {
  EXPECT_DEATH(record_.closeConnection(multiplexer_, std::make_exception_ptr(Exception("x"))),
               "connectionState == ConnectionState::kActive");
  // The death happened in a child process, so the record here is still Connected. It is attached
  // first because closing demands that state.
  record_.attachToMultiplexer(multiplexer_);
  record_.closeConnection(multiplexer_, std::make_exception_ptr(Exception("x")));
}

TEST(MasterConnection, FreshConnection) {
  Configuration configuration;
  MasterConnection connection(configuration, [] {});
  EXPECT_EQ(connection.getSessionId(), 0u);
  EXPECT_EQ(connection.getMasterUuid(), "");
  EXPECT_EQ(connection.getMasterVersion(), (VyrVersion{}));
  MasterConnectionTestPeer peer(connection);
  EXPECT_FALSE(peer.hasSession());
}

TEST(MasterConnection, HasSessionNeedsSessionMasterAndConnection) {
  Configuration configuration;
  MasterConnection connection(configuration, [] {});
  MasterConnectionTestPeer peer(connection);
  LoopbackPeer server;
  AprSocket socket;
  socket.connect(NetworkAddress{0x7f000001, server.port()}, 1000000);
  peer.setSession(SessionInfo{12, "tk", {5, 13, 1}, 0x61});
  // Names a master that has a record but no socket, so one of the three conditions is unmet. The
  // next record takes over as master and brings the connection.
  peer.addRecord("m", kAddress, {5, 13, 1}, nullptr, true);
  EXPECT_FALSE(peer.hasSession());  // no connection
  peer.addRecord("m2", kAddress, {5, 13, 2}, &socket, true);
  EXPECT_TRUE(peer.hasSession());
  EXPECT_EQ(connection.getMasterVersion(), (VyrVersion{5, 13, 2}));
  EXPECT_EQ(connection.getSessionId(), 12u);
  // The session ID is 12, and a connection destroyed with a nonzero session ID and no shutdown
  // requested aborts, as the next test checks.
  peer.requestShutdown();
}

TEST(MasterConnectionDeathTest, DestroyedWithSessionAndNoShutdown) {
  EXPECT_DEATH(
      {
        Configuration configuration;
        MasterConnection connection(configuration, [] {});
        MasterConnectionTestPeer(connection).setSession(SessionInfo{12, "", {}, 0});
      },
      "currentSession_.sessionId == 0 \\|\\| shutdownRequested_");
}

TEST(MasterConnection, VersionPacking) {
  // The major number fills the low bits, the minor starts at bit 16 and the micro at bit 24: 5 +
  // 851968 + 16777216 = 17629189.
  EXPECT_EQ(packVersion({5, 13, 1}), 5u | 13u << 16 | 1u << 24);
  EXPECT_EQ(unpackVersion(packVersion({2, 14, 1})), (VyrVersion{2, 14, 1}));
}

}  // namespace
