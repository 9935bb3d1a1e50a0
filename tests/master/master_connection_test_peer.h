// Reaches into a MasterConnection for the tests: installs a session and
// records, and reads the state the tests check. Every call takes the
// connection's main mutex as the connection itself would.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "master/master_connection.h"

class MasterConnectionTestPeer {
 public:
  explicit MasterConnectionTestPeer(MasterConnection& connection) : connection_(connection) {}

  void setSession(SessionInfo session) {
    MutexLock lock(connection_.mutex_);
    connection_.currentSession_ = std::move(session);
  }

  void requestShutdown() {
    MutexLock lock(connection_.mutex_);
    connection_.shutdownRequested_ = true;
  }

  bool hasSession() {
    MutexLock lock(connection_.mutex_);
    return connection_.hasSession();
  }

  // Adds the record of `uuid`; when `socket` is given, connected and Active
  // under the current session, and it becomes the master when `master`.
  ConnectionRecord& addRecord(const std::string& uuid, NetworkAddress address, VyrVersion version,
                              AprSocket* socket, bool master) {
    MutexLock lock(connection_.mutex_);
    auto [it, inserted] = connection_.metadataConnections_.try_emplace(
        uuid, ConnectionRecord::Kind::kMetadataServer, uuid, address, version,
        connection_.timings_.outOfClusterGrace);
    ConnectionRecord& record = it->second;
    if (socket != nullptr) {
      record.setConnection(std::move(*socket), connection_.currentSession_.sessionId);
      record.attachToMultiplexer(connection_.multiplexer_);
    }
    if (master) {
      connection_.masterUuid_ = uuid;
      connection_.masterVersion_ = packVersion(version);
    }
    return record;
  }

  // The topology advertiser's record, connected and Active.
  void addAdvertiser(AprSocket socket) {
    MutexLock lock(connection_.mutex_);
    const NetworkAddress address = socket.remoteAddress();
    connection_.topologyAdvertiser_ = std::make_unique<ConnectionRecord>(
        ConnectionRecord::Kind::kTopologyAdvertiser, "", address, VyrVersion{});
    connection_.topologyAdvertiser_->setConnection(std::move(socket), 0);
    connection_.topologyAdvertiser_->attachToMultiplexer(connection_.multiplexer_);
  }

  std::optional<ConnectionState> advertiserState() {
    MutexLock lock(connection_.mutex_);
    if (connection_.topologyAdvertiser_ == nullptr) {
      return std::nullopt;
    }
    return connection_.topologyAdvertiser_->connectionState;
  }

  void setMaster(const std::string& uuid) {
    MutexLock lock(connection_.mutex_);
    connection_.masterUuid_ = uuid;
    connection_.sessionCondition_.notify_all();
  }

  std::optional<ConnectionState> state(const std::string& uuid) {
    MutexLock lock(connection_.mutex_);
    auto found = connection_.metadataConnections_.find(uuid);
    if (found == connection_.metadataConnections_.end()) {
      return std::nullopt;
    }
    return found->second.connectionState;
  }

  std::uint64_t epoch() {
    MutexLock lock(connection_.mutex_);
    return connection_.epoch_;
  }

  void setEpoch(std::uint64_t epoch) {
    MutexLock lock(connection_.mutex_);
    connection_.epoch_ = epoch;
  }

  bool processSpecialPacket(const NetworkPacket& packet, const std::string& source) {
    return connection_.hooks_.processSpecialPacket(packet, source);
  }

  void syncTopology(AprSocket& socket, ConnectionRecord& record, bool isShadow) {
    connection_.syncTopology(socket, record, isShadow);
  }

  template <typename F>
  auto withLock(F&& f) {
    MutexLock lock(connection_.mutex_);
    return f(connection_);
  }

  MasterConnection& connection() { return connection_; }

 private:
  MasterConnection& connection_;
};
