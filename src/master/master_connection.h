// `MasterConnection`: the client's session with the metadata servers of a
// cluster. It keeps one `ConnectionRecord` per metadata server (the master
// and its shadows) and one for the topology advertiser, the current session,
// the epoch of the last accepted topology and the UUID of the master. The
// hooks of the session's users live in `SessionHooks`, the exchanges that
// register a session on a raw socket in `SessionRegistrar`.
//
// Threads: the dispatcher polls every connection and keeps the records in
// step; connecting threads make one connection each; any thread may send
// requests. Locks, always taken in this order: the routines' and the
// handlers' locks of `SessionHooks`, `mutex_` (everything else, every record
// included), the hooks' leaf lock. Handlers and routines must not register
// handlers, routines or producers, and handlers must not wait for replies of
// the master.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/clock.h"
#include "core/element_eraser_guard.h"
#include "core/mutex.h"
#include "core/version.h"
#include "master/connection_record.h"
#include "master/master_session_timings.h"
#include "master/session_hooks.h"
#include "master/session_info.h"
#include "master/session_registrar.h"
#include "net/apr_socket.h"
#include "net/encrypted_socket.h"
#include "net/interruptible_multiplexer.h"
#include "net/socket.h"
#include "net/vyr_async_connection.h"
#include "protocol/master_messages_session.h"
#include "protocol/network_packet.h"

// A reply of the master and the UUID of the server whose connection carried
// the request.
struct MasterResponse {
  NetworkPacket packet;
  std::string sourceUuid;
};

// "epoch 7 with 2 server(s): MA u1 10.0.0.1:9421, SH u2 10.0.0.2:9421".
std::string formatTopology(std::uint64_t epoch, const std::vector<HaNodeInfo>& entries);

// The packed form of a version kept in an atomic: major | minor << 16 |
// micro << 24.
std::uint32_t packVersion(VyrVersion version);
VyrVersion unpackVersion(std::uint32_t packed);

class MasterConnection {
 public:
  using RoutineList = SessionHooks::RoutineList;
  using ProducerList = SessionHooks::ProducerList;

  // Starts no thread. `configuration` must outlive the connection; the
  // callback is called once when the session is lost for good.
  MasterConnection(const Configuration& configuration, std::function<void()> volumeLostCallback,
                   MasterSessionTimings timings = {});
  MasterConnection(const MasterConnection&) = delete;
  MasterConnection& operator=(const MasterConnection&) = delete;
  // A session must have been shut down and the dispatcher joined.
  ~MasterConnection();

  // Registers the keep-alive producer and the NOP handler, makes the first
  // session (retried until master-connect-timeout; in the background with
  // delayed-init) and starts the dispatcher. Called once, after the
  // session's users registered their handlers, routines and producers. Fails
  // with AllRetriesFailedException or a definitive MasterConnectionException;
  // no thread runs then.
  void start() EXCLUDES(mutex_);
  // Stops the dispatcher and every connecting thread and ends the session
  // with the master. Not on the dispatcher thread.
  void shutdown() EXCLUDES(mutex_);

  // A request on the master session (it must carry kPlaceholderMessageId),
  // matched with its reply by a fresh message ID per attempt and retried
  // across reconnections and master changes within request-timeout.
  // `expectedType` 0 accepts a reply of any type. A status reply raises
  // VyrError.
  MasterResponse sendAndReceive(NetworkPacket request, std::uint32_t expectedType) EXCLUDES(mutex_);
  // Queues a packet to the master without waiting for anything.
  void send(NetworkPacket packet) EXCLUDES(mutex_);
  // A blocking exchange on a socket that no dispatcher serves yet; packets of
  // other types with a handler are handed to it on the way.
  NetworkPacket sendAndReceiveSync(Socket& socket, NetworkPacket request,
                                   std::uint32_t expectedType, std::int64_t timeoutUs);
  // Returns once a session exists.
  void waitForSession(std::int64_t timeoutUs) EXCLUDES(mutex_);
  // For a caller that could not read a reply: the connection it came from is
  // dropped and made again.
  void closeConnectionOnProtocolError(const std::string& uuid) EXCLUDES(mutex_);

