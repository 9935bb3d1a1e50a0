// Finding the master, registering, joining shadows, refreshing and the
// start-up retries, against the fake cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/retry_with_backoff.h"
#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_session.h"

namespace master_session_test {
namespace {

using fake_master::Action;
using fake_master::Version;

// The client is configured with the advertiser's port only; it learns the master's address from
// the topology and registers there.
TEST_F(MasterSession, RegistersWithTheMasterOfTheTopology) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  connection->start();
  EXPECT_EQ(connection->getSessionId(), 1u);
  EXPECT_EQ(connection->getMasterUuid(), "master-uuid");
  EXPECT_EQ(connection->getMasterVersion(), (VyrVersion{5, 13, 1}));
  // The session already exists after start(), so this must return without an exception.
  connection->waitForSession(1'000'000);
  // No info request on the master's first connection; the topology is asked
  // again once the session exists.
  ASSERT_TRUE(master->waitFor(kTopologyRequestType, 2));
  EXPECT_THAT(typesOn(*master, 1),
              testing::ElementsAre(kTopologyRequestType, cltoma::registerClient::kType,
                                   kTopologyRequestType));
  // The advertiser is asked for its info and the topology, and gets no registration.
  EXPECT_THAT(typesOn(cluster.advertiser(), 1),
              testing::ElementsAre(cltoma::info::kType, kTopologyRequestType));
  const auto sessions = cluster.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].user, "user");
  EXPECT_EQ(sessions[0].mountPoint, "M:");
  EXPECT_EQ(sessions[0].subfolder, "/");
  EXPECT_EQ(sessions[0].hostName, "host");
  EXPECT_EQ(sessions[0].flags, 0x61u);
  EXPECT_EQ(peer->state("master-uuid"), ConnectionState::kActive);
  // The client takes over the epoch of the topology it received, the same 1 that the log line
  // below shows.
  EXPECT_EQ(peer->epoch(), 1u);
  stop();
  const std::string text = logText(log.lines());
  EXPECT_THAT(text, testing::HasSubstr("[INFO] Received current VYR cluster topology: epoch 1 with "
                                       "1 server(s): MA master-uuid 127.0.0.1:" +
                                       std::to_string(master->port())));
  EXPECT_THAT(text, testing::HasSubstr("[INFO] Successfully registered new session (#1) with the "
                                       "master metadata server at 127.0.0.1:" +
                                       std::to_string(master->port()) + " (UUID master-uuid)"));
  // Secrets stay out of the log.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("secret-password")));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(sessions[0].token)));
}

// The advertiser stays at its own version (5.13.1): the session goes by the
// master's, and nothing is refreshed for the difference.
TEST(SessionEstablishment, RegistrationFormByMasterVersion) {
  // This test doesn't use the fixture, so it sets up the process configuration, the log and the
  // client settings itself.
  setProcessConfiguration(std::make_unique<Configuration>());
  const vyr_test::CapturedLog log;
  // The cases sit on both sides of each limit: form 0 up to 2.14.0, form 5 from 2.14.1 up to
  // 5.12.9, and form 8 from 5.13.0.
  const struct {
    Version version;
    std::uint32_t form;
  } cases[] = {{{2, 14, 0}, 0}, {{2, 14, 1}, 5}, {{5, 12, 9}, 5}, {{5, 13, 0}, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // Each case gets its own cluster, so the logins read below belong to one master version only.
    FakeCluster cluster;
    cluster.setNopInterval(fake_master::Duration(0));
    FakeServer& master = cluster.addServer(Role::kMaster, "m", c.version);
    Configuration config;
    config.host = "127.0.0.1";
    config.port = cluster.advertiser().port();
    config.requestTimeout = 1'000'000;
    config.masterConnectTimeout = 1'000'000;
    MasterConnection connection(
        config, [] {}, fastTimings());
    connection.start();
    EXPECT_EQ(connection.getMasterVersion(),
              (VyrVersion{c.version.major, c.version.minor, c.version.micro}));
    // Dispatcher passes that would refresh the session.
    std::this_thread::sleep_for(100ms);
    connection.shutdown();
    std::vector<std::uint32_t> forms;
    for (const auto& login : master.received(cltoma::registerClient::kType)) {
      // A login without a version field counts as form 0.
      forms.push_back(login.version.value_or(0));
    }
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms[0], c.form);
    // Form 7 is the refresh. Taking the advertiser's 5.13.1 for the master's earlier version, or
    // the reverse, would look like a version change and trigger one.
    EXPECT_THAT(forms, testing::Not(testing::Contains(7u))) << "a refresh";
  }
}

