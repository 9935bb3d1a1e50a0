/*
 * Turns APR's IPv4 TCP sockets into an object that connects, reads, writes and polls, with
 * failures thrown as SocketException. Connecting goes either through connect, which waits, or
 * through startConnect followed by markConnected once the caller knows that the socket is ready.
 * Both leave the socket non-blocking, so reads and writes return 0 when nothing can move now, and
 * the poll methods do the waiting. The socket and its address records live in the object's own
 * pool. Creation, connection and closing feed shared statistics.
 */
#include "net/apr_socket.h"

#include <apr_poll.h>
#include <apr_portable.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "core/exceptions.h"
#include "core/histogram.h"
#include "core/logger.h"
#include "core/stats_registry.h"

namespace {

struct AprSocketStats {
  Gauge& socketCount = GaugeRegistry::instance().getGauge("AprSocket.socket-count");
  Counter& created = StatsRegistry::instance().getCounter("AprSocket.created");
  Counter& connected = StatsRegistry::instance().getCounter("AprSocket.connected");
  Counter& closed = StatsRegistry::instance().getCounter("AprSocket.closed");
};

// Built on first use, so it is ready even if a socket is made while other static objects are still
// being initialised.
AprSocketStats& stats() {
  static AprSocketStats instance;
  return instance;
}

// Registered at start-up, so that the statistics show them before the first
// connection.
[[maybe_unused]] const AprSocketStats& registeredAtStartUp = stats();

std::uint32_t ipv4Of(const apr_sockaddr_t* address) {
  return ntohl(address->sa.sin.sin_addr.s_addr);
}

// A descriptor that polls `socket` for `events`.
apr_pollfd_t pollDescriptor(apr_socket_t* socket, apr_int16_t events) {
  apr_pollfd_t pollfd{};
  pollfd.desc_type = APR_POLL_SOCKET;
  pollfd.reqevents = events;
  pollfd.desc.s = socket;
  return pollfd;
}

// APR hands a wait to the system in milliseconds as an `int`: a longer one
// would be cut to its low bits, possibly into a short wait. About 24.8 days
// is as good as never for every wait here.
std::int64_t systemWaitUs(std::int64_t timeoutUs) {
  // A wait of 30 days, 2,592,000,000 ms, becomes 2,147,483,647 ms. Negative values pass unchanged,
  // and apr_poll takes them as no limit.
  return std::min<std::int64_t>(timeoutUs, std::int64_t{INT_MAX} * 1000);
}

// Polls the one descriptor; false when the time ran out first.
bool pollOnce(apr_pollfd_t& pollfd, std::int64_t timeoutUs, const char* failureMessage) {
  apr_int32_t ready = 0;
  apr_status_t status = apr_poll(&pollfd, 1, &ready, systemWaitUs(timeoutUs));
  // Running out of time is an ordinary answer here, so it is sorted out before the error check.
  if (APR_STATUS_IS_TIMEUP(status)) {
    return false;
  }
  throwOnAprError(status, failureMessage);
  return true;
}

}  // namespace

void throwOnAprError(apr_status_t status, const std::string& message) {
  if (status != APR_SUCCESS) {
    throw SocketException(message, status);
  }
}

NetworkAddress resolveHostname(const std::string& host, std::uint16_t port,
                               apr_sockaddr_t** addressOut, apr_pool_t* pool) {
  // The address record lives in the pool: handing it out needs a lasting one.
  VYR_ASSERT(addressOut == nullptr || pool != nullptr);
  // Lives until the return, which is long enough when the caller wants just the numeric address.
  AprPoolPtr temporaryPool;
  if (pool == nullptr) {
    temporaryPool = createAprPool("can't allocate memory for resolving a hostname");
    pool = temporaryPool.get();
  }
  apr_sockaddr_t* first = nullptr;
  apr_sockaddr_t** sa = &first;
  // Asking for APR_INET limits the lookup to IPv4, which the conversion below relies on.
  throwOnAprError(apr_sockaddr_info_get(sa, host.c_str(), APR_INET, port, 0, pool),
                  "can't resolve hostname " + host);
  VYR_ASSERT((*sa)->family == APR_INET);
  if (addressOut != nullptr) {
    *addressOut = *sa;
  }
  // A host may have several addresses; the first one is taken.
  return NetworkAddress{ipv4Of(*sa), port};
}

std::string getLocalHostname(apr_pool_t* pool) {
  AprPoolPtr temporaryPool;
  if (pool == nullptr) {
    temporaryPool = createAprPool("can't allocate memory for the local hostname");
    pool = temporaryPool.get();
  }
  // The extra byte is for the terminating zero.
  char name[APRMAXHOSTLEN + 1];
  throwOnAprError(apr_gethostname(name, sizeof(name), pool), "cannot retrieve local hostname");
  return name;
}

