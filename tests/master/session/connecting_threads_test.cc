// The session in the background: the first session made by the dispatcher,
// the pace and the log of a connecting thread that keeps failing, the
// topology asked again while no master is reachable, and servers that left
// the cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_session.h"

namespace master_session_test {
namespace {

using fake_master::Action;
using fake_master::Clock;

std::string describeShadow(const FakeServer& server) {
  return "the shadow metadata server at 127.0.0.1:" + std::to_string(server.port()) + " (UUID " +
         server.uuid() + ")";
}

std::vector<Clock::duration> gaps(const std::vector<fake_master::Received>& packets) {
  std::vector<Clock::duration> result;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    result.push_back(packets[i].time - packets[i - 1].time);
  }
  return result;
}

TEST_F(MasterSession, DelayedInitMakesTheSessionInTheBackground) {
  config.delayedInit = true;
  config.requestTimeout = 10'000'000;
  MasterSessionTimings timings = fastTimings();
  timings.delayStep = 300ms;
  timings.delayLimit = 600ms;
  makeConnection(timings);
  // No master yet: every attempt fails the same way.
  connection->start();
  EXPECT_EQ(connection->getSessionId(), 0u);
  ASSERT_TRUE(cluster.advertiser().waitFor(kTopologyRequestType, 6));
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  connection->waitForSession(5'000'000);
  EXPECT_EQ(connection->getSessionId(), 1u);
  stop();

  // Four attempts at once (the third failure waits 0 ms), then waits of 300
  // and 600 ms.
  const auto requests = cluster.advertiser().received(kTopologyRequestType);
  ASSERT_GE(requests.size(), 6u);
  const auto between = gaps(requests);
  EXPECT_LT(between[0], 250ms);
  EXPECT_LT(between[1], 250ms);
  EXPECT_LT(between[2], 250ms);
  EXPECT_GE(between[3], 290ms);
  EXPECT_GE(between[4], 590ms);
  const auto lines = log.lines();
  EXPECT_EQ(countLines(lines, "[ERROR] Failed to establish VYR metadata session: "), 1u)
      << testing::PrintToString(lines);
  EXPECT_TRUE(hasEntry(lines,
                       "[ERROR] Failed to establish VYR metadata session: temporary issue "
                       "while fetching cluster topology\n"
                       "  caused by: no master server is present in the cluster"));
}

class FailingShadow : public MasterSession {
 protected:
  // A session with a master and a shadow whose connection is then dropped;
  // the shadow's reconnection starts at once and its info requests get
  // `failures`, in order.
  FakeServer& startAndDrop(MasterSessionTimings timings,
                           std::vector<std::pair<Action, int>> failures) {
    timings.recentConnectionWindow = 0ms;
    master = &cluster.addServer(Role::kMaster, "master-uuid");
    FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
    makeConnection(timings);
    connection->start();
    EXPECT_TRUE(shadow.waitFor(kRegisterToShadowType));
    EXPECT_TRUE(eventually([&] { return peer->state("shadow-uuid") == ConnectionState::kActive; }));
    for (auto& [action, times] : failures) {
      shadow.script(cltoma::info::kType, std::move(action), times);
    }
    shadow.drop();
    return shadow;
  }
};

TEST_F(FailingShadow, UnchangedFailureIsLoggedAtEveryThirtiethAttempt) {
  MasterSessionTimings timings = fastTimings();
  timings.delayStep = 1ms;
  timings.delayLimit = 1ms;
  FakeServer& shadow = startAndDrop(timings, {{Action::defaultReply().wrongType(), 61}});
  // 61 failures, then the shadow joins again.
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType, 2, fake_master::Duration(10000)));
  EXPECT_EQ(shadow.received(cltoma::info::kType).size(), 63u);
  stop();
  const auto lines = log.lines();
  const std::string failure =
      "[WARNING] failed to handle message (type 510) synchronously\n"
      "  caused by: unexpected response type 513 while waiting for 511";
  const std::string text = logText(lines);
  for (int attempt : {1, 30, 60}) {
    EXPECT_THAT(text, testing::HasSubstr(failure + " (attempt " + std::to_string(attempt) + ")"));
  }
  EXPECT_EQ(countLines(lines, "[WARNING] failed to handle message (type 510) synchronously"), 3u)
      << text;
  EXPECT_EQ(volumeLost, 0);
}

TEST_F(FailingShadow, DelayGrowsByTheStepAndANewFailureResetsIt) {
  MasterSessionTimings timings = fastTimings();
  timings.delayStep = 200ms;
  timings.delayLimit = 600ms;
  FakeServer& shadow = startAndDrop(timings, {{Action::defaultReply().wrongType(), 5},
                                              {Action::defaultReply().trailingByte(), 1}});
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType, 2));
  stop();
  // The first info request came on the first connection; then one per attempt.
  auto requests = shadow.received(cltoma::info::kType);
  ASSERT_EQ(requests.size(), 8u);
  requests.erase(requests.begin());
  const auto between = gaps(requests);
  // Same failure: 0, 200, 400, 600, 600 (the limit); a new one: at once.
  EXPECT_LT(between[0], 150ms);
  EXPECT_GE(between[1], 195ms);
  EXPECT_GE(between[2], 395ms);
  EXPECT_GE(between[3], 595ms);
  EXPECT_GE(between[4], 595ms);
  EXPECT_LT(between[4], between[3] + 150ms);
  EXPECT_LT(between[5], 150ms);
  const std::string text = logText(log.lines());
  EXPECT_THAT(text, testing::HasSubstr(" (attempt 6)"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(" (attempt 2)")));
}