TEST_F(MasterSession, OldAdvertiserIsTheMasterItself) {
  // Set before the client connects, because the version decides whether it asks for a topology at
  // all. At 2.10.3 it doesn't, and registers with the advertiser directly under the fixed UUID
  // "non-HA".
  cluster.advertiser().setVersion(Version{2, 10, 3});
  makeConnection();
  connection->start();
  EXPECT_EQ(connection->getMasterUuid(), "non-HA");
  EXPECT_EQ(connection->getSessionId(), 1u);
  EXPECT_EQ(peer->state("non-HA"), ConnectionState::kActive);
  // Dispatcher passes that would log in again if they were to.
  std::this_thread::sleep_for(100ms);
  const auto logins = cluster.advertiser().received(cltoma::registerClient::kType);
  ASSERT_EQ(logins.size(), 1u);
  // Form 0 agrees with the limit tested above, since 2.10.3 is below 2.14.1.
  EXPECT_EQ(logins[0].version, 0u);
  EXPECT_TRUE(cluster.advertiser().received(kTopologyRequestType).empty());
}

// No server is added, so each topology lacks a master. That counts as temporary, and start()
// retries until the connect timeout of 800 ms is used up.
TEST_F(MasterSession, StartRetriesATopologyWithoutMaster) {
  config.masterConnectTimeout = 800'000;
  makeConnection();
  EXPECT_THAT([&] { connection->start(); },
              testing::ThrowsMessage<AllRetriesFailedException>(testing::StartsWith(
                  "Could not establish metadata session\n"
                  "  caused by: temporary issue while fetching cluster topology\n"
                  "  caused by: no master server is present in the cluster")));
  // Attempts at about 0, 50, 150, 350 and 750 ms, and the last one at 800 ms.
  const auto requests = cluster.advertiser().received(kTopologyRequestType);
  // Nominally there are six attempts; the range leaves room for varying delays and a slow machine.
  ASSERT_GE(requests.size(), 4u);
  ASSERT_LE(requests.size(), 7u);
  // The delays double from startupFirstDelay: 50, 100 and 200 ms. Each lower bound is 80 percent
  // of that, so 40, 80 and 160 ms.
  EXPECT_GE(requests[1].time - requests[0].time, 40ms);
  EXPECT_GE(requests[2].time - requests[1].time, 80ms);
  EXPECT_GE(requests[3].time - requests[2].time, 160ms);
  stop();
  // Every attempt logs this warning, the last one included, so the count equals that of the
  // topology requests.
  EXPECT_EQ(countLines(log.lines(),
                       "[WARNING] Could not establish metadata session but a retry "
                       "will be attempted: temporary issue while fetching cluster "
                       "topology"),
            requests.size());
}

TEST_F(MasterSession, DefinitiveRefusalEndsStart) {
  // The fake now expects a password other than the one the client is configured with.
  cluster.setCredentials("user", "another-password");
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  // A wrong password is not a temporary problem, so the exception leaves start() directly instead
  // of being wrapped in AllRetriesFailedException.
  EXPECT_THAT([&] { connection->start(); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "error while establishing session with the master server: " +
                  statusText(VyrStatus::kIncorrectPassword)));
  // A single login proves that nothing was retried.
  EXPECT_EQ(master->received(cltoma::registerClient::kType).size(), 1u);
  stop();
  EXPECT_TRUE(hasEntry(log.lines(),
                       "[WARNING] Error registering to the master metadata server "
                       "at 127.0.0.1:" +
                           std::to_string(master->port()) +
                           " (UUID master-uuid) while registering session: "));
}

// The deadline is checked after a run, not before it, so even a timeout of zero gives the
// operation one try.
TEST(RetryWithBackoff, PassedDeadlineRunsOnce) {
  int runs = 0;
  const Timeout deadline(std::chrono::nanoseconds(0));
  EXPECT_THAT(
      [&] {
        // The final exception takes its status from the wrapped cause, which is how kNotTheMaster
        // gets through to the caller.
        retryWithBackoff(deadline, 1000, [&] {
          ++runs;
          throw RetryWithBackoffException(
              "again", std::make_exception_ptr(VyrError(VyrStatus::kNotTheMaster)));
        });
      },
      testing::Throws<AllRetriesFailedException>(
          testing::Property(&Exception::status, VyrStatus::kNotTheMaster)));
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(retryWithBackoff(Timeout(1s), 1000, [] { throw Exception("other"); }), Exception);
  // The draws are random, so a hundred of them are checked against the range; both ends are
  // allowed values.
  for (int i = 0; i < 100; ++i) {
    const std::int64_t value = randomInRange(800, 1200);
    EXPECT_GE(value, 800);
    EXPECT_LE(value, 1200);
  }
}

