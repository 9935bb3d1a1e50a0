/*
 * Runs AprSocket and the host name functions against real loopback connections, with a
 * LoopbackPeer as the far end in the same thread. Most tests start from a Connection, which is
 * already connected and accepted, and then exchange data or break the link from the peer's side.
 * The socket's polls do the waiting, and failures are checked by their full text. Counters and
 * histograms belong to the whole process, so tests compare them with values taken beforehand.
 */
#include "net/apr_socket.h"

#include <apr_portable.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/histogram.h"
#include "core/stats_registry.h"
#include "net/loopback_peer.h"
#include "support/failure_text.h"

namespace {

// Long enough never to run out on a loopback connection; polls with it
// return as soon as the socket is ready.
constexpr std::int64_t kLongUs = 5'000'000;
// For waits that are meant to run out.
constexpr std::int64_t kShortUs = 10'000;

constexpr std::uint32_t kLoopbackIp = 0x7F000001;

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// Adds up all the connect buckets, so that one more recorded connect raises the sum by one
// whichever bucket its duration falls into.
std::int64_t connectHistogramTotal() {
  Histograms::instance();  // its buckets exist from first use on
  std::int64_t total = 0;
  for (const auto& [name, value] : StatsRegistry::instance().snapshot()) {
    if (name.starts_with("histograms.connect.")) {
      total += value;
    }
  }
  return total;
}

// A connected pair: `socket` under test, `peer` the far end.
struct Connection {
  LoopbackPeer peer;
  AprSocket socket;

  Connection() {
    // The connect can finish before the accept, because the peer already listens and the kernel
    // queues the connection. The reverse order would block for ever, as both ends run in one
    // thread.
    socket.connect("127.0.0.1", peer.port(), kLongUs);
    peer.acceptConnection();
  }

