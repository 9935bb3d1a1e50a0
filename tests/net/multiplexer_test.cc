/*
 * Checks which callbacks Multiplexer and InterruptibleMultiplexer make, in what order, and which
 * errors they raise. A Probe wraps a real loopback socket: the test sets its wishes and idle
 * times, runs poll() or serviceAll(), and compares the recorded calls and the error text. Sockets
 * are connected, still connecting, or held in that state by a FullListener. A multiplexer is given
 * plain pointers, so each probe is declared before it and outlives it.
 */
#include "net/multiplexer.h"

#include <apr_portable.h>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/exceptions.h"
#include "net/interruptible_multiplexer.h"
#include "net/loopback_peer.h"
#include "protocol/wire_test_helpers.h"
#include "support/eventually.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::int64_t kLongUs = 5'000'000;
constexpr std::uint32_t kLoopbackIp = 0x7F000001;

// A `Multiplexable` that records its callbacks and whose wishes, elapsed
// times and failures the test sets. Its times stand still unless the test
// moves them, so the time limits can be checked to the microsecond.
class Probe : public Multiplexable {
 public:
  explicit Probe(AprSocket socket) : socket_(std::move(socket)) {}

  std::vector<std::string> calls;
  std::string received;
  // Atomic: a test may change it while another thread polls.
  std::atomic<bool> readWish{true};
  bool writeWish = false;
  // In microseconds, like the limits it is compared with.
  std::int64_t sinceRead = 0;
  std::int64_t sinceWrite = 0;
  // The callback ("connected", "read", "write") that fails, and how.
  std::string failingCall;
  bool failsWithPlainException = false;

  void onConnected() override {
    // A scripted failure throws here, so the base class's handling is then skipped.
    record("connected");
    Multiplexable::onConnected();
  }
  bool wantsToRead() const override { return readWish; }
  void receiveData() override {
    record("read");
    char buffer[256];
    // One read takes up to 256 bytes, more than any test here sends. With nothing waiting it
    // returns 0 and appends nothing.
    received.append(buffer, socket_.read(buffer, sizeof(buffer)));
  }
  std::int64_t timeSinceLastRead() const override { return sinceRead; }
  bool wantsToWrite() const override { return writeWish; }
  void onWritable() override {
    record("write");
    // One write for each wish. A socket is nearly always writable, so a wish left standing would
    // end every later poll at once.
    writeWish = false;
  }
  std::int64_t timeSinceLastWrite() const override { return sinceWrite; }
  AprSocket& socket() override { return socket_; }

 private:
  void record(const std::string& call) {
    // Recorded before the failure is raised, so that a failing call is listed too.
    calls.push_back(call);
    if (call == failingCall) {
      if (failsWithPlainException) {
        throw std::runtime_error("plain failure");
      }
      throw SocketException("scripted failure");
    }
  }

  AprSocket socket_;
};

// The peer needn't have accepted yet: the handshake completes from its backlog. Several sockets
// can be connected to one peer this way.
AprSocket connectedSocket(const LoopbackPeer& peer) {
  AprSocket socket;
  socket.connect("127.0.0.1", peer.port(), kLongUs);
  return socket;
}

// The connect may still be in progress on return; tests that depend on this assert it.
AprSocket connectingSocket(std::uint16_t port) {
  AprSocket socket;
  socket.startConnect(NetworkAddress{kLoopbackIp, port});
  return socket;
}

// Looks at the receive buffer without reading from it, so a test can see input arrive that the
// multiplexer has to leave alone. A failure gives -1, which no count can equal.
int bytesWaitingIn(AprSocket& socket) {
  apr_os_sock_t descriptor = -1;
  int count = 0;
  if (apr_os_sock_get(&descriptor, socket.aprSocket()) != APR_SUCCESS ||
      ::ioctl(descriptor, FIONREAD, &count) != 0) {
    return -1;
  }
  return count;
}

std::string addressOf(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A listener whose accept queue is full, so that a connect to it stays in
// progress: its handshake is never answered.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The calls run in this order and stop at the first failure. A failed socket() needs no check
    // of its own: it leaves -1, on which bind() fails.
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(descriptor_, 0) != 0) {
      throw std::runtime_error("full listener: set-up failed");
    }
    port_ = ntohs(address.sin_port);
    // The one connection that a backlog of 0 admits, never accepted.
    filler_.connectTo(port_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  ~FullListener() { ::close(descriptor_); }

  std::uint16_t port() const { return port_; }

 private:
  int descriptor_ = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port_ = 0;
  // Only its client side is used. It keeps the queue full for as long as it lives, and is
  // destroyed after the destructor's body has closed the listener.
  LoopbackPeer filler_{/*listen=*/false};
};

