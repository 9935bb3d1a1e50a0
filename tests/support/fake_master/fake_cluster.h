// A fake cluster of metadata servers on loopback for the master session's
// tests: a topology advertiser and any number of masters and shadows, each
// listening on its own 127.0.0.1 port, speaking the session protocol from the
// encoder of wire.h (never from the client's codecs).
//
// What a server answers by default (every server answers every request; the
// role only shapes the topology):
//   0 (NOP)             recorded, no reply
//   510 info            511: the server's version, then 72 zero bytes (76 bytes)
//   4008 topology       4009 v0: the cluster's epoch and entries; on a
//                       metadata server's connection its own entry comes first
//   4005 chunk size     4006 v0: the exponent (setChunkSizeBits, default 26)
//   1549 chunkservers   1550 v0: the entries of setChunkservers (none by default)
//   4400 v0/v5/v8       login: user and password checked (setCredentials),
//                       4401 v2 (version, session ID from 1 up, 0, token), or
//                       v1 without token (setIssueTokens(false)); a wrong user
//                       or password gets 4401 v0 (37 "Incorrect password", "")
//   4400 v4/v6/v9       Kerberos login: the client's token goes to
//                       acceptGssToken (support/kdc), 4401 v3 with its answer;
//                       a token the acceptor refuses gets 4401 v0 (50, text)
//   4400 v3             reclaim: session ID and token checked, 4401 v0 status
//                       0, or 35 "Bad session id"
//   4400 v2 / v7        unregister / refresh: applied to the session, no reply
//   4438                4439 v0 status 0 when session and token match, else 35
//   4402                start of a TLS 1.2 handshake (enableTls); inside TLS a
//                       granted login or reclaim is followed by the follow-up
//                       packet (1528 v1, flags 0, no groups, by default); the
//                       server reads 4403 and goes on in plain text; it sends
//                       nothing else while in TLS (pushes and NOPs wait)
//   anything else       recorded; replied from the reply table (setReply) if
//                       the type has an entry, else from the metadata model
//                       (fake_metadata.h: namespace, open files, locks), else
//                       from the fallback handler for versioned requests with
//                       a message ID (setFallbackHandler), else no reply
// A session registered or refreshed with the read-only flag (0x10) gets the
// status form with 33 ("Read-only file system") for every change it asks
// for that no script claims, before a handler, the reply table or the
// metadata model sees it: setattr, mknod, mkdir, unlink, rmdir, rename (and their
// legacy forms), truncate, the write lock of a chunk (1434), an open with
// the write bit (0x02) in its mode, exchangeData, snapshots and the tools'
// changes (permissions, object-storage links, subtree flags and IDs). Reads,
// listings, locks and releases are served as ever; a refresh (4400 v7)
// takes the session's new flags at once.
//
// Every server also sends a NOP every nopInterval (default 1 s) on each of
// its connections that is in plain text and not stalled.
//
// Scripts (FakeServer::script) replace the default for the next N requests of
// a type (optionally of one version), see `Action`. Typical uses:
//   namespace cltoma = wire::cltoma;
//   namespace status = wire::status;
//   master.script(cltoma::kRegisterClient, 8,
//                 Action::status(status::kIncorrectPassword, "bad"));  // refuse a login
//   master.script(cltoma::kRegisterClient, 3,
//                 Action::status(status::kBadSessionId));  // refuse a reclaim:
//                                                          // forces a new session
//   shadow.script(cltoma::kRegisterClientToShadow,
//                 Action::status(status::kBadSessionId));  // refuse a shadow
//   master.script(cltoma::kGetDir, Action::error(status::kNotEnoughChunkServers),
//                 2);                                      // two matoan::kError replies
//   master.script(cltoma::kChunkSizeBits, Action::defaultReply().after(Duration(300)));
//   master.script(cltoma::kInfo, Action::defaultReply().trailingByte());
// A forced reclaim is a plain `drop()`: the session stays known.
//
// A test in short:
//   FakeCluster cluster;                       // the advertiser listens
//   FakeServer& master = cluster.addServer(Role::kMaster);
//   FakeServer& shadow = cluster.addServer(Role::kShadow);
//   cluster.setCredentials("user", "secret");
//   ... point the client at 127.0.0.1:cluster.advertiser().port() ...
//   ASSERT_TRUE(master.waitFor(wire::cltoma::kRegisterClient));  // never sleep blindly
//   master.push(makeVersioned(wire::kDemotionPacketType, 0));
//   shadow.setRole(Role::kMaster); master.setRole(Role::kShadow);
//   cluster.setEpoch(2); shadow.pushTopology();
// The advertiser's address may equally be a master's own port: every server
// answers 510 and 4008.
//
// Threads: one accepting thread per running server, one reading thread per
// connection (it also answers), one NOP thread for the cluster. Every method
// may be called from any thread, except that stop, restart and the
// destructor belong to the test's thread. A server's state is guarded by the
// cluster's mutex, the sending side of a connection by that connection's own
// mutex (taken under the cluster's, never the other way round); no packet is
// written while the cluster's mutex is held. Nothing here throws on the
// test's thread for what a client sends: protocol faults of the client (bad
// framing, undecodable session packets, a failed TLS handshake) end its
// connection and are listed in `violations()`; every connection's end can be
// logged with its reason (setConnectionLog).

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/vyr_status.h"
#include "support/fake_master/fake_metadata.h"
#include "support/fake_master/wire.h"