TEST_F(MasterSession, TemporaryReclaimRefusalsAreRetried) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  connection->start();
  ASSERT_TRUE(master->waitFor(kTopologyRequestType, 2));
  for (const std::uint8_t status : {49, 56, 57}) {
    master->script(cltoma::registerClient::kType, 3, Action::status(status));
  }
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 5));
  EXPECT_TRUE(eventually([&] { return peer->hasSession(); }));
  stop();
  // The close at shutdown.
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 6));
  // The registration, three refused reclaims, the granted one; no new
  // registration.
  std::vector<std::uint32_t> versions;
  for (const auto& login : master->received(cltoma::registerClient::kType)) {
    versions.push_back(login.version.value_or(99));
  }
  EXPECT_THAT(versions, testing::ElementsAre(8, 3, 3, 3, 3, 2));
  ASSERT_EQ(cluster.sessions().size(), 1u);
  EXPECT_EQ(cluster.sessions()[0].reclaims, 1);
  EXPECT_EQ(volumeLost, 0);
}

TEST_F(MasterSession, FailureOutsideTheExceptionTypesIsRetried) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  std::atomic<int> runs{0};
  auto routine = connection->addRegistrationRoutine(RegistrationStage::kPreRegister,
                                                    [&runs](Socket&, VyrVersion) {
                                                      if (++runs == 2) {
                                                        throw std::runtime_error("out of luck");
                                                      }
                                                    });
  routine.commit();
  connection->start();
  ASSERT_TRUE(master->waitFor(kTopologyRequestType, 2));
  // The reclaim is refused: the next attempt registers anew, and its
  // routine fails with a plain standard exception.
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  EXPECT_TRUE(eventually([&] { return connection->getSessionId() == 2; }));
  stop();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(volumeLost, 0);
  EXPECT_TRUE(hasLine(log.lines(), "[WARNING] out of luck (attempt 2)"));
}

TEST_F(MasterSession, AdvertiserIsAskedAgainWhileNoMasterIsReachable) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  connection->start();
  ASSERT_TRUE(master->waitFor(kTopologyRequestType, 2));
  const std::size_t before = cluster.advertiser().received(kTopologyRequestType).size();
  master->stop();
  ASSERT_TRUE(cluster.advertiser().waitFor(kTopologyRequestType, before + 4));
  auto requests = cluster.advertiser().received(kTopologyRequestType);
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  // One request per refetch interval.
  for (const auto gap : gaps(requests)) {
    EXPECT_GE(gap, 195ms);
  }

  // Once the advertiser is gone too, the epoch drops to 0, once.
  cluster.advertiser().stop();
  EXPECT_TRUE(eventually([&] { return peer->epoch() == 0; }));
  // Refetch intervals that would reset the epoch again if they were to.
  std::this_thread::sleep_for(200ms);
  // Both come back, the advertiser first (so that the epoch is not reset
  // again): the session is reclaimed, the epoch is known again.
  cluster.advertiser().restart();
  EXPECT_TRUE(eventually([&] { return peer->advertiserState() == ConnectionState::kActive; }));
  master->restart();
  EXPECT_TRUE(eventually([&] { return peer->hasSession() && peer->epoch() == 1; }));
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 2));
  EXPECT_EQ(master->received(cltoma::registerClient::kType)[1].version, 3u);
  stop();
  const auto lines = log.lines();
  EXPECT_EQ(countLines(lines,
                       "[INFO] There are no connections to metadata servers. "
                       "Resetting epoch."),
            1u);
  EXPECT_GE(countLines(lines,
                       "[INFO] There is no connection to the master metadata server. "
                       "Trying to fetch cluster topology again..."),
            3u);
  EXPECT_TRUE(hasLine(lines, "[WARNING] Connection to topology advertiser lost: "));
}

TEST_F(MasterSession, ServerOutOfTheClusterIsRetriedForTheGraceThenRemoved) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  MasterSessionTimings timings = fastTimings();
  timings.outOfClusterGrace = 1h;  // ends when the test skips past it
  makeConnection(timings);
  connection->start();
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType));
  ASSERT_TRUE(eventually([&] { return peer->state("shadow-uuid") == ConnectionState::kActive; }));
  cluster.setTopology({master->entry()});
  cluster.setEpoch(2);
  ASSERT_TRUE(master->pushTopology());
  // The server keeps its connection while it lasts.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->state("shadow-uuid"), ConnectionState::kActive);

  // Every attempt fails after the info request.
  shadow.script(cltoma::info::kType, Action::defaultReply().wrongType(), 1000);
  shadow.drop();
  // Attempts during the grace, none after it.
  ASSERT_TRUE(shadow.waitFor(cltoma::info::kType, 1 + 3));
  EXPECT_TRUE(peer->state("shadow-uuid").has_value());
  clock.skip(1h);
  ASSERT_TRUE(eventually([&] { return !peer->state("shadow-uuid").has_value(); }));
  const std::size_t attempts = shadow.received(cltoma::info::kType).size() - 1;
  // Past the grace, attempts would come every few milliseconds if they were to.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shadow.received(cltoma::info::kType).size() - 1, attempts);
  stop();
  const auto lines = log.lines();
  EXPECT_TRUE(
      hasLine(lines, "[INFO]   * " + describeShadow(shadow) + " is not in cluster anymore."));
  EXPECT_TRUE(hasLine(lines, "[INFO] Giving up reconnecting to " + describeShadow(shadow) + "."));
}

}  // namespace
}  // namespace master_session_test
