/*
 * Exercises the pool of idle sockets against a real listener on the loopback address, with time
 * taken from a variable that the tests advance by hand. Sockets are taken from the pool,
 * connected, paired with their accepted peer and put back. What the pool then did is read from
 * process-wide counters and from whether the peer sees its connection closed. The counters outlive
 * a single test, so each is compared with a value taken before the step under test.
 */
#include "chunkio/connection_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/stats_registry.h"
#include "net/listen_socket.h"

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t counter(const char* name) {
  return StatsRegistry::instance().getCounter(name).value();
}

class ConnectionPoolTest : public testing::Test {
 protected:
  void SetUp() override { setProcessConfiguration(std::make_unique<Configuration>()); }

  // A socket to the listener, connected, as a reader would return it.
  AprSocket connectedSocket() {
    // The pool may hand out a socket whose connect is still under way. Becoming writable ends that
    // wait, and markConnected records it, which put insists on.
    AprSocket socket = pool_.get(listener_.boundAddress());
    if (!socket.isConnected()) {
      EXPECT_TRUE(socket.pollForWrite(5'000'000));
      socket.markConnected();
    }
    // One accept for each call keeps accepted_[n] the peer of the n-th socket. That holds only
    // while nothing has been put back, since a reused socket brings no new connection to accept.
    accepted_.push_back(listener_.accept(5'000'000));
    EXPECT_NE(accepted_.back(), nullptr);
    return socket;
  }

  // Whether the peer of accepted connection `n` has closed it.
  bool peerClosed(std::size_t n) {
    // Silence for the whole wait means open. Readable with zero bytes is the end of the stream,
    // and an error while polling or reading counts as closed too.
    try {
      if (!accepted_[n]->pollForRead(200'000)) return false;
      char byte;
      return accepted_[n]->read(&byte, 1) == 0;
    } catch (const Exception&) {
      return true;
    }
  }

  // Nanoseconds. Declared before pool_, whose clock reads it, so it is initialised before the pool
  // can ask for the time.
  std::int64_t now_ = 0;
  ConnectionPool pool_{[this] { return now_; }};
  ListenSocketTCP listener_{"127.0.0.1", 0};
  std::vector<std::unique_ptr<AprSocket>> accepted_;
};

TEST_F(ConnectionPoolTest, HandsOutTheOldestIdleSocketFirst) {
  AprSocket first = connectedSocket();
  AprSocket second = connectedSocket();
  apr_socket_t* firstId = first.aprSocket();
  std::int64_t reused = counter("ConnectionPool.get.reused");
  std::int64_t put = counter("ConnectionPool.put");
  std::int64_t entries = counter("objects.ConnectionPool::PoolEntry");
  pool_.put(std::move(first));
  now_ = 1 * kSecond;
  pool_.put(std::move(second));
  EXPECT_EQ(counter("ConnectionPool.put") - put, 2);
  EXPECT_EQ(counter("objects.ConnectionPool::PoolEntry") - entries, 2);

  now_ = 2 * kSecond;
  AprSocket again = pool_.get(listener_.boundAddress());
  EXPECT_EQ(again.aprSocket(), firstId);
  EXPECT_TRUE(again.isConnected());
  EXPECT_EQ(counter("ConnectionPool.get.reused") - reused, 1);
}

TEST_F(ConnectionPoolTest, ExpiredSocketsAreClosedUncountedOnTheWayToALiveOne) {
  AprSocket first = connectedSocket();
  AprSocket second = connectedSocket();
  apr_socket_t* secondId = second.aprSocket();
  std::int64_t entries = counter("objects.ConnectionPool::PoolEntry");
  pool_.put(std::move(first));
  now_ = 1 * kSecond;
  pool_.put(std::move(second));

  std::int64_t closed = counter("ConnectionPool.closed-sockets");
  // The first socket has now been idle for 5.5 s and the second for 4.5 s, so one get must drop
  // the first and hand out the second.
  now_ = 5 * kSecond + kSecond / 2;
  AprSocket got = pool_.get(listener_.boundAddress());
  EXPECT_EQ(got.aprSocket(), secondId);
  EXPECT_TRUE(peerClosed(0)) << "the expired socket is closed";
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closed);
  EXPECT_EQ(counter("objects.ConnectionPool::PoolEntry"), entries);
}

TEST_F(ConnectionPoolTest, WithNothingIdleAConnectIsStarted) {
  std::int64_t created = counter("ConnectionPool.get.new");
  AprSocket socket = pool_.get(listener_.boundAddress());
  EXPECT_EQ(counter("ConnectionPool.get.new") - created, 1);
  EXPECT_EQ(socket.remoteAddress(), listener_.boundAddress());
  EXPECT_TRUE(socket.pollForWrite(5'000'000));
  EXPECT_NE(listener_.accept(5'000'000), nullptr);
}

TEST_F(ConnectionPoolTest, CleanupClosesAndCountsExpiredSocketsOnly) {
  AprSocket first = connectedSocket();
  AprSocket second = connectedSocket();
  pool_.put(std::move(first));
  now_ = 2 * kSecond;
  pool_.put(std::move(second));
  std::int64_t closed = counter("ConnectionPool.closed-sockets");
  // Idle for 4 s and 2 s: neither has expired.
  now_ = 4 * kSecond;
  pool_.cleanup();
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closed);
  // Idle for 6 s and 4 s: only the first goes.
  now_ = 6 * kSecond;
  pool_.cleanup();
  EXPECT_EQ(counter("ConnectionPool.closed-sockets") - closed, 1);
  EXPECT_TRUE(peerClosed(0));
  EXPECT_FALSE(peerClosed(1));
  // The second reaches exactly 5 s and is closed, which leaves the pool empty, so the get below
  // has to start a new connect.
  now_ = 7 * kSecond;
  pool_.cleanup();
  EXPECT_EQ(counter("ConnectionPool.closed-sockets") - closed, 2);
  std::int64_t created = counter("ConnectionPool.get.new");
  pool_.get(listener_.boundAddress());
  EXPECT_EQ(counter("ConnectionPool.get.new") - created, 1);
}

TEST_F(ConnectionPoolTest, TheProcessPoolIsOne) {
  EXPECT_EQ(&ConnectionPool::instance(), &ConnectionPool::instance());
}

TEST_F(ConnectionPoolTest, ReturningAnUnconnectedOrAnonymousSocketAborts) {
  // The statement runs in a child process, so the abort and the move do not touch the sockets of
  // this one.
  EXPECT_DEATH(pool_.put(AprSocket()), "assertion failed: connection.isConnected\\(\\)");
  // Accepted connections do not know the peer's port.
  AprSocket client = connectedSocket();
  EXPECT_DEATH(pool_.put(std::move(*accepted_.back())),
               "assertion failed: connection.remoteAddress\\(\\).port != 0");
}

}  // namespace
