/*
 * Takes ListenSocketTCP from bind to accept over loopback, and checks that ListenSocketUnix
 * refuses to be built. A listener binds to port 0, and a LoopbackPeer connects as the client to
 * the port that boundAddress() reports. The connect completes from the backlog, so one thread can
 * connect first and accept afterwards. accept() returns a socket, or null when its wait runs out
 * or is woken.
 */
#include "net/listen_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/clock.h"
#include "core/exceptions.h"
#include "core/stats_registry.h"
#include "net/loopback_peer.h"
#include "support/failure_text.h"

namespace {

// For waits that something should end early; `kShortUs` is for those that nothing ends.
constexpr std::int64_t kLongUs = 5'000'000;
constexpr std::int64_t kShortUs = 10'000;
constexpr std::uint32_t kLoopbackIp = 0x7F000001;

TEST(ListenSocketTCP, BindsToAPortTheSystemChooses) {
  ListenSocketTCP listener("localhost", 0);
  EXPECT_EQ(listener.boundAddress().ip, kLoopbackIp);
  EXPECT_NE(listener.boundAddress().port, 0);
}

TEST(ListenSocketTCP, AcceptsANonBlockingConnection) {
  ListenSocketTCP listener("localhost", 0);
  LoopbackPeer client;
  client.connectTo(listener.boundAddress().port);
  std::int64_t created = StatsRegistry::instance().getCounter("AprSocket.created").value();

  std::unique_ptr<AprSocket> accepted = listener.accept(kLongUs);
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->isConnected());
  // An accepted socket reports the client's address with port 0, not with the client's real port.
  EXPECT_EQ(accepted->remoteAddress(), (NetworkAddress{kLoopbackIp, 0}));
  EXPECT_EQ(StatsRegistry::instance().getCounter("AprSocket.created").value(), created + 1);
  char buffer[8];
  EXPECT_EQ(accepted->read(buffer, sizeof(buffer)), 0u);  // would block: nothing sent yet

  client.send("ping");
  ASSERT_TRUE(accepted->pollForRead(kLongUs));
  ASSERT_EQ(accepted->read(buffer, sizeof(buffer)), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST(ListenSocketTCP, AcceptedSocketOutlivesTheListener) {
  // Declared outside the block, so that it survives the listener, which is destroyed at the
  // block's end.
  std::unique_ptr<AprSocket> accepted;
  LoopbackPeer client;
  {
    ListenSocketTCP listener("127.0.0.1", 0);
    client.connectTo(listener.boundAddress().port);
    accepted = listener.accept(kLongUs);
    ASSERT_NE(accepted, nullptr);
  }
  EXPECT_EQ(accepted->write("still here", 10), 10u);
  EXPECT_EQ(client.receive(10), "still here");
  client.send("bye");
  ASSERT_TRUE(accepted->pollForRead(kLongUs));
  char buffer[3];
  EXPECT_EQ(accepted->read(buffer, 3), 3u);
}

TEST(ListenSocketTCP, AcceptTimesOutWithNothingPending) {
  ListenSocketTCP listener("localhost", 0);
  EXPECT_EQ(listener.accept(kShortUs), nullptr);
  EXPECT_EQ(listener.accept(0), nullptr);
}

TEST(ListenSocketTCP, WakeUpCutsAnAcceptShort) {
  ListenSocketTCP listener("localhost", 0);
  struct Case {
    const char* when;
    bool fromAnotherThread;
  };
  // A wake-up sent before the wait stays pending and ends the next accept. The threaded case
  // therefore gives the same result whether wakeUp() runs before or during accept().
  for (const Case& c : {Case{"before the wait", false}, Case{"from another thread", true}}) {
    SCOPED_TRACE(c.when);
    std::thread waker;
    if (c.fromAnotherThread) {
      waker = std::thread([&] { listener.wakeUp(); });
    } else {
      listener.wakeUp();
    }
    // accept() returns null on a timeout too, so only the time taken tells the two apart.
    Timeout limit{std::chrono::microseconds(kLongUs)};
    EXPECT_EQ(listener.accept(kLongUs), nullptr);
    EXPECT_FALSE(limit.expired());
    // Only the second case started a thread. It must be joined before `waker` goes, since
    // destroying a joinable thread ends the process.
    if (waker.joinable()) {
      waker.join();
    }
  }
  // A wake-up is spent by the accept it ended; connections still come in.
  LoopbackPeer client;
  client.connectTo(listener.boundAddress().port);
  EXPECT_NE(listener.accept(kLongUs), nullptr);
}

TEST(ListenSocketTCP, PortInUseNamesTheAddress) {
  ListenSocketTCP first("localhost", 0);
  std::uint16_t port = first.boundAddress().port;
  // `first` is still alive here and holds the port.
  EXPECT_EQ(thrownText<SocketException>([&] { ListenSocketTCP second("localhost", port); }),
            "can't bind a listen socket to localhost:" + std::to_string(port) +
                " (Address already in use) (IO error)");
}

TEST(ListenSocketUnix, IsNotAvailable) {
  EXPECT_EQ(thrownText<SocketException>([] { ListenSocketUnix listener("/tmp/vyr-proxy.sock"); }),
            "Unix sockets not available in libapr");
}

}  // namespace
