/*
 * Opens a non-blocking listening socket, watches it through a one-entry wakeable poll set and
 * hands out accepted connections one at a time. The base constructor does the whole set-up in one
 * memory pool, `accept` waits on the poll set, and `acceptOne` takes a single connection into a
 * child pool. Pool ownership is shared with the accepted sockets, so the pool goes with its last
 * holder, while the destructor ends the listening at once. The TCP class adds a look-up of the
 * bound address; the Unix class cannot be constructed.
 */
#include "net/listen_socket.h"

#include <arpa/inet.h>

#include <utility>

#include "core/exceptions.h"

namespace {

// The largest backlog the system allows; the kernel caps it at its own limit.
constexpr apr_int32_t kMaxBacklog = 0x7FFFFFFF;

// Used for error messages: "localhost" with port 80 gives "localhost:80", and port 0 leaves just
// the host.
std::string addressText(const std::string& host, std::uint16_t port) {
  return port != 0 ? host + ":" + std::to_string(port) : host;
}

std::shared_ptr<apr_pool_t> createSharedPool(const char* failureMessage) {
  return std::shared_ptr<apr_pool_t>(createAprPool(failureMessage).release(), AprPoolDeleter());
}

}  // namespace

ListenSocket::ListenSocket(int family, const std::string& host, std::uint16_t port)
    : pool_(createSharedPool("can't allocate memory for the listen socket")) {
  // Until the constructor completes, failures leave cleaning up to the pool:
  // destroying it destroys the poll set and closes the socket.
  std::string address = addressText(host, port);
  apr_sockaddr_t* sockAddress = nullptr;
  throwOnAprError(apr_sockaddr_info_get(&sockAddress, host.c_str(), family, port, 0, pool_.get()),
                  "can't get sock address info for address " + address);
  throwOnAprError(apr_socket_create(&socket_, family, SOCK_STREAM, APR_PROTO_TCP, pool_.get()),
                  "can't create a listen socket");
  // A connection that is reset between the poll and the accept must not
  // leave the accepting thread blocked in the accept.
  throwOnAprError(apr_socket_timeout_set(socket_, 0), "failed to make the socket non-blocking");
  throwOnAprError(apr_socket_bind(socket_, sockAddress),
                  "can't bind a listen socket to " + address);
  throwOnAprError(
      apr_pollset_create_ex(&pollset_, 1, pool_.get(), APR_POLLSET_WAKEABLE, APR_POLLSET_POLL),
      "can't create a pollset for the listening socket");
  // The poll set copies the descriptor, so a local one is enough.
  apr_pollfd_t descriptor{};
  descriptor.p = pool_.get();
  descriptor.desc_type = APR_POLL_SOCKET;
  descriptor.reqevents = APR_POLLIN;
  descriptor.desc.s = socket_;
  throwOnAprError(apr_pollset_add(pollset_, &descriptor),
                  "can't add the listening socket socket to APR pollset");
  throwOnAprError(apr_socket_listen(socket_, kMaxBacklog), "can't listen on " + address);
}

// No thread may still be in `accept` or `wakeUp` here, since both use the poll set being
// destroyed.
ListenSocket::~ListenSocket() {
  // Accepted sockets may keep the pool alive; the listening itself ends now.
  apr_pollset_destroy(pollset_);
  apr_socket_close(socket_);
}

std::unique_ptr<AprSocket> ListenSocket::accept(std::int64_t timeoutUs) {
  apr_int32_t count = 0;
  const apr_pollfd_t* descriptors = nullptr;
  apr_status_t status = apr_pollset_poll(pollset_, timeoutUs, &count, &descriptors);
  // EINTR is also what a wake-up produces.
  if (APR_STATUS_IS_TIMEUP(status) || APR_STATUS_IS_EINTR(status)) {
    return nullptr;
  }
  // Time-outs and wake-ups have returned already, so what is wrapped here is a real failure of the
  // poll or of `acceptOne`.
  try {
    throwOnAprError(status, "failed to call poll() on pollset for listening socket");
    if (count != 1) {
      return nullptr;
    }
    apr_int16_t events = descriptors[0].rtnevents;
    if (events & APR_POLLIN) {
      return acceptOne();
    }
    if (events & (APR_POLLERR | APR_POLLHUP)) {
      throw SocketException("error signaled on poll descriptor for listening socket");
    }
    return nullptr;
  } catch (const Exception& e) {
    throw SocketException("could not accept a connection", e);
  }
}

std::unique_ptr<AprSocket> ListenSocket::acceptOne() {
  // A pool per connection frees its memory when that connection ends, not when the listener does.
  // If a later step here throws, destroying this pool also closes a socket already accepted.
  AprPoolPtr pool = createAprPool("apr_pool_create failed", pool_.get());
  apr_socket_t* accepted = nullptr;
  apr_status_t status = apr_socket_accept(&accepted, socket_, pool.get());
  if (APR_STATUS_IS_EAGAIN(status)) {
    return nullptr;
  }
  throwOnAprError(status, "apr_socket_accept failed");
  throwOnAprError(apr_socket_timeout_set(accepted, 0), "failed to make the socket non-blocking");
  // The listener's pool goes along because destroying a parent pool destroys its children too.
  return std::make_unique<AprSocket>(accepted, std::move(pool), pool_);
}

void ListenSocket::wakeUp() {
  throwOnAprError(apr_pollset_wakeup(pollset_), "failed to wake up pollset for listening socket");
}

ListenSocketTCP::ListenSocketTCP(const std::string& host, std::uint16_t port)
    : ListenSocket(APR_INET, host, port) {
  apr_sockaddr_t* bound = nullptr;
  throwOnAprError(apr_socket_addr_get(&bound, APR_LOCAL, socket()),
                  "can't get what listen TCPv4 socket is bound to");
  // The address arrives in network byte order, so bytes 1, 2, 3, 4 become 0x01020304; APR already
  // keeps `port` in host order.
  boundAddress_ = NetworkAddress{ntohl(bound->sa.sin.sin_addr.s_addr), bound->port};
}

namespace {

// Returns `int` so that the call can stand as the family argument of the base constructor. It
// throws while that argument is evaluated, before a pool or socket is created.
[[noreturn]] int unixSocketsUnavailable() {
  throw SocketException("Unix sockets not available in libapr");
}

}  // namespace

ListenSocketUnix::ListenSocketUnix(const std::string& path)
    : ListenSocket(unixSocketsUnavailable(), path, 0), path_(path) {}
