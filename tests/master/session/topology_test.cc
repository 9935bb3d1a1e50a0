// Following the cluster: topologies that the servers push, moved and replaced
// servers, the master changing hands and the master's demotion notice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_session.h"

namespace master_session_test {
namespace {

using fake_master::Action;
using fake_master::TopologyEntry;

// Fake servers are expected on the loopback address, written as the client logs it.
std::string addressText(const FakeServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// This text and the one for a master are compared with log lines, so they have to follow the
// client's wording to the letter.
std::string describeShadow(const FakeServer& server, const std::string& uuid) {
  return "the shadow metadata server at " + addressText(server) + " (UUID " + uuid + ")";
}

std::string describeMaster(const FakeServer& server, const std::string& uuid) {
  return "the master metadata server at " + addressText(server) + " (UUID " + uuid + ")";
}

// Index of the first line that starts with `prefix`, or the line count.
std::size_t findLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test that
    // does not search the rest.
    if (lines[i].rfind(prefix, 0) == 0) {
      return i;
    }
  }
  // The line count means "not found". A caller that wants the following line checks at + 1 against
  // the size, which covers a missing line and a match on the last one: with 5 lines, 5 + 1 and 4 +
  // 1 are both refused.
  return lines.size();
}

class Topology : public MasterSession {
 protected:
  // Registers with the cluster's master and waits until the topology asked
  // for after the registration has been handled.
  void startSession() {
    // The test must have set `master` before this, and servers that belong in the first topology
    // must have been added.
    makeConnection();
    connection->start();
    // The first topology request opens the connection and the second follows the registration. Its
    // arrival at the master does not mean that the answer was handled, hence the barrier after it.
    ASSERT_TRUE(master->waitFor(kTopologyRequestType, 2));
    barrier();
  }

  // A request on the master's connection: once it is answered, every packet
  // that the master sent before it has been handled.
  void barrier() {
    // Each barrier leaves one test request in the master's record, which the tests that count or
    // wait for such requests have to include. The reply set here stays in place afterwards and
    // carries 9.
    master->setReply(kTestRequest, testReply());
    EXPECT_EQ(replyValue(connection->sendAndReceive(testRequest(), kTestReply).packet), 9u);
  }

  // Sends the test request from another thread; the reply must carry
  // `expectedValue` and come from `expectedSource`.
  std::thread request(std::uint32_t expectedValue, std::string expectedSource) {
    // The expected values are captured by copy because this method returns while the thread still
    // runs. The caller must join the thread before the test ends.
    return std::thread([this, expectedValue, expectedSource] {
      try {
        MasterResponse response = connection->sendAndReceive(testRequest(), kTestReply);
        EXPECT_EQ(replyValue(response.packet), expectedValue);
        EXPECT_EQ(response.sourceUuid, expectedSource);
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole program, so it is
        // turned into a failure of this test.
        ADD_FAILURE() << e.what();
      }
    });
  }

  // The state of an unknown UUID is an empty optional, which compares unequal to kActive, so a
  // server that was never added counts as not active.
  bool active(const std::string& uuid) { return peer->state(uuid) == ConnectionState::kActive; }
};

TEST_F(Topology, PushedTopologyAddsAServerOnce) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startSession();
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  cluster.setEpoch(2);
  ASSERT_TRUE(master->pushTopology());
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType));
  ASSERT_TRUE(shadow.waitFor(kTopologyRequestType, 2));
  // The shadow has seen the requests by now, but the client may still have to handle the answers,
  // so the state is polled.
  EXPECT_TRUE(eventually([&] { return active("shadow-uuid"); }));
  EXPECT_EQ(peer->epoch(), 2u);
  // The same topology again changes nothing.
  ASSERT_TRUE(master->pushTopology());
  // Nothing visible follows from an ignored push, so there is no event to wait for; the barrier
  // shows that the second push was handled before the counts are taken.
  barrier();
  stop();
  EXPECT_EQ(shadow.connectionCount(), 1);
  EXPECT_THAT(typesOn(shadow, 1),
              testing::ElementsAre(cltoma::info::kType, kTopologyRequestType, kRegisterToShadowType,
                                   kTopologyRequestType));
  EXPECT_TRUE(cluster.violations().empty());

  const auto lines = log.lines();
  const std::string header = "[INFO] Received new HA topology from " +
                             describeMaster(*master, "master-uuid") +
                             ": epoch 2 with 2 server(s): MA master-uuid " + addressText(*master) +
                             ", SH shadow-uuid " + addressText(shadow);
  // Two pushes but one line: the repeated topology was not taken for a new one.
  EXPECT_EQ(countLines(lines, "[INFO] Received new HA topology from "), 1u);
  const std::size_t at = findLine(lines, header);
  ASSERT_LT(at + 1, lines.size()) << logText(lines);
  // The server's line must directly follow the header that announces the topology.
  EXPECT_EQ(lines[at + 1],
            "[INFO]   * adding a new connection to " + describeShadow(shadow, "shadow-uuid"));
  EXPECT_EQ(countLines(lines, "[INFO]   * adding a new connection to "), 1u);
}

