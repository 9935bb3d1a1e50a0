/*
 * Checks the TLS layer that EncryptedSocket puts over an already connected Socket. Its constructor
 * loads the trust store and runs the whole handshake under a time limit, so the failure tests need
 * only construct it and compare the exception text. Certificates come from a TestPki made anew for
 * each test, and a TlsPeer on loopback plays the server in the mode its first argument names; a
 * LoopbackPeer or StuckSocket takes its place where the handshake must not complete. An AprSocket
 * has to be connected first, and the EncryptedSocket destroyed before the peer is asked how the
 * connection ended.
 */
#include "net/encrypted_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "net/apr_socket.h"
#include "net/loopback_peer.h"
#include "support/failure_text.h"
#include "support/tls/test_pki.h"
#include "support/tls/tls_peer.h"

namespace fs = std::filesystem;

namespace {

// Long enough never to run out on loopback; waits with it end as soon as the
// socket is ready.
constexpr std::int64_t kLongUs = 10'000'000;
// For waits that are meant to run out: "20 milliseconds".
constexpr std::int64_t kShortUs = 20'000;

constexpr const char* kMasterHost = "master.vyr.test";

// A trust store given the way the master connection passes it.
struct TrustStore {
  fs::path path;
  bool isDirectory;
};

std::string handshakeFailure(const std::string& cause) {
  return "TLS handshake failed\n  caused by: " + cause;
}

std::string validationFailure(const std::string& result) {
  return handshakeFailure("TLS certificate validation failure: " + result);
}

std::string readAll(Socket& socket, std::size_t length) {
  std::string data(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    // EXPECT, not ASSERT, because ASSERT returns without a value and this function returns the
    // string.
    EXPECT_TRUE(socket.pollForRead(kLongUs));
    done += socket.read(data.data() + done, static_cast<std::uint32_t>(length - done));
  }
  return data;
}

void writeAll(Socket& socket, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ASSERT_TRUE(socket.pollForWrite(kLongUs));
    done += socket.write(data.data() + done, static_cast<std::uint32_t>(data.size() - done));
  }
}

class EncryptedSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    caFile_ = pki_.createAuthority("vyr-ca");
    pki_.createAuthority("other-ca");
  }

  // A server certificate of the trusted authority with these names.
  TestPki::ServerCertificate serverCertificate(const std::string& altNames) {
    return pki_.issue("vyr-ca", "vyr-master", altNames);
  }

  // A plain connection to `port` on loopback.
  void connect(std::uint16_t port) { inner_.connect("127.0.0.1", port, kLongUs); }

  TrustStore caFile() const { return {caFile_, false}; }

  TestPki pki_;
  fs::path caFile_;
  // The fixture owns the plain connection, so it outlives an EncryptedSocket made over it in a
  // test body and can be used again afterwards.
  AprSocket inner_;
};

struct AcceptedCase {
  // Becomes part of the test's name, so it must be unique in its suite and hold only letters,
  // digits and underscores.
  const char* name;
  const char* host;
  const char* altNames;
  bool caDirectory;
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class AcceptedCertificateTest : public EncryptedSocketTest,
                                public testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedCertificateTest, CarriesDataBothWaysAndClosesWithAnAlert) {
  const AcceptedCase& c = GetParam();
  TrustStore trust = caFile();
  if (c.caDirectory) {
    // Another authority beside the right one; the directory is loaded whole.
    const fs::path directory = pki_.folder() / "trusted";
    fs::create_directory(directory);
    fs::copy_file(pki_.folder() / "other-ca.pem", directory / "a.pem");
    fs::copy_file(caFile_, directory / "b.pem");
    trust = {directory, true};
  }
  const auto server = serverCertificate(c.altNames);
  TlsPeer peer("echo", server.certificate, server.key);
  connect(peer.port());
  {
    // Lives in its own block because its destructor sends the close alert, which must be out
    // before peer.finish() reports what the peer saw.
    EncryptedSocket socket(inner_, trust.path, trust.isDirectory, kLongUs, c.host);
    const std::string first = "registration";
    const std::string second = " with password";
    const IoBuffer buffers[] = {{first.data(), static_cast<std::uint32_t>(first.size())},
                                {second.data(), static_cast<std::uint32_t>(second.size())}};
    EXPECT_EQ(socket.writev(buffers), first.size() + second.size());
    EXPECT_EQ(readAll(socket, first.size() + second.size()), first + second);

    // A short read keeps the rest of the record for the next one, and the
    // poll answers from what is kept.
    EXPECT_EQ(socket.write("hello", 5), 5u);
    char head[2];
    ASSERT_EQ(socket.read(head, sizeof(head)), 2u);
    EXPECT_EQ(std::string(head, 2), "he");
    EXPECT_TRUE(socket.pollForRead(0));
    EXPECT_EQ(readAll(socket, 3), "llo");
    EXPECT_FALSE(socket.pollForRead(0));
  }
  EXPECT_EQ(peer.finish(), "close_notify\n");
}

