/*
 * Runs a cluster of in-process master servers on loopback for tests: it takes client packets,
 * answers them by script, handler or default, and records what came in. Each accepted connection
 * has a reading thread that reads one packet, records it, has it answered and only then reads the
 * next; a start-of-TLS packet moves the same loop inside TLS until the end packet. Settings,
 * sessions, scripts and the record are shared under the cluster's mutex, whose condition variable
 * wakes every waiter. Each connection has its own mutex for writes from other threads, and where
 * both are held the cluster's is taken first. Stopping a server joins its threads, so it must be
 * done without either mutex held.
 */
#include "support/fake_master/fake_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "support/fake_master/tls_endpoint.h"
#include "support/kdc/gss_acceptor.h"
#include "support/tls/test_pki.h"

namespace fake_master {

namespace {

// The largest payload accepted, 67108864 bytes; a length of exactly that still passes, and one
// byte more is a protocol fault.
constexpr std::uint32_t kMaxPacketLength = 64 * 1024 * 1024;

// Loops because send may take part of the bytes: of 100 bytes with 60 taken, the next round sends
// the 40 from offset 60. An empty span succeeds without a call.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a peer that has left into an error return; without it SIGPIPE
    // would end the whole test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What one receive of a connection's reading thread may bring at most.
constexpr std::size_t kReadAhead = 64 * 1024;

// Gives 32 hex digits, each drawn separately from the random device, so that a token from one
// session does not match another's.
std::string randomToken() {
  static const char kDigits[] = "0123456789abcdef";
  std::random_device device;
  std::string token;
  for (int i = 0; i < 32; ++i) token.push_back(kDigits[device() % 16]);
  return token;
}

// The packet `handle` sends after a login granted inside TLS, until `setTlsFollowUp` replaces it:
// version 1 and twelve zero bytes.
Bytes defaultTlsFollowUp() {
  Writer w;
  w.u64(0).u32(0);
  return makeVersioned(wire::matocl::kIolimitsConfig, 1, w.bytes());
}

bool contains(std::span<const std::uint8_t> haystack, std::string_view needle) {
  // Needed for an empty haystack: there std::search returns begin, which equals end, and the empty
  // needle would count as not found.
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The session flag of a mount that may read and not change.
constexpr std::uint64_t kReadOnlySession = 0x10;
// The open-mode bit of an open for writing.
constexpr std::uint8_t kOpenForWriting = 0x02;

// Whether the request asks for a change of the namespace or of a file's
// data or attributes: what a master refuses to a read-only session. Reads,
// listings, locks, releases and the reports of open files are no changes;
// neither is the end of a write whose chunk lock was granted earlier.
bool asksForAChange(std::uint32_t type, const Bytes& packet) {
  // A type not listed here counts as no change, so a new request that changes something must be
  // added or read-only sessions will get it through.
  switch (type) {
    case wire::cltoma::kSetattr:
    case wire::cltoma::kUnlinkLegacy:
    case wire::cltoma::kRmdirLegacy:
    case wire::cltoma::kRenameLegacy:
    case wire::cltoma::kMakeSnapshot:
    case wire::cltoma::kMknod:
    case wire::cltoma::kMkdir:
    case wire::cltoma::kWriteChunk:
    case wire::cltoma::kTruncate:
    case wire::cltoma::kUnlink:
    case wire::cltoma::kRmdir:
    case wire::cltoma::kRename:
    case wire::cltoma::kExchangeData:
    case wire::cltoma::kSetPermissions:
    case wire::cltoma::kCreateObjectStorageLink:
    case wire::cltoma::kDeleteObjectStorageLink:
    case wire::cltoma::kSubtreeSetFlags:
    case wire::cltoma::kSubtreeSetSpecialIds:
      return true;
    case wire::cltoma::kOpen:
    case wire::cltoma::kSharingOpen:
      // An open is judged by its mode: mode 3 has the bit 0x02 and is refused to a read-only
      // session, mode 1 lacks it and passes.
      return (decodeOpenRequest(packet).mode & kOpenForWriting) != 0;
    default:
      return false;
  }
}

}  // namespace

// One accepted connection. The reading thread owns the descriptor and closes
// it when it ends; other threads write (pushes, NOPs) and shut it down only
// under `mutex` while `closed` is false.
struct FakeServer::Connection {
  Connection(int number, std::uint64_t order, int fd) : number(number), order(order), fd(fd) {}

  // Counts from 1 within its server and is the number that `pick` takes; ended connections keep
  // theirs.
  const int number;
  const std::uint64_t order;  // across the cluster, in the order of acceptance
  const int fd;
  // The session granted or reclaimed on this connection (0: none yet).
  std::atomic<std::uint32_t> sessionId{0};
  // Held over a whole packet's write, so that packets from different threads do not mix on the
  // stream.
  Mutex mutex;
  // Set in the same locked step that closes `fd`. Whoever sees false under the mutex may use the
  // descriptor; after that its number may belong to another socket.
  bool closed GUARDED_BY(mutex) = false;
  // True from the start-of-TLS packet until the end packet was handled; plain packets sent in
  // between would break the record stream.
  bool tls GUARDED_BY(mutex) = false;
  // Set by `FakeServer::stall`; independent of `tls`, and either of the two holds packets back.
  bool stalled GUARDED_BY(mutex) = false;
  // Packets that may not go out yet, in the order they were sent; dropped with the connection if
  // it ends first.
  std::vector<Bytes> held GUARDED_BY(mutex);
  // The reading thread, joined by `FakeServer::stop`; the connection object stays listed after the
  // thread has ended.
  std::thread thread;
  // Used by the reading thread alone, while the connection is in TLS.
  std::unique_ptr<TlsEndpoint> endpoint;
  // Used by the reading thread alone: what a receive brought beyond the
  // bytes asked for, [inputStart, inputEnd), so that a request that came
  // whole costs one receive rather than one for its header and one more.
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kReadAhead);
  // The two are equal when nothing is left over, which is what makes `readExact` receive again.
  std::size_t inputStart = 0;
  std::size_t inputEnd = 0;

