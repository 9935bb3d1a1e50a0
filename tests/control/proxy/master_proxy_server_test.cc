// The master proxy as tools meet it over loopback: connections served in
// parallel, closed when silent, cut off or refused, reaped, drained at
// shutdown, an accept loop that keeps going through failures, and the
// identity of a tool running as another user (root only).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "core/exceptions.h"
#include "master_proxy_fixture.h"

namespace master_proxy_test {
namespace {

using metadata_service_test::counter;

bool logHas(const vyr_test::CapturedLog& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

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
  EXPECT_EQ(second.request(FakeToolClient::subtreeGetFlags(kTool, "/d")).type, 14593u);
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
  EXPECT_TRUE(tools.calls(4576).empty());
}

TEST_F(MasterProxyTest, FilesOpenedForAToolCloseWithItsConnection) {
  startProxy();
  {
    FakeToolClient tool(proxy->port());
    EXPECT_EQ(tool.request(FakeToolClient::openFile(kTool, "/d/f", 1, 1, 7)).status, 0);
    EXPECT_EQ(tool.request(FakeToolClient::openFile(kTool, "/d/g", 1, 1, 7)).status, 0);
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
    if (refused.type == 14593 && refused.status == 4) bits |= 1;
    const FakeToolReply served =
        tool.request(FakeToolClient::subtreeGetFlags({65534, 65534, 1}, "/d"));
    if (served.type == 14593 && served.version == 1u) bits |= 2;
    tool.send(FakeToolClient::forwarded(4700, 0, 0, {}));
    if (tool.closedByPeer()) bits |= 4;
    return bits;
  });
  EXPECT_EQ(result, 7);
  const auto calls = tools.calls(4640);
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
  EXPECT_EQ(tools.calls(4640).back().uid, 4321u);
}

}  // namespace
}  // namespace master_proxy_test
