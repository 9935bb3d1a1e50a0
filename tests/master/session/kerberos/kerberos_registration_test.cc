// Registering a session with a Kerberos ticket: the login form by master
// version, the master's proof, and the half-made session given back when the
// proof fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_session.h"
#include "support/eventually.h"
#include "support/kdc/test_kdc.h"

namespace master_session_test {
namespace {

using fake_master::Action;
using fake_master::Version;

constexpr const char* kNetbiosName = "Vyr-Master01";

class KerberosRegistration : public MasterSession {
 protected:
  void SetUp() override {
    if (std::string tool = TestKdc::missingTool(); !tool.empty()) {
      GTEST_SKIP() << "the Kerberos tool " << tool << " is not installed (run scripts/setup)";
    }
    // The only service the realm knows: a token for any other name is refused.
    kdc.emplace(std::vector<std::string>{std::string("vyr/") + kNetbiosName});
    kdc->obtainTicket();
    config.kerberos = true;
    config.masterNetbiosName = kNetbiosName;
    config.user.clear();
    config.password.clear();
  }

  // Destroyed after the connection (the fixture's destructor shuts it down
  // first), so the environment stays pointed at the realm while it runs.
  std::optional<TestKdc> kdc;
};

TEST_F(KerberosRegistration, LoginFormByMasterVersion) {
  const struct {
    Version version;
    std::uint32_t form;
  } cases[] = {{{5, 13, 0}, 9}, {{5, 12, 9}, 6}, {{2, 14, 0}, 4}};
  // The tls option plays no part in a Kerberos login.
  config.tls = true;
  std::size_t registered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    fake_master::FakeCluster cluster;
    cluster.setNopInterval(fake_master::Duration(0));
    FakeServer& master = cluster.addServer(Role::kMaster, "m", c.version);
    config.port = cluster.advertiser().port();
    MasterConnection connection(
        config, [] {}, fastTimings());
    connection.start();
    EXPECT_EQ(connection.getSessionId(), 1u);
    connection.shutdown();

    const auto logins = master.received(cltoma::registerClient::kType);
    ASSERT_GE(logins.size(), 1u);
    EXPECT_EQ(logins[0].version, c.form);
    EXPECT_TRUE(cluster.received(kTlsStartPacketType).empty());
    const auto session = cluster.session(1);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->kerberos);
    EXPECT_EQ(session->user, std::string(TestKdc::kUser) + "@" + TestKdc::kRealm);
    EXPECT_EQ(session->mountPoint, "M:");
    EXPECT_EQ(session->subfolder, "/");
    EXPECT_EQ(session->flags, c.form == 4 ? 0u : 0x61u);
    EXPECT_EQ(session->hostName, c.form == 9 ? "host" : "");
    EXPECT_TRUE(cluster.violations().empty());
    EXPECT_EQ(countLines(log.lines(), "[INFO] Registered new GSSAPI session(#1)"), ++registered);
    EXPECT_THAT(logText(log.lines()), testing::Not(testing::HasSubstr(session->token)));
  }
}

TEST_F(KerberosRegistration, GarbledProofGivesTheSessionBack) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  master->script(cltoma::registerClient::kType, 9, Action::garbledToken());
  makeConnection();
  // Definitive: not a temporary issue that the start-up would retry.
  try {
    connection->start();
    ADD_FAILURE() << "the registration succeeded";
  } catch (const MasterConnectionTemporaryIssue& e) {
    ADD_FAILURE() << "a temporary issue: " << e.what();
  } catch (const MasterConnectionException& e) {
    EXPECT_EQ(std::string(e.what()), "error while establishing session with the master server: " +
                                         statusText(VyrStatus::kExternalAuthenticationError));
  }
  // One attempt only: the failure is definitive. The session is given back
  // before the failure is raised, but the fake may not have read it yet.
  ASSERT_TRUE(cluster.waitFor(cltoma::registerClient::kType, 2));
  const auto logins = master->received(cltoma::registerClient::kType);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].version, 9u);
  EXPECT_EQ(logins[1].version, 2u);
  EXPECT_EQ(logins[1].bytes, cltoma::registerClient::serializeCloseSession(1).bytes());
  // The fake records a packet before it acts on it: the close may still be
  // under way.
  eventually([&] { return cluster.session(1) && cluster.session(1)->closed; },
             std::chrono::seconds(5));
  ASSERT_TRUE(cluster.session(1));
  EXPECT_TRUE(cluster.session(1)->closed);
  stop();
  EXPECT_TRUE(hasLine(log.lines(),
                      "[WARNING] Error registering to the master metadata server at "
                      "127.0.0.1:" +
                          std::to_string(master->port()) +
                          " (UUID master-uuid) while registering session: " +
                          statusText(VyrStatus::kExternalAuthenticationError)));
  EXPECT_FALSE(hasLine(log.lines(), "[INFO] Registered new GSSAPI session"));
}

TEST_F(KerberosRegistration, RefusalsAndWrongReplyForm) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  fake_master::Writer grant;
  grant.version(fake_master::kDefaultVersion).u32(7).u8(0).string("token-7");
  master->script(cltoma::registerClient::kType, 9,
                 Action::bytesAsGiven(
                     fake_master::makeVersioned(matocl::registerClient::kType, 2, grant.bytes())));
  makeConnection();
  EXPECT_THAT([&] { connection->start(); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "exception while establishing session with the master server\n"
                  "  caused by: cannot register a new metadata session\n"
                  "  caused by: expected packet version 3, got 2"));
  stop();
  stopped = false;
  connection.reset();

  // A refusal reaches the establishment as the master's status and text.
  master->script(cltoma::registerClient::kType, 9,
                 Action::status(VyrStatus::kNoSuchFileOrDirectory, "no such subfolder"));
  makeConnection();
  EXPECT_THAT([&] { connection->start(); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "error while establishing session with the master server: no such subfolder (" +
                  statusText(VyrStatus::kNoSuchFileOrDirectory) + ")"));
}

}  // namespace
}  // namespace master_session_test