TEST_F(MasterSession, ChangedFlagsRefreshTheSessionOnce) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  connection->start();
  // Changed in the configuration of a running connection, which has to notice the difference by
  // itself. 0x61 and 0x71 are the 97 and 113 of the log line.
  config.registrationFlags = 0x71;
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 2));
  // Dispatcher passes that would refresh the session again if they were to.
  std::this_thread::sleep_for(100ms);
  const auto packets = master->received(cltoma::registerClient::kType);
  // One registration and one refresh: the new flags must be remembered as sent, or each later pass
  // would refresh again.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].bytes, cltoma::registerClient::serializeRefreshSession(1, 0x71).bytes());
  stop();
  EXPECT_TRUE(hasLine(log.lines(),
                      "[INFO] registration flags changed via .-params from 97 to 113 "
                      "- refreshing session #1"));
}

TEST_F(MasterSession, OlderMastersAreNotRefreshed) {
  master = &cluster.addServer(Role::kMaster, "master-uuid", Version{5, 11, 0});
  makeConnection();
  connection->start();
  // The same change that makes a 5.13.1 master get a refresh; at 5.11.0 it must have no effect.
  config.registrationFlags = 0x71;
  // Dispatcher passes that would refresh the session if they were to.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(master->received(cltoma::registerClient::kType).size(), 1u);
}

TEST_F(MasterSession, RisenMasterVersionRefreshes) {
  master = &cluster.addServer(Role::kMaster, "master-uuid", Version{5, 12, 0});
  makeConnection();
  connection->start();
  // Upgraded, the master comes back and the session is reclaimed there.
  master->setVersion(Version{5, 13, 1});
  // The version is raised before the drop, so the next connection is the first to report 5.13.1.
  master->drop();
  // The three logins are the registration, the reclaim on the new connection (form 3) and the
  // refresh that follows it (form 7).
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 3));
  stop();
  const auto logins = master->received(cltoma::registerClient::kType);
  EXPECT_EQ(logins[1].version, 3u);
  EXPECT_EQ(logins[2].version, 7u);
  EXPECT_TRUE(hasLine(log.lines(),
                      "[INFO] vyr-master version changed from 5.12.0 to 5.13.1 - "
                      "refreshing session #1"));
}

// The checks of the topology that a server reports on a fresh connection.
class SyncTopology : public MasterSession {
 protected:
  // The connection is made but not started, so only the calls through the peer change its epoch.
  SyncTopology() {
    makeConnection();
    master = &cluster.addServer(Role::kMaster, "master-uuid");
  }

  // The record holds what the client believes about the server, and isShadow the role it wants to
  // register for. A new socket to the master is opened for each check.
  void sync(ConnectionRecord& record, bool isShadow) {
    AprSocket socket = connectTo(*master);
    peer->syncTopology(socket, record, isShadow);
  }
};

TEST_F(SyncTopology, AcceptsAndRefuses) {
  const std::string address = "127.0.0.1:" + std::to_string(master->port());
  cluster.setEpoch(5);
  // UUID and address both match the fake master, so later refusals of this record come from the
  // role, the epoch or the empty topology.
  ConnectionRecord good(ConnectionRecord::Kind::kMetadataServer, "master-uuid", addressOf(*master),
                        {});
  EXPECT_NO_THROW(sync(good, false));
  // An accepted topology sets the connection's epoch to the reported one.
  EXPECT_EQ(peer->epoch(), 5u);

  EXPECT_THAT([&] { sync(good, true); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "client wants to register to " + address +
                  " as a shadow, but the server reports that it is the master now"));
  // The role is switched for one check and then restored, so that the UUID check below isn't
  // refused for its role.
  master->setRole(Role::kShadow);
  EXPECT_THAT([&] { sync(good, false); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "client wants to register to " + address +
                  " as the master, but the server reports that it is a shadow now"));
  master->setRole(Role::kMaster);

  // The address is the master's but the UUID is another, as if a different server had taken the
  // place of the recorded one.
  ConnectionRecord moved(ConnectionRecord::Kind::kMetadataServer, "old-uuid", addressOf(*master),
                         {});
  EXPECT_THAT([&] { sync(moved, false); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "the server at " + address +
                  " has reported a changed UUID (from old-uuid to master-uuid); giving up "
                  "connecting"));
  // Besides throwing, the check marks the record as superseded.
  EXPECT_EQ(moved.serverStatus, ServerStatus::kSuperseded);

  // With the client at epoch 9, the server's topology of epoch 5 is older and must be refused.
  peer->setEpoch(9);
  EXPECT_THAT([&] { sync(good, false); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "Received topology with epoch 5, which is less than the current epoch 9, from " +
                  address));
  cluster.setTopology({});
  EXPECT_THAT([&] { sync(good, false); }, testing::ThrowsMessage<MasterConnectionException>(
                                              "Received topology without entries from " + address));
  // Neither refused topology may change the epoch, so it is still 9.
  EXPECT_EQ(peer->epoch(), 9u);
}

}  // namespace
}  // namespace master_session_test
