// The master proxy as tools meet it over loopback: connections served in
// parallel, closed when silent, cut off or refused, reaped, drained at
// shutdown, an accept loop that keeps going through failures, the identity
// of a tool running as another user, and what unprivileged users can take of
// the client by holding connections or flooding it with bad packets (root
// only).

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "master_proxy_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_storage.h"

namespace master_proxy_test {
namespace {

using metadata_service_test::counter;

bool logHas(const vyr_test::CapturedLog& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The entries of a /proc folder of this process: its threads or descriptors.
std::size_t entriesOf(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) {
      count += entry->d_name[0] != '.';
    }
    ::closedir(dir);
  }
  return count;
}

// Connections to the proxy that a local user opens on a thread running as
// `uid` and holds until this object goes: each is tried with a request, and
// `served` tells how many were answered (the others were closed at once).
class HeldConnections {
 public:
  HeldConnections(std::uint16_t port, uid_t uid, int count) {
    EXPECT_EQ(::pipe(ready_), 0);
    EXPECT_EQ(::pipe(release_), 0);
    runner_ = std::thread([this, port, uid, count] {
      FakeToolClient::runAs(uid, 65534, [this, port, count] { return hold(port, count); });
    });
  }
  ~HeldConnections() {
    ::close(release_[1]);
    runner_.join();
    ::close(release_[0]);
    ::close(ready_[0]);
    ::close(ready_[1]);
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Waits for the holder to have tried every connection.
  int served() {
    int served = -1;
    EXPECT_EQ(::read(ready_[0], &served, sizeof served), static_cast<ssize_t>(sizeof served));
    return served;
  }

 private:
  int hold(std::uint16_t port, int count) {
    std::vector<std::unique_ptr<FakeToolClient>> held;
    int served = 0;
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<FakeToolClient>(port));
      try {
        served += held.back()->request(FakeToolClient::nop()).type == 0;
      } catch (const std::exception&) {
        // Closed unanswered.
      }
    }
    if (::write(ready_[1], &served, sizeof served) != static_cast<ssize_t>(sizeof served)) {
      return 1;
    }
    char byte = 0;
    while (::read(release_[0], &byte, 1) > 0) {
    }
    return 0;
  }

  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  std::thread runner_;
};

TEST_F(MasterProxyTest, ServesToolsInParallelAndLogsItsPort) {
  startProxy();
  ASSERT_NE(proxy->port(), 0);
  EXPECT_TRUE(
      logHas(log, "[INFO] Master proxy listening on 127.0.0.1:" + std::to_string(proxy->port())));
  const std::int64_t accepted = counter("MasterProxy.accepted-connections");
  const std::int64_t requests = counter("MasterProxy.requests");
  FakeToolClient first(proxy->port());
  FakeToolClient second(proxy->port());
  // The second is answered while the first stays connected.
  EXPECT_EQ(second.request(FakeToolClient::subtreeGetFlags(kTool, "/d")).type,
            wire::cltotl::kSubtreeGetFlags);
  const FakeToolReply nop = first.request(FakeToolClient::nop());
  EXPECT_EQ(nop.type, 0u);
  EXPECT_EQ(nop.bytes.size(), 8u);
  EXPECT_EQ(counter("MasterProxy.accepted-connections") - accepted, 2);
  EXPECT_EQ(counter("MasterProxy.requests") - requests, 2);
  EXPECT_EQ(workers(), 2);
}

TEST_F(MasterProxyTest, ConnectionsEndOnSilenceCutsAndRefusedPackets) {
  MasterProxyTimings timings = fastProxyTimings();
  timings.requestTimeoutUs = 200'000;
  startProxy(timings);
  {
    FakeToolClient silent(proxy->port());
    EXPECT_TRUE(silent.closedByPeer());
  }
  {
    FakeToolClient cut(proxy->port());
    const Bytes packet = FakeToolClient::listLocks(kTool, "/d");
    cut.send(Bytes(packet.begin(), packet.begin() + 10));
    cut.close();
  }
  // Both workers are reaped by the accept loop.
  EXPECT_TRUE(eventually([] { return workers() == 0; }));

  // A refused packet closes the connection after the warning; nothing of it
  // reaches the master.
  FakeToolClient tool(proxy->port());
  tool.send(FakeToolClient::withVersion(FakeToolClient::listLocks(kTool, "/d"), 1));
  EXPECT_TRUE(tool.closedByPeer());
  EXPECT_TRUE(logHas(log,
                     "[WARNING] Failure when handling packet in proxy: expected packet "
                     "version 0, got 1"));
  EXPECT_TRUE(tools.calls(cltoma::listLocks::kType).empty());
}

