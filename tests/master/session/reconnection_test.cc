// Connecting threads: reclaiming the session after a lost connection,
// registering anew, joining shadows and giving the volume up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_session.h"

namespace master_session_test {
namespace {

using fake_master::Action;

// A report without reply, produced for the master.
constexpr std::uint32_t kReport = 19990;

// The first matching entry wins, whatever its type. Connections count from 1, so 2 is the one
// opened after the first drop. Callers dereference the result unchecked, so they first wait for
// traffic that shows the connection has received something.
std::optional<fake_master::Received> firstOn(const FakeServer& server, int connection) {
  for (const auto& r : server.received()) {
    if (r.connection == connection) {
      return r;
    }
  }
  return std::nullopt;
}

// Counts the runs of each registration stage.
struct RoutineCounts {
  // Atomic because the routines run on the connection's threads while the test reads the counts.
  std::atomic<int> preRegister{0};
  std::atomic<int> postRegister{0};
  std::atomic<int> postReclaim{0};
};

class Reconnection : public MasterSession {
 protected:
  // A reconnect delay far from the time a reconnection takes at once. A loaded machine can take
  // longer than the fast window between connecting and the drop, so a test that needs the
  // connection to count as recent widens the window.
  void startCounting(std::chrono::milliseconds recentConnectionWindow = 0ms) {
    // The fast delay of 200 ms is raised to 1000 ms so that timing tells two paths apart: under
    // 700 ms the client reconnected at once, from 900 ms on it waited.
    MasterSessionTimings timings = fastTimings();
    timings.reconnectDelay = 1000ms;
    // The default of 0 ms keeps the 300 ms window of fastTimings().
    if (recentConnectionWindow > 0ms) timings.recentConnectionWindow = recentConnectionWindow;
    makeConnection(timings);
    const auto add = [this](RegistrationStage stage, std::atomic<int>& counter) {
      // The guard ends with this lambda while the routine has to run at later registrations, hence
      // the commit.
      auto guard =
          connection->addRegistrationRoutine(stage, [&counter](Socket&, VyrVersion) { ++counter; });
      guard.commit();
    };
    add(RegistrationStage::kPreRegister, counts.preRegister);
    add(RegistrationStage::kPostRegister, counts.postRegister);
    add(RegistrationStage::kPostReclaim, counts.postReclaim);
    // With a period of one hour the timer adds no further reports during a test, so the kReport
    // expected on a new connection comes from registering there.
    auto producer = connection->addPeriodicPacketProducer(
        PeriodicPacketProducer{[](VyrVersion) -> std::optional<NetworkPacket> {
                                 return buildVersionedRequest(kReport, 0);
                               },
                               ProducerTarget::kMaster, Timeout(1h), VyrVersion{}});
    producer.commit();
    // Started last: start() already registers the session, and the first counts depend on the
    // routines being in place.
    connection->start();
  }