class TestPki;

namespace fake_master {
class TlsContext;
class TlsEndpoint;
}  // namespace fake_master

namespace fake_master {

class FakeCluster;
class FakeServer;

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

enum class Role : std::uint8_t { kMaster = 0, kShadow = 1 };

enum class Phase { kPlain, kTls };

// One entry of the cluster topology as sent in 4009.
struct TopologyEntry {
  std::string uuid;
  std::uint8_t role = 0;  // a raw byte, so that tests can send a bad role
  Version version = kDefaultVersion;
  std::uint32_t address = 0x7F000001;  // IPv4, host order
  std::uint16_t port = 0;
  std::uint32_t address2 = 0;
  std::uint16_t port2 = 0;
  std::uint32_t address3 = 0;
  std::uint16_t port3 = 0;
};

// One entry of 1550.
struct ChunkserverEntry {
  Version version = kDefaultVersion;
  std::uint32_t address = 0x7F000001;
  std::uint16_t port = 9422;
};

// A packet the fake received.
struct Received {
  const FakeServer* source = nullptr;
  std::string server;  // "advertiser" or the server's UUID at the time
  int connection = 0;  // per server, from 1 in the order of acceptance
  Phase phase = Phase::kPlain;
  std::uint32_t type = 0;
  std::optional<std::uint32_t> version;    // for types above 1000
  std::optional<std::uint32_t> messageId;  // for types that carry one
  Bytes bytes;                             // the whole packet
  Clock::time_point time;
};

// A session granted by the cluster (shared by all its servers).
struct Session {
  std::uint32_t id = 0;
  std::string user;  // empty for Kerberos logins
  std::string token;
  std::uint64_t flags = 0;
  std::string hostName;
  std::string mountPoint;
  std::string subfolder;
  bool kerberos = false;
  bool closed = false;  // ended by registerClient version 2
  int reclaims = 0;
};

// What a server does with one request. Build it with the factories; `after`
// adds a delay before the reply and the modifiers change the reply's bytes.
struct Action {
  enum class Kind {
    kDefault,       // the default answer above
    kBytes,         // `bytes` exactly as given
    kReply,         // `bytes` with the request's message ID written in
    kStatus,        // the status form (4400: 4401 v0 status + text; 4438: 4439 v0)
    kStatusTexts,   // the status form with two texts (4400: status + text)
    kError,         // 4012 v1 with the request's message ID (0 if none), status, text
    kNoReply,       // recorded and left unanswered
    kClose,         // the connection is closed on receipt
    kGarbledToken,  // Kerberos login answered 4401 v3 with a damaged answer token
  };

  static Action defaultReply() { return {}; }
  static Action bytesAsGiven(Bytes packet);
  static Action reply(Bytes packet);
  static Action status(std::uint8_t status, std::string text = {});
  static Action statusTexts(std::uint8_t status, std::string text, std::string detail);
  static Action error(std::uint8_t status, std::string text = {});
  static Action noReply();
  static Action close();
  static Action garbledToken();
  // The same with the cluster's status by its name.
  static Action status(VyrStatus status, std::string text = {}) {
    return Action::status(static_cast<std::uint8_t>(status), std::move(text));
  }
  static Action statusTexts(VyrStatus status, std::string text, std::string detail) {
    return Action::statusTexts(static_cast<std::uint8_t>(status), std::move(text),
                               std::move(detail));
  }
  static Action error(VyrStatus status, std::string text = {}) {
    return Action::error(static_cast<std::uint8_t>(status), std::move(text));
  }