// Makes the pool but no system socket yet; that comes with the first connect.
AprSocket::AprSocket(std::uint64_t bufferSize)
    : bufferSize_(bufferSize),
      pool_(createAprPool("can't allocate memory for master connection")),
      socketCountGuard_(stats().socketCount.track()) {}

// Takes over a socket that is already connected, so connected_ is true from the start.
AprSocket::AprSocket(apr_socket_t* socket, AprPoolPtr pool, std::shared_ptr<apr_pool_t> parentPool)
    : connected_(true),
      parentPool_(std::move(parentPool)),
      pool_(std::move(pool)),
      socket_(socket),
      socketCountGuard_(stats().socketCount.track()) {
  apr_sockaddr_t* peer = nullptr;
  apr_status_t status = apr_socket_addr_get(&peer, APR_REMOTE, socket_);
  if (status != APR_SUCCESS) {
    // A constructor that throws gets no destructor call, so the socket must be closed here, before
    // its pool goes.
    apr_socket_close(socket_);
    socket_ = nullptr;
    pool_.reset();
    throw SocketException("can't get remote address for the socket", status);
  }
  // The port is not recorded, and a peer of another family leaves the address at its default.
  if (peer->family == APR_INET) {
    remoteAddress_.ip = ipv4Of(peer);
  }
  stats().created.increment();
}

// The source is left without a socket and unconnected, so its destructor closes nothing.
AprSocket::AprSocket(AprSocket&& other) noexcept
    : remoteAddress_(std::exchange(other.remoteAddress_, {})),
      connected_(std::exchange(other.connected_, false)),
      bufferSize_(other.bufferSize_),
      connectStopwatch_(other.connectStopwatch_),
      parentPool_(std::move(other.parentPool_)),
      pool_(std::move(other.pool_)),
      socket_(std::exchange(other.socket_, nullptr)),
      socketCountGuard_(std::move(other.socketCountGuard_)) {}

AprSocket::~AprSocket() {
  // Null after a move, or when no connect got as far as creating a socket. The close runs before
  // the members, and with them the pool, are destroyed.
  if (socket_ != nullptr) {
    stats().closed.increment();
    apr_socket_close(socket_);
  }
}

void AprSocket::swap(AprSocket& other) noexcept {
  std::swap(remoteAddress_, other.remoteAddress_);
  std::swap(connected_, other.connected_);
  std::swap(bufferSize_, other.bufferSize_);
  std::swap(connectStopwatch_, other.connectStopwatch_);
  std::swap(parentPool_, other.parentPool_);
  std::swap(pool_, other.pool_);
  std::swap(socket_, other.socket_);
  std::swap(socketCountGuard_, other.socketCountGuard_);
}

// The shared part of both ways to connect. It hands back the status of the connect call unjudged,
// because "in progress" is a failure for one caller and normal for the other.
apr_status_t AprSocket::beginConnect(const std::string& host, std::uint16_t port,
                                     std::int64_t timeoutUs) {
  VYR_ASSERT(!isConnected());
  apr_sockaddr_t* address = nullptr;
  remoteAddress_ = resolveHostname(host, port, &address, pool_.get());
  throwOnAprError(apr_socket_create(&socket_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_.get()),
                  "can't create a socket");
  stats().created.increment();
  // Small requests must leave at once.
  apr_socket_opt_set(socket_, APR_TCP_NODELAY, 1);
  // The timeout decides how the connect behaves: 0 makes it return at once, a positive one lets it
  // wait that long.
  throwOnAprError(apr_socket_timeout_set(socket_, systemWaitUs(timeoutUs)),
                  "failed to set timeout for socket");
  if (bufferSize_ != 0) {
    // The option takes an int, so a request for 3 GiB is cut to 2,147,483,647 bytes. A size of 0
    // leaves the system's defaults.
    int bytes = static_cast<int>(std::min<std::uint64_t>(bufferSize_, INT_MAX));
    apr_socket_opt_set(socket_, APR_SO_RCVBUF, bytes);
    apr_socket_opt_set(socket_, APR_SO_SNDBUF, bytes);
  }
  // Started after the name lookup, so the measured time covers the connection alone.
  connectStopwatch_.start();
  return apr_socket_connect(socket_, address);
}

void AprSocket::connect(const NetworkAddress& address, std::int64_t timeoutUs) {
  connect(formatAddress(NetworkAddress{address.ip, 0}), address.port, timeoutUs);
}

void AprSocket::connect(const std::string& host, std::uint16_t port, std::int64_t timeoutUs) {
  throwOnAprError(beginConnect(host, port, timeoutUs),
                  "failed to connect to " + host + ":" + std::to_string(port));
  // The timeout served the connect; read and write need 0, or they would wait in place of
  // returning 0.
  throwOnAprError(apr_socket_timeout_set(socket_, 0), "failed to make the socket non-blocking");
  connected_ = true;
}

