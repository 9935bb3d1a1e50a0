/*
 * Logs in to the fake master with tokens from a GSS client and feeds the master's answer token
 * back into that client. A test KDC supplies the ticket, and one connection carries three logins:
 * one with a garbled answer, one answered properly and one whose token is refused. The test is
 * skipped when a Kerberos tool is missing.
 */
#include <gtest/gtest.h>

#include <optional>

#include "net/gss_client.h"
#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/self_test/raw_client.h"
#include "support/kdc/test_kdc.h"

namespace fake_master {
namespace {

Bytes kerberosLogin(const Bytes& token) {
  Writer w;
  w.version(kDefaultVersion).string("M:").string("/").u64(0).string("h").byteVector(token);
  return makeVersioned(wire::cltoma::kRegisterClient, 9, w.bytes());
}

TEST(FakeClusterKerberosTest, AnswerTokenCompletesTheClientOrIsGarbled) {
  if (std::string tool = TestKdc::missingTool(); !tool.empty()) {
    GTEST_SKIP() << "the Kerberos tool " << tool << " is not installed (run scripts/setup)";
  }
  TestKdc kdc({"vyr/master"});
  kdc.obtainTicket();
  FakeCluster cluster;
  cluster.setNopInterval(Duration(0));
  FakeServer& master = cluster.addServer(Role::kMaster);
  // Scripted once, for version 9, so it meets the first login; the loop below must therefore start
  // with true.
  master.script(wire::cltoma::kRegisterClient, 9, Action::garbledToken());
  RawClient raw(master.port());

  for (bool garbled : {true, false}) {
    SCOPED_TRACE(garbled);
    // A new client for each round, since a security context that failed cannot be continued.
    auto client = WindowsGssClient::create("master");
    raw.send(kerberosLogin(client->initialToken()));
    auto reply = raw.receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ(packetType(*reply), wire::matocl::kRegisterClient);
    ASSERT_EQ(packetVersion(*reply), 3u);
    Reader r(packetPayload(*reply));
    EXPECT_EQ(r.version(), kDefaultVersion);
    const std::uint32_t id = r.u32();
    r.u8();
    EXPECT_EQ(r.string(), cluster.session(id)->token);
    const Bytes answer = r.byteVector();
    r.expectEnd();
    if (garbled) {
      EXPECT_ANY_THROW(client->continueWith(answer));
    } else {
      EXPECT_NO_THROW(client->continueWith(answer));
      // The login packet named no user, so the name has to come from the ticket.
      EXPECT_EQ(cluster.session(id)->user, std::string(TestKdc::kUser) + "@" + TestKdc::kRealm);
    }
  }

  // A token the acceptor refuses is answered with the status form.
  raw.send(kerberosLogin(Bytes{1, 2, 3}));
  auto refusal = raw.receive();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(packetVersion(*refusal), 0u);
  EXPECT_EQ(packetPayload(*refusal)[0], 50);
}

}  // namespace
}  // namespace fake_master
