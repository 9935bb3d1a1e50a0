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
    MasterSessionTimings timings = fastTimings();
    timings.reconnectDelay = 1000ms;
    if (recentConnectionWindow > 0ms) timings.recentConnectionWindow = recentConnectionWindow;
    makeConnection(timings);
    const auto add = [this](RegistrationStage stage, std::atomic<int>& counter) {
      auto guard =
          connection->addRegistrationRoutine(stage, [&counter](Socket&, VyrVersion) { ++counter; });
      guard.commit();
    };
    add(RegistrationStage::kPreRegister, counts.preRegister);
    add(RegistrationStage::kPostRegister, counts.postRegister);
    add(RegistrationStage::kPostReclaim, counts.postReclaim);
    auto producer = connection->addPeriodicPacketProducer(
        PeriodicPacketProducer{[](VyrVersion) -> std::optional<NetworkPacket> {
                                 return buildVersionedRequest(kReport, 0);
                               },
                               ProducerTarget::kMaster, Timeout(1h), VyrVersion{}});
    producer.commit();
    connection->start();
  }

  RoutineCounts counts;
};

TEST_F(Reconnection, LostConnectionIsReclaimed) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  master->setReply(kTestRequest, testReply());
  startCounting();
  EXPECT_EQ(counts.preRegister, 1);
  EXPECT_EQ(counts.postRegister, 1);
  ASSERT_TRUE(master->waitFor(4008, 2));
  std::this_thread::sleep_for(400ms);  // the connection is older than the window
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
  ASSERT_TRUE(master->waitFor(kTestRequest));
  const auto dropped = fake_master::Clock::now();
  master->drop();
  requester.join();
  ASSERT_TRUE(master->waitFor(4008, 4));
  EXPECT_TRUE(cluster.violations().empty());
  EXPECT_THAT(typesOn(*master, 2),
              testing::ElementsAre(510, 4008, 4400, kReport, 4008, kTestRequest));
  const auto reclaim = master->received(4400).back();
  EXPECT_EQ(reclaim.version, 3u);
  EXPECT_EQ(reclaim.bytes,
            serializeReclaimSessionPacket(1, "user", cluster.sessions()[0].token).bytes());
  EXPECT_FALSE(cluster.receivedContains("secret-password") &&
               std::string(reclaim.bytes.begin(), reclaim.bytes.end()).find("secret-password") !=
                   std::string::npos);
  EXPECT_LT(firstOn(*master, 2)->time - dropped, 700ms);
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
  startCounting(60000ms);
  const auto dropped = fake_master::Clock::now();
  master->drop();
  ASSERT_TRUE(master->waitForConnections(2));
  ASSERT_TRUE(master->waitFor(510));
  EXPECT_GE(firstOn(*master, 2)->time - dropped, 900ms);
}

TEST_F(Reconnection, RefusedReclaimRegistersANewSession) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startCounting();
  master->script(4400, 3, Action::status(35));
  master->drop();
  ASSERT_TRUE(master->waitFor(4400, 3));
  for (int i = 0; i < 100 && connection->getSessionId() != 2; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(connection->getSessionId(), 2u);
  const auto logins = master->received(4400);
  EXPECT_EQ(logins[1].version, 3u);
  EXPECT_EQ(logins[2].version, 8u);
  EXPECT_EQ(counts.preRegister, 2);
  EXPECT_EQ(counts.postRegister, 2);
  EXPECT_EQ(counts.postReclaim, 0);
  EXPECT_EQ(volumeLost, 0);
}

TEST_F(Reconnection, RefusedTwiceGivesTheVolumeUp) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  startCounting();
  master->script(4400, 3, Action::status(35));
  master->script(4400, 8, Action::status(37));
  master->drop();
  for (int i = 0; i < 200 && volumeLost == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(volumeLost, 1);
  EXPECT_THAT([&] { connection->waitForSession(5'000'000); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "client was requested to shut down before establishing a session with the "
                  "master server"));
  stop();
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
  master->script(4400, 3, Action::status(35));
  master->script(4400, 8, Action::status(37));
  master->drop();
  ASSERT_TRUE(master->waitFor(4400, 4, fake_master::Duration(3000)));
  const auto logins = master->received(4400);
  // The attempt after the second refusal waits the authentication delay.
  EXPECT_GE(logins[3].time - logins[2].time, 800ms);
  EXPECT_EQ(volumeLost, 0);
}

TEST_F(Reconnection, ShadowsJoinTheSession) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  startCounting();
  ASSERT_TRUE(shadow.waitFor(4438));
  ASSERT_TRUE(shadow.waitFor(4008, 2));
  EXPECT_THAT(typesOn(shadow, 1), testing::ElementsAre(510, 4008, 4438, 4008));
  EXPECT_EQ(shadow.received(4438)[0].bytes,
            serializeRegisterToShadowPacket(1, "user", cluster.sessions()[0].token).bytes());
  for (int i = 0; i < 100 && peer->state("shadow-uuid") != ConnectionState::kActive; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(peer->state("shadow-uuid"), ConnectionState::kActive);
}

TEST_F(Reconnection, ShadowRefusals) {
  cluster.setIssueTokens(false);
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  startCounting();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(shadow.received(4438).empty());
  stop();
  const std::string description =
      "the shadow metadata server at 127.0.0.1:" + std::to_string(shadow.port()) +
      " (UUID shadow-uuid)";
  EXPECT_TRUE(hasEntry(log.lines(), "[WARNING] Exception registering with " + description +
                                        ": cannot register with shadow metadata server\n"
                                        "  caused by: cannot register to shadow without a session "
                                        "token"));
}

TEST_F(Reconnection, ShadowStatusIsAnError) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  shadow.script(4438, Action::status(35), 2);
  startCounting();
  ASSERT_TRUE(shadow.waitFor(4438, 3));
  stop();
  EXPECT_EQ(volumeLost, 0);
  EXPECT_TRUE(hasLine(log.lines(),
                      "[WARNING] Error registering with the shadow metadata server at "
                      "127.0.0.1:" +
                          std::to_string(shadow.port()) +
                          " (UUID shadow-uuid): " + statusText(VyrStatus::kBadSessionId)));
}

}  // namespace
}  // namespace master_session_test
