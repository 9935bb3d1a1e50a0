// `AprSocket`: an IPv4 TCP connection over APR, the plain implementation of
// `Socket`, and the name lookups that go with it.
//
// A socket blocks only while it connects (`connect`); `startConnect` does not
// wait at all and the multiplexer reports completion, after which the owner
// calls `markConnected`. Once connected the socket is non-blocking for the
// rest of its life. Every APR object of a socket lives in the socket's own
// pool. A socket is never reconnected in place: an owner replaces a
// connection by swapping in a fresh socket.
//
// An `AprSocket` is used by one thread at a time and takes no lock; the
// statistics it updates are atomic counters and a gauge of the process-wide
// registries.

#pragma once

#include <apr_network_io.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/gauge_registry.h"
#include "core/network_address.h"
#include "net/apr_pool.h"
#include "net/socket.h"

// Throws `SocketException` (message, status) when `status` is not APR_SUCCESS.
void throwOnAprError(apr_status_t status, const std::string& message);

// The first IPv4 address of `host`, with `port`. When `addressOut` is given it
// receives APR's address record, allocated in `pool` (so a pool is needed
// then); without a pool the lookup uses a temporary one.
NetworkAddress resolveHostname(const std::string& host, std::uint16_t port,
                               apr_sockaddr_t** addressOut = nullptr, apr_pool_t* pool = nullptr);

// The machine's host name.
std::string getLocalHostname(apr_pool_t* pool = nullptr);

class AprSocket : public Socket {
 public:
  // An unconnected socket with its own new pool. A `bufferSize` above 0 sets
  // the receive and send buffers (bytes) when it connects; 0 leaves the
  // system's sizes.
  explicit AprSocket(std::uint64_t bufferSize = 0);
  // Wraps a connection accepted by a listening socket: takes ownership of
  // `socket` and of `pool`, in which it lives. `parentPool`, when given, is
  // the pool that `pool` was made in; the socket keeps it alive, so it can
  // never outlive the memory of the listener that accepted it. The peer is
  // recorded with port 0.
  AprSocket(apr_socket_t* socket, AprPoolPtr pool, std::shared_ptr<apr_pool_t> parentPool = {});

  AprSocket(AprSocket&& other) noexcept;
  AprSocket(const AprSocket&) = delete;
  AprSocket& operator=(const AprSocket&) = delete;
  AprSocket& operator=(AprSocket&&) = delete;
  ~AprSocket() override;

  void swap(AprSocket& other) noexcept;

  // Blocking connect, waiting at most `timeoutUs`; the socket is
  // non-blocking afterwards.
  void connect(const NetworkAddress& address, std::int64_t timeoutUs);
  void connect(const std::string& host, std::uint16_t port, std::int64_t timeoutUs);
  // Starts a connect and returns at once; `isConnected` tells whether it has
  // completed already. A refused connect shows later, when the socket is
  // polled for writing.
  void startConnect(const NetworkAddress& address);
  // Records that a started connect has completed.
  void markConnected();

  bool isConnected() const { return connected_; }
  const NetworkAddress& remoteAddress() const { return remoteAddress_; }
  // For the multiplexer's poll set; null until a connection is started.
  apr_socket_t* aprSocket() const { return socket_; }

  std::uint32_t read(void* buffer, std::uint32_t length) override;
  std::uint32_t write(const void* data, std::uint32_t length) override;
  // Sends the first kMaxWritevBuffers buffers at most; the caller sends the
  // rest later.
  std::uint32_t writev(std::span<const IoBuffer> buffers) override;
  bool pollForRead(std::int64_t timeoutUs) override;
  bool pollForWrite(std::int64_t timeoutUs) override;

  static constexpr std::size_t kMaxWritevBuffers = 32;

 private:
  // Resolves, creates the APR socket, applies the options and calls APR's
  // connect; returns its status.
  apr_status_t beginConnect(const std::string& host, std::uint16_t port, std::int64_t timeoutUs);
  void recordAsyncConnected();
  // Bytes waiting in the receive queue.
  int bytesWaiting() const;

  NetworkAddress remoteAddress_;
  bool connected_ = false;
  std::uint64_t bufferSize_ = 0;
  Stopwatch connectStopwatch_;
  std::shared_ptr<apr_pool_t> parentPool_;
  AprPoolPtr pool_;
  apr_socket_t* socket_ = nullptr;  // lives in pool_
  GaugeGuard socketCountGuard_;
};
