// A local user who is neither root nor the mounting user, attacking the
// mount's master session through the master proxy: several processes of
// user nobody hold as many proxy connections as they can while others send
// malformed and hostile tool packets, one of them a request larger than the
// master takes. The mount's own I/O must go on on the same master connection,
// with its data intact.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/another_user.h"
#include "support/eventually.h"
#include "support/fake_tool/fake_tool_client.h"
#include "support/file_contents.h"
#include "support/mounted_client/mount_fixture.h"
#include "support/random_bytes.h"

namespace {

using fake_master::Bytes;
using fake_tool::FakeToolClient;

constexpr std::uint32_t kNobody = 65534;
constexpr unsigned kClientDescriptors = 1024;
constexpr unsigned kHeldConnections = 500;
constexpr int kSenders = 4;

int connectTo(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds up to `slots.size()` connections, opening a new one for each that
// the proxy closes, until it is killed. System calls only.
int holdConnections(const sockaddr_in& address, std::vector<pollfd>& slots) {
  for (;;) {
    for (pollfd& slot : slots) {
      if (slot.fd < 0) {
        slot.fd = connectTo(address);
        slot.events = POLLIN;
      }
    }
    if (::poll(slots.data(), slots.size(), 100) > 0) {
      for (pollfd& slot : slots) {
        std::uint8_t byte = 0;
        if (slot.fd >= 0 && slot.revents != 0 && ::recv(slot.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          ::close(slot.fd);
          slot.fd = -1;
        }
      }
    }
  }
}

// Sends each packet on a connection of its own, reads what comes back until
// the proxy closes, and starts over, until killed.
int sendPackets(const sockaddr_in& address, const std::vector<Bytes>& packets,
                std::array<std::uint8_t, 65536>& buffer) {
  for (;;) {
    for (const Bytes& packet : packets) {
      const int fd = connectTo(address);
      if (fd < 0) {
        continue;
      }
      // The proxy serves the request, then finds the end of the connection.
      if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) >= 0 &&
          ::shutdown(fd, SHUT_WR) == 0) {
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, 10000) > 0 && ::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
      }
      ::close(fd);
    }
  }
}

// Requests that a tool of user nobody may send, and bad packets, each on a
// connection of its own.
std::vector<Bytes> hostilePackets() {
  const fake_tool::ToolCredentials nobody{kNobody, kNobody, 1};
  const fake_tool::ToolCredentials root{0, 0, 1};
  fake_tool::PermissionChange change;
  change.groups.assign(1000, kNobody);
  change.entries.push_back({1, 9, 0, 0});  // PermissionType 9: out of range
  std::map<std::string, std::string> filter;
  for (int i = 0; i < 1000; ++i) {
    filter[std::to_string(i)] = std::string(100, 'f');
  }
  return {
      FakeToolClient::openFile(nobody, "/welcome.txt", 0xFF, ~0U, 0),
      FakeToolClient::setPermissions("/", nobody, change),
      FakeToolClient::setPermissions("/", root, {}),
      FakeToolClient::subtreeSetSpecialIdsClaiming(nobody, "/", 1000000),
      FakeToolClient::withHeaderLength(FakeToolClient::nop(), 0x7FFFFFFF),
      FakeToolClient::forwarded(wire::cltoma::kSetPermissions, 0, 0, Bytes(40, 0xFF)),
      FakeToolClient::forwardedWithoutMessageId(wire::cltoma::kSetPermissions, 0),
      FakeToolClient::withVersion(FakeToolClient::listLocks(nobody, "/"), 1),
      FakeToolClient::truncated(FakeToolClient::openFile(nobody, "/welcome.txt", 0, 0, 0), 3),
      FakeToolClient::snapshot("/welcome.txt", std::string("/").append(300, 's'), nobody, true),
      FakeToolClient::exchangeData("/welcome.txt", "/data/two-chunks.bin", nobody),
      FakeToolClient::findObjectStorageLinks(nobody, "/", 0, filter),
      FakeToolClient::listOpenFiles(nobody, ""),
      FakeToolClient::subtreeSetFlags(nobody, "/data/../..", ~0ULL, ~0ULL),
  };
}