  // Waits this long (interrupted by stop or destruction) before acting.
  Action after(Duration wait) &&;
  // The reply carries the request's message ID plus one.
  Action wrongMessageId() &&;
  // The reply's type is raised by 2.
  Action wrongType() &&;
  // The reply gets one more byte (0) and a length to match.
  Action trailingByte() &&;

  Kind kind = Kind::kDefault;
  Bytes bytes;
  std::uint8_t statusCode = 0;
  std::string text;
  std::string detail;
  Duration delay{0};
  bool badMessageId = false;
  bool badType = false;
  bool extraByte = false;
};

// One listening server of a cluster. Owned by its cluster; references stay
// valid for the cluster's lifetime.
class FakeServer {
 public:
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  bool isAdvertiser() const { return advertiser_; }
  std::uint16_t port() const { return port_; }
  // "advertiser" or the UUID.
  std::string name() const;
  std::string uuid() const;
  Role role() const;
  Version version() const;
  // Change what the topology and 511 say; the address stays.
  void setUuid(std::string uuid);
  void setRole(Role role);
  void setVersion(Version version);
  // This server's entry as the default topology holds it.
  TopologyEntry entry() const;

  void setChunkSizeBits(std::uint8_t bits);
  void setChunkservers(std::vector<ChunkserverEntry> entries);

  // Reply table: requests of `requestType` are answered with `replyPacket`
  // (a whole packet) with the request's message ID written in.
  void setReply(std::uint32_t requestType, Bytes replyPacket);
  // The next `times` requests of this type (and version, for the second form)
  // get `action`; a version-specific script is used before a type-wide one.
  void script(std::uint32_t requestType, Action action, int times = 1);
  void script(std::uint32_t requestType, std::uint32_t requestVersion, Action action,
              int times = 1);
  void clearScripts();

  // Sends a packet on connection `connection` (0: the newest one still open).
  // While that connection is in TLS or stalled the packet waits. Returns false
  // when there is no such open connection.
  bool push(const Bytes& packet, int connection = 0);
  // The cluster's topology as this server would answer 4008.
  bool pushTopology(int connection = 0);

  // Connection control. `connection` 0 means every connection of the server.
  void stall(bool stalled, int connection = 0);  // hold everything it would send
  void drop(int connection = 0);                 // close at once
  void refuseConnections(bool refuse);           // accept and close new ones
  // Stops listening and closes every connection; restart listens on the same port.
  void stop();
  void restart();
  bool running() const;

  // Connections accepted so far / open now.
  int connectionCount() const;
  int openConnections() const;
  // Waits until `count` connections were accepted in all; false on time-out.
  bool waitForConnections(int count, Duration limit = Duration(5000));
  // Received packets of this server (optionally of one type).
  std::vector<Received> received(std::optional<std::uint32_t> type = std::nullopt) const;
  // Waits until this server received `count` packets of `type` in all.
  bool waitFor(std::uint32_t type, std::size_t count = 1, Duration limit = Duration(5000));

 private:
  friend class FakeCluster;
  struct Connection;
  struct ScriptEntry {
    std::optional<std::uint32_t> version;
    Action action;
    int times;
  };

  FakeServer(FakeCluster& cluster, bool advertiser, std::string uuid, Role role, Version version);

  void listen(std::uint16_t port);
  void acceptLoop(int listenFd);
  void serve(const std::shared_ptr<Connection>& connection);
  // Answers one packet; false when the connection is to be closed.
  bool handle(Connection& connection, const Bytes& packet);
  // The TLS phase after 4402, up to and with 4403; false to close.
  bool runTls(Connection& connection);
  void send(Connection& connection, const Bytes& packet);
  std::optional<Action> takeScript(std::uint32_t type, std::optional<std::uint32_t> version);
  // `granted` tells whether a login or reclaim was granted (TLS follow-up).
  std::optional<Bytes> defaultReply(Connection& connection, const Bytes& packet, bool garbled,
                                    bool& granted);
  std::optional<Bytes> loginReply(Connection& connection, const Bytes& packet, bool garbled,
                                  bool& granted);
  Bytes scriptedReply(const Action& action, const Bytes& packet);
  std::vector<std::shared_ptr<Connection>> pick(int connection) const;
  // The caller holds the cluster's mutex.
  TopologyEntry entryLocked() const;

