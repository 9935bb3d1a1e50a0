// The registration exchange inside TLS, against the fake cluster's TLS server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/master_messages_session.h"
#include "support/tls/test_pki.h"

namespace master_session_test {
namespace {

// Registers a handler for the I/O limits that a master sends inside TLS.
void acceptIoLimits(MasterConnection& connection, std::vector<std::string>* sources = nullptr) {
  // The tests here call this between makeConnection and start, so the handler is in place before
  // the registration can bring the packet.
  connection.registerSpecialPacketHandler(matocl::iolimitsConfig::kType,
                                          [sources](const NetworkPacket&, const std::string& s) {
                                            // Without a vector the packet is still accepted; its
                                            // content is dropped.
                                            if (sources != nullptr) {
                                              sources->push_back(s);
                                            }
                                          });
}

TEST_F(MasterSession, RegistrationInsideTls) {
  config.tls = true;
  config.tlsCaFile = cluster.enableTls().string();
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  std::vector<std::string> sources;
  acceptIoLimits(*connection, &sources);
  connection->start();
  // The exchange begins and ends with a topology request, so the second one marks its end. Reading
  // the received packets earlier could find the sequence incomplete.
  ASSERT_TRUE(master->waitFor(kTopologyRequestType, 2));
  std::vector<std::pair<std::uint32_t, fake_master::Phase>> sequence;
  for (const auto& r : master->received()) {
    // The exact list below would break on packets of type 0 or on those of a later connection, so
    // both are left out.
    if (r.connection == 1 && r.type != 0) {
      sequence.emplace_back(r.type, r.phase);
    }
  }
  using fake_master::Phase;
  // Only 4400 and 4403 travel inside TLS: the connection opens in the plain with 4008 and 4402 and
  // is plain again for the last 4008. As the match is exact, an additional or repeated packet
  // fails it too.
  EXPECT_THAT(sequence,
              testing::ElementsAre(std::pair{4008u, Phase::kPlain}, std::pair{4402u, Phase::kPlain},
                                   std::pair{4400u, Phase::kTls}, std::pair{4403u, Phase::kTls},
                                   std::pair{4008u, Phase::kPlain}));
  // Exactly one element: the handler ran once during the registration.
  EXPECT_THAT(sources, testing::ElementsAre(""));
  // The two checks need each other: a client that never sent the password would pass this one, and
  // the next shows that the server did get it, once decrypted.
  EXPECT_FALSE(cluster.wireContains("secret-password"));
  EXPECT_TRUE(cluster.receivedContains("secret-password"));
  EXPECT_TRUE(cluster.violations().empty());
}

TEST_F(MasterSession, TlsRegistrationWantsTheIoLimits) {
  config.tls = true;
  config.tlsCaFile = cluster.enableTls().string();
  // After the switch to TLS the server sends packet 1600, which the registration does not accept
  // at that point.
  cluster.setTlsFollowUp(fake_master::makeVersioned(1600, 0));
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  acceptIoLimits(*connection);
  // Each "caused by" line is one nested exception, from the outermost to the refusal of the
  // packet.
  EXPECT_THAT([&] { connection->start(); },
              testing::ThrowsMessage<MasterConnectionException>(testing::StartsWith(
                  "exception while establishing session with the master server\n"
                  "  caused by: cannot register a new metadata session\n"
                  "  caused by: received unexpected packet 1600")));
}

TEST_F(MasterSession, TlsRefusesACertificateForAnotherHost) {
  config.tls = true;
  config.tlsCaFile = cluster.enableTls().string();
  TestPki pki;
  const auto authority = pki.createAuthority("other");
  const auto certificate = pki.issue("other", "elsewhere", "DNS:elsewhere.test");
  cluster.setTlsCertificate(certificate.certificate, certificate.key);
  // Replaces the path that enableTls gave. The client now trusts the authority that issued the
  // server's certificate, so the refusal comes from the host name in it and not from an unknown
  // issuer.
  config.tlsCaFile = authority.string();
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeConnection();
  acceptIoLimits(*connection);
  // The pattern stops before the innermost cause, so the wording of the TLS failure itself is not
  // pinned.
  EXPECT_THAT([&] { connection->start(); },
              testing::ThrowsMessage<MasterConnectionException>(testing::StartsWith(
                  "exception while establishing session with the master server\n"
                  "  caused by: cannot register a new metadata session\n")));
  // Still 0, as no session was granted.
  EXPECT_EQ(connection->getSessionId(), 0u);
}

}  // namespace
}  // namespace master_session_test