// The text of the `MultiplexableException` that `operation` raises, after
// checking that it names `object`.
template <typename F>
std::string failureOf(Multiplexable& object, F&& operation) {
  try {
    operation();
  } catch (const MultiplexableException& e) {
    EXPECT_EQ(e.multiplexable(), &object);
    return e.what();
  }
  // A text and not a test failure, so that a case can expect success through the same comparison.
  // Other exceptions aren't caught and reach the caller.
  return "no exception";
}

class MultiplexerTest : public testing::Test {};

TEST_F(MultiplexerTest, ConnectInProgressIsWatchedForWritingOnlyUntilConnected) {
  for (bool writeWish : {false, true}) {
    SCOPED_TRACE(writeWish);
    LoopbackPeer peer;
    Probe probe(connectingSocket(peer.port()));
    ASSERT_FALSE(probe.socket().isConnected());
    probe.writeWish = writeWish;
    Multiplexer multiplexer(16);
    multiplexer.add(&probe);
    peer.acceptConnection();
    // Input is already on its way when the first poll runs, yet that poll must not read it, as the
    // object is still connecting.
    peer.send("early");

    multiplexer.poll(kLongUs);
    EXPECT_TRUE(probe.socket().isConnected());
    // The writability that completes the connect also serves a waiting write in the same pass.
    // Reading has to wait for the next poll.
    const std::vector<std::string> connecting = writeWish
                                                    ? std::vector<std::string>{"connected", "write"}
                                                    : std::vector<std::string>{"connected"};
    EXPECT_EQ(probe.calls, connecting);

    multiplexer.poll(kLongUs);
    EXPECT_EQ(probe.calls.back(), "read");
    EXPECT_EQ(probe.received, "early");
  }
}

TEST_F(MultiplexerTest, InterruptEndsAWaitFromAnotherThreadAndTheTimeChecksStillRun) {
  LoopbackPeer peer;
  Probe probe(connectedSocket(peer));
  InterruptibleMultiplexer multiplexer(16);
  multiplexer.add(&probe);

  constexpr std::int64_t kLongerThanAnyTestUs = 60'000'000;
  Stopwatch waited;
  // The interrupt may come before the wait or during it. An early one stays pending, so the
  // outcome is the same.
  std::thread interrupter([&multiplexer] { multiplexer.interrupt(); });
  multiplexer.poll(kLongerThanAnyTestUs);
  interrupter.join();
  // Nothing else could have ended the wait: the peer sends nothing and the probe has no wish to
  // write.
  EXPECT_LT(waited.elapsedUs(), kLongerThanAnyTestUs);
  EXPECT_THAT(probe.calls, IsEmpty());

  multiplexer.setNoDataTimeout(1'000'000);
  probe.sinceRead = 1'000'001;
  // Keeps the next poll from waiting. An interrupted pass must still check the times, and finds
  // 1'000'001 beyond the limit of 1'000'000.
  multiplexer.interrupt();
  EXPECT_EQ(failureOf(probe, [&] { multiplexer.poll(kLongerThanAnyTestUs); }),
            "no data received from " + addressOf(peer.port()) + " within 1 second");
  EXPECT_THAT(probe.calls, IsEmpty());
}