TEST_F(Topology, MovedAddressIgnoresTheWholeTopology) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startSession();
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  TopologyEntry moved = master->entry();
  // Same UUID, another port: this entry alone is what makes the topology unacceptable.
  moved.port = static_cast<std::uint16_t>(master->port() + 1);
  // The shadow's entry is valid and new. Were the topology applied in part, the shadow would turn
  // up among the peers, which the checks below rule out.
  cluster.setTopology({moved, shadow.entry()});
  cluster.setEpoch(2);
  ASSERT_TRUE(master->pushTopology());
  barrier();
  EXPECT_EQ(peer->state("shadow-uuid"), std::nullopt);
  EXPECT_EQ(connection->getMasterUuid(), "master-uuid");
  EXPECT_TRUE(active("master-uuid"));
  stop();
  // Counted after the stop, so that no later attempt to connect can be missed.
  EXPECT_EQ(shadow.connectionCount(), 0);
  const auto lines = log.lines();
  EXPECT_TRUE(hasLine(lines,
                      "[WARNING] Got topology with changed address for UUID master-uuid; "
                      "old address: " +
                          addressText(*master) + ", new address: 127.0.0.1:" +
                          std::to_string(moved.port) + "; ignoring."));
  EXPECT_FALSE(hasLine(lines, "[INFO] Received new HA topology from "));
}

TEST_F(Topology, ReplacedServerIsDroppedAndNeverRetried) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "old-shadow");
  startSession();
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType));
  ASSERT_TRUE(eventually([&] { return active("old-shadow"); }));
  // Another server now answers at the shadow's address.
  shadow.setUuid("new-shadow");
  cluster.setEpoch(2);
  ASSERT_TRUE(master->pushTopology());
  // Both identities live in one fake server, so its second registration is the one made under the
  // new UUID.
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType, 2));
  EXPECT_TRUE(eventually([&] { return !peer->state("old-shadow") && active("new-shadow"); }));
  // Longer than a reconnection of a recent connection would wait.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(peer->state("old-shadow"), std::nullopt);
  stop();
  // One connection for each UUID; a retry of the old one would have made a third.
  EXPECT_EQ(shadow.connectionCount(), 2);
  EXPECT_THAT(typesOn(shadow, 2),
              testing::ElementsAre(cltoma::info::kType, kTopologyRequestType, kRegisterToShadowType,
                                   kTopologyRequestType));
  const auto lines = log.lines();
  EXPECT_TRUE(hasLine(
      lines, "[INFO]   * " + describeShadow(shadow, "old-shadow") + " is not in cluster anymore."));
  EXPECT_TRUE(hasLine(lines, "[INFO]   * the new connection replaces the one for UUID old-shadow"));
  EXPECT_TRUE(hasEntry(lines, "[WARNING] Exception: connection to " +
                                  describeShadow(shadow, "old-shadow") +
                                  " lost: server was superseded by another server and will be "
                                  "replaced"));
  EXPECT_FALSE(
      hasLine(lines, "[INFO] Attempting to reconnect to " + describeShadow(shadow, "old-shadow")));
}

TEST_F(Topology, EqualEpochIsAppliedLowerOneOnlyLogged) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startSession();
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  // The client takes up epoch 3 here, the value that the next two pushes are measured against.
  cluster.setEpoch(3);
  ASSERT_TRUE(master->pushTopology());
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType));
  // The shadow answers its second 4008 from the cluster as it stands then:
  // the answer must be handled before the cluster changes below.
  ASSERT_TRUE(eventually(
      [&] { return hasLine(log.lines(), "[DEBUG] Received topology from 'shadow-uuid': "); }));

  // This server is in the outdated topology but not in the one applied before, so its absence from
  // the peers shows that the push had no effect.
  FakeServer& second = cluster.addServer(Role::kShadow, "second-shadow");
  cluster.setEpoch(2);
  ASSERT_TRUE(master->pushTopology());
  // That a server was not added cannot be waited for, so the barrier makes sure that the push has
  // been handled.
  barrier();
  EXPECT_EQ(peer->state("second-shadow"), std::nullopt);
  EXPECT_EQ(peer->epoch(), 3u);

  // The epoch equals the known one but the server list differs. The second shadow's registration
  // proves that only a lower epoch is turned down.
  cluster.setEpoch(3);
  ASSERT_TRUE(master->pushTopology());
  EXPECT_TRUE(second.waitFor(kRegisterToShadowType));
  stop();
  EXPECT_TRUE(hasLine(log.lines(), "[INFO] Received outdated topology from " +
                                       describeMaster(*master, "master-uuid") + ": epoch 2 < 3"));
}

