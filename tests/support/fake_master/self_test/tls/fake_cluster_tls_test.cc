#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/self_test/raw_client.h"

namespace fake_master {
namespace {

// OpenSSL's client over the raw client's socket, checking the fake's
// certificate against the authority and the address 127.0.0.1.
class TlsClient {
 public:
  TlsClient(int fd, const std::filesystem::path& authority) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_locations(context_, authority.c_str(), nullptr), 1);
    ssl_ = SSL_new(context_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd);
  }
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
  raw.send(makeVersioned(4402, 0));
  TlsClient tls(raw.fd(), authority);
  ASSERT_TRUE(tls.connect());
  EXPECT_EQ(tls.protocol(), "TLSv1.2");

  Writer login;
  login.version(kDefaultVersion).string("user").string("very-secret").string("M:").string("/");
  login.u64(0).string("h");
  tls.write(makeVersioned(4400, 8, login.bytes()));
  const Bytes reply = tls.readPacket();
  EXPECT_EQ(packetType(reply), 4401u);
  EXPECT_EQ(packetVersion(reply), 2u);
  const Bytes followUp = tls.readPacket();
  EXPECT_EQ(followUp, makeVersioned(1528, 1, Bytes(12, 0)));

  // The end of TLS and a plain request right behind it, in one burst.
  tls.write(makeVersioned(4403, 0));
  raw.send(makePacket(510, {}));
  auto info = raw.receive();
  ASSERT_TRUE(info);
  EXPECT_EQ(packetType(*info), 511u);

  ASSERT_TRUE(cluster.waitFor(510));
  auto all = master.received();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].phase, Phase::kPlain);  // 4402
  EXPECT_EQ(all[1].phase, Phase::kTls);    // 4400
  EXPECT_EQ(all[2].type, 4403u);
  EXPECT_EQ(all[2].phase, Phase::kTls);
  EXPECT_EQ(all[3].phase, Phase::kPlain);  // 510, intact
  EXPECT_TRUE(cluster.receivedContains("very-secret"));
  EXPECT_FALSE(cluster.wireContains("very-secret"));
  EXPECT_TRUE(cluster.violations().empty());
}

}  // namespace
}  // namespace fake_master