  FakeCluster& cluster_;
  const bool advertiser_;
  std::atomic<std::uint16_t> port_{0};  // fixed once first listening
  // Guarded by the cluster's mutex.
  std::string uuid_;
  Role role_;
  Version version_;
  std::uint8_t chunkSizeBits_ = 26;
  std::vector<ChunkserverEntry> chunkservers_;
  std::map<std::uint32_t, Bytes> replies_;
  std::map<std::uint32_t, std::vector<ScriptEntry>> scripts_;
  std::vector<std::shared_ptr<Connection>> connections_;
  bool refuse_ = false;
  bool running_ = false;
  int listenFd_ = -1;
  std::thread acceptThread_;
};

// The cluster: servers, topology, sessions, credentials, recording.
class FakeCluster {
 public:
  // Starts the topology advertiser (its version is kDefaultVersion) on
  // `advertiserPort` of 127.0.0.1 (0: a port the system picks).
  explicit FakeCluster(std::uint16_t advertiserPort = 0);
  // Stops every server and joins every thread.
  ~FakeCluster();
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  // The advertiser: answers 510 and 4008 (all entries, in order) and, being a
  // server like the others, everything else too (as an old non-HA master).
  FakeServer& advertiser() { return *advertiser_; }
  // Starts a metadata server; `uuid` empty makes one ("uuid-1", "uuid-2", ...).
  FakeServer& addServer(Role role, std::string uuid = {}, Version version = kDefaultVersion);
  // The metadata servers in the order added.
  FakeServer& server(std::size_t index);
  std::size_t serverCount() const;

  // Topology: epoch (default 1) and entries; the entries default to one per
  // metadata server in the order added, as their current state says, until
  // setTopology replaces them (useServerTopology goes back).
  void setEpoch(std::uint64_t epoch);
  std::uint64_t epoch() const;
  void setTopology(std::vector<TopologyEntry> entries);
  void useServerTopology();
  std::vector<TopologyEntry> topology() const;
  // 4009 as `server` would send it (its own entry first), or as the advertiser
  // sends it when `server` is null.
  Bytes topologyPacket(const FakeServer* server = nullptr) const;

  // Logins: the user and password a password login must carry (until set,
  // any are accepted); whether 4401 carries a token (v2) or not (v1).
  void setCredentials(std::string user, std::string password);
  void setIssueTokens(bool issue);
  std::vector<Session> sessions() const;
  std::optional<Session> session(std::uint32_t id) const;
  // The next session ID granted (sessions count from 1).
  void setNextSessionId(std::uint32_t id);

  // TLS: makes a throw-away authority and a server certificate for
  // 127.0.0.1 and returns the authority's certificate (the client's
  // tls-ca-file). Servers answer 4402 only after this.
  std::filesystem::path enableTls();
  // Uses a given certificate and key instead (after enableTls or without).
  void setTlsCertificate(const std::filesystem::path& certificate,
                         const std::filesystem::path& key);
  // The packet sent inside TLS after a granted login or reclaim (default
  // 1528 v1: flags 0, no groups).
  void setTlsFollowUp(Bytes packet);

  // Requests of `type` on every server are answered by `handler` (the whole
  // request in; the whole reply out, or none for no reply) instead of the
  // reply table; scripts still come first. It runs on the connection's thread
  // without the cluster's mutex and must outlive the servers' use of it. An
  // empty handler removes it. (The chunk answers of
  // support/fake_chunkserver/fake_master_chunks.h come in this way.)
  using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;
  void setHandler(std::uint32_t type, Handler handler);
  // The same, for a handler that answers by the session of the request: the
  // one granted or reclaimed on its connection (0 before that).
  using SessionHandler =
      std::function<std::optional<Bytes>(std::uint32_t session, const Bytes& request)>;
  void setSessionHandler(std::uint32_t type, SessionHandler handler);
  // Versioned requests with a message ID that neither a handler, the reply
  // table nor the metadata model answers go to `handler` (empty: none; they
  // stay unanswered). The echo of fake_master_tools.h comes in this way.
  void setFallbackHandler(Handler handler);