TEST_F(Topology, NewMasterAnswersTheRequestsOfTheOldOne) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  startSession();
  ASSERT_TRUE(eventually([&] { return active("shadow-uuid"); }));
  // The master takes the request and stays silent, so the request is still pending when the roles
  // change.
  master->script(kTestRequest, Action::noReply());
  // A value other than the barrier's 9 tells the two servers' answers apart.
  shadow.setReply(kTestRequest, testReply(kTestReply, 7));
  std::thread requester = request(7, "shadow-uuid");
  // The first test request was the barrier's in startSession, the second is the thread's. The
  // result is kept and asserted only after the join: an ASSERT that returned here would destroy a
  // running std::thread, which terminates the program.
  const bool sent = master->waitFor(kTestRequest, 2);
  master->setRole(Role::kShadow);
  shadow.setRole(Role::kMaster);
  cluster.setEpoch(2);
  // The roles and the epoch are changed before the push, so that the topology it carries already
  // names the shadow as master.
  const bool pushed = shadow.pushTopology();
  requester.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(connection->getMasterUuid(), "shadow-uuid");
  // The barrier's request and the unanswered one. The new master got the latter exactly once, so
  // it moved without being duplicated.
  EXPECT_EQ(master->received(kTestRequest).size(), 2u);
  EXPECT_EQ(shadow.received(kTestRequest).size(), 1u);
  stop();
  EXPECT_TRUE(
      hasLine(log.lines(), "[INFO]   * master UUID changed from master-uuid to shadow-uuid"));
  // The session is closed on the new master's connection.
  ASSERT_TRUE(shadow.waitFor(cltoma::registerClient::kType));
  // The last registration packet must be the one that closes session 1, which was opened on the
  // old master.
  EXPECT_EQ(shadow.received(cltoma::registerClient::kType).back().bytes,
            cltoma::registerClient::serializeCloseSession(1).bytes());
}

TEST_F(Topology, DemotionNotices) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  startSession();
  ASSERT_TRUE(eventually([&] { return active("shadow-uuid"); }));

  // From a shadow: acknowledged, nothing else.
  ASSERT_TRUE(shadow.push(fake_master::makeVersioned(kDemotionPacketType, 0)));
  ASSERT_TRUE(shadow.waitFor(cltoma::markNotMaster::kType));
  EXPECT_EQ(shadow.received(cltoma::markNotMaster::kType)[0].bytes,
            fake_master::makeVersioned(cltoma::markNotMaster::kType, 0));
  // A notice from a server that is not the master leaves the known master as it is.
  EXPECT_EQ(connection->getMasterUuid(), "master-uuid");
  barrier();

  // From the master: its pending request fails with "not the master" and
  // waits for the next master.
  master->script(kTestRequest, Action::noReply());
  shadow.setReply(kTestRequest, testReply(kTestReply, 7));
  std::thread requester = request(7, "shadow-uuid");
  // Three test requests: the barrier in startSession, the barrier just above and the thread's own.
  const bool sent = master->waitFor(kTestRequest, 3);
  const bool demoted = master->push(fake_master::makeVersioned(kDemotionPacketType, 0)) &&
                       master->waitFor(cltoma::markNotMaster::kType);
  const bool unknown = eventually([&] { return connection->getMasterUuid() == "???"; });
  // The request must not move while no master is known: a few dispatcher
  // passes go by, as nothing would show that it stays.
  std::this_thread::sleep_for(100ms);
  // Taken before the push, since the shadow receives the request as soon as it becomes the master.
  const bool waited = shadow.received(kTestRequest).empty();
  shadow.setRole(Role::kMaster);
  master->setRole(Role::kShadow);
  cluster.setEpoch(2);
  const bool pushed = shadow.pushTopology();
  requester.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(demoted);
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(pushed);
  EXPECT_EQ(shadow.received(kTestRequest).size(), 1u);
  EXPECT_EQ(master->received(cltoma::markNotMaster::kType).size(), 1u);
  stop();
  const auto lines = log.lines();
  // Two notices were pushed but only the master's is logged this way.
  EXPECT_EQ(countLines(lines, "[INFO] Received demotion notification from "), 1u);
  EXPECT_TRUE(hasLine(lines, "[INFO] Received demotion notification from " +
                                 describeMaster(*master, "master-uuid")));
}