TEST_F(MasterProxyTest, FilesOpenedForAToolCloseWithItsConnection) {
  startProxy();
  {
    FakeToolClient tool(proxy->port());
    EXPECT_EQ(tool.request(FakeToolClient::openFile(kTool, "/d/f", 1, 1, 7)).status,
              wire::status::kOk);
    EXPECT_EQ(tool.request(FakeToolClient::openFile(kTool, "/d/g", 1, 1, 7)).status,
              wire::status::kOk);
    EXPECT_EQ(dataService->describeOpenFiles().size(), 2u);
  }
  EXPECT_TRUE(eventually([this] { return dataService->describeOpenFiles().empty(); }));
}

TEST_F(MasterProxyTest, ShutdownEndsIdleWorkersWithoutWaitingForTheirTimeout) {
  MasterProxyTimings timings = fastProxyTimings();
  timings.requestTimeoutUs = 600'000'000;
  startProxy(timings);
  FakeToolClient tool(proxy->port());
  ASSERT_EQ(tool.request(FakeToolClient::nop()).type, 0u);
  const auto start = std::chrono::steady_clock::now();
  proxy.reset();
  // A worker that ignored the stop would hold shutdown for ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(tool.closedByPeer());
  EXPECT_EQ(workers(), 0);
}

// Fails the first `failures` accepts, then waits as a listening socket does.
class FailingListenSocket : public ListenSocketTCP {
 public:
  explicit FailingListenSocket(int failures)
      : ListenSocketTCP("localhost", 0), failuresLeft_(failures) {}
  std::unique_ptr<AprSocket> accept(std::int64_t timeoutUs) override {
    ++calls;
    if (failuresLeft_-- > 0) {
      throw SocketException("could not accept a connection");
    }
    return ListenSocketTCP::accept(timeoutUs);
  }
  std::atomic<int> calls{0};

 private:
  std::atomic<int> failuresLeft_;
};

TEST_F(MasterProxyTest, AcceptFailuresInARowPauseFromTheSecondOn) {
  startService();
  MasterProxyTimings timings = fastProxyTimings();
  std::atomic<int> pauses{0};
  timings.sleep = [&pauses](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, std::chrono::milliseconds(500));
    ++pauses;
  };
  auto listener = std::make_unique<FailingListenSocket>(10);
  FailingListenSocket* failing = listener.get();
  proxy = std::make_unique<MasterProxy>(metadata.get(), dataService.get(), client.get(), timings,
                                        std::move(listener));
  ASSERT_TRUE(eventually([failing] { return failing->calls >= 12; }));
  EXPECT_EQ(pauses, 9);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[ERROR] Master proxy encountered an error: could not accept a connection"),
            10);
  // And it still serves.
  FakeToolClient tool(proxy->port());
  EXPECT_EQ(tool.request(FakeToolClient::nop()).type, 0u);
}

TEST_F(MasterProxyTest, AToolAsAnotherUserMayClaimOnlyItself) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  startProxy();
  const std::uint16_t port = proxy->port();
  // Bit 0: uid 0 refused; bit 1: its own identity served; bit 2: its
  // forwarded packet ends the connection.
  const int result = FakeToolClient::runAs(65534, 65534, [port] {
    int bits = 0;
    FakeToolClient tool(port);
    const FakeToolReply refused = tool.request(FakeToolClient::subtreeGetFlags({0, 0, 1}, "/d"));
    if (refused.type == wire::cltotl::kSubtreeGetFlags &&
        refused.status == wire::status::kPermissionDenied)
      bits |= 1;
    const FakeToolReply served =
        tool.request(FakeToolClient::subtreeGetFlags({65534, 65534, 1}, "/d"));
    if (served.type == wire::cltotl::kSubtreeGetFlags && served.version == 1u) bits |= 2;
    tool.send(FakeToolClient::forwarded(4700, 0, 0, {}));
    if (tool.closedByPeer()) bits |= 4;
    return bits;
  });
  EXPECT_EQ(result, 7);
  const auto calls = tools.calls(cltoma::subtreeGetFlags::kType);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uid, 65534u);
  EXPECT_TRUE(tools.echoed().empty());
  EXPECT_TRUE(
      logHas(log, "[WARNING] Master proxy refused a request of type 14592 from user 65534"));
  EXPECT_TRUE(logHas(log,
                     "[WARNING] Failure when handling packet in proxy: Master proxy refused a "
                     "request of type 4700 from user 65534"));
  // Root may claim anyone.
  FakeToolClient root(port);
  EXPECT_EQ(root.request(FakeToolClient::subtreeGetFlags({4321, 4321, 1}, "/d")).version, 1u);
  EXPECT_EQ(tools.calls(cltoma::subtreeGetFlags::kType).back().uid, 4321u);
}