void AprSocket::startConnect(const NetworkAddress& address) {
  std::string host = formatAddress(NetworkAddress{address.ip, 0});
  apr_status_t status = beginConnect(host, address.port, 0);
  // The system may finish a connection at once. Otherwise "in progress" is the expected status,
  // and the object stays unconnected until markConnected.
  if (status == APR_SUCCESS) {
    recordAsyncConnected();
  } else if (!APR_STATUS_IS_EINPROGRESS(status)) {
    throw SocketException("failed to connect to " + host + ":" + std::to_string(address.port),
                          status);
  }
}

void AprSocket::markConnected() { recordAsyncConnected(); }

void AprSocket::recordAsyncConnected() {
  connected_ = true;
  Histograms::instance().connect().add(connectStopwatch_.elapsedUs());
  stats().connected.increment();
}

std::uint32_t AprSocket::read(void* buffer, std::uint32_t length) {
  VYR_ASSERT(isConnected());
  if (length == 0) {
    // APR would report an empty receive as the end of the connection.
    return 0;
  }
  // APR uses this both ways: the room in the buffer going in, the bytes received coming out.
  apr_size_t received = length;
  apr_status_t status = apr_socket_recv(socket_, static_cast<char*>(buffer), &received);
  if (status == APR_SUCCESS) {
    return static_cast<std::uint32_t>(received);
  }
  if (APR_STATUS_IS_EAGAIN(status)) {
    return 0;
  }
  // The end of the connection (APR_EOF) is a failure too: 0 only ever means
  // that nothing is available now.
  throw SocketException("failed to read data from socket", status);
}

std::uint32_t AprSocket::write(const void* data, std::uint32_t length) {
  // May come back smaller than asked, so the caller must send the rest itself.
  VYR_ASSERT(isConnected());
  apr_size_t sent = length;
  apr_status_t status = apr_socket_send(socket_, static_cast<const char*>(data), &sent);
  if (status == APR_SUCCESS) {
    return static_cast<std::uint32_t>(sent);
  }
  if (APR_STATUS_IS_EAGAIN(status)) {
    return 0;
  }
  throw SocketException("failed to send data to socket", status);
}

std::uint32_t AprSocket::writev(std::span<const IoBuffer> buffers) {
  VYR_ASSERT(isConnected());
  iovec vectors[kMaxWritevBuffers];
  // Buffers past the limit are left out of this call; the returned count tells the caller where to
  // go on.
  std::size_t count = std::min(buffers.size(), kMaxWritevBuffers);
  for (std::size_t i = 0; i < count; ++i) {
    // iovec has no const form, but sending does not change the data.
    vectors[i].iov_base = const_cast<void*>(buffers[i].data);
    vectors[i].iov_len = buffers[i].length;
  }
  apr_size_t sent = 0;
  apr_status_t status = apr_socket_sendv(socket_, vectors, static_cast<apr_int32_t>(count), &sent);
  if (status == APR_SUCCESS) {
    return static_cast<std::uint32_t>(sent);
  }
  if (APR_STATUS_IS_EAGAIN(status)) {
    return 0;
  }
  throw SocketException("failed to send data to socket", status);
}

bool AprSocket::pollForRead(std::int64_t timeoutUs) {
  VYR_ASSERT(isConnected());
  apr_pollfd_t pollfd = pollDescriptor(socket_, APR_POLLIN);
  if (!pollOnce(pollfd, timeoutUs, "failed to poll receiving socket")) {
    return false;
  }
  // Tested before readiness, since an ended connection can be reported together with readable
  // data. A peer that just stops sending may show as readable alone; the next read then throws.
  if (pollfd.rtnevents & (APR_POLLERR | APR_POLLHUP)) {
    // A peer that sends its last reply and then drops the connection leaves
    // the reply waiting here: it is read before the end is reported.
    if ((pollfd.rtnevents & APR_POLLIN) && bytesWaiting() > 0) {
      return true;
    }
    throw SocketException("connection closed while polling for data to read");
  }
  VYR_ASSERT(pollfd.rtnevents & APR_POLLIN);
  return true;
}

bool AprSocket::pollForWrite(std::int64_t timeoutUs) {
  // Unlike pollForRead, this does not ask for a connected socket: a connect in progress completes
  // by becoming writable.
  apr_pollfd_t pollfd = pollDescriptor(socket_, APR_POLLOUT);
  if (!pollOnce(pollfd, timeoutUs, "failed to poll sending socket")) {
    return false;
  }
  if (pollfd.rtnevents & (APR_POLLERR | APR_POLLHUP)) {
    throw SocketException("connection closed while polling for write possibility");
  }
  VYR_ASSERT(pollfd.rtnevents & APR_POLLOUT);
  return true;
}

int AprSocket::bytesWaiting() const {
  apr_os_sock_t descriptor;
  int bytes = 0;
  // If the count cannot be had, 0 makes pollForRead treat a hang-up as the end.
  if (apr_os_sock_get(&descriptor, socket_) != APR_SUCCESS ||
      ioctl(descriptor, FIONREAD, &bytes) != 0) {
    return 0;
  }
  return bytes;
}