TEST_F(Topology, UnreadablePushClosesEveryConnection) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  startSession();
  ASSERT_TRUE(eventually([&] { return active("shadow-uuid"); }));
  TopologyEntry bad = master->entry();
  // A role that the client cannot decode, so reading the topology fails as a whole, as the log
  // entry checked at the end shows.
  bad.role = 2;
  cluster.setTopology({bad, shadow.entry()});
  ASSERT_TRUE(master->pushTopology());
  // Restored before the clients' new connections ask for the topology again; the bad entry would
  // fail them in the same way.
  cluster.useServerTopology();
  // Both come back: the master's session is reclaimed, the shadow joins again.
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 2));
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType, 2));
  // Index 1 is the registration after the reconnection; its version tells it from one that would
  // open a new session.
  EXPECT_EQ(master->received(cltoma::registerClient::kType)[1].version, 3u);
  barrier();
  stop();
  // A second session here would mean that the first was abandoned and not reclaimed.
  EXPECT_EQ(cluster.sessions().size(), 1u);
  EXPECT_TRUE(hasEntry(log.lines(),
                       "[WARNING] Exception: failed to poll metadata servers: failure running a "
                       "special packet handler type=4009\n"
                       "  caused by: Bad HaNodeRole value = 2"));
}

// The master moves back and forth and its connection drops after each move;
// every request is answered by the master of the moment under one session.
TEST_F(Topology, RepeatedMovesAndDrops) {
  // A request sent after the drops waits for the reconnection; the limit
  // only bounds a failing run.
  config.requestTimeout = 10'000'000;
  master = &cluster.addServer(Role::kMaster, "first");
  FakeServer& other = cluster.addServer(Role::kShadow, "second");
  startSession();
  // The first server needs no reply of its own here, as the barrier in startSession already gave
  // it one. The values differ, so the rounds compare only the source.
  other.setReply(kTestRequest, testReply(kTestReply, 7));
  ASSERT_TRUE(eventually([&] { return active("second"); }));
  FakeServer* servers[] = {master, &other};
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    // Round 1 makes servers[1], "second", the master and demotes servers[0]; round 2 swaps them
    // back, and so on. The epochs run from 2 to 5, so each push is newer than the last.
    FakeServer& next = *servers[round % 2];
    FakeServer& previous = *servers[(round + 1) % 2];
    next.setRole(Role::kMaster);
    previous.setRole(Role::kShadow);
    cluster.setEpoch(static_cast<std::uint64_t>(round) + 1);
    ASSERT_TRUE(next.pushTopology());
    ASSERT_TRUE(eventually([&] { return connection->getMasterUuid() == next.uuid(); }));
    // The count carries over from the barrier and from earlier rounds, so only its growth within
    // the round is checked.
    const std::size_t before = next.received(kTestRequest).size();
    MasterResponse response = connection->sendAndReceive(testRequest(), kTestReply);
    EXPECT_EQ(response.sourceUuid, next.uuid());
    // Both connections are dropped, so the next request can be answered only after a reconnection,
    // and the other server must not answer it meanwhile.
    next.drop();
    previous.drop();
    response = connection->sendAndReceive(testRequest(), kTestReply);
    EXPECT_EQ(response.sourceUuid, next.uuid());
    // At least two, not exactly: a request caught by the drop may be sent once more after the
    // reconnection.
    EXPECT_GE(next.received(kTestRequest).size(), before + 2);
    // The next round pushes from the server that is now the shadow, which needs both connections
    // to be up again.
    ASSERT_TRUE(eventually([&] { return active(previous.uuid()) && active(next.uuid()); }));
  }
  stop();
  EXPECT_EQ(cluster.sessions().size(), 1u);
  // Each of the four rounds drops the master's connection once, and each time the one session is
  // reclaimed.
  EXPECT_EQ(cluster.sessions()[0].reclaims, 4);
  EXPECT_TRUE(cluster.violations().empty());
  EXPECT_EQ(volumeLost, 0);
}

}  // namespace
}  // namespace master_session_test
