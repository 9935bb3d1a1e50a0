/*
 * Takes connections to the fake master from plain text into TLS and back, once with OpenSSL as the
 * client and once with the client's own socket classes. A start packet in plain text opens TLS on
 * the same socket, and an end packet inside TLS closes it again. The side that reads must take
 * exactly the packets sent in one phase before the next begins, or encrypted bytes would be parsed
 * as plain ones. The fake's record of phases and of bytes on the wire then shows what was
 * protected.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "config/configuration.h"
#include "net/apr_socket.h"
#include "net/encrypted_socket.h"
#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/self_test/raw_client.h"

namespace fake_master {
namespace {

// OpenSSL's client over the raw client's socket, checking the fake's
// certificate against the authority and the address 127.0.0.1.
class TlsClient {
 public:
  // Peer verification makes the handshake fail when the certificate does not fit the authority or
  // the address. The descriptor is borrowed: SSL_set_fd leaves closing it to its owner, so the
  // RawClient must outlive this object.
  TlsClient(int fd, const std::filesystem::path& authority) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_locations(context_, authority.c_str(), nullptr), 1);
    ssl_ = SSL_new(context_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd);
  }
  // SSL_free sends no closing alert, so nothing encrypted follows the plain text the test sends
  // after the end of TLS.
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  bool connect() { return SSL_connect(ssl_) == 1; }
  std::string protocol() const { return SSL_get_version(ssl_); }
  void write(const Bytes& bytes) {
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // Unlike RawClient::receive this returns a NOP like any other packet, which is why the tests set
  // the NOP interval to 0.
  Bytes readPacket() {
    Bytes packet(8);
    readExact(packet.data(), 8);
    packet.resize(8 + packetLength(packet));
    readExact(packet.data() + 8, packet.size() - 8);
    return packet;
  }

 private:
  void readExact(std::uint8_t* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      // SSL_read hands out at most one record at a time, so a packet may need several calls.
      const int n = SSL_read(ssl_, buffer + done, static_cast<int>(count - done));
      if (n <= 0) throw std::runtime_error("TLS client: read failed");
      done += static_cast<std::size_t>(n);
    }
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST(FakeClusterTlsTest, LoginInsideTlsThenPlainTextReadIntact) {
  FakeCluster cluster;
  cluster.setNopInterval(Duration(0));
  cluster.setCredentials("user", "very-secret");
  const auto authority = cluster.enableTls();
  FakeServer& master = cluster.addServer(Role::kMaster);

  RawClient raw(master.port());
  // No reply to this packet is read: the next bytes from the server already belong to the
  // handshake.
  raw.send(makeVersioned(wire::kTlsStartPacketType, 0));
  TlsClient tls(raw.fd(), authority);
  ASSERT_TRUE(tls.connect());
  EXPECT_EQ(tls.protocol(), "TLSv1.2");

  Writer login;
  login.version(kDefaultVersion).string("user").string("very-secret").string("M:").string("/");
  login.u64(0).string("h");
  tls.write(makeVersioned(wire::cltoma::kRegisterClient, 8, login.bytes()));
  const Bytes reply = tls.readPacket();
  EXPECT_EQ(packetType(reply), wire::matocl::kRegisterClient);
  EXPECT_EQ(packetVersion(reply), 2u);
  // Inside TLS a second packet follows the login reply. It has to be read here, or raw.receive
  // would later find its encrypted record in front of the plain reply.
  const Bytes followUp = tls.readPacket();
  EXPECT_EQ(followUp, makeVersioned(wire::matocl::kIolimitsConfig, 1, Bytes(12, 0)));

  // The end of TLS and a plain request right behind it, in one burst.
  tls.write(makeVersioned(wire::kTlsEndPacketType, 0));
  raw.send(makePacket(wire::cltoma::kInfo, {}));
  auto info = raw.receive();
  ASSERT_TRUE(info);
  EXPECT_EQ(packetType(*info), wire::matocl::kInfo);

  ASSERT_TRUE(cluster.waitFor(wire::cltoma::kInfo));
  auto all = master.received();
  // TLS start, login, TLS end and info; the handshake itself is not recorded as a request.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].phase, Phase::kPlain);  // TLS start
  EXPECT_EQ(all[1].phase, Phase::kTls);    // registerClient
  EXPECT_EQ(all[2].type, wire::kTlsEndPacketType);
  EXPECT_EQ(all[2].phase, Phase::kTls);
  EXPECT_EQ(all[3].phase, Phase::kPlain);  // info, intact
  // The two searches differ: the first sees what the fake decrypted, the second the bytes as they
  // crossed the socket.
  EXPECT_TRUE(cluster.receivedContains("very-secret"));
  EXPECT_FALSE(cluster.wireContains("very-secret"));
  EXPECT_TRUE(cluster.violations().empty());
}

// Sockets read their buffer size from the process's configuration.
class ConfigurationEnvironment : public testing::Environment {
 public:
  void SetUp() override { setProcessConfiguration(std::make_unique<Configuration>()); }
};

// The variable exists for its initializer, which registers the environment before the tests start.
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] testing::Environment* const configurationEnvironment =
    testing::AddGlobalTestEnvironment(new ConfigurationEnvironment);

// Whole packets from one of the client's sockets (plain or TLS).
Bytes readPacket(Socket& socket) {
  // A read may return part of what was asked for, so this loops until the count is reached. The
  // time limit applies to each wait, not to the whole packet, and a read of 0 must throw or the
  // loop would never end.
  auto fill = [&socket](std::uint8_t* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      if (!socket.pollForRead(5'000'000)) throw std::runtime_error("no packet in time");
      const std::uint32_t n = socket.read(buffer + done, static_cast<std::uint32_t>(count - done));
      if (n == 0) throw std::runtime_error("connection ended");
      done += n;
    }
  };
  Bytes packet(8);
  fill(packet.data(), 8);
  packet.resize(8 + packetLength(packet));
  fill(packet.data() + 8, packet.size() - 8);
  return packet;
}

// A failed ASSERT leaves this function but not the test that called it.
void writePacket(Socket& socket, const Bytes& packet) {
  std::size_t done = 0;
  while (done < packet.size()) {
    ASSERT_TRUE(socket.pollForWrite(5'000'000));
    done += socket.write(packet.data() + done, static_cast<std::uint32_t>(packet.size() - done));
  }
}

// The client's own TLS layer (Botan) against the fake's OpenSSL server: the
// reclaim inside TLS, the follow-up packet, and plain text after the end of
// TLS without a closing alert.
TEST(FakeClusterTlsTest, ClientTlsSocketReclaimsAndLeavesTls) {
  FakeCluster cluster;
  cluster.setNopInterval(Duration(0));
  const auto authority = cluster.enableTls();
  FakeServer& master = cluster.addServer(Role::kMaster);

  AprSocket inner;
  inner.connect("127.0.0.1", master.port(), 5'000'000);
  Writer login;
  login.version(kDefaultVersion).string("user").string("").string("M:").string("/").u64(0);
  login.string("h");
  // The first login goes in plain text to obtain the session ID and token that the reclaim inside
  // TLS presents.
  writePacket(inner, makeVersioned(wire::cltoma::kRegisterClient, 8, login.bytes()));
  ASSERT_EQ(packetVersion(readPacket(inner)), 2u);
  const Session session = cluster.sessions().at(0);

  writePacket(inner, makeVersioned(wire::kTlsStartPacketType, 0));
  {
    // The block ends the TLS socket before inner, which it wraps, is used for plain text again.
    EncryptedSocket tls(inner, authority.string(), false, 5'000'000, "127.0.0.1");
    Writer reclaim;
    reclaim.version(kDefaultVersion).u32(session.id).string("user").string(session.token);
    writePacket(tls, makeVersioned(wire::cltoma::kRegisterClient, 3, reclaim.bytes()));
    // The status form again, with first byte 0 for success where a refused login has its error
    // code.
    EXPECT_EQ(readPacket(tls),
              makeVersioned(wire::matocl::kRegisterClient, 0, Bytes{0, 0, 0, 0, 1, 0}));
    // Read while TLS is still up, so that no encrypted record is left for inner.
    EXPECT_EQ(packetType(readPacket(tls)), wire::matocl::kIolimitsConfig);
    writePacket(tls, makeVersioned(wire::kTlsEndPacketType, 0));
    // A closing alert sent when the socket goes would reach the server after the end packet, where
    // it expects plain text.
    tls.skipCloseNotify();
  }
  writePacket(inner, makeVersioned(wire::cltoma::kChunkSizeBits, 0));
  EXPECT_EQ(readPacket(inner), makeVersioned(wire::matocl::kChunkSizeBits, 0, Bytes{26}));
  // The login in plain text does not count as a reclaim; the one inside TLS does, and it kept the
  // same session.
  EXPECT_EQ(cluster.session(session.id)->reclaims, 1);
  EXPECT_TRUE(cluster.violations().empty());
}

}  // namespace
}  // namespace fake_master
