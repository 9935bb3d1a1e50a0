/*
 * Keeps one server's connection state and connection pointer in step: setConnection creates the
 * connection, attachToMultiplexer makes it Active, and closeConnection drops it and leaves the
 * record Discarded. hasConnection asserts that pairing, and the attach and close steps begin with
 * it. The destructor, closeConnection and failPendingRequests share the map of pending requests
 * and hand a failure to its waiting replies, but differ in what becomes of the entries. Closing
 * also starts the stopwatch from which shouldKeepConnecting later judges an Out-Of-Cluster server.
 */
#include "master/connection_record.h"

#include <utility>

#include "core/exception.h"
#include "core/logger.h"

const char* connectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kIdle:
      return "Idle";
    case ConnectionState::kConnecting:
      return "Connecting";
    case ConnectionState::kGivenUp:
      return "Given-Up";
    case ConnectionState::kConnected:
      return "Connected";
    case ConnectionState::kActive:
      return "Active";
    case ConnectionState::kError:
      return "Error";
    case ConnectionState::kDiscarded:
      return "Discarded";
  }
  return "?";
}

const char* serverStatusName(ServerStatus status) {
  switch (status) {
    case ServerStatus::kInCluster:
      return "In-Cluster";
    case ServerStatus::kOutOfCluster:
      return "Out-Of-Cluster";
    case ServerStatus::kSuperseded:
      return "Superseded";
  }
  return "?";
}

ConnectionRecord::ConnectionRecord(Kind kind, std::string uuid, NetworkAddress address,
                                   VyrVersion serverVersion,
                                   std::chrono::microseconds outOfClusterGrace,
                                   const SteadyClock& clock)
    : kind(kind),
      uuid(std::move(uuid)),
      address(address),
      serverVersion(serverVersion),
      connectedStopwatch(clock),
      closedStopwatch(clock),
      outOfClusterGrace_(outOfClusterGrace) {}

ConnectionRecord::~ConnectionRecord() {
  if (!pendingRequests.empty()) {
    const auto failure = std::make_exception_ptr(
        Exception("connection to the metadata server was broken before receiving response"));
    for (auto& [messageId, reply] : pendingRequests) {
      reply->setException(failure);
    }
  }
  // Destroying a std::thread that is still joinable terminates the process, so the thread must be
  // joined or absent by now.
  VYR_ASSERT(connectingThread == nullptr || !connectingThread->joinable());
}

bool ConnectionRecord::hasConnection() const {
  switch (connectionState) {
    case ConnectionState::kConnected:
    case ConnectionState::kActive:
    case ConnectionState::kError:
      VYR_ASSERT(connection != nullptr);
      return true;
    case ConnectionState::kIdle:
    case ConnectionState::kConnecting:
    case ConnectionState::kGivenUp:
    case ConnectionState::kDiscarded:
      VYR_ASSERT(connection == nullptr);
      return false;
  }
  // The switch has no default, so only a value outside the enumeration gets here.
  failAssertion(__FILE__, __LINE__,
                "Impossible connection state in ConnectionRecord::hasConnection()");
}

bool ConnectionRecord::shouldKeepConnecting() const {
  switch (serverStatus) {
    case ServerStatus::kInCluster:
      return true;
    case ServerStatus::kOutOfCluster:
      // The grace is converted to nanoseconds and the bound is inclusive: with 10 s, an elapsed
      // 10,000,000,000 ns still says yes and one nanosecond more says no.
      return closedStopwatch.elapsedNs() <=
             std::chrono::duration_cast<std::chrono::nanoseconds>(outOfClusterGrace_).count();
    case ServerStatus::kSuperseded:
      return false;
  }
  failAssertion(__FILE__, __LINE__,
                "Impossible connection state in ConnectionRecord::shouldKeepConnecting()");
}

// The record does not store whether its server is a shadow, so the caller tells; the topology
// advertiser ignores the flag.
std::string ConnectionRecord::describe(bool isShadow) const {
  if (kind == Kind::kTopologyAdvertiser) {
    return "the topology advertiser at " + formatAddress(address);
  }
  std::string text = isShadow ? "the shadow metadata server at " : "the master metadata server at ";
  text += formatAddress(address);
  if (!uuid.empty()) {
    text += " (UUID " + uuid + ")";
  }
  return text;
}

void ConnectionRecord::setConnection(AprSocket socket, std::uint32_t newSessionId) {
  connection = std::make_shared<VyrAsyncConnection>(std::move(socket));
  connectedStopwatch.start();
  connectionState = ConnectionState::kConnected;
  ++connectionCount;
  sessionId = newSessionId;
}

void ConnectionRecord::attachToMultiplexer(Multiplexer& multiplexer) {
  VYR_ASSERT(hasConnection());
  // The multiplexer gets a plain pointer while the record keeps its share, which is why
  // closeConnection removes the connection there before dropping it.
  multiplexer.add(connection.get());
  connectionState = ConnectionState::kActive;
  connectedStopwatch.start();
}

void ConnectionRecord::closeConnection(Multiplexer& multiplexer,
                                       const std::exception_ptr& failure) {
  VYR_ASSERT(hasConnection());
  // A merely Connected record is refused, since attachToMultiplexer has not yet added its
  // connection and the removal below would have no counterpart.
  VYR_ASSERT(connectionState == ConnectionState::kActive ||
             connectionState == ConnectionState::kError);
  for (auto& [messageId, reply] : pendingRequests) {
    reply->setException(failure);
  }
  // Requesters share the reply objects, so clearing the map does not take away the failure just
  // set.
  pendingRequests.clear();
  heldPackets.clear();
  dispatcherReading = false;
  multiplexer.remove(connection.get());
  connection.reset();
  closedStopwatch.start();
  connectionState = ConnectionState::kDiscarded;
}

void ConnectionRecord::failPendingRequests(const std::exception_ptr& failure) {
  for (auto& [messageId, reply] : pendingRequests) {
    reply->setException(failure);
    // The failure stays in the old reply that the requester holds, while the entry keeps its
    // message ID. If ID 7 was pending, a late reply 7 still finds an entry, and setting it touches
    // only the fresh object.
    reply = std::make_shared<PendingReply>();
  }
}

void ConnectionRecord::joinConnectingThread() {
  VYR_ASSERT(connectingThread != nullptr);
  VYR_ASSERT(connectingThread->joinable());
  connectingThread->join();
  // Leaves the pointer null, which the destructor's assertion accepts.
  connectingThread.reset();
}