  RoutineCounts counts;
};

// The request goes out on the first connection, is lost with it, and is answered on the second
// once session 1 has been reclaimed there.
TEST_F(Reconnection, LostConnectionIsReclaimed) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  master->setReply(kTestRequest, testReply());
  startCounting();
  EXPECT_EQ(counts.preRegister, 1);
  EXPECT_EQ(counts.postRegister, 1);
  // Topology is requested before and after registering, so the second request shows that the first
  // connection has finished its setup.
  ASSERT_TRUE(master->waitFor(kTopologyRequestType, 2));
  // 400 ms exceeds the 300 ms window, so the drop is followed by an immediate reconnection instead
  // of the 1000 ms delay.
  clock.skip(400ms);  // the connection is older than the window
  // Only the first attempt stays unanswered; the retry gets the table's reply, whose value is 9.
  master->script(kTestRequest, Action::noReply());
  std::thread requester([&] {
    // Failed by the drop, retried on the reclaimed connection.
    try {
      MasterResponse response = connection->sendAndReceive(testRequest(), kTestReply);
      EXPECT_EQ(replyValue(response.packet), 9u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  // The request must have reached the server before the drop, or it would not be lost in flight.
  ASSERT_TRUE(master->waitFor(kTestRequest));
  const auto dropped = fake_master::Clock::now();
  master->drop();
  requester.join();
  // Two topology requests for each of the two connections make four.
  ASSERT_TRUE(master->waitFor(kTopologyRequestType, 4));
  EXPECT_TRUE(cluster.violations().empty());
  EXPECT_THAT(typesOn(*master, 2), testing::ElementsAre(cltoma::info::kType, kTopologyRequestType,
                                                        cltoma::registerClient::kType, kReport,
                                                        kTopologyRequestType, kTestRequest));
  const auto reclaim = master->received(cltoma::registerClient::kType).back();
  EXPECT_EQ(reclaim.version, 3u);
  EXPECT_EQ(reclaim.bytes,
            serializeReclaimSessionPacket(1, "user", cluster.sessions()[0].token).bytes());
  // The password may appear in other packets, such as the first registration; this fails only if
  // the reclaim packet itself contains it.
  EXPECT_FALSE(cluster.receivedContains("secret-password") &&
               std::string(reclaim.bytes.begin(), reclaim.bytes.end()).find("secret-password") !=
                   std::string::npos);
  EXPECT_LT(firstOn(*master, 2)->time - dropped, 700ms);
  // A reclaim runs only the post-reclaim routines, so the other two counts stay at the 1 from
  // start().
  EXPECT_EQ(counts.preRegister, 1);
  EXPECT_EQ(counts.postRegister, 1);
  EXPECT_EQ(counts.postReclaim, 1);
  EXPECT_EQ(connection->getSessionId(), 1u);
  stop();
  EXPECT_TRUE(hasLine(log.lines(),
                      "[INFO] Successfully reclaimed old session (#1) with the master "
                      "metadata server at 127.0.0.1:" +
                          std::to_string(master->port()) + " (UUID master-uuid)"));
}

TEST_F(Reconnection, RecentConnectionWaitsTheReconnectDelay) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  // A window of a minute makes the connection count as recent however slowly the machine runs.
  startCounting(60000ms);
  const auto dropped = fake_master::Clock::now();
  master->drop();
  ASSERT_TRUE(master->waitForConnections(2));
  // The master's first connection carries no info request, so this one is on connection 2 and
  // firstOn() has a value to return.
  ASSERT_TRUE(master->waitFor(cltoma::info::kType));
  EXPECT_GE(firstOn(*master, 2)->time - dropped, 900ms);
}

TEST_F(Reconnection, RefusedReclaimRegistersANewSession) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startCounting();
  // Only logins of form 3, the reclaim, are refused; the new registration uses form 8 and goes
  // through.
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 3));
  // The ID changes when the client handles the reply, which is later than the login's arrival at
  // the server, so it is polled.
  EXPECT_TRUE(eventually([&] { return connection->getSessionId() == 2; }));
  EXPECT_EQ(connection->getSessionId(), 2u);
  const auto logins = master->received(cltoma::registerClient::kType);
  EXPECT_EQ(logins[1].version, 3u);
  EXPECT_EQ(logins[2].version, 8u);
  // Registering anew repeats the pre-register and post-register stages, while the refused reclaim
  // never reaches its own.
  EXPECT_EQ(counts.preRegister, 2);
  EXPECT_EQ(counts.postRegister, 2);
  EXPECT_EQ(counts.postReclaim, 0);
  EXPECT_EQ(volumeLost, 0);
}

TEST_F(Reconnection, RefusedTwiceGivesTheVolumeUp) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startCounting();
  // Both refusals are scripted after start(), so the first registration, also of form 8, has
  // already succeeded.
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->script(cltoma::registerClient::kType, 8, Action::status(VyrStatus::kIncorrectPassword));
  master->drop();
  EXPECT_TRUE(eventually([&] { return volumeLost != 0; }));
  EXPECT_EQ(volumeLost, 1);
  // Once the volume is given up, waiting for a session has to fail with the shutdown message.
  EXPECT_THAT([&] { connection->waitForSession(5'000'000); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "client was requested to shut down before establishing a session with the "
                  "master server"));
  stop();
  // A later shutdown must not report the loss a second time.
  EXPECT_EQ(volumeLost, 1);
  EXPECT_EQ(countLines(log.lines(),
                       "[ERROR] Could not reclaim the old session or acquire a new "
                       "one. Unmounting."),
            1u);
}