  // Exactly `count` bytes, those read ahead first; false when the
  // connection ended or failed before.
  bool readExact(std::uint8_t* buffer, std::size_t count) {
    // For example, a receive brings 20 bytes when 8 are wanted: 8 are copied out, 12 stay, and a
    // following read of 12 needs no system call.
    std::size_t done = 0;
    while (done < count) {
      if (inputStart == inputEnd) {
        // A large remainder goes straight to its place.
        const bool direct = count - done >= input.size();
        // Reached only with the buffer empty, so reading past it cannot reorder bytes. The direct
        // read asks for no more than the caller wants, so nothing can be left over from it.
        ssize_t n = direct ? ::recv(fd, buffer + done, count - done, 0)
                           : ::recv(fd, input.data(), input.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the peer's end of stream. Both cases return false even if some bytes were
        // already stored, so the caller must discard a partial buffer.
        if (n <= 0) return false;
        if (direct) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        // Resetting the start is right only because everything before it has been consumed.
        inputStart = 0;
        inputEnd = static_cast<std::size_t>(n);
      }
      const std::size_t taken = std::min(count - done, inputEnd - inputStart);
      std::memcpy(buffer + done, input.data() + inputStart, taken);
      inputStart += taken;
      done += taken;
    }
    return true;
  }

  // Sends at once, or keeps the packet while in TLS or stalled.
  void sendPlain(const Bytes& packet) {
    MutexLock lock(mutex);
    if (closed) return;
    // Checked under the same lock as the write, so a packet cannot slip out after another thread
    // has set either flag.
    if (tls || stalled) {
      held.push_back(packet);
      return;
    }
    // The result is not passed on; a connection that broke also ends the reading thread's receive,
    // and the end is logged there.
    writeAll(fd, packet);
  }

  // Sends what waited, unless the connection still may not send.
  void flushHeld() {
    MutexLock lock(mutex);
    // Both causes must be gone: leaving TLS while stalled keeps the packets, and so does ending a
    // stall inside TLS.
    if (closed || tls || stalled) return;
    for (const Bytes& packet : held) writeAll(fd, packet);
    held.clear();
  }

  // Writes raw bytes (TLS records) whatever the phase.
  bool writeRaw(std::span<const std::uint8_t> bytes) {
    // Does not look at `tls` or `stalled`, so a stall holds back plain packets only and lets a TLS
    // exchange run on.
    MutexLock lock(mutex);
    if (closed) return false;
    return writeAll(fd, bytes);
  }

  // Shuts the connection down; `why` is what the end is logged with.
  void shutDown(const char* why) {
    MutexLock lock(mutex);
    // The descriptor is already closed, so a shutdown could hit an unrelated socket that was given
    // the same number.
    if (closed) return;
    // The first reason stays: a connection dropped by the test and then caught by a server stop is
    // logged as dropped.
    if (ending == nullptr) ending = why;
    ::shutdown(fd, SHUT_RDWR);
  }

  // Why the connection was shut down from this side, or null.
  const char* endingReason() {
    MutexLock lock(mutex);
    return ending;
  }

 private:
  // Not copied, so the text must outlive the connection; the callers here pass string literals.
  const char* ending GUARDED_BY(mutex) = nullptr;
};

// ---------------------------------------------------------------- Action

Action Action::bytesAsGiven(Bytes packet) {
  Action a;
  a.kind = Kind::kBytes;
  a.bytes = std::move(packet);
  return a;
}

// Unlike `bytesAsGiven`, the message id is replaced by the request's when both packets carry one,
// so the packet can be built before the request is known.
Action Action::reply(Bytes packet) {
  Action a;
  a.kind = Kind::kReply;
  a.bytes = std::move(packet);
  return a;
}

// `scriptedReply` picks the packet's form by the request's type; the text goes out only in a
// login's answer.
Action Action::status(std::uint8_t status, std::string text) {
  Action a;
  a.kind = Kind::kStatus;
  a.statusCode = status;
  a.text = std::move(text);
  return a;
}

// As `status`, but for a request with a message id both texts go into the reply.
Action Action::statusTexts(std::uint8_t status, std::string text, std::string detail) {
  Action a;
  a.kind = Kind::kStatusTexts;
  a.statusCode = status;
  a.text = std::move(text);
  a.detail = std::move(detail);
  return a;
}

// Answers with an error packet carrying the request's message id, or 0 when the request has none,
// whatever the request's type.
Action Action::error(std::uint8_t status, std::string text) {
  Action a;
  a.kind = Kind::kError;
  a.statusCode = status;
  a.text = std::move(text);
  return a;
}

// The request is still recorded and any delay still served; the connection then goes on with the
// next packet.
Action Action::noReply() {
  Action a;
  a.kind = Kind::kNoReply;
  return a;
}

// Makes `handle` return false after any delay, which ends the connection without a reply.
Action Action::close() {
  Action a;
  a.kind = Kind::kClose;
  return a;
}

// Has the default reply made with its Kerberos answer altered; for a request that is not a
// Kerberos login it acts as the plain default.
Action Action::garbledToken() {
  Action a;
  a.kind = Kind::kGarbledToken;
  return a;
}

// The modifiers work on a temporary and hand it on, so they chain:
// `Action::reply(p).after(d).wrongType()`. The wait comes before the action, also before a close.
Action Action::after(Duration wait) && {
  delay = wait;
  return std::move(*this);
}

// Puts the request's id plus 1 into the reply; a reply without a message id goes out unchanged.
Action Action::wrongMessageId() && {
  badMessageId = true;
  return std::move(*this);
}

// Raises the reply's type by 2 and leaves its payload as it was.
Action Action::wrongType() && {
  badType = true;
  return std::move(*this);
}

// Adds a zero byte and counts it in the length field, so the packet is framed correctly but longer
// than its fields.
Action Action::trailingByte() && {
  extraByte = true;
  return std::move(*this);
}

// ---------------------------------------------------------------- FakeServer

FakeServer::FakeServer(FakeCluster& cluster, bool advertiser, std::string uuid, Role role,
                       Version version)
    : cluster_(cluster),
      advertiser_(advertiser),
      uuid_(std::move(uuid)),
      role_(role),
      version_(version) {}

// Stops first, since the threads use this object and a joinable std::thread may not be destroyed.
FakeServer::~FakeServer() { stop(); }

// Takes the cluster's mutex, so code that already holds it reads the fields directly, as `record`
// does.
std::string FakeServer::name() const {
  MutexLock lock(cluster_.mutex_);
  return advertiser_ ? "advertiser" : uuid_;
}

std::string FakeServer::uuid() const {
  MutexLock lock(cluster_.mutex_);
  return uuid_;
}

Role FakeServer::role() const {
  MutexLock lock(cluster_.mutex_);
  return role_;
}

Version FakeServer::version() const {
  MutexLock lock(cluster_.mutex_);
  return version_;
}

// Later topology answers name the new uuid, unless `setTopology` fixed the entries.
void FakeServer::setUuid(std::string uuid) {
  MutexLock lock(cluster_.mutex_);
  uuid_ = std::move(uuid);
}

void FakeServer::setRole(Role role) {
  MutexLock lock(cluster_.mutex_);
  role_ = role;
}

void FakeServer::setVersion(Version version) {
  MutexLock lock(cluster_.mutex_);
  version_ = version;
}

TopologyEntry FakeServer::entry() const {
  MutexLock lock(cluster_.mutex_);
  return entryLocked();
}

// Needs the cluster's mutex held. Only the fields set here differ from a default entry.
TopologyEntry FakeServer::entryLocked() const {
  TopologyEntry e;
  e.uuid = uuid_;
  e.role = static_cast<std::uint8_t>(role_);
  e.version = version_;
  e.port = port_;
  return e;
}

void FakeServer::setChunkSizeBits(std::uint8_t bits) {
  MutexLock lock(cluster_.mutex_);
  chunkSizeBits_ = bits;
}

void FakeServer::setChunkservers(std::vector<ChunkserverEntry> entries) {
  MutexLock lock(cluster_.mutex_);
  chunkservers_ = std::move(entries);
}

// One packet per type, a later call replacing the earlier. It is used when neither a script nor a
// handler answers, and its message id is adapted to each request.
void FakeServer::setReply(std::uint32_t requestType, Bytes replyPacket) {
  MutexLock lock(cluster_.mutex_);
  replies_[requestType] = std::move(replyPacket);
}

// Queues an action for requests of any version, or of none. It serves `times` requests; a count
// below 1 still serves one.
void FakeServer::script(std::uint32_t requestType, Action action, int times) {
  MutexLock lock(cluster_.mutex_);
  scripts_[requestType].push_back({std::nullopt, std::move(action), times});
}

// Serves only requests of this version, and goes before entries without a version even when queued
// after them.
void FakeServer::script(std::uint32_t requestType, std::uint32_t requestVersion, Action action,
                        int times) {
  MutexLock lock(cluster_.mutex_);
  scripts_[requestType].push_back({requestVersion, std::move(action), times});
}

void FakeServer::clearScripts() {
  MutexLock lock(cluster_.mutex_);
  scripts_.clear();
}

// Uses up one turn of an entry. With an any-version entry queued first and one for version 5
// second, a version 5 request takes the second and a version 3 request the first.
std::optional<Action> FakeServer::takeScript(std::uint32_t type,
                                             std::optional<std::uint32_t> version) {
  MutexLock lock(cluster_.mutex_);
  auto found = scripts_.find(type);
  if (found == scripts_.end()) return std::nullopt;
  auto& entries = found->second;
  auto pick = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // An entry without a version must not match here: comparing two empty optionals gives true,
    // and an unversioned request would count as an exact match.
    if (it->version && it->version == version) {
      pick = it;
      break;
    }
  }
  if (pick == entries.end()) {
    pick = std::find_if(entries.begin(), entries.end(),
                        [](const ScriptEntry& e) { return !e.version.has_value(); });
  }
  if (pick == entries.end()) return std::nullopt;
  // Copied before the count drops, since the erase below may destroy the entry.
  Action action = pick->action;
  if (--pick->times <= 0) entries.erase(pick);
  return action;
}

// Numbers count from 1, and 0 or less means all. The result is a snapshot whose shared pointers
// keep the connections alive after the lock is released; a number not reached yet gives an empty
// list.
std::vector<std::shared_ptr<FakeServer::Connection>> FakeServer::pick(int connection) const {
  MutexLock lock(cluster_.mutex_);
  std::vector<std::shared_ptr<Connection>> result;
  if (connection > 0) {
    if (connection <= static_cast<int>(connections_.size())) {
      result.push_back(connections_[connection - 1]);
    }
    return result;
  }
  return connections_;
}

bool FakeServer::push(const Bytes& packet, int connection) {
  std::shared_ptr<Connection> target;
  for (const auto& c : pick(connection)) {
    MutexLock lock(c->mutex);
    // No break, so the last open one wins: with no number given, the packet goes to the newest
    // open connection of this server.
    if (!c->closed) target = c;
  }
  if (!target) return false;
  // True means that an open connection was found. The packet may still wait there, held by TLS or
  // a stall.
  target->sendPlain(packet);
  return true;
}

bool FakeServer::pushTopology(int connection) {
  // A server lists itself first; the advertiser passes null and sends the entries in their plain
  // order.
  return push(cluster_.topologyPacket(advertiser_ ? nullptr : this), connection);
}

void FakeServer::stall(bool stalled, int connection) {
  for (const auto& c : pick(connection)) {
    {
      MutexLock lock(c->mutex);
      c->stalled = stalled;
    }
    // Called after the lock above is released, since `flushHeld` takes the same mutex.
    if (!stalled) c->flushHeld();
  }
}

void FakeServer::drop(int connection) {
  // Returns without waiting for the reading threads, so `openConnections` may count these for a
  // moment longer.
  for (const auto& c : pick(connection)) c->shutDown("dropped by the test");
}

void FakeServer::refuseConnections(bool refuse) {
  MutexLock lock(cluster_.mutex_);
  refuse_ = refuse;
}

bool FakeServer::running() const {
  MutexLock lock(cluster_.mutex_);
  return running_;
}

// Counts every connection kept since the server was made, ended ones included; `openConnections`
// gives those still open.
int FakeServer::connectionCount() const {
  MutexLock lock(cluster_.mutex_);
  return static_cast<int>(connections_.size());
}

int FakeServer::openConnections() const {
  int open = 0;
  for (const auto& c : pick(0)) {
    MutexLock lock(c->mutex);
    if (!c->closed) ++open;
  }
  return open;
}

// Waits on the number accepted in all, so after a drop the next connection is awaited with the old
// count plus 1.
bool FakeServer::waitForConnections(int count, Duration limit) {
  MutexLock lock(cluster_.mutex_);
  return cluster_.changed_.wait_for(lock.native(), limit, [&] {
    // Tells the thread-safety analysis that the predicate runs with the mutex held, which it
    // cannot see through the wait.
    cluster_.mutex_.assertHeld();
    return static_cast<int>(connections_.size()) >= count;
  });
}

std::vector<Received> FakeServer::received(std::optional<std::uint32_t> type) const {
  std::vector<Received> result;
  for (Received& r : cluster_.received(type)) {
    if (r.source == this) result.push_back(std::move(r));
  }
  return result;
}

// Counts from the start of the record, so packets that came before the call count too.
bool FakeServer::waitFor(std::uint32_t type, std::size_t count, Duration limit) {
  return cluster_.waitUntil(
      [&](const std::vector<Received>& all) {
        return static_cast<std::size_t>(std::count_if(
                   all.begin(), all.end(),
                   [&](const Received& r) { return r.source == this && r.type == type; })) >= count;
      },
      limit);
}

// Port 0 lets the system choose. Needs the mutex free and the former accept thread joined.
void FakeServer::listen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake master: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    // Saved before the close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("fake master: cannot listen: ") + std::strerror(error));
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  {
    MutexLock lock(cluster_.mutex_);
    // Read back from the socket, since with port 0 only the system knows the number.
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    // Set before the accept thread starts; otherwise `acceptLoop` could close the first clients as
    // if the server were stopped.
    running_ = true;
  }
  acceptThread_ = std::thread([this, fd] { acceptLoop(fd); });
}