// A well-formed request of nobody's own, larger than the master takes: each
// string is within what the proxy reads, the whole is over 64 MiB.
Bytes oversizedRequest() {
  std::map<std::string, std::string> filter;
  for (int i = 0; i < 80; ++i) {
    filter[std::to_string(i)] = std::string(900000, 'v');
  }
  return FakeToolClient::findObjectStorageLinks({kNobody, kNobody, 1}, "/", 0, filter);
}

class MasterProxyAttack : public MountFixture {
 protected:
  MountedClientOptions options() override {
    MountedClientOptions options;
    options.arguments = {"--master-proxy=yes"};
    options.descriptorLimit = kClientDescriptors;
    return options;
  }

  void TearDown() override {
    for (pid_t child : attackers_) {
      if (child <= 0) {
        continue;  // never started: -1 would signal every process
      }
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
    }
    MountFixture::TearDown();
  }

  std::uint16_t proxyPort() const {
    std::smatch match;
    const std::string log = client_->log();
    const std::regex line("Master proxy listening on 127\\.0\\.0\\.1:([0-9]+)");
    return std::regex_search(log, match, line)
               ? static_cast<std::uint16_t>(std::stoi(match[1].str()))
               : 0;
  }

  fake_master::FakeCluster& cluster() { return client_->cluster().cluster(); }
  // The minicluster's only master is its topology advertiser.
  fake_master::FakeServer& master() { return cluster().advertiser(); }

  std::vector<pid_t> attackers_;
};

// One process of nobody sends a request larger than the master takes; once
// the proxy has read it, another holds 500 connections (far more than the
// proxy serves one user, or all) while four more send bad packets and
// requests. The mount copies 8 MiB files the while.
TEST_F(MasterProxyAttack, HeldConnectionsAndHostilePacketsOfAnotherUserLeaveTheSessionAlone) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(proxyPort());
  ASSERT_NE(address.sin_port, 0) << client_->log();

  const int connectionsBefore = master().connectionCount();
  // Everything the children touch is made before they are forked.
  const std::vector<Bytes> oversized{oversizedRequest()};
  const std::vector<Bytes> packets = hostilePackets();
  std::vector<pollfd> slots(kHeldConnections, pollfd{-1, 0, 0});
  std::array<std::uint8_t, 65536> buffer{};
  attackers_.push_back(startAsNobody(0, [&] { return sendPackets(address, oversized, buffer); }));
  // The request has been read: refused by the proxy, or sent to the master.
  EXPECT_TRUE(eventually([&] {
    return client_->log().find("Master proxy refused a request of user 65534: more than") !=
               std::string::npos ||
           master().connectionCount() > connectionsBefore;
  }));
  attackers_.push_back(startAsNobody(kHeldConnections + 64,
                                     [&] { return holdConnections(address, slots); }));
  for (int i = 0; i < kSenders; ++i) {
    attackers_.push_back(startAsNobody(0, [&] { return sendPackets(address, packets, buffer); }));
  }
  for (pid_t child : attackers_) {
    ASSERT_GT(child, 0);
  }

  // The mount's own copies, on the session that the attack goes at.
  const std::vector<std::uint8_t> data = randomBytes(8 << 20, 103);
  const std::string original(data.begin(), data.end());
  writeAll(client_->path("original.bin"), original);
  for (int i = 0; i < 2; ++i) {
    const std::string copy = client_->path("copy" + std::to_string(i) + ".bin");
    writeAll(copy, readAll(client_->path("original.bin")));
    EXPECT_EQ(readAll(copy), original) << copy;
  }

  // Still the first connection and session: nothing made the master end it.
  EXPECT_EQ(master().connectionCount(), connectionsBefore) << client_->log();
  for (const fake_master::Session& session : cluster().sessions()) {
    EXPECT_EQ(session.reclaims, 0) << client_->log();
  }
  for (const std::string& violation : cluster().violations()) {
    ADD_FAILURE() << violation;
  }
}

}  // namespace