  // Where each connection's end goes, with why it ended ("<server>
  // connection <n> ended: <why>": closed by the client, a protocol fault of
  // the client and what it was, a script, a drop or a stop); empty: nowhere.
  // Called on the connection's thread without the cluster's mutex.
  using ConnectionLog = std::function<void(const std::string& line)>;
  void setConnectionLog(ConnectionLog log) EXCLUDES(mutex_);

  // NOP period; zero turns NOPs off.
  void setNopInterval(Duration interval);

  // The metadata model that answers namespace, file and lock requests
  // (fake_metadata.h); empty root at the start, reset() between cases.
  MetadataModel& metadata() { return metadata_; }
  // Sends a packet on the newest open connection on which `session` was
  // granted or reclaimed (any server); false when there is none.
  bool pushToSession(std::uint32_t session, const Bytes& packet);

  // Whether received packets and wire bytes are kept (on by default). A
  // long-running cluster (vyr-minicluster) turns it off so that memory stays
  // flat; received, count, waitFor, wireContains see nothing new then.
  void setRecording(bool record);

  // Recording of all servers.
  std::vector<Received> received(std::optional<std::uint32_t> type = std::nullopt) const;
  // How many packets of `type` all servers received (to tell, for example,
  // that an answer came from the client's cache).
  std::size_t count(std::uint32_t type) const;
  bool waitFor(std::uint32_t type, std::size_t count = 1, Duration limit = Duration(5000));
  // Waits until `condition` holds over everything received so far.
  bool waitUntil(const std::function<bool(const std::vector<Received>&)>& condition,
                 Duration limit = Duration(5000));
  // Whether `text` occurs in the bytes as they came off any socket (TLS
  // records as sent, that is, encrypted): the check that a secret never
  // travels in the clear.
  bool wireContains(std::string_view text) const;
  // Whether `text` occurs in any received packet (TLS packets decrypted).
  bool receivedContains(std::string_view text) const;
  // Protocol faults the servers saw (bad framing, undecodable session
  // packets, TLS failures, plain text after 4403 in the same TLS record).
  std::vector<std::string> violations() const;

 private:
  friend class FakeServer;

  // Records a received packet and the bytes it came in on the wire.
  void record(const FakeServer& server, int connection, Phase phase, const Bytes& packet,
              std::span<const std::uint8_t> wire) EXCLUDES(mutex_);
  void recordWire(std::span<const std::uint8_t> wire) EXCLUDES(mutex_);
  void violation(std::string text) EXCLUDES(mutex_);
  void logConnectionEnd(const std::string& line) EXCLUDES(mutex_);
  void nopLoop() EXCLUDES(mutex_);
  std::vector<TopologyEntry> topologyLocked() const REQUIRES(mutex_);
  Bytes topologyPacketLocked(const FakeServer* server) const REQUIRES(mutex_);
  // Sleeps up to `wait`; false when the cluster shuts down or `server` stops.
  bool pause(Duration wait, const FakeServer* server) EXCLUDES(mutex_);

  MetadataModel metadata_;
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t accepted_ GUARDED_BY(mutex_) = 0;
  bool shuttingDown_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<FakeServer> advertiser_;
  std::vector<std::unique_ptr<FakeServer>> servers_ GUARDED_BY(mutex_);
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 1;
  std::optional<std::vector<TopologyEntry>> topology_ GUARDED_BY(mutex_);
  std::optional<std::pair<std::string, std::string>> credentials_ GUARDED_BY(mutex_);
  bool issueTokens_ GUARDED_BY(mutex_) = true;
  std::map<std::uint32_t, Session> sessions_ GUARDED_BY(mutex_);
  std::uint32_t nextSessionId_ GUARDED_BY(mutex_) = 1;
  Duration nopInterval_ GUARDED_BY(mutex_){1000};
  bool recording_ GUARDED_BY(mutex_) = true;
  std::vector<Received> received_ GUARDED_BY(mutex_);
  Bytes wire_ GUARDED_BY(mutex_);
  std::vector<std::string> violations_ GUARDED_BY(mutex_);
  ConnectionLog connectionLog_ GUARDED_BY(mutex_);
  std::unique_ptr<TestPki> pki_ GUARDED_BY(mutex_);
  std::shared_ptr<TlsContext> tls_ GUARDED_BY(mutex_);
  Bytes tlsFollowUp_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, SessionHandler> handlers_ GUARDED_BY(mutex_);
  Handler fallback_ GUARDED_BY(mutex_);
  std::thread nopThread_;
};

}  // namespace fake_master