void FakeServer::acceptLoop(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A peer that gave up while still in the queue must not end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    // Sends small replies at once instead of letting them wait for the acknowledgement of earlier
    // data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    MutexLock lock(cluster_.mutex_);
    // A refused client does get a TCP connection and then sees it end, since the kernel completed
    // it before this check.
    if (refuse_ || !running_) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(static_cast<int>(connections_.size()) + 1,
                                                   ++cluster_.accepted_, fd);
    connections_.push_back(connection);
    // Assigned under the cluster's mutex, so `stop`, which lists connections under it, finds the
    // thread joinable. The lambda's copy of the pointer keeps the connection alive while it runs.
    connection->thread = std::thread([this, connection] { serve(connection); });
    cluster_.changed_.notify_all();
  }
}

// May be called twice, as every step checks whether it is still due. It must not run on a
// connection's reading thread, for example from a handler, because it joins that thread.
void FakeServer::stop() {
  int fd;
  {
    MutexLock lock(cluster_.mutex_);
    // Goes first with the notification: a reading thread inside a scripted delay wakes, gives up
    // and can be joined.
    running_ = false;
    fd = listenFd_;
    listenFd_ = -1;
    cluster_.changed_.notify_all();
  }
  // Makes the blocked accept return. The descriptor is closed only after the join, so that the
  // accept thread cannot meet a reused number.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (fd >= 0) ::close(fd);
  // With the accept thread gone the list no longer grows, so this snapshot holds every connection.
  for (const auto& c : pick(0)) {
    c->shutDown("the server stopped");
    if (c->thread.joinable()) c->thread.join();
  }
}