// A subtreeSetSpecialIds request of exactly `size` bytes, header included:
// slashes after the path make the rest a whole number of ids.
Bytes specialIdsRequestOfSize(std::size_t size, const ToolCredentials& credentials) {
  std::string path = "/d";
  while ((size - FakeToolClient::subtreeSetSpecialIds(credentials, path, 0, 0, {}).size()) % 4 != 0) {
    path += "/";
  }
  const std::size_t ids =
      (size - FakeToolClient::subtreeSetSpecialIds(credentials, path, 0, 0, {}).size()) / 4;
  return FakeToolClient::subtreeSetSpecialIds(credentials, path, 0, 0,
                                              std::vector<std::uint32_t>(ids, 7));
}

// Another user's request goes to the master on the session that the mount
// uses: it may be 1 MiB, and one larger is refused from its header on. Root's
// are bounded by the protocol alone.
TEST_F(MasterProxyTest, AnotherUsersRequestMayBeOneMebibyteAtMost) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  // Longer than the test: only the refusal may end the connection.
  MasterProxyTimings timings = fastProxyTimings();
  timings.idleTimeoutUs = 600'000'000;
  startProxy(timings);
  const std::uint16_t port = proxy->port();
  constexpr std::size_t kLimit = MasterProxyLimits::kOtherUserRequestBytes;
  const ToolCredentials nobody{65534, 65534, 1};
  const Bytes atLimit = specialIdsRequestOfSize(kLimit, nobody);
  const Bytes over = FakeToolClient::withHeaderLength(FakeToolClient::nop(), kLimit - 7);
  // Bit 0: the request of the limit served; bit 1: the header of one byte
  // more ends the connection.
  const int result = FakeToolClient::runAs(65534, 65534, [&] {
    int bits = 0;
    FakeToolClient tool(port);
    if (tool.request(atLimit).type == wire::cltotl::kSubtreeSetSpecialIds) bits |= 1;
    tool.send(over);
    if (tool.closedByPeer()) bits |= 2;
    return bits;
  });
  EXPECT_EQ(result, 3);
  EXPECT_TRUE(logHas(log, "[WARNING] Master proxy refused a request of user 65534: more than " +
                              std::to_string(kLimit) + " bytes"));
  FakeToolClient root(port);
  EXPECT_EQ(root.request(specialIdsRequestOfSize(2 * kLimit, {0, 0, 1})).type,
            wire::cltotl::kSubtreeSetSpecialIds);
}

TEST(MasterProxyLimitsTest, TheTotalIsAShareOfTheDescriptorLimit) {
  struct Case {
    std::uint64_t descriptorLimit;
    std::size_t connections;
  };
  for (const Case& c :
       std::vector<Case>{{1024, 128}, {20000, 256}, {64, 8}, {4, 1}, {RLIM_INFINITY, 256}}) {
    const MasterProxyLimits limits = MasterProxyLimits::forDescriptorLimit(c.descriptorLimit);
    EXPECT_EQ(limits.connections, c.connections) << c.descriptorLimit;
    EXPECT_EQ(limits.connectionsPerUser, 32u) << c.descriptorLimit;
  }
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(MasterProxyLimits::forThisProcess().connections,
            MasterProxyLimits::forDescriptorLimit(own.rlim_cur).connections);
}

TEST_F(MasterProxyTest, IdleConnectionsEndWellBeforeRequestTimeout) {
  startService();
  MasterProxyTimings timings = fastProxyTimings();
  for (const auto& [requestTimeoutUs, idleUs] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {30'000'000, 5'000'000}, {4'000'000, 2'000'000}}) {
    timings.requestTimeoutUs = requestTimeoutUs;
    proxy = std::make_unique<MasterProxy>(metadata.get(), dataService.get(), client.get(), timings);
    EXPECT_EQ(proxy->idleTimeoutUs(), idleUs) << requestTimeoutUs;
  }
  timings.requestTimeoutUs = 600'000'000;
  timings.idleTimeoutUs = 200'000;
  proxy = std::make_unique<MasterProxy>(metadata.get(), dataService.get(), client.get(), timings);
  FakeToolClient tool(proxy->port());
  ASSERT_EQ(tool.request(FakeToolClient::nop()).type, 0u);
  EXPECT_TRUE(tool.closedByPeer());
}

