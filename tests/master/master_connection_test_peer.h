// Reaches into a MasterConnection for the tests: installs a session and
// records, and reads the state the tests check. Every call takes the main
// mutex of the connection's metadata servers as the connection itself would.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "master/master_connection.h"

class MasterConnectionTestPeer {
 public:
  // Holds two references and owns nothing, so the connection must outlive the peer.
  explicit MasterConnectionTestPeer(MasterConnection& connection)
      : connection_(connection), servers_(connection.servers_) {}

  void setSession(SessionInfo session) {
    MutexLock lock(servers_.mutex_);
    servers_.currentSession_ = std::move(session);
  }

  void requestShutdown() {
    MutexLock lock(servers_.mutex_);
    servers_.shutdownRequested_ = true;
  }

  bool hasSession() {
    MutexLock lock(servers_.mutex_);
    return servers_.hasSession();
  }

  // Adds the record of `uuid`; when `socket` is given, connected and Active
  // under the current session, and it becomes the master when `master`.
  ConnectionRecord& addRecord(const std::string& uuid, NetworkAddress address, VyrVersion version,
                              AprSocket* socket, bool master) {
    MutexLock lock(servers_.mutex_);
    // For a UUID already present, try_emplace leaves the existing record as it is, version and
    // address included; the steps below then act on that record.
    auto [it, inserted] = servers_.metadataConnections_.try_emplace(
        uuid, ConnectionRecord::Kind::kMetadataServer, uuid, address, version,
        connection_.timings_.outOfClusterGrace, connection_.timings_.clock);
    ConnectionRecord& record = it->second;
    if (socket != nullptr) {
      // The caller's socket is moved from despite being passed by pointer. The record takes the
      // session ID current at this moment, so setSession has to come first. Connecting must
      // precede attaching, which makes the record Active.
      record.setConnection(std::move(*socket), servers_.currentSession_.sessionId);
      record.attachToMultiplexer(servers_.multiplexer_);
    }
    if (master) {
      servers_.masterUuid_ = uuid;
      servers_.masterVersion_ = packVersion(version);
    }
    return record;
  }

  // The topology advertiser's record, connected and Active.
  void addAdvertiser(AprSocket socket) {
    MutexLock lock(servers_.mutex_);
    // The address is read before the socket is moved into the record further down.
    const NetworkAddress address = socket.remoteAddress();
    servers_.topologyAdvertiser_ = std::make_unique<ConnectionRecord>(
        ConnectionRecord::Kind::kTopologyAdvertiser, "", address, VyrVersion{},
        connection_.timings_.outOfClusterGrace, connection_.timings_.clock);
    // The advertiser is connected with session ID 0, whatever the current session is.
    servers_.topologyAdvertiser_->setConnection(std::move(socket), 0);
    servers_.topologyAdvertiser_->attachToMultiplexer(servers_.multiplexer_);
  }

  std::optional<ConnectionState> advertiserState() {
    MutexLock lock(servers_.mutex_);
    if (servers_.topologyAdvertiser_ == nullptr) {
      // No advertiser record at all is reported apart from a record in any state, Idle included.
      return std::nullopt;
    }
    return servers_.topologyAdvertiser_->connectionState;
  }

  void setMaster(const std::string& uuid) {
    MutexLock lock(servers_.mutex_);
    servers_.masterUuid_ = uuid;
    // Wakes threads waiting on the session condition so that they look at the new master. When
    // addRecord sets a master it does not notify.
    servers_.sessionCondition_.notify_all();
  }

  std::optional<ConnectionState> state(const std::string& uuid) {
    MutexLock lock(servers_.mutex_);
    auto found = servers_.metadataConnections_.find(uuid);
    if (found == servers_.metadataConnections_.end()) {
      return std::nullopt;
    }
    return found->second.connectionState;
  }

  std::uint64_t epoch() {
    MutexLock lock(servers_.mutex_);
    return servers_.epoch_;
  }

  void setEpoch(std::uint64_t epoch) {
    MutexLock lock(servers_.mutex_);
    servers_.epoch_ = epoch;
  }

  // Calls the hook directly and takes no mutex here, unlike the accessors above.
  bool processSpecialPacket(const NetworkPacket& packet, const std::string& source) {
    return connection_.hooks_.processSpecialPacket(packet, source);
  }

  // Also runs without taking the mutex, on a socket and record that the test supplies.
  void syncTopology(AprSocket& socket, ConnectionRecord& record, bool isShadow) {
    servers_.syncTopology(socket, record, isShadow);
  }

  // Runs a whole function under one lock, for steps that must not be split across several calls.
  // The plain auto return type drops references, so a result is handed back by value.
  template <typename F>
  auto withLock(F&& f) {
    MutexLock lock(servers_.mutex_);
    return f(connection_);
  }

  MasterConnection& connection() { return connection_; }

 private:
  MasterConnection& connection_;
  MetadataServers& servers_;
};