void FakeServer::restart() {
  // The port stays stored after a stop, so clients find the server where it was. Scripts, settings
  // and connection numbers carry over.
  stop();
  listen(port_);
}

// Reads packets until the peer leaves or the connection is dropped, and
// logs why it ended.
void FakeServer::serve(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  std::string why;
  try {
    for (;;) {
      Bytes packet(8);
      // The end of the stream, whether between packets or inside one, leaves `why` empty and is
      // explained after the loop.
      if (!c.readExact(packet.data(), 8)) break;
      const std::uint32_t length = packetLength(packet);
      // Checked before the resize, so a false length cannot claim up to 4 GiB of memory. Only the
      // header is kept in the wire record.
      if (length > kMaxPacketLength) {
        cluster_.recordWire(packet);
        throw std::runtime_error("packet of type " + std::to_string(packetType(packet)) +
                                 " announces " + std::to_string(length) + " bytes, more than " +
                                 std::to_string(kMaxPacketLength));
      }
      packet.resize(8 + length);
      if (!c.readExact(packet.data() + 8, length)) break;
      // Recorded before it is answered, so once a client has its reply the request can be found in
      // the record.
      cluster_.record(*this, c.number, Phase::kPlain, packet, packet);
      if (packetType(packet) == wire::kTlsStartPacketType) {
        if (!runTls(c)) {
          why = "ended inside TLS (a script or a stop)";
          break;
        }
        continue;
      }
      if (!handle(c, packet)) {
        why = "a script closes it on packet type " + std::to_string(packetType(packet)) +
              ", or the server stopped while a reply waited";
        break;
      }
    }
  } catch (const std::exception& e) {
    why = std::string("protocol fault: ") + e.what();
    // Faults found while reading or answering become violations a test can ask for; the exception
    // must not leave the thread, which would end the process.
    cluster_.violation(name() + " connection " + std::to_string(c.number) + ": " + e.what());
  }
  // Nothing went wrong in the protocol, so either this side shut the socket down and left a
  // reason, or the client left.
  if (why.empty()) {
    const char* ending = c.endingReason();
    why = ending != nullptr ? ending : "closed by the client";
  }
  // Logged before `closed` is set, so the line is out before `openConnections` stops counting the
  // connection.
  cluster_.logConnectionEnd(name() + " connection " + std::to_string(c.number) + " ended: " + why);
  c.endpoint.reset();
  {
    MutexLock lock(c.mutex);
    c.closed = true;
    ::close(c.fd);
  }
  MutexLock lock(cluster_.mutex_);
  cluster_.changed_.notify_all();
}

// Sends a reply in the connection's current phase.
void FakeServer::send(Connection& c, const Bytes& packet) {
  // Only the reading thread may call this, since it alone owns `endpoint`; other threads use
  // `sendPlain`.
  if (c.endpoint) {
    c.endpoint->write(packet);
  } else {
    c.sendPlain(packet);
  }
}

// Runs one TLS phase from handshake to end packet. False means that the connection must end; then
// `tls` stays set and held packets are never sent.
bool FakeServer::runTls(Connection& c) {
  {
    MutexLock lock(c.mutex);
    // Set before the handshake writes anything, so that pushes and NOPs from other threads stay
    // out of the TLS records.
    c.tls = true;
  }
  std::shared_ptr<TlsContext> tls;
  {
    MutexLock lock(cluster_.mutex_);
    // A copy of the pointer, so a certificate changed meanwhile applies from the next TLS phase
    // on.
    tls = cluster_.tls_;
  }
  if (!tls)
    throw std::runtime_error("start of TLS, but the cluster has no certificate (enableTls)");
  c.endpoint = std::make_unique<TlsEndpoint>(
      *tls, [&c](std::span<const std::uint8_t> bytes) { return c.writeRaw(bytes); },
      [this, &c](std::uint8_t* buffer, std::size_t count) {
        // Reads through the same buffer as the plain phase, so TLS bytes that arrived together
        // with the start packet are not lost.
        if (!c.readExact(buffer, count)) return false;
        cluster_.recordWire({buffer, count});
        return true;
      });
  c.endpoint->handshake();
  for (;;) {
    Bytes packet = c.endpoint->readPacket(kMaxPacketLength);
    // The empty wire span keeps the decrypted packet out of the wire record, which has the raw
    // bytes already from the callback above.
    cluster_.record(*this, c.number, Phase::kTls, packet, {});
    if (packetType(packet) == wire::kTlsEndPacketType) {
      // Anything decrypted after the end packet would vanish with the endpoint, so it is reported
      // as a fault.
      if (c.endpoint->buffered() != 0) {
        throw std::runtime_error(std::to_string(c.endpoint->buffered()) +
                                 " bytes followed 4403 inside TLS");
      }
      break;
    }
    if (!handle(c, packet)) return false;
  }
  c.endpoint.reset();  // no close_notify: the session goes on in plain text
  {
    MutexLock lock(c.mutex);
    c.tls = false;
  }
  // Comes after `tls` is cleared, or the held packets would stay held.
  c.flushHeld();
  return true;
}