// The wildcard case also gives the host in upper case, so it covers two rules: *.vyr.test matches
// the label master, and letter case does not count.
INSTANTIATE_TEST_SUITE_P(
    Trust, AcceptedCertificateTest,
    testing::Values(AcceptedCase{"CaFile", kMasterHost, "DNS:master.vyr.test", false},
                    AcceptedCase{"CaDirectory", kMasterHost, "DNS:master.vyr.test", true},
                    AcceptedCase{"WildcardName", "MASTER.vyr.test", "DNS:*.vyr.test", false},
                    AcceptedCase{"IpEntry", "127.0.0.1", "DNS:localhost,IP:127.0.0.1", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectedCase {
  const char* name;
  const char* host;
  const char* authority;
  const char* altNames;
  const char* failure;
  // Cases that leave this out are signed with SHA-256, so the digest is not what fails them.
  const char* digest = "sha256";
};

void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

class RejectedCertificateTest : public EncryptedSocketTest,
                                public testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedCertificateTest, FailsTheHandshake) {
  const RejectedCase& c = GetParam();
  const auto server = pki_.issue(c.authority, "vyr-master", c.altNames, c.digest);
  TlsPeer peer("echo", server.certificate, server.key);
  connect(peer.port());
  // The handshake runs in the constructor, so a temporary is enough: it throws before there is an
  // object to use.
  EXPECT_EQ(
      thrownText<TlsException>([&] { EncryptedSocket(inner_, caFile_, false, kLongUs, c.host); }),
      validationFailure(c.failure));
}

constexpr const char* kNameMismatch = "Certificate does not match provided name";

INSTANTIATE_TEST_SUITE_P(
    Trust, RejectedCertificateTest,
    testing::Values(
        RejectedCase{"UntrustedAuthority", kMasterHost, "other-ca", "DNS:master.vyr.test",
                     "Certificate issuer not found"},
        RejectedCase{"OtherHost", kMasterHost, "vyr-ca", "DNS:other.vyr.test", kNameMismatch},
        // The name in the subject alone does not count.
        RejectedCase{"CommonNameOnly", "vyr-master", "vyr-ca", "", kNameMismatch},
        RejectedCase{"PartialWildcard", kMasterHost, "vyr-ca", "DNS:mast*.vyr.test", kNameMismatch},
        RejectedCase{"IpHostWithoutIpEntry", "127.0.0.1", "vyr-ca", "DNS:127.0.0.1,DNS:localhost",
                     kNameMismatch},
        RejectedCase{"IpHostWithOtherIpEntry", "127.0.0.1", "vyr-ca", "IP:127.0.0.2",
                     kNameMismatch},
        RejectedCase{"NameHostWithIpEntry", "localhost", "vyr-ca", "IP:127.0.0.1", kNameMismatch},
        RejectedCase{"Sha1Signature", kMasterHost, "vyr-ca", "DNS:master.vyr.test",
                     "Hash function used is considered too weak for security", "sha1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncryptedSocketTest, HandshakeEndedByTheServerFails) {
  const auto server = serverCertificate("DNS:master.vyr.test");
  TlsPeer peer("refuse", server.certificate, server.key);
  connect(peer.port());
  EXPECT_EQ(thrownText<TlsException>(
                [&] { EncryptedSocket(inner_, caFile_, false, kLongUs, kMasterHost); }),
            handshakeFailure("the server closed the TLS channel during the handshake "
                             "(alert: protocol_version)"));
}

TEST_F(EncryptedSocketTest, ReadReturnsZeroAfterThePeerClosed) {
  const auto server = serverCertificate("DNS:master.vyr.test");
  TlsPeer peer("close", server.certificate, server.key);
  connect(peer.port());
  EncryptedSocket socket(inner_, caFile_, false, kLongUs, kMasterHost);
  EXPECT_EQ(readAll(socket, 3), "bye");
  char byte;
  EXPECT_EQ(socket.read(&byte, 1), 0u);
  EXPECT_EQ(socket.read(&byte, 1), 0u);
}

TEST_F(EncryptedSocketTest, SkippingTheCloseAlertLeavesAPlainConnection) {
  const auto server = serverCertificate("DNS:master.vyr.test");
  TlsPeer peer("unwrap", server.certificate, server.key);
  connect(peer.port());
  {
    EncryptedSocket socket(inner_, caFile_, false, kLongUs, kMasterHost);
    EXPECT_EQ(socket.write("END", 3), 3u);
    // The reply is read through the TLS layer before it goes; inner_ would deliver it still
    // encrypted, ahead of PONG.
    EXPECT_EQ(readAll(socket, 3), "ACK");
    // Without this the destructor would send a TLS alert, and the peer, back to plain reading,
    // would get its bytes ahead of PING.
    socket.skipCloseNotify();
  }
  writeAll(inner_, "PING");
  EXPECT_EQ(readAll(inner_, 4), "PONG");
  EXPECT_EQ(peer.finish(), "plain PING\n");
}

TEST_F(EncryptedSocketTest, SilentServerRunsOutTheReceiveTimeLimit) {
  LoopbackPeer silent;  // completes the connect from its backlog, never answers
  connect(silent.port());
  try {
    EncryptedSocket(inner_, caFile_, false, kShortUs, kMasterHost);
    FAIL() << "no exception";
  } catch (const TimeoutException& failure) {
    EXPECT_STREQ(failure.what(), "timeout (20 milliseconds) while receiving encrypted payload");
  }
}

TEST_F(EncryptedSocketTest, TricklingServerRunsOutTheLimitOfTheWholeHandshake) {
  LoopbackPeer trickler;
  connect(trickler.port());
  trickler.acceptConnection();
  // The head of a handshake record of 16 KiB, then one byte every 2 ms: each
  // wait ends long before the limit, the record never completes.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // The string ends before its zero byte, so head.size() is 4 and the fifth byte comes from the
    // filler below. The client therefore sees 16 03 03 40 00, a record length of 0x4000 = 16384,
    // which at 2 ms a byte would take over 32 seconds.
    const std::string head = "\x16\x03\x03\x40\x00";
    for (std::size_t sent = 0; !stop; ++sent) {
      const char byte = sent < head.size() ? head[sent] : '\0';
      if (::send(trickler.connectionDescriptor(), &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Kept and compared after the join: leaving the test before it would destroy a joinable
  // std::thread, which terminates the program. If nothing is thrown the text stays empty and the
  // comparison fails.
  std::string failure;
  try {
    EncryptedSocket(inner_, caFile_, false, kShortUs, kMasterHost);
  } catch (const TimeoutException& timeout) {
    failure = timeout.what();
  }
  stop = true;
  feeder.join();
  EXPECT_EQ(failure, "timeout (20 milliseconds) while receiving encrypted payload");
}

// A connection that is never writable.
class StuckSocket : public Socket {
 public:
  std::uint32_t read(void*, std::uint32_t) override { return 0; }
  std::uint32_t write(const void*, std::uint32_t) override { return 0; }
  std::uint32_t writev(std::span<const IoBuffer>) override { return 0; }
  bool pollForRead(std::int64_t) override { return false; }
  // Answers false at once, as a wait that ran out would, so the test does not depend on filling a
  // real socket's buffer.
  bool pollForWrite(std::int64_t) override { return false; }
};

TEST_F(EncryptedSocketTest, UnwritableConnectionRunsOutTheSendTimeLimit) {
  StuckSocket stuck;
  try {
    // In TLS the client speaks first, so the handshake meets the send limit before it waits for
    // any answer.
    EncryptedSocket(stuck, caFile_, false, kShortUs, kMasterHost);
    FAIL() << "no exception";
  } catch (const TimeoutException& failure) {
    EXPECT_STREQ(failure.what(), "timeout (20 milliseconds) while sending encrypted payload");
  }
}

TEST_F(EncryptedSocketTest, UnusableTrustStoreFailsBeforeAnyByteIsSent) {
  const fs::path empty = pki_.folder() / "empty";
  fs::create_directory(empty);
  const fs::path missing = pki_.folder() / "missing";
  // The causes differ by how the path fails: a file that cannot be opened, a PEM block of the
  // wrong kind, or a folder that gives no certificate, where a missing one reads like an empty
  // one.
  const struct {
    TrustStore trust;
    std::string cause;
  } cases[] = {
      // Neither CA option given: the master connection passes an empty file name.
      {{"", false}, "I/O error: DataSource: Failure opening file "},
      {{missing, false}, "I/O error: DataSource: Failure opening file " + missing.string()},
      {{pki_.folder() / "vyr-ca.key", false},
       "CERTIFICATE decoding failed with Unexpected PEM label for CERTIFICATE of PRIVATE KEY"},
      {{empty, true}, "no certificate found in CA directory " + empty.string()},
      {{missing, true}, "no certificate found in CA directory " + missing.string()},
  };
  LoopbackPeer listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trust.path);
    AprSocket inner;
    inner.connect("127.0.0.1", listener.port(), kLongUs);
    listener.acceptConnection();
    EXPECT_EQ(thrownText<TlsException>([&] {
                EncryptedSocket(inner, c.trust.path, c.trust.isDirectory, kLongUs, kMasterHost);
              }),
              "Constructing TLS client failed\n  caused by: " + c.cause);
    char byte;
    // The result tells three states apart: 1 would be a byte of the handshake, 0 a closed
    // connection, and -1 with EAGAIN an open one on which nothing has come.
    EXPECT_EQ(::recv(listener.connectionDescriptor(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
}

}  // namespace