// Local users hold as many connections as they can: each gets its share, the
// rest of theirs are closed at once, the proxy's threads and descriptors stay
// within its caps, and the client's own requests to the master go on.
TEST_F(MasterProxyTest, HeldConnectionsStayWithinTheCapsPerUserAndInTotal) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  MasterProxyTimings timings = fastProxyTimings();
  timings.requestTimeoutUs = 600'000'000;
  timings.idleTimeoutUs = 600'000'000;
  timings.limits = MasterProxyLimits{6, 4};
  startProxy(timings);
  const std::size_t threads = entriesOf("/proc/self/task");
  const std::size_t descriptors = entriesOf("/proc/self/fd");
  struct Row {
    uid_t uid;
    int tries;
    int served;
  };
  const std::vector<Row> rows = {{65534, 20, 4}, {65533, 20, 2}, {65532, 5, 0}};
  std::vector<std::unique_ptr<HeldConnections>> held;
  for (const Row& row : rows) {
    held.push_back(std::make_unique<HeldConnections>(proxy->port(), row.uid, row.tries));
    EXPECT_EQ(held.back()->served(), row.served) << "user " << row.uid;
  }
  EXPECT_EQ(workers(), 6);
  // The holders' two threads, pipes and client ends are the test's own.
  int tries = 0;
  for (const Row& row : rows) {
    tries += row.tries;
  }
  EXPECT_LE(entriesOf("/proc/self/task"), threads + 6 + 2 * rows.size());
  EXPECT_LE(entriesOf("/proc/self/fd"),
            descriptors + 6 + 4 * rows.size() + static_cast<std::size_t>(tries));
  FakeToolClient refused(proxy->port());
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_EQ(client->lookupPath("/d/f").inode, file);
  EXPECT_TRUE(logHas(log,
                     "[WARNING] Master proxy refused a connection of user 65534: 4 connections "
                     "open, the most it serves a user"));

  while (!held.empty()) {
    held.pop_back();
  }
  ASSERT_TRUE(eventually([] { return workers() == 0; }));
  FakeToolClient later(proxy->port());
  EXPECT_EQ(later.request(FakeToolClient::nop()).type, 0u);
}

// Floods of bad packets from a local user: each kind is refused as ever, its
// connection closed at once, the first warnings keep their texts, and the
// log gets no more than a burst of them.
TEST_F(MasterProxyTest, FloodsOfBadPacketsFillNeitherTheLogNorTheProxy) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  MasterProxyTimings timings = fastProxyTimings();
  // The acceptor waits long between connections: no reaping closes them.
  timings.acceptTimeoutUs = 600'000'000;
  startProxy(timings);
  const std::size_t threads = entriesOf("/proc/self/task");
  struct Flood {
    Bytes packet;
    bool connectionEach;  // a new connection for every packet
  };
  const std::vector<Flood> floods = {
      {FakeToolClient::withVersion(FakeToolClient::listLocks(kTool, "/d"), 1), true},
      {FakeToolClient::subtreeGetFlags({0, 0, 1}, "/d"), false},
      {FakeToolClient::forwarded(4700, 0, 0, {}), true},
  };
  constexpr int kPackets = 40;
  const std::uint16_t port = proxy->port();
  for (const Flood& flood : floods) {
    const int sent = FakeToolClient::runAs(65534, 65534, [&flood, port] {
      int sent = 0;
      std::unique_ptr<FakeToolClient> tool;
      for (int i = 0; i < kPackets; ++i) {
        if (tool == nullptr || flood.connectionEach) {
          tool = std::make_unique<FakeToolClient>(port);
        }
        sent += tool->send(flood.packet);
        if (flood.connectionEach) {
          sent -= !tool->closedByPeer(std::chrono::milliseconds(2000));
        } else {
          sent -= !tool->receive().has_value();
        }
      }
      return sent;
    });
    EXPECT_EQ(sent, kPackets);
  }
  EXPECT_TRUE(tools.calls(cltoma::subtreeGetFlags::kType).empty());
  EXPECT_TRUE(tools.echoed().empty());
  const std::vector<std::string> lines = log.lines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("[WARNING] Failure when handling packet in proxy: ", 0) == 0 ||
           line.rfind("[WARNING] Master proxy ", 0) == 0;
  });
  EXPECT_EQ(warnings, static_cast<std::ptrdiff_t>(MasterProxy::kWarningBurst));
  EXPECT_TRUE(logHas(
      log, "[WARNING] Failure when handling packet in proxy: expected packet version 0, got 1"));
  EXPECT_LE(entriesOf("/proc/self/task"), threads + 1);
  FakeToolClient root(port);
  EXPECT_EQ(root.request(FakeToolClient::nop()).type, 0u);
}

}  // namespace
}  // namespace master_proxy_test