TEST_F(Reconnection, KeepRetryingAuthNeverGivesUp) {
  config.keepRetryingAuth = true;
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startCounting();
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->script(cltoma::registerClient::kType, 8, Action::status(VyrStatus::kIncorrectPassword));
  master->drop();
  // The four logins are the registration, the refused reclaim, the refused registration and the
  // next attempt. The wait is longer because the reconnect delay and the authentication delay take
  // up to a second each.
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 4, fake_master::Duration(3000)));
  const auto logins = master->received(cltoma::registerClient::kType);
  // The attempt after the second refusal waits the authentication delay.
  EXPECT_GE(logins[3].time - logins[2].time, 800ms);
  EXPECT_EQ(volumeLost, 0);
}

TEST_F(Reconnection, ShadowsJoinTheSession) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  startCounting();
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType));
  // The second topology request follows the shadow registration, so after it the sequence compared
  // below is complete.
  ASSERT_TRUE(shadow.waitFor(kTopologyRequestType, 2));
  EXPECT_THAT(typesOn(shadow, 1),
              testing::ElementsAre(cltoma::info::kType, kTopologyRequestType, kRegisterToShadowType,
                                   kTopologyRequestType));
  // The shadow gets the ID and token of the session made with the master, not a session of its
  // own.
  EXPECT_EQ(shadow.received(kRegisterToShadowType)[0].bytes,
            serializeRegisterToShadowPacket(1, "user", cluster.sessions()[0].token).bytes());
  EXPECT_TRUE(eventually([&] { return peer->state("shadow-uuid") == ConnectionState::kActive; }));
  EXPECT_EQ(peer->state("shadow-uuid"), ConnectionState::kActive);
}

TEST_F(Reconnection, ShadowRefusals) {
  // Without a token the client has nothing to present to a shadow, so it must fail before sending
  // the registration.
  cluster.setIssueTokens(false);
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  startCounting();
  // What never comes has no event to wait for: a few dispatcher passes go by.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(shadow.received(kRegisterToShadowType).empty());
  stop();
  const std::string description =
      "the shadow metadata server at 127.0.0.1:" + std::to_string(shadow.port()) +
      " (UUID shadow-uuid)";
  // The cause is on a continuation line of the log, which hasEntry() joins to its entry and
  // hasLine() would not.
  EXPECT_TRUE(hasEntry(log.lines(), "[WARNING] Exception registering with " + description +
                                        ": cannot register with shadow metadata server\n"
                                        "  caused by: cannot register to shadow without a session "
                                        "token"));
}

TEST_F(Reconnection, ShadowStatusIsAnError) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  shadow.script(kRegisterToShadowType, Action::status(VyrStatus::kBadSessionId), 2);
  startCounting();
  // A third registration shows that the client keeps trying after being refused.
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType, 3));
  stop();
  // Unlike a refusal by the master, one by a shadow does not cost the volume.
  EXPECT_EQ(volumeLost, 0);
  EXPECT_TRUE(hasLine(log.lines(),
                      "[WARNING] Error registering with the shadow metadata server at "
                      "127.0.0.1:" +
                          std::to_string(shadow.port()) +
                          " (UUID shadow-uuid): " + statusText(VyrStatus::kBadSessionId)));
}

}  // namespace
}  // namespace master_session_test
