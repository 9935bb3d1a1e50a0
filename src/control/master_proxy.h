// The master proxy: a small server on the loopback interface through which
// the cluster's command-line tools reach the master with this client's
// session. Tools connect over TCP to 127.0.0.1 on a port the system picks
// (logged at start, and given by `port`); each packet is answered with one
// reply, served here where the client must take part (paths of its own
// namespace, its caches, its open files and locks) and passed to the master
// otherwise.
//
// Owned by the client core, which builds it only when the master-proxy
// option is given and destroys it first at shutdown. Threads: the acceptor,
// and one worker per tool connection. `mutex_` guards the stop flag, the
// worker list and the set of finished workers; it is never held while a
// request is received, served or answered. Shutdown waits for every worker:
// idle ones notice it within one receive slice, busy ones finish their
// request first (up to request-timeout).
//
// A tool may act only as the user that owns its end of the connection (and
// that user's groups), unless that user is root; see control/tool_identity.h.
//
// Local users cannot wear the client down through it: connections are
// capped in total and per user (the owner of the tool's socket, asked of the
// kernel when the connection is accepted), and one over a cap is closed at
// once, unserved; the requests of users other than root and this client's
// own are bounded in size, so that none of them holds up or breaks the
// master session that the mount uses; the total stays far below the process's descriptor limit,
// so the mount always has descriptors left for its own connections. A
// connection without a whole request for the idle limit is closed, and the
// warnings of refused connections and bad packets are logged in bursts with
// a count of the rest (core/warning_limiter.h).

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "control/tool_identity.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"
#include "core/warning_limiter.h"
#include "net/apr_socket.h"
#include "net/listen_socket.h"
#include "protocol/network_packet.h"

class DataService;
class MasterClient;
class MetadataService;

// How many tool connections the proxy serves at once. A tool holds one
// connection while it runs, so the admin tools, even run in parallel by a
// script, stay far below both caps.
struct MasterProxyLimits {
  // One local user's connections.
  static constexpr std::size_t kConnectionsPerUser = 32;
  // All connections: at most this many...
  static constexpr std::size_t kMaxConnections = 256;
  // ...and at most this share of the process's descriptors (each connection
  // holds one descriptor and one thread): the rest stays with the mount.
  static constexpr std::size_t kDescriptorShare = 8;

  // The largest request (header included) of a user other than root and the
  // user this client runs as. A tool's request is a path, credentials and a
  // few short lists; a larger one would be sent on to the master on the
  // session that the mount's own requests share, hold it up while it goes,
  // and may be more than the master takes, which then drops the connection
  // (and again for each retry of the request).
  static constexpr std::uint64_t kOtherUserRequestBytes = 1 << 20;

  std::size_t connections = kMaxConnections;
  std::size_t connectionsPerUser = kConnectionsPerUser;

  // The caps for a process whose soft descriptor limit is `descriptorLimit`
  // (RLIM_INFINITY: none): the total is a kDescriptorShare-th of it, between
  // 1 and kMaxConnections.
  static MasterProxyLimits forDescriptorLimit(std::uint64_t descriptorLimit);
  // The same for this process's RLIMIT_NOFILE, read now.
  static MasterProxyLimits forThisProcess();
};

// The proxy's waits and caps, with their production values; tests shorten
// them.
struct MasterProxyTimings {
  // How long one accept waits; bounds how late the acceptor sees the stop.
  std::int64_t acceptTimeoutUs = 1'000'000;
  // How long a worker waits for a packet before it checks the stop flag.
  std::int64_t receiveSliceUs = 100'000;
  // The pause after the second and every further accept pass that failed in
  // a row.
  std::chrono::milliseconds errorPause{500};
  // How long a reply may take to be sent; unset: the request-timeout option.
  std::optional<std::int64_t> requestTimeoutUs;
  // How long a connection may go without a whole request before it is
  // closed; unset: kIdleLimitUs, or half of `requestTimeoutUs` when that is
  // shorter.
  std::optional<std::int64_t> idleTimeoutUs;
  // The caps on connections; unset: `MasterProxyLimits::forThisProcess()`.
  std::optional<MasterProxyLimits> limits;
  // The window in which at most kWarningBurst warnings are logged.
  std::chrono::nanoseconds warningWindow{std::chrono::seconds(60)};
  // How the acceptor pauses; unset: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class MasterProxy {
 public:
  // The longest a tool's connection stays open without a request.
  static constexpr std::int64_t kIdleLimitUs = 5'000'000;
  // Warnings of refused connections and bad packets logged in a window.
  static constexpr std::uint64_t kWarningBurst = 10;

  // Actions run when a tool's connection ends, in the order they were added.
  using CleanupList = std::vector<std::function<void()>>;

  // Listens on "localhost" with a port the system picks and starts the
  // acceptor. Failures to listen propagate (the client does not start). The
  // services must outlive the proxy.
  MasterProxy(MetadataService* metadataService, DataService* dataService,
              MasterClient* masterClient, MasterProxyTimings timings = {});
  // The same on a listening socket of the caller's (tests).
  MasterProxy(MetadataService* metadataService, DataService* dataService,
              MasterClient* masterClient, MasterProxyTimings timings,
              std::unique_ptr<ListenSocket> listener);
  // Stops accepting, waits for every worker to end, joins the acceptor.
  ~MasterProxy();

  MasterProxy(const MasterProxy&) = delete;
  MasterProxy& operator=(const MasterProxy&) = delete;

  // The port tools connect to (0 when the listening socket is not TCP).
  std::uint16_t port() const { return port_; }
  // How long a connection may go without a whole request.
  std::int64_t idleTimeoutUs() const;

  // Serves one packet of a tool identified as `caller` and returns the
  // reply. Failures that must end the connection are thrown (a malformed or
  // refused packet, a failure other than a status of the master); the
  // request then gets no reply. Called on the connection's worker thread,
  // whose request context it sets for locally served requests.
  NetworkPacket handlePacket(NetworkPacket packet, CleanupList& cleanups,
                             const ToolIdentity& caller);

 private:
  class ProxyWorker;

  void acceptLoop() EXCLUDES(mutex_);
  // Serves the connection with a new worker, or closes it at once when a
  // cap is reached or its user cannot be told.
  void admit(std::unique_ptr<AprSocket> socket) REQUIRES(mutex_);
  void reapWorkers() REQUIRES(mutex_);
  bool isStopping() EXCLUDES(mutex_);
  void markFinished(ProxyWorker& worker) EXCLUDES(mutex_);
  std::int64_t requestTimeoutUs() const;

  MetadataService* const metadataService_;
  DataService* const dataService_;
  MasterClient* const masterClient_;
  const MasterProxyTimings timings_;
  const MasterProxyLimits limits_;
  std::unique_ptr<ListenSocket> listener_;
  std::uint16_t port_ = 0;
  WarningLimiter warnings_;

  Mutex mutex_;
  std::condition_variable workerFinished_;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::list<std::unique_ptr<ProxyWorker>> workers_ GUARDED_BY(mutex_);
  // The workers whose connection ended and whose cleanups ran. Every worker
  // in `workers_` counts against the caps until it is reaped.
  std::set<const ProxyWorker*> finished_ GUARDED_BY(mutex_);
  std::thread acceptor_;
};