// Answers one packet, a script going before the default. Returns false when the connection must
// end; no reply at all is still true.
bool FakeServer::handle(Connection& c, const Bytes& packet) {
  const std::uint32_t type = packetType(packet);
  std::optional<std::uint32_t> version;
  // Packets up to that type have no version word, and reading one would take payload for a
  // version.
  if (type > kLastUnversionedType) version = packetVersion(packet);
  Action action = takeScript(type, version).value_or(Action::defaultReply());
  // The wait blocks only this connection's thread. False means that the server stopped meanwhile,
  // so no reply is due.
  if (action.delay.count() > 0 && !cluster_.pause(action.delay, this)) return false;

  std::optional<Bytes> reply;
  // Set by `loginReply` on a successful login or reclaim; scripted replies leave it false and so
  // bring no follow-up.
  bool granted = false;
  switch (action.kind) {
    case Action::Kind::kNoReply:
      return true;
    case Action::Kind::kClose:
      return false;
    case Action::Kind::kDefault:
    case Action::Kind::kGarbledToken:
      reply = defaultReply(c, packet, action.kind == Action::Kind::kGarbledToken, granted);
      break;
    default:
      reply = scriptedReply(action, packet);
      break;
  }
  if (!reply) return true;
  Bytes& out = *reply;
  if (action.badMessageId) {
    // For request id 7 the reply carries 8; a request without an id counts as 0 and gives 1.
    const auto requestId = messageIdOf(packet).value_or(0);
    if (messageIdOf(out)) setMessageIdOf(out, requestId + 1);
  }
  if (action.badType) {
    Writer w;
    // Overwrites the first four bytes, the type field, in place.
    w.u32(packetType(out) + 2);
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
  }
  if (action.extraByte) {
    out.push_back(0);
    Writer w;
    // The header still holds the old length, as the push above did not touch it: a payload of 5
    // bytes is announced as 6, written to bytes 4 to 7.
    w.u32(packetLength(out) + 1);
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin() + 4);
  }
  send(c, out);
  if (granted && c.endpoint) {
    Bytes followUp;
    {
      MutexLock lock(cluster_.mutex_);
      followUp = cluster_.tlsFollowUp_;
    }
    send(c, followUp);
  }
  return true;
}

// Builds the packet for the kinds that `handle` does not settle itself. It changes no session, so
// a scripted login success leaves the connection without one.
Bytes FakeServer::scriptedReply(const Action& action, const Bytes& packet) {
  const std::uint32_t type = packetType(packet);
  const std::uint32_t messageId = messageIdOf(packet).value_or(0);
  switch (action.kind) {
    case Action::Kind::kBytes:
      return action.bytes;
    case Action::Kind::kReply: {
      Bytes out = action.bytes;
      // Both sides must carry an id; otherwise this would overwrite ordinary payload.
      if (messageIdOf(packet) && messageIdOf(out)) setMessageIdOf(out, messageId);
      return out;
    }
    case Action::Kind::kError:
      return errorPacket(messageId, action.statusCode, action.text);
    case Action::Kind::kStatus:
    case Action::Kind::kStatusTexts: {
      // A login has no message id, and its answer is a status with a text.
      if (type == wire::cltoma::kRegisterClient) {
        Writer w;
        w.u8(action.statusCode).string(action.text);
        return makeVersioned(wire::matocl::kRegisterClient, 0, w.bytes());
      }
      if (!carriesMessageId(type)) {
        Writer w;
        w.u8(action.statusCode);
        // The reply's type decides the form, not the request's: a request of the last unversioned
        // type gets a versioned reply.
        return type + 1 > kLastUnversionedType ? makeVersioned(type + 1, 0, w.bytes())
                                               : makePacket(type + 1, w.bytes());
      }
      if (action.kind == Action::Kind::kStatusTexts) {
        return statusTextsReply(type, messageId, action.statusCode, action.text, action.detail);
      }
      return statusReply(type, messageId, action.statusCode);
    }
    default:
      return {};
  }
}

// Goes from the most specific answer to the most general. The cluster's mutex is held on entry to
// the switch and released before calling anything that may lock it again.
std::optional<Bytes> FakeServer::defaultReply(Connection& c, const Bytes& packet, bool garbled,
                                              bool& granted) {
  const std::uint32_t type = packetType(packet);
  MutexLock lock(cluster_.mutex_);
  switch (type) {
    case wire::cltoma::kInfo: {
      Writer w;
      w.version(version_).raw(Bytes(72, 0));
      return makePacket(wire::matocl::kInfo, w.bytes());
    }
    case wire::kTopologyRequestType: {
      Reader r(packetPayload(packet));
      r.version();
      r.expectEnd();
      // The locked variant, since `topologyPacket` would take the mutex a second time.
      return cluster_.topologyPacketLocked(advertiser_ ? nullptr : this);
    }
    case wire::cltoma::kChunkSizeBits: {
      Reader(packetPayload(packet)).expectEnd();
      const std::uint8_t bits[] = {chunkSizeBits_};
      return makeVersioned(wire::matocl::kChunkSizeBits, 0, bits);
    }
    case wire::cltoma::kListChunkservers: {
      Writer w;
      w.u32(static_cast<std::uint32_t>(chunkservers_.size()));
      for (const ChunkserverEntry& e : chunkservers_) {
        // Only version, address and port come from the entry; the remaining fields of the row are
        // zero or empty.
        w.version(e.version).u32(e.address).u16(e.port);
        w.u64(0).u64(0).u32(0).u64(0).u64(0).u32(0).u32(0).string("");
      }
      return makeVersioned(wire::matocl::kListChunkservers, 0, w.bytes());
    }
    case wire::cltoma::kRegisterClient: {
      lock.unlock();  // a Kerberos login calls the acceptor
      return loginReply(c, packet, garbled, granted);
    }
    case wire::cltoma::kRegisterClientToShadow: {
      Reader r(packetPayload(packet));
      r.version();
      const std::uint32_t id = r.u32();
      const std::string user = r.string();
      const std::string token = r.string();
      r.expectEnd();
      auto found = cluster_.sessions_.find(id);
      // Sessions granted without a token store an empty one, so without the last test an empty
      // token would match them. The connection's own `sessionId` stays unset here.
      const bool known = found != cluster_.sessions_.end() && !found->second.closed &&
                         found->second.token == token && !token.empty();
      const std::uint8_t status[] = {known ? wire::status::kOk : wire::status::kBadSessionId};
      return makeVersioned(wire::matocl::kRegisterClientToShadow, 0, status);
    }
    default: {
      // Stands before handlers and stored replies, so a read-only session is refused even where a
      // test supplied an answer. Scripts are looked up earlier and still win.
      if (auto session = cluster_.sessions_.find(c.sessionId);
          session != cluster_.sessions_.end() && (session->second.flags & kReadOnlySession) != 0 &&
          asksForAChange(type, packet)) {
        return statusReply(type, messageIdOf(packet).value_or(0),
                           wire::status::kReadOnlyFileSystem);
      }
      if (auto handler = cluster_.handlers_.find(type); handler != cluster_.handlers_.end()) {
        // Copied so that it can run unlocked: a handler may call the cluster, and another thread
        // may replace it meanwhile.
        FakeCluster::SessionHandler answer = handler->second;
        lock.unlock();
        return answer(c.sessionId, packet);
      }
      auto found = replies_.find(type);
      if (found == replies_.end()) {
        FakeCluster::Handler fallback = cluster_.fallback_;
        lock.unlock();
        auto answer = cluster_.metadata_.answer(c.sessionId, packet);
        // The fallback comes after the metadata and only for versioned requests with a message id;
        // other unanswered packets get no reply.
        if (!answer && fallback && type > kLastUnversionedType && carriesMessageId(type)) {
          return fallback(packet);
        }
        return answer;
      }
      Bytes out = found->second;
      if (auto id = messageIdOf(packet); id && messageIdOf(out)) setMessageIdOf(out, *id);
      return out;
    }
  }
}

