// `MetadataServers`: the metadata servers of the cluster as the client
// follows them: one `ConnectionRecord` per server (the master and its
// shadows) and one for the topology advertiser, the UUID and version of the
// master, the epoch of the last accepted topology and the current session.
// It makes the first session, follows the topology that the servers report
// (new servers, a new master, a demotion, servers leaving the cluster) and
// runs the connecting threads that make, reclaim and join sessions on the
// connections of the records.
//
// Owned by `MasterConnection`. `mutex_` guards everything here and every
// record; it comes after the locks of `SessionHooks` and before the hooks'
// leaf lock. `MasterDispatcher` works on the records under `mutex_` as a
// friend: it polls their connections, matches replies, drops and reconnects
// what failed. Connecting threads run `runConnectingThread`; every socket
// step of theirs (connect, register, sync the topology) runs with `mutex_`
// released, and they never hold it while they call into `SessionRegistrar`.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/clock_stopwatch.h"
#include "core/mutex.h"
#include "core/version.h"
#include "master/connection_record.h"
#include "master/master_session_timings.h"
#include "master/session_info.h"
#include "net/interruptible_multiplexer.h"
#include "protocol/master_messages_session.h"
#include "protocol/network_packet.h"

class AprSocket;
class SessionHooks;
class SessionRegistrar;
class VyrAsyncConnection;
struct Configuration;

// "epoch 7 with 2 server(s): MA u1 10.0.0.1:9421, SH u2 10.0.0.2:9421".
std::string formatTopology(std::uint64_t epoch, const std::vector<HaNodeInfo>& entries);

// The packed form of a version kept in an atomic: major | minor << 16 |
// micro << 24.
std::uint32_t packVersion(VyrVersion version);
VyrVersion unpackVersion(std::uint32_t packed);

class MetadataServers {
 public:
  // Starts no thread. Every argument must outlive the servers; the callback
  // is called once when the session is lost for good.
  MetadataServers(const Configuration& configuration, const MasterSessionTimings& timings,
                  SessionHooks& hooks, SessionRegistrar& registrar,
                  std::function<void()> volumeLostCallback);
  MetadataServers(const MetadataServers&) = delete;
  MetadataServers& operator=(const MetadataServers&) = delete;
  // A session must have been ended and every connecting thread joined.
  ~MetadataServers();

  // Drops every record and makes the session anew: the topology from the
  // advertiser, a registration with the master, connecting threads for the
  // shadows. Fails with MasterConnectionTemporaryIssue for what a retry may
  // mend, MasterConnectionException otherwise.
  void establishSession() EXCLUDES(mutex_);
  // Retries `establishSession` until it succeeds or shutdown is requested.
  void connectUntilEstablished() EXCLUDES(mutex_);
  // The failover starts now when no session exists: requests wait for the
  // delayed first session for request-timeout.
  void startWithoutSession() EXCLUDES(mutex_);

  // Returns once a session exists.
  void waitForSession(std::int64_t timeoutUs) EXCLUDES(mutex_);
  // Every waiter, connecting thread and dispatcher pass sees the shutdown.
  void requestShutdown() EXCLUDES(mutex_);
  // After the dispatcher has been joined: joins the connecting threads, ends
  // the session with the master and releases the connections.
  void endSession() EXCLUDES(mutex_);

  std::uint32_t getSessionId() const EXCLUDES(mutex_);
  std::string getMasterUuid() const EXCLUDES(mutex_);
  VyrVersion getMasterVersion() const { return unpackVersion(masterVersion_.load()); }

 private:
  friend class MasterDispatcher;
  friend class MasterConnectionTestPeer;
  // Reads the records under `mutex_` to show them as a table.
  friend class MasterConnectionsFile;

  using RecordMap = std::map<std::string, ConnectionRecord>;

  // Tells the master about a risen master version or changed flags.
  void refreshSessionIfNeeded() REQUIRES(mutex_);
  // Ends the session on the master's connection; shutdown only.
  void unregisterSession(VyrAsyncConnection& connection) REQUIRES(mutex_);

  // Checks the topology that a server reports on a fresh connection.
  void syncTopology(AprSocket& socket, ConnectionRecord& record, bool isShadow) EXCLUDES(mutex_);
  void updateTopology(std::uint64_t epoch, const std::vector<HaNodeInfo>& entries,
                      const ConnectionRecord& sourceRecord) REQUIRES(mutex_);
  void handleTopologyPacket(const NetworkPacket& packet, const std::string& sourceUuid)
      EXCLUDES(mutex_);
  void handleDemotionPacket(const NetworkPacket& packet, const std::string& sourceUuid)
      EXCLUDES(mutex_);
  // "uuid-1, uuid-2": the keys of the records.
  std::string knownUuids() const REQUIRES(mutex_);

  void startConnectingThread(ConnectionRecord& record, bool reconnect) REQUIRES(mutex_);
  void runConnectingThread(ConnectionRecord* record, bool reconnect) EXCLUDES(mutex_);
  void reconnectIfNeeded(ConnectionRecord& record) REQUIRES(mutex_);

  // Neither empty (before the first session) nor "???".
  bool masterKnown() const REQUIRES(mutex_);
  // A session exists, the master is known and its record has a connection.
  bool hasSession() const REQUIRES(mutex_);
  // The master's record, or null when `masterUuid_` names none.
  ConnectionRecord* masterRecord() REQUIRES(mutex_);

  const Configuration& config_;
  const MasterSessionTimings& timings_;
  SessionHooks& hooks_;
  SessionRegistrar& registrar_;

  mutable Mutex mutex_;
  std::condition_variable sessionCondition_;
  std::unique_ptr<ConnectionRecord> topologyAdvertiser_ GUARDED_BY(mutex_);
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  ClockStopwatch topologyRefetchStopwatch_ GUARDED_BY(mutex_);
  std::string masterUuid_ GUARDED_BY(mutex_);
  // Ordered by UUID; a std::map so that insertions never move records or
  // invalidate a walk in progress.
  RecordMap metadataConnections_ GUARDED_BY(mutex_);
  std::atomic<std::uint32_t> masterVersion_{0};
  SessionInfo currentSession_ GUARDED_BY(mutex_);
  ClockStopwatch noMasterStopwatch_ GUARDED_BY(mutex_);
  bool shutdownRequested_ GUARDED_BY(mutex_) = false;
  // Declared after the records, so it is destroyed first, while every
  // connection it may still list exists. A requester that reads its own
  // reply refreshes the connection's wishes in it from its own thread.
  InterruptibleMultiplexer multiplexer_;
  std::function<void()> volumeLostCallback_;
};