// Wishes refreshed from another thread reach a wait already under way: input
// that the object no longer wants does not end the wait, and it is served as
// soon as the object wants it again, without an interrupt. An object that
// wants nothing is out of the wait altogether (the thread that took its
// socket over meets what happens to it): not even a hang-up ends the wait,
// which reports it once the object wants to read again.
TEST_F(MultiplexerTest, WishesRefreshedFromAnotherThreadReachAWaitUnderWay) {
  for (const bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "input and hang-up" : "input");
    LoopbackPeer peer;
    Probe probe(connectedSocket(peer));
    peer.acceptConnection();
    InterruptibleMultiplexer multiplexer(16,
                                         InterruptibleMultiplexer::Wishes::kRefreshedFromAnyThread);
    multiplexer.add(&probe);

    constexpr std::int64_t kLongerThanAnyTestUs = 60'000'000;
    std::atomic<int> passes{0};
    // Written by the poller and read only after the join, so it needs no lock.
    std::string failure;
    std::thread poller([&] {
      failure = failureOf(probe, [&] { multiplexer.poll(kLongerThanAnyTestUs); });
      ++passes;
    });
    // The wish changes before the refresh that passes it on, and both come before the peer sends.
    // Otherwise the input could arrive while it was still wanted, and end the wait.
    probe.readWish = false;
    multiplexer.refreshWishes(&probe);
    peer.send("late");
    apr_os_sock_t descriptor = -1;
    ASSERT_EQ(apr_os_sock_get(&descriptor, probe.socket().aprSocket()), APR_SUCCESS);
    pollfd arrived{descriptor, POLLIN, 0};
    if (hangUp) {
      // A hang-up is signalled only when both directions are closed: this ends the peer's, and the
      // shutdown ends the probe's own.
      peer.closeConnection();
      ::shutdown(descriptor, SHUT_WR);
    }
    // Waits until the 4 bytes of "late", and the hang-up if there is one, have reached the probe's
    // socket. Without this the pause below could pass before there was anything to ignore, and
    // prove nothing.
    ASSERT_TRUE(eventually([&] {
      return bytesWaitingIn(probe.socket()) == 4 &&
             (!hangUp || (::poll(&arrived, 1, 0) == 1 && (arrived.revents & POLLHUP)));
    }));
    // A woken wait would have served the input, or reported the hang-up, at
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passes, 0);

    probe.readWish = true;
    multiplexer.refreshWishes(&probe);
    // 5 seconds is far less than the 60 of the wait, so a pass that ends in time was ended by the
    // refresh.
    const bool served = eventually([&] { return passes == 1; }, std::chrono::seconds(5));
    if (!served) {
      // Without this, a failed case would hold up the join until the wait ran out.
      multiplexer.interrupt();
    }
    poller.join();
    EXPECT_TRUE(served) << "the wait did not see the wish to read again";
    EXPECT_THAT(probe.calls, ElementsAre("read"));
    EXPECT_EQ(probe.received, "late");
    // The input is read before the hang-up is reported, so the recorded calls are the same in both
    // cases.
    EXPECT_EQ(failure, hangUp ? "error signaled while polling on " + addressOf(peer.port())
                              : "no exception");
  }
}

TEST_F(MultiplexerTest, InputAndHangUpTogetherAreReadFirstThenReported) {
  LoopbackPeer peer;
  Probe probe(connectedSocket(peer));
  peer.acceptConnection();
  peer.send("last");
  peer.closeConnection();
  apr_os_sock_t descriptor;
  ASSERT_EQ(apr_os_sock_get(&descriptor, probe.socket().aprSocket()), APR_SUCCESS);
  ::shutdown(descriptor, SHUT_WR);
  // Both directions are closed once the peer's end has arrived.
  pollfd hangUp{descriptor, POLLIN, 0};
  // Unread input makes each poll return at once, so this spins until the hang-up shows as well. A
  // timeout or an error also leaves the loop, and the assertion below catches it.
  while (::poll(&hangUp, 1, 5000) == 1 && !(hangUp.revents & POLLHUP)) {
  }
  ASSERT_TRUE(hangUp.revents & POLLHUP);

  Multiplexer multiplexer(16);
  multiplexer.add(&probe);
  EXPECT_EQ(failureOf(probe, [&] { multiplexer.poll(kLongUs); }),
            "error signaled while polling on " + addressOf(peer.port()));
  EXPECT_THAT(probe.calls, ElementsAre("read"));
  EXPECT_EQ(probe.received, "last");
}

TEST_F(MultiplexerTest, NoDataIsReportedOnlyBeyondTheLimit) {
  struct Case {
    std::int64_t sinceRead;
    bool reported;
  };
  // The limit is 2'000'000: a time equal to it passes, and one microsecond more is reported.
  for (const Case& c : {Case{2'000'000, false}, Case{2'000'001, true}}) {
    SCOPED_TRACE(c.sinceRead);
    LoopbackPeer peer;
    Probe probe(connectedSocket(peer));
    // The limit holds even for an object that has no wish to read.
    probe.readWish = false;
    probe.sinceRead = c.sinceRead;
    Multiplexer multiplexer(16);
    multiplexer.add(&probe);
    multiplexer.setNoDataTimeout(2'000'000);
    EXPECT_EQ(failureOf(probe, [&] { multiplexer.poll(0); }),
              c.reported ? "no data received from " + addressOf(peer.port()) + " within 2 seconds"
                         : "no exception");
  }
}