// The packet's version chooses the operation: password logins, Kerberos logins, a reclaim, the end
// of a session or new flags. Must be called without the cluster's mutex, which it takes after
// parsing.
std::optional<Bytes> FakeServer::loginReply(Connection& c, const Bytes& packet, bool garbled,
                                            bool& granted) {
  const std::uint32_t version = packetVersion(packet);
  Reader r(packetPayload(packet));
  // A status with a text in reply version 0; the reclaim below also uses it to report success,
  // with status 0.
  auto refusal = [](std::uint8_t status, const std::string& text) {
    Writer w;
    w.u8(status).string(text);
    return makeVersioned(wire::matocl::kRegisterClient, 0, w.bytes());
  };
  switch (version) {
    case 0:
    case 5:
    case 8: {
      Session s;
      r.version();
      s.user = r.string();
      const std::string password = r.string();
      s.mountPoint = r.string();
      s.subfolder = r.string();
      // Each later version adds fields at the end: 0 has neither flags nor host name, 5 has the
      // flags, 8 has both.
      if (version >= 5) s.flags = r.u64();
      if (version == 8) s.hostName = r.string();
      r.expectEnd();
      MutexLock lock(cluster_.mutex_);
      // Until `setCredentials` is called, every user and password is accepted.
      if (cluster_.credentials_ &&
          (cluster_.credentials_->first != s.user || cluster_.credentials_->second != password)) {
        return refusal(wire::status::kIncorrectPassword, "");
      }
      s.id = cluster_.nextSessionId_++;
      const bool withToken = cluster_.issueTokens_;
      if (withToken) s.token = "token-" + std::to_string(s.id) + "-" + randomToken();
      cluster_.sessions_[s.id] = s;
      granted = true;
      c.sessionId = s.id;
      Writer w;
      w.version(version_).u32(s.id).u8(0);
      // The reply's version tells whether a token follows: 1 without, 2 with.
      if (!withToken) return makeVersioned(wire::matocl::kRegisterClient, 1, w.bytes());
      w.string(s.token);
      return makeVersioned(wire::matocl::kRegisterClient, 2, w.bytes());
    }
    case 4:
    case 6:
    case 9: {
      Session s;
      s.kerberos = true;
      r.version();
      s.mountPoint = r.string();
      s.subfolder = r.string();
      // The same ladder for Kerberos: 4 has neither, 6 adds the flags and 9 the host name, all
      // before the token.
      if (version >= 6) s.flags = r.u64();
      if (version == 9) s.hostName = r.string();
      const Bytes token = r.byteVector();
      r.expectEnd();
      AcceptedToken accepted;
      try {
        // Called without the mutex, so that a slow acceptor does not hold up the other
        // connections.
        accepted = acceptGssToken(token);
      } catch (const std::exception& e) {
        return refusal(wire::status::kExternalAuthenticationError, e.what());
      }
      if (garbled) {
        // XOR with a value other than zero changes every byte, 0x60 into 0x3A for example, and
        // keeps the length. An empty answer gets one byte, so that it differs too.
        for (std::uint8_t& b : accepted.answer) b ^= 0x5A;
        if (accepted.answer.empty()) accepted.answer.push_back(0x5A);
      }
      MutexLock lock(cluster_.mutex_);
      s.user = accepted.client;
      s.id = cluster_.nextSessionId_++;
      // Kerberos sessions get a token whatever `setIssueTokens` says, since reply version 3 has a
      // field for it.
      s.token = "token-" + std::to_string(s.id) + "-" + randomToken();
      cluster_.sessions_[s.id] = s;
      granted = true;
      c.sessionId = s.id;
      Writer w;
      w.version(version_).u32(s.id).u8(0).string(s.token).byteVector(accepted.answer);
      return makeVersioned(wire::matocl::kRegisterClient, 3, w.bytes());
    }
    case 3: {
      r.version();
      const std::uint32_t id = r.u32();
      const std::string user = r.string();
      const std::string token = r.string();
      r.expectEnd();
      MutexLock lock(cluster_.mutex_);
      auto found = cluster_.sessions_.find(id);
      // Token and user must both match a session that was not closed; an empty token is refused
      // because sessions without one store it empty.
      if (found == cluster_.sessions_.end() || found->second.closed || token.empty() ||
          found->second.token != token || found->second.user != user) {
        return refusal(wire::status::kBadSessionId, "");
      }
      // Lets a test see that the old session was taken up again rather than a new one made.
      ++found->second.reclaims;
      granted = true;
      c.sessionId = id;
      return refusal(0, "");
    }
    case 2: {
      const std::uint32_t id = r.u32();
      r.expectEnd();
      MutexLock lock(cluster_.mutex_);
      if (auto found = cluster_.sessions_.find(id); found != cluster_.sessions_.end()) {
        // The entry stays in the map, so tests can still look at it while later reclaims are
        // refused. No reply is sent, known id or not.
        found->second.closed = true;
      }
      return std::nullopt;
    }
    case 7: {
      const std::uint32_t id = r.u32();
      const std::uint64_t flags = r.u64();
      r.expectEnd();
      MutexLock lock(cluster_.mutex_);
      if (auto found = cluster_.sessions_.find(id); found != cluster_.sessions_.end()) {
        // Replaces all flags at once; the read-only check uses them from the next request on.
        found->second.flags = flags;
      }
      return std::nullopt;
    }
    default:
      // Caught in `serve`, which records a violation and closes the connection.
      throw std::runtime_error("registerClient of unknown version " + std::to_string(version));
  }
}

// ---------------------------------------------------------------- FakeCluster

FakeCluster::FakeCluster(std::uint16_t advertiserPort) : tlsFollowUp_(defaultTlsFollowUp()) {
  metadata_.setPush(
      [this](std::uint32_t session, const Bytes& packet) { pushToSession(session, packet); });
  advertiser_.reset(new FakeServer(*this, true, "", Role::kMaster, kDefaultVersion));
  advertiser_->listen(advertiserPort);
  // Started last, because the loop reads the advertiser's connections without a null check.
  nopThread_ = std::thread([this] { nopLoop(); });
}

