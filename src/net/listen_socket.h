// Listening sockets: the local master proxy accepts the connections of the
// cluster's command-line tools through one.
//
// A `ListenSocket` listens from construction to destruction. One thread calls
// `accept` in a loop with a short time limit and checks its stop flag between
// calls; `wakeUp` is the only operation for other threads, and cuts a waiting
// (or the next) `accept` short. Accepted connections come out as
// non-blocking `AprSocket`s whose pools are children of the listener's pool;
// each keeps that pool alive, so an accepted socket may outlive the
// `ListenSocket` object safely (the listening socket itself is closed when
// the object goes).

#pragma once

#include <apr_network_io.h>
#include <apr_poll.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/network_address.h"
#include "net/apr_socket.h"

class ListenSocket {
 public:
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  // Destroys the poll set and closes the listening socket.
  virtual ~ListenSocket();

  // A connection accepted within `timeoutUs`, or null when none came, the
  // wait was woken up, or a pending connection vanished before it was taken.
  // Failures: `SocketException` "could not accept a connection" with the
  // cause chained.
  virtual std::unique_ptr<AprSocket> accept(std::int64_t timeoutUs);
  // Makes a waiting (or the next) `accept` return null at once. Any thread.
  virtual void wakeUp();

 protected:
  // Binds to `host` and `port` of `family` and listens; port 0 lets the
  // system choose. Failures: `SocketException` naming the step.
  ListenSocket(int family, const std::string& host, std::uint16_t port);

  apr_socket_t* socket() const { return socket_; }

 private:
  std::unique_ptr<AprSocket> acceptOne();

  // Shared with every accepted socket, whose pool is a child of it.
  std::shared_ptr<apr_pool_t> pool_;
  apr_socket_t* socket_ = nullptr;    // lives in pool_
  apr_pollset_t* pollset_ = nullptr;  // lives in pool_
};

// An IPv4 TCP listening socket.
class ListenSocketTCP : public ListenSocket {
 public:
  ListenSocketTCP(const std::string& host, std::uint16_t port);

  // The address and port the socket is bound to, as the system reports them
  // (with port 0 asked, the port the system chose).
  const NetworkAddress& boundAddress() const { return boundAddress_; }

 private:
  NetworkAddress boundAddress_;
};

// A listening socket on a local (Unix-domain) socket path. Not available:
// construction always throws `SocketException`.
class ListenSocketUnix : public ListenSocket {
 public:
  explicit ListenSocketUnix(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