  // A later registration for the same type replaces the earlier one.
  void registerSpecialPacketHandler(std::uint32_t type, SpecialPacketHandler handler);
  ElementEraserGuard<RoutineList> addRegistrationRoutine(RegistrationStage stage,
                                                         RegistrationRoutine routine);
  // The producer's timer holds its period; it starts now.
  ElementEraserGuard<ProducerList> addPeriodicPacketProducer(PeriodicPacketProducer producer);

  std::uint32_t getSessionId() const EXCLUDES(mutex_);
  std::string getMasterUuid() const EXCLUDES(mutex_);
  VyrVersion getMasterVersion() const { return unpackVersion(masterVersion_.load()); }

 private:
  friend class MasterConnectionTestPeer;
  // Reads the records under `mutex_` to show them as a table.
  friend class MasterConnectionsFile;

  using RecordMap = std::map<std::string, ConnectionRecord>;

  // Session establishment.
  void establishSession() EXCLUDES(mutex_);
  // Tells the master about a risen master version or changed flags.
  void refreshSessionIfNeeded() REQUIRES(mutex_);

  // Topology.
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

  // Connecting threads.
  void startConnectingThread(ConnectionRecord& record, bool reconnect) REQUIRES(mutex_);
  void runConnectingThread(ConnectionRecord* record, bool reconnect) EXCLUDES(mutex_);
  void reconnectIfNeeded(ConnectionRecord& record) REQUIRES(mutex_);
  void connectUntilEstablished() EXCLUDES(mutex_);

  // The replies that one dispatcher pass matched. They reach their callers
  // when the hand-off is destroyed, after the pass has let go of its locks,
  // so that a woken caller does not find `mutex_` still taken.
  class ReplyHandOff {
   public:
    ReplyHandOff() = default;
    ReplyHandOff(const ReplyHandOff&) = delete;
    ReplyHandOff& operator=(const ReplyHandOff&) = delete;
    ~ReplyHandOff();
    void add(std::promise<NetworkPacket> promise, NetworkPacket reply);

   private:
    std::vector<std::pair<std::promise<NetworkPacket>, NetworkPacket>> replies_;
  };

  void dispatcherThreadMain() EXCLUDES(mutex_);
  void runDispatcher() EXCLUDES(mutex_);
  // Takes in what one record received, the replies into `replies`; fails with
  // MultiplexableException naming its connection when the connection must
  // go. Lets `mutex_` go around handlers and joins.
  void handleConnectionEvents(ConnectionRecord& record, ReplyHandOff& replies)
      REQUIRES(hooks_.routinesMutex(), mutex_);
  void runProducers() REQUIRES(hooks_.routinesMutex(), mutex_);
  void handleDispatcherFailure(const std::exception_ptr& failure) EXCLUDES(mutex_);

  // Ends the session on the master's connection; shutdown only.
  void unregisterSession(VyrAsyncConnection& connection) REQUIRES(mutex_);

  // Neither empty (before the first session) nor "???".
  bool masterKnown() const REQUIRES(mutex_);
  // A session exists, the master is known and its record has a connection.
  bool hasSession() const REQUIRES(mutex_);
  // The master's record, or null when `masterUuid_` names none.
  ConnectionRecord* masterRecord() REQUIRES(mutex_);

  const Configuration& config_;
  const MasterSessionTimings timings_;

  SessionHooks hooks_;
  SessionRegistrar registrar_;

  mutable Mutex mutex_;
  std::condition_variable sessionCondition_;
  std::uint32_t nextMessageId_ GUARDED_BY(mutex_) = 1;
  std::unique_ptr<ConnectionRecord> topologyAdvertiser_ GUARDED_BY(mutex_);
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  Stopwatch topologyRefetchStopwatch_ GUARDED_BY(mutex_);
  std::string masterUuid_ GUARDED_BY(mutex_);
  // Ordered by UUID; a std::map so that insertions never move records or
  // invalidate a walk in progress.
  RecordMap metadataConnections_ GUARDED_BY(mutex_);
  std::atomic<std::uint32_t> masterVersion_{0};
  SessionInfo currentSession_ GUARDED_BY(mutex_);
  Stopwatch noMasterStopwatch_ GUARDED_BY(mutex_);
  bool shutdownRequested_ GUARDED_BY(mutex_) = false;
  // Declared after the records, so it is destroyed first, while every
  // connection it may still list exists.
  InterruptibleMultiplexer multiplexer_;
  std::thread dispatcherThread_;
  std::function<void()> volumeLostCallback_;
};