FakeCluster::~FakeCluster() {
  {
    MutexLock lock(mutex_);
    // Wakes the NOP thread and any scripted delay, so that the joins below do not wait for an
    // interval to pass.
    shuttingDown_ = true;
    changed_.notify_all();
  }
  nopThread_.join();
  advertiser_->stop();
  // Only the pointers are gathered under the lock: `stop` takes the mutex itself and joins threads
  // that need it.
  std::vector<FakeServer*> servers;
  {
    MutexLock lock(mutex_);
    for (auto& s : servers_) servers.push_back(s.get());
  }
  for (FakeServer* s : servers) s->stop();
}

// The server is listening when this returns. The reference stays good as more servers are added,
// since the list holds pointers.
FakeServer& FakeCluster::addServer(Role role, std::string uuid, Version version) {
  FakeServer* server;
  {
    MutexLock lock(mutex_);
    // The third server added without a uuid becomes "uuid-3".
    if (uuid.empty()) uuid = "uuid-" + std::to_string(servers_.size() + 1);
    servers_.emplace_back(new FakeServer(*this, false, std::move(uuid), role, version));
    server = servers_.back().get();
  }
  server->listen(0);
  return *server;
}

// An index past the end throws std::out_of_range.
FakeServer& FakeCluster::server(std::size_t index) {
  MutexLock lock(mutex_);
  return *servers_.at(index);
}

std::size_t FakeCluster::serverCount() const {
  MutexLock lock(mutex_);
  return servers_.size();
}

void FakeCluster::setEpoch(std::uint64_t epoch) {
  MutexLock lock(mutex_);
  epoch_ = epoch;
}

std::uint64_t FakeCluster::epoch() const {
  MutexLock lock(mutex_);
  return epoch_;
}

// Fixes the reported entries, which then no longer follow the servers' roles, versions or uuids
// until `useServerTopology`.
void FakeCluster::setTopology(std::vector<TopologyEntry> entries) {
  MutexLock lock(mutex_);
  topology_ = std::move(entries);
}

void FakeCluster::useServerTopology() {
  MutexLock lock(mutex_);
  topology_.reset();
}

std::vector<TopologyEntry> FakeCluster::topology() const {
  MutexLock lock(mutex_);
  return topologyLocked();
}

// Needs the mutex held. Without fixed entries the list is built anew from the servers each time,
// so changes show at once; the advertiser is not in it.
std::vector<TopologyEntry> FakeCluster::topologyLocked() const {
  if (topology_) return *topology_;
  std::vector<TopologyEntry> entries;
  for (const auto& s : servers_) entries.push_back(s->entryLocked());
  return entries;
}

Bytes FakeCluster::topologyPacket(const FakeServer* server) const {
  MutexLock lock(mutex_);
  return topologyPacketLocked(server);
}

Bytes FakeCluster::topologyPacketLocked(const FakeServer* server) const {
  std::vector<TopologyEntry> entries = topologyLocked();
  if (server != nullptr) {
    // Moves the asking server to the front and keeps the others in order: A, B, C asked of C gives
    // C, A, B. A uuid that is not listed leaves the order alone.
    auto own = std::find_if(entries.begin(), entries.end(),
                            [&](const TopologyEntry& e) { return e.uuid == server->uuid_; });
    if (own != entries.end()) std::rotate(entries.begin(), own, own + 1);
  }
  Writer w;
  w.u64(epoch_).u32(static_cast<std::uint32_t>(entries.size()));
  for (const TopologyEntry& e : entries) {
    w.string(e.uuid).u8(e.role).version(e.version);
    w.u32(e.address).u16(e.port).u32(e.address2).u16(e.port2).u32(e.address3).u16(e.port3);
  }
  return makeVersioned(wire::matoan::kHaClusterTopology, 0, w.bytes());
}

void FakeCluster::setCredentials(std::string user, std::string password) {
  MutexLock lock(mutex_);
  credentials_.emplace(std::move(user), std::move(password));
}

void FakeCluster::setIssueTokens(bool issue) {
  MutexLock lock(mutex_);
  issueTokens_ = issue;
}

std::vector<Session> FakeCluster::sessions() const {
  MutexLock lock(mutex_);
  std::vector<Session> result;
  for (const auto& [id, s] : sessions_) result.push_back(s);
  return result;
}

std::optional<Session> FakeCluster::session(std::uint32_t id) const {
  MutexLock lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

// The next login gets this id and later ones count up from it; an id already in use replaces that
// session's entry.
void FakeCluster::setNextSessionId(std::uint32_t id) {
  MutexLock lock(mutex_);
  nextSessionId_ = id;
}

// Returns the authority's path for the client's settings. Until this or `setTlsCertificate` is
// called, a start of TLS is a protocol fault.
std::filesystem::path FakeCluster::enableTls() {
  auto pki = std::make_unique<TestPki>();
  const std::filesystem::path authority = pki->createAuthority("Vyr Test CA");
  const TestPki::ServerCertificate server = pki->issue("Vyr Test CA", "master", "IP:127.0.0.1");
  auto tls = std::make_shared<TlsContext>(server.certificate, server.key);
  // Locked only after the keys are made, so that running connections do not wait for that.
  MutexLock lock(mutex_);
  pki_ = std::move(pki);
  tls_ = std::move(tls);
  return authority;
}

void FakeCluster::setTlsCertificate(const std::filesystem::path& certificate,
                                    const std::filesystem::path& key) {
  auto tls = std::make_shared<TlsContext>(certificate, key);
  MutexLock lock(mutex_);
  tls_ = std::move(tls);
}

void FakeCluster::setHandler(std::uint32_t type, Handler handler) {
  SessionHandler answer;
  // An empty handler must stay empty to remove the entry; wrapped in the lambda it would count as
  // set and throw when called.
  if (handler) {
    answer = [handler = std::move(handler)](std::uint32_t, const Bytes& request) {
      return handler(request);
    };
  }
  setSessionHandler(type, std::move(answer));
}

void FakeCluster::setSessionHandler(std::uint32_t type, SessionHandler handler) {
  MutexLock lock(mutex_);
  if (handler) {
    handlers_[type] = std::move(handler);
  } else {
    handlers_.erase(type);
  }
}

void FakeCluster::setFallbackHandler(Handler handler) {
  MutexLock lock(mutex_);
  fallback_ = std::move(handler);
}

void FakeCluster::setTlsFollowUp(Bytes packet) {
  MutexLock lock(mutex_);
  tlsFollowUp_ = std::move(packet);
}

void FakeCluster::setNopInterval(Duration interval) {
  MutexLock lock(mutex_);
  nopInterval_ = interval;
  // Wakes the NOP thread, which may be sleeping toward a moment computed from the old interval.
  changed_.notify_all();
}

std::vector<Received> FakeCluster::received(std::optional<std::uint32_t> type) const {
  MutexLock lock(mutex_);
  std::vector<Received> result;
  for (const Received& r : received_) {
    if (!type || r.type == *type) result.push_back(r);
  }
  return result;
}

std::size_t FakeCluster::count(std::uint32_t type) const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                [&](const Received& r) { return r.type == type; }));
}

