// `ConnectionRecord`: what the master connection knows of one metadata server
// (the master or a shadow) or of the topology advertiser: its address and
// version, its connection and the state of that connection, whether it still
// belongs to the cluster, the requests waiting for replies on it and the
// thread that is connecting it.
//
// Records are owned by `MetadataServers` and every field is guarded by its
// main mutex: every operation below is called with that mutex held (only the
// join of the connecting thread happens with it released). Threads refer to a
// record by address, so a record never moves while it is in use.
//
// Connection states: Idle -> Connecting -> Connected -> Active, then Error
// and Discarded; Connecting may end Given-Up. In Connected, Active and Error
// the record has a connection, in the other states it has none.

#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/clock_stopwatch.h"
#include "core/network_address.h"
#include "core/version.h"
#include "master/pending_reply.h"
#include "net/apr_socket.h"
#include "net/multiplexer.h"
#include "net/vyr_async_connection.h"
#include "protocol/network_packet.h"

// The master's UUID while no master is known.
inline constexpr const char* kUnknownMasterUuid = "???";
// The UUID of a master that has no HA topology.
inline constexpr const char* kNonHaMasterUuid = "non-HA";

enum class ConnectionState : std::uint32_t {
  kIdle = 0,
  kConnecting = 1,
  kGivenUp = 2,
  kConnected = 3,
  kActive = 4,
  kError = 5,
  kDiscarded = 6,
};

enum class ServerStatus : std::uint32_t {
  kInCluster = 0,
  kOutOfCluster = 1,
  kSuperseded = 2,
};

// "Idle", "Connecting", "Given-Up", "Connected", "Active", "Error",
// "Discarded".
const char* connectionStateName(ConnectionState state);
// "In-Cluster", "Out-Of-Cluster", "Superseded".
const char* serverStatusName(ServerStatus status);

class ConnectionRecord {
 public:
  enum class Kind : std::uint32_t { kTopologyAdvertiser = 0, kMetadataServer = 1 };

  // Idle, In-Cluster, without connection, thread or session. An
  // Out-Of-Cluster record is reconnected for `outOfClusterGrace` after its
  // connection closed; its stopwatches read `clock`.
  ConnectionRecord(Kind kind, std::string uuid, NetworkAddress address, VyrVersion serverVersion,
                   std::chrono::microseconds outOfClusterGrace = std::chrono::seconds(10),
                   const SteadyClock& clock = steadyClockNowNs);
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;
  // Fails what is still pending with "connection to the metadata server was
  // broken before receiving response"; the connecting thread must have been
  // joined.
  ~ConnectionRecord();

  bool hasConnection() const;
  // In-Cluster: yes; Out-Of-Cluster: until the grace after the last close
  // has passed; Superseded: never.
  bool shouldKeepConnecting() const;
  // "the master metadata server at 1.2.3.4:9421 (UUID u)", "the shadow
  // ...", or "the topology advertiser at 1.2.3.4:9421".
  std::string describe(bool isShadow) const;

  // Takes over a connected socket: Connected, one more connection, the
  // session it was registered under.
  void setConnection(AprSocket socket, std::uint32_t sessionId);
  // Hands the connection to the dispatcher's multiplexer: Active.
  void attachToMultiplexer(Multiplexer& multiplexer);
  // Fails every pending request with `failure` and forgets them, drops the
  // connection: Discarded. Only an Active or Error record may be closed.
  void closeConnection(Multiplexer& multiplexer, const std::exception_ptr& failure);
  // Fails every pending request with `failure` but keeps the entries, each
  // with a fresh reply to wait for, so that a reply that still comes is matched and
  // dropped instead of failing the connection.
  void failPendingRequests(const std::exception_ptr& failure);
  // Joins the connecting thread and drops it; called with the main mutex
  // released.
  void joinConnectingThread();

  Kind kind;
  std::string uuid;  // empty for the topology advertiser
  NetworkAddress address;
  VyrVersion serverVersion;
  std::uint32_t sessionId = 0;
  // Shared with a requester while it writes its request without the main
  // mutex; dropping the record's share ends the connection's use.
  std::shared_ptr<VyrAsyncConnection> connection;
  ConnectionState connectionState = ConnectionState::kIdle;
  ServerStatus serverStatus = ServerStatus::kInCluster;
  // Shared with the requester, which keeps its reply when the entry goes.
  std::unordered_map<std::uint32_t, std::shared_ptr<PendingReply>> pendingRequests;
  // Packets that a requester reading its own reply took from the connection
  // but left to the dispatcher (unsolicited ones, unknown message IDs), in
  // the order they came; the dispatcher takes them before reading on.
  std::deque<NetworkPacket> heldPackets;
  // Set while the dispatcher takes packets from the connection, the handlers
  // it lets the main mutex go around included: no requester takes the
  // reading over meanwhile.
  bool dispatcherReading = false;
  std::unique_ptr<std::thread> connectingThread;
  // Restarted when the record becomes Connected and when it becomes Active.
  ClockStopwatch connectedStopwatch;
  // Restarted when the connection is closed.
  ClockStopwatch closedStopwatch;
  std::uint32_t connectionCount = 0;

 private:
  std::chrono::microseconds outOfClusterGrace_;
};