TEST_F(MultiplexerTest, ConnectIsReportedOnlyBeyondItsLimitAndNoDataIsNotChecked) {
  struct Case {
    std::int64_t sinceActivity;
    bool reported;
  };
  for (const Case& c : {Case{3'000'000, false}, Case{3'000'001, true}}) {
    SCOPED_TRACE(c.sinceActivity);
    FullListener listener;
    Probe probe(connectingSocket(listener.port()));
    ASSERT_FALSE(probe.socket().isConnected());
    // Both times are set, so the case doesn't depend on which of them the connect limit is
    // measured by.
    probe.sinceRead = probe.sinceWrite = c.sinceActivity;
    Multiplexer multiplexer(16);
    multiplexer.add(&probe);
    multiplexer.setConnectTimeout(3'000'000);
    // Long exceeded in both cases, so it would be reported if it were checked during a connect.
    multiplexer.setNoDataTimeout(1);
    EXPECT_EQ(failureOf(probe, [&] { multiplexer.poll(0); }),
              c.reported
                  ? "could not connect to " + addressOf(listener.port()) + " within 3 seconds"
                  : "no exception");
    EXPECT_THAT(probe.calls, IsEmpty());
  }
}

TEST_F(MultiplexerTest, FailuresOfCallbacksNameTheObjectAndTheirCause) {
  struct Case {
    const char* failingCall;
    const char* text;
  };
  const Case cases[] = {
      {"connected", "error after connecting to "},
      {"read", "error while receiving data from "},
      {"write", "error while sending data to "},
      {"write", nullptr},  // not an `Exception`: passes unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingCall);
    LoopbackPeer peer;
    Probe probe(connectingSocket(peer.port()));
    probe.failingCall = c.failingCall;
    // A case without a text expects the plain exception, as there is no wrapped message to
    // compare.
    probe.failsWithPlainException = c.text == nullptr;
    probe.writeWish = true;
    Multiplexer multiplexer(16);
    multiplexer.add(&probe);
    peer.acceptConnection();
    peer.send("data");
    // Connects and writes, then reads.
    const auto passes = [&] {
      // If this pass throws, the exception leaves the lambda and the second poll isn't reached.
      multiplexer.poll(kLongUs);
      multiplexer.poll(kLongUs);
    };
    if (c.text == nullptr) {
      EXPECT_THROW(passes(), std::runtime_error);
    } else {
      EXPECT_EQ(failureOf(probe, passes),
                c.text + addressOf(peer.port()) + "\n  caused by: scripted failure");
    }
  }
}

TEST_F(MultiplexerTest, ServiceAllWritesThenReadsForConnectedObjectsOnly) {
  LoopbackPeer peer;
  Probe connected(connectedSocket(peer));
  connected.writeWish = true;
  FullListener listener;
  Probe connecting(connectingSocket(listener.port()));
  connecting.writeWish = true;
  Multiplexer multiplexer(16);
  // Added first and wanting to write, so a pass that ignored the state of the connect would call
  // it.
  multiplexer.add(&connecting);
  multiplexer.add(&connected);

  multiplexer.serviceAll();
  // The peer has sent nothing, and the read is called all the same: serviceAll() goes by the
  // wishes, not by what is ready.
  EXPECT_THAT(connected.calls, ElementsAre("write", "read"));
  EXPECT_THAT(connecting.calls, IsEmpty());
}

// A full poll set refuses another object; the APR text follows the message
// without a blank.
TEST_F(MultiplexerTest, PollSetFailureCarriesTheAprText) {
  LoopbackPeer peer;
  Probe first(connectedSocket(peer));
  Probe second(connectedSocket(peer));
  // With room for one, the first probe still fits, so the multiplexer takes up no entry of its
  // own.
  Multiplexer multiplexer(1);
  multiplexer.add(&first);
  EXPECT_THAT([&] { multiplexer.add(&second); },
              failsWith<MultiplexerException>(
                  "failed to add descriptor to pollset(Cannot allocate memory) (IO error)"));
}

TEST_F(MultiplexerTest, RemovedObjectsAreNoLongerServed) {
  LoopbackPeer peer;
  Probe first(connectedSocket(peer));
  Probe second(connectedSocket(peer));
  Probe stranger(connectedSocket(peer));
  first.writeWish = second.writeWish = true;
  Multiplexer multiplexer(16);
  multiplexer.add(&first);
  multiplexer.add(&second);

  // Removing an object that was never added is no error and leaves the others in place.
  multiplexer.remove(&stranger);
  multiplexer.remove(&first);
  multiplexer.poll(kLongUs);
  EXPECT_THAT(first.calls, IsEmpty());
  // Both probes wanted to write on writable sockets, so this call shows that the first was left
  // out, not that nothing was ready.
  EXPECT_THAT(second.calls, ElementsAre("write"));

  multiplexer.removeAll();
  // The poll above spent the wish. It is set again so that a probe still in the set would be
  // called.
  second.writeWish = true;
  multiplexer.poll(0);
  EXPECT_THAT(second.calls, ElementsAre("write"));
}

}  // namespace
