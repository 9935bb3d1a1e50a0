// Reaches into a MasterConnection for the tests: installs a session and
// records, and reads the state the tests check. Every call takes the
// connection's main mutex as the connection itself would.

#pragma once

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

  template <typename F>
  auto withLock(F&& f) {
    MutexLock lock(connection_.mutex_);
    return f(connection_);
  }

  MasterConnection& connection() { return connection_; }

 private:
  MasterConnection& connection_;
};