  // Gathers `length` bytes from however many reads they arrive in. If a poll times out first, the
  // shorter string is returned and the caller's comparison fails.
  std::string readAll(std::size_t length) {
    std::string data(length, '\0');
    std::size_t done = 0;
    while (done < length && socket.pollForRead(kLongUs)) {
      // With 3 of 5 bytes read, the next read starts at offset 3 and asks for 2, so it can't run
      // past the string.
      done += socket.read(data.data() + done, static_cast<std::uint32_t>(length - done));
    }
    data.resize(done);
    return data;
  }
};

TEST(AprSocket, BlockingConnectByNameOrAddress) {
  LoopbackPeer peer;
  struct Case {
    const char* form;
    void (*connect)(AprSocket&, std::uint16_t);
  };
  const Case cases[] = {
      {"dotted quad",
       [](AprSocket& s, std::uint16_t port) { s.connect("127.0.0.1", port, kLongUs); }},
      {"host name",
       [](AprSocket& s, std::uint16_t port) { s.connect("localhost", port, kLongUs); }},
      {"address",
       [](AprSocket& s, std::uint16_t port) {
         s.connect(NetworkAddress{kLoopbackIp, port}, kLongUs);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::int64_t created = counter("AprSocket.created");
    std::int64_t connected = counter("AprSocket.connected");
    std::int64_t closed = counter("AprSocket.closed");
    {
      AprSocket socket;
      EXPECT_FALSE(socket.isConnected());
      c.connect(socket, peer.port());
      peer.acceptConnection();
      EXPECT_TRUE(socket.isConnected());
      EXPECT_EQ(socket.remoteAddress(), (NetworkAddress{kLoopbackIp, peer.port()}));
      EXPECT_EQ(counter("AprSocket.created"), created + 1);
      // Only connects that complete asynchronously count as connected.
      EXPECT_EQ(counter("AprSocket.connected"), connected);
    }
    // The socket was destroyed at the end of the block above, and that is what counts as the
    // close.
    EXPECT_EQ(counter("AprSocket.closed"), closed + 1);
  }
}

TEST(AprSocket, RefusedConnectNamesTheTarget) {
  // Bound but not listening: the port stays taken while the object lives, so no other process can
  // start to listen there and accept the connect.
  LoopbackPeer refusing(/*listen=*/false);
  std::string port = std::to_string(refusing.port());
  AprSocket byName;
  EXPECT_EQ(
      thrownText<SocketException>([&] { byName.connect("127.0.0.1", refusing.port(), kLongUs); }),
      "failed to connect to 127.0.0.1:" + port + " (Connection refused) (IO error)");
  EXPECT_FALSE(byName.isConnected());
  AprSocket byAddress;
  EXPECT_EQ(thrownText<SocketException>([&] {
              byAddress.connect(NetworkAddress{kLoopbackIp, refusing.port()}, kLongUs);
            }),
            "failed to connect to 127.0.0.1:" + port + " (Connection refused) (IO error)");
}

TEST(AprSocket, StartConnectCompletesAtOnceOrLater) {
  LoopbackPeer peer;
  std::int64_t connected = counter("AprSocket.connected");
  std::int64_t histogram = connectHistogramTotal();
  AprSocket socket;
  socket.startConnect(NetworkAddress{kLoopbackIp, peer.port()});
  // A connect left in progress isn't counted until the socket turns writable and markConnected()
  // is called. One that completes at once is counted by startConnect() itself, so both paths end
  // with the same totals.
  if (!socket.isConnected()) {
    EXPECT_EQ(counter("AprSocket.connected"), connected);
    ASSERT_TRUE(socket.pollForWrite(kLongUs));
    socket.markConnected();
  }
  EXPECT_TRUE(socket.isConnected());
  EXPECT_EQ(counter("AprSocket.connected"), connected + 1);
  EXPECT_EQ(connectHistogramTotal(), histogram + 1);
  peer.acceptConnection();
  peer.send("ok");
  ASSERT_TRUE(socket.pollForRead(kLongUs));
  char data[2];
  EXPECT_EQ(socket.read(data, 2), 2u);
}

TEST(AprSocket, StartConnectReportsRefusalThroughThePoll) {
  LoopbackPeer refusing(/*listen=*/false);
  AprSocket socket;
  socket.startConnect(NetworkAddress{kLoopbackIp, refusing.port()});
  EXPECT_FALSE(socket.isConnected());
  EXPECT_EQ(thrownText<SocketException>([&] { socket.pollForWrite(kLongUs); }),
            "connection closed while polling for write possibility");
}

TEST(AprSocket, IdleSocketReadsNothingAndPollsTimeOut) {
  Connection c;
  char buffer[16];
  // Nothing to read gives 0 at once, without blocking. It means "no data yet" and not the end of
  // the stream, which is raised as an exception.
  EXPECT_EQ(c.socket.read(buffer, sizeof(buffer)), 0u);
  EXPECT_FALSE(c.socket.pollForRead(kShortUs));
  EXPECT_FALSE(c.socket.pollForRead(0));
  EXPECT_TRUE(c.socket.pollForWrite(kShortUs));
}

TEST(AprSocket, ExchangesDataBothWays) {
  Connection c;
  EXPECT_EQ(c.socket.write("request", 7), 7u);
  EXPECT_EQ(c.peer.receive(7), "request");
  c.peer.send("reply");
  EXPECT_EQ(c.readAll(5), "reply");
}

TEST(AprSocket, ReadsWhatThePeerSentBeforeClosingThenFails) {
  Connection c;
  c.peer.send("last words");
  c.peer.closeConnection();
  // 10 is the exact length of the text, so readAll() stops there and doesn't run into the end of
  // the stream, which would throw.
  EXPECT_EQ(c.readAll(10), "last words");
  // The end of the connection is readable, and reading it is a failure.
  ASSERT_TRUE(c.socket.pollForRead(kLongUs));
  char buffer[16];
  EXPECT_EQ(thrownText<SocketException>([&] { c.socket.read(buffer, sizeof(buffer)); }),
            "failed to read data from socket (End of file found) (IO error)");
}

TEST(AprSocket, ResetIsReportedByThePolls) {
  Connection c;
  c.peer.resetConnection();
  EXPECT_EQ(thrownText<SocketException>([&] { c.socket.pollForRead(kLongUs); }),
            "connection closed while polling for data to read");
  // The poll for reading hasn't used the reset up: the poll for writing reports it again.
  EXPECT_EQ(thrownText<SocketException>([&] { c.socket.pollForWrite(kLongUs); }),
            "connection closed while polling for write possibility");
  // With SIGPIPE ignored, a write fails instead of ending the process.
  EXPECT_TRUE(thrownText<SocketException>([&] {
                // Only the start is compared, since the system may give either a reset or a broken
                // pipe as the cause.
                c.socket.write("x", 1);
              }).starts_with("failed to send data to socket ("));
}

TEST(AprSocket, ReplyWaitingBeforeAResetIsReadFirst) {
  Connection c;
  c.peer.send("final reply");
  c.peer.resetConnection();
  // While the 11 bytes are unread, the poll reports input in spite of the reset. Only the poll
  // after them raises it.
  EXPECT_EQ(c.readAll(11), "final reply");
  EXPECT_EQ(thrownText<SocketException>([&] { c.socket.pollForRead(kLongUs); }),
            "connection closed while polling for data to read");
}

TEST(AprSocket, WritevSendsAtMost32Buffers) {
  Connection c;
  std::vector<std::string> parts;
  for (int i = 0; i < 40; ++i) {
    // Counting from 100 keeps the numbers at three digits, from part100 to part139.
    parts.push_back("part" + std::to_string(100 + i));  // 7 bytes each
  }
  // The buffers are built from pointers into the strings, so `parts` must be complete first:
  // growing the vector moves its strings and could leave earlier pointers dangling.
  std::vector<IoBuffer> buffers;
  for (const auto& part : parts) {
    buffers.push_back(IoBuffer{part.data(), static_cast<std::uint32_t>(part.size())});
  }
  std::string expected;
  for (int i = 0; i < 32; ++i) {
    expected += parts[i];
  }
  // 32 buffers of 7 bytes make 224, out of the 280 offered. The count returned is how a caller
  // learns that it has to send the rest.
  EXPECT_EQ(c.socket.writev(buffers), expected.size());
  EXPECT_EQ(c.socket.writev({}), 0u);
  // Nothing of the last 8 buffers went out before this.
  c.socket.write("|", 1);
  EXPECT_EQ(c.peer.receive(expected.size() + 1), expected + "|");
}

TEST(AprSocket, MoveAndSwapCarryTheConnection) {
  Connection c;
  AprSocket moved(std::move(c.socket));
  EXPECT_TRUE(moved.isConnected());
  // The source of a move must look like a socket that was never connected, with no address and no
  // APR socket left.
  EXPECT_FALSE(c.socket.isConnected());
  EXPECT_EQ(c.socket.remoteAddress(), NetworkAddress{});
  EXPECT_EQ(c.socket.aprSocket(), nullptr);

  AprSocket fresh;
  fresh.swap(moved);
  EXPECT_FALSE(moved.isConnected());
  ASSERT_TRUE(fresh.isConnected());
  EXPECT_EQ(fresh.remoteAddress().port, c.peer.port());
  EXPECT_EQ(fresh.write("moved", 5), 5u);
  EXPECT_EQ(c.peer.receive(5), "moved");
}

TEST(AprSocket, BufferSizesAreTheOnesGiven) {
  struct Buffers {
    int receive = 0;
    int send = 0;
    bool operator==(const Buffers&) const = default;
  };
  auto buffersOf = [](int descriptor) {
    Buffers buffers;
    socklen_t length = sizeof(int);
    getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &buffers.receive, &length);
    getsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &buffers.send, &length);
    return buffers;
  };
  LoopbackPeer peer;
  // A socket with no buffer options set, to show the system's own sizes. It is connected as well,
  // because the system may resize the buffers of a socket when it connects.
  LoopbackPeer plain;
  plain.connectTo(peer.port());
  // Takes `plain` out of the backlog, so that the accepts in the loop get the socket under test.
  peer.acceptConnection();
  Buffers systemDefault = buffersOf(plain.connectionDescriptor());
  // Linux reports twice the size asked for: half is its bookkeeping.
  const struct {
    // 0 leaves the system's sizes alone; 48 * 1024 asks for 49152 bytes and is reported as 98304
    // in each direction.
    std::uint64_t configured;
    Buffers expected;
  } cases[] = {{0, systemDefault}, {48 * 1024, Buffers{2 * 48 * 1024, 2 * 48 * 1024}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    AprSocket socket(c.configured);
    socket.connect("127.0.0.1", peer.port(), kLongUs);
    peer.acceptConnection();
    apr_os_sock_t descriptor;
    ASSERT_EQ(apr_os_sock_get(&descriptor, socket.aprSocket()), APR_SUCCESS);
    EXPECT_EQ(buffersOf(descriptor), c.expected);
  }
}

TEST(AprSocketDeathTest, UnconnectedUseIsAProgrammingError) {
  AprSocket socket;
  char buffer[1];
  // The read runs in a child process, which has to die with this text. The parentheses are escaped
  // because the text is a regular expression.
  EXPECT_DEATH(socket.read(buffer, 1), "assertion failed: isConnected\\(\\)");
}

TEST(HostNames, ResolveAndLocal) {
  EXPECT_EQ(resolveHostname("localhost", 9421), (NetworkAddress{kLoopbackIp, 9421}));
  // Each octet fills one byte: 10, 1, 2 and 3 give 0x0A010203.
  EXPECT_EQ(resolveHostname("10.1.2.3", 0), (NetworkAddress{0x0A010203, 0}));
  // IPv4 only: an IPv6 address names no host the client can reach.
  EXPECT_EQ(thrownText<SocketException>([] { resolveHostname("::1", 9421); }),
            "can't resolve hostname ::1 (Address family for hostname not supported) (IO error)");
  // Zeroed, and passed with one byte less than its size, so that the name is terminated even if it
  // fills the rest.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(getLocalHostname(), name);
}

}  // namespace