bool FakeCluster::waitFor(std::uint32_t type, std::size_t count, Duration limit) {
  return waitUntil(
      [&](const std::vector<Received>& all) {
        return static_cast<std::size_t>(std::count_if(
                   all.begin(), all.end(), [&](const Received& r) { return r.type == type; })) >=
               count;
      },
      limit);
}

// The condition runs with the mutex held, so it must look only at the list it is given and not
// call the cluster. False means that the limit passed first.
bool FakeCluster::waitUntil(const std::function<bool(const std::vector<Received>&)>& condition,
                            Duration limit) {
  MutexLock lock(mutex_);
  return changed_.wait_for(lock.native(), limit, [&] {
    mutex_.assertHeld();
    return condition(received_);
  });
}

// Searches the raw received bytes of all connections in one row, so text sent inside TLS is not
// found here in its plain form.
bool FakeCluster::wireContains(std::string_view text) const {
  MutexLock lock(mutex_);
  return contains(wire_, text);
}

// Searches each packet by itself, decrypted ones included; text that spans two packets is not
// found.
bool FakeCluster::receivedContains(std::string_view text) const {
  MutexLock lock(mutex_);
  return std::any_of(received_.begin(), received_.end(),
                     [&](const Received& r) { return contains(r.bytes, text); });
}

std::vector<std::string> FakeCluster::violations() const {
  MutexLock lock(mutex_);
  return violations_;
}

void FakeCluster::record(const FakeServer& server, int connection, Phase phase, const Bytes& packet,
                         std::span<const std::uint8_t> wire) {
  // Taken before the lock, so that waiting for the mutex does not shift the time of arrival.
  const Clock::time_point time = Clock::now();
  MutexLock lock(mutex_);
  // Nothing is copied for a cluster that records nothing (vyr-minicluster).
  if (!recording_) return;
  Received r;
  r.source = &server;
  r.connection = connection;
  r.phase = phase;
  r.type = packetType(packet);
  // Twelve bytes are the 8-byte header and the version word; a shorter packet is recorded without
  // a version instead of being read past its end.
  if (r.type > kLastUnversionedType && packet.size() >= 12) r.version = packetVersion(packet);
  r.messageId = messageIdOf(packet);
  r.bytes = packet;
  r.time = time;
  r.server = server.advertiser_ ? "advertiser" : server.uuid_;
  received_.push_back(std::move(r));
  wire_.insert(wire_.end(), wire.begin(), wire.end());
  changed_.notify_all();
}

// Turning it off keeps what is recorded, but waits for further packets can then only time out.
void FakeCluster::setRecording(bool record) {
  MutexLock lock(mutex_);
  recording_ = record;
}

// Sends to the most recently accepted open connection of the session on any server, since after a
// failover older ones may still be open.
bool FakeCluster::pushToSession(std::uint32_t session, const Bytes& packet) {
  std::shared_ptr<FakeServer::Connection> target;
  {
    MutexLock lock(mutex_);
    auto consider = [&](const FakeServer& server) {
      for (const auto& c : server.connections_) {
        if (c->sessionId != session) continue;
        // Takes a connection's mutex under the cluster's, so no code may take them the other way
        // round.
        MutexLock connectionLock(c->mutex);
        if (!c->closed && (!target || c->order > target->order)) target = c;
      }
    };
    consider(*advertiser_);
    for (const auto& s : servers_) consider(*s);
  }
  if (!target) return false;
  // Sent after the cluster's mutex is released, as a full socket may block the write.
  target->sendPlain(packet);
  return true;
}

void FakeCluster::recordWire(std::span<const std::uint8_t> wire) {
  MutexLock lock(mutex_);
  if (!recording_) return;
  wire_.insert(wire_.end(), wire.begin(), wire.end());
}

void FakeCluster::setConnectionLog(ConnectionLog log) {
  MutexLock lock(mutex_);
  connectionLog_ = std::move(log);
}

void FakeCluster::logConnectionEnd(const std::string& line) {
  ConnectionLog log;
  {
    MutexLock lock(mutex_);
    // Copied so that the callback runs unlocked and may call the cluster.
    log = connectionLog_;
  }
  if (log) log(line);
}

void FakeCluster::violation(std::string text) {
  MutexLock lock(mutex_);
  violations_.push_back(std::move(text));
  changed_.notify_all();
}

// True when the whole wait passed; false as soon as the cluster shuts down or this server stops.
bool FakeCluster::pause(Duration wait, const FakeServer* server) {
  MutexLock lock(mutex_);
  changed_.wait_for(lock.native(), wait, [&] {
    mutex_.assertHeld();
    return shuttingDown_ || !server->running_;
  });
  return !shuttingDown_ && server->running_;
}

void FakeCluster::nopLoop() {
  MutexLock lock(mutex_);
  Clock::time_point next = Clock::now() + nopInterval_;
  for (;;) {
    if (shuttingDown_) return;
    const Clock::time_point now = Clock::now();
    // An interval of zero or less turns NOPs off; the thread sleeps until some notification and
    // then looks again.
    if (nopInterval_.count() <= 0) {
      changed_.wait(lock.native());
      next = Clock::now() + nopInterval_;
      continue;
    }
    // With 30 s still to go and an interval newly set to 5 s, the next round comes in 5 s.
    if (next > now + nopInterval_) next = now + nopInterval_;  // the interval was shortened
    if (now < next) {
      // Every recorded packet wakes this too, so the loop checks the time again instead of taking
      // a wake-up as its turn.
      changed_.wait_until(lock.native(), next);
      continue;
    }
    // Counted from now and not from the missed moment, so a late round is not followed by a burst.
    next = now + nopInterval_;
    std::vector<std::shared_ptr<FakeServer::Connection>> connections = advertiser_->connections_;
    for (const auto& s : servers_) {
      connections.insert(connections.end(), s->connections_.begin(), s->connections_.end());
    }
    // Sends may block, and the reading threads need this mutex; the copied pointers keep the
    // connections alive meanwhile.
    lock.unlock();
    const Bytes nop = nopPacket();
    for (const auto& c : connections) {
      MutexLock connectionLock(c->mutex);
      // A NOP that cannot go out now is skipped, not held, so that a stall does not end in a pile
      // of them.
      if (!c->closed && !c->tls && !c->stalled) writeAll(c->fd, nop);
    }
    lock.lock();
  }
}

}  // namespace fake_master
