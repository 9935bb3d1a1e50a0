#include "master/master_connection.h"

#include <chrono>
#include <future>
#include <utility>

#include "core/exceptions.h"
#include "core/gauge_registry.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/stats_registry.h"
#include "core/units.h"
#include "core/wait_with_timeout.h"
#include "net/multiplexer.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_request.h"
#include "protocol/packet_header.h"

namespace {

// The poll set holds every connection of a cluster and the interrupt pipe.
constexpr std::uint32_t kMultiplexerCapacity = 256;

// A request that keeps failing is given up after this many attempts.
constexpr std::uint32_t kMaxRequestAttempts = 10;

std::string typeText(std::uint32_t type) { return "(type " + std::to_string(type) + ")"; }

// "text (status text)", or the status text alone for an empty text.
std::string describeError(VyrStatus status, const std::string& text) {
  if (text.empty()) {
    return statusText(status);
  }
  return text + " (" + statusText(status) + ")";
}

NetworkPacket copyPacket(const NetworkPacket& packet) { return NetworkPacket(packet.bytes()); }

void restartTimer(Timeout& timer) { timer = Timeout(steadyClockNowNs(), timer.durationNs()); }

template <typename Duration>
std::int64_t toNs(Duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

}  // namespace

std::uint32_t packVersion(VyrVersion version) {
  return std::uint32_t{version.major} | std::uint32_t{version.minor} << 16 |
         std::uint32_t{version.micro} << 24;
}

VyrVersion unpackVersion(std::uint32_t packed) {
  return VyrVersion{static_cast<std::uint16_t>(packed & 0xFFFF),
                    static_cast<std::uint8_t>(packed >> 16 & 0xFF),
                    static_cast<std::uint8_t>(packed >> 24)};
}

MasterConnection::MasterConnection(const Configuration& configuration,
                                   std::function<void()> volumeLostCallback,
                                   MasterSessionTimings timings)
    : config_(configuration),
      timings_(timings),
      multiplexer_(kMultiplexerCapacity),
      volumeLostCallback_(std::move(volumeLostCallback)) {
  multiplexer_.setNoDataTimeout(timings_.noData.count());
}

MasterConnection::~MasterConnection() {
  MutexLock lock(mutex_);
  VYR_ASSERT(currentSession_.sessionId == 0 || shutdownRequested_);
  VYR_ASSERT(!dispatcherThread_.joinable());
  try {
    multiplexer_.removeAll();
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Failed to release the master connections: " << e.what();
  }
  metadataConnections_.clear();
  topologyAdvertiser_.reset();
}

std::uint32_t MasterConnection::getSessionId() const {
  MutexLock lock(mutex_);
  return currentSession_.sessionId;
}

std::string MasterConnection::getMasterUuid() const {
  MutexLock lock(mutex_);
  return masterUuid_;
}

bool MasterConnection::hasSession() const {
  if (currentSession_.sessionId == 0 || masterUuid_ == kUnknownMasterUuid) {
    return false;
  }
  auto found = metadataConnections_.find(masterUuid_);
  return found != metadataConnections_.end() && found->second.hasConnection();
}

ConnectionRecord* MasterConnection::masterRecord() {
  auto found = metadataConnections_.find(masterUuid_);
  return found == metadataConnections_.end() ? nullptr : &found->second;
}

bool MasterConnection::masterKnown() const {
  return !masterUuid_.empty() && masterUuid_ != kUnknownMasterUuid;
}

// ---------------------------------------------------------------------------
// Requests

MasterResponse MasterConnection::sendAndReceive(NetworkPacket request, std::uint32_t expectedType) {
  static Counter& requestsTotal = StatsRegistry::instance().getCounter("MasterConn.requests.total");
  static Gauge& requestsPending = GaugeRegistry::instance().getGauge("MasterConn.requests.pending");

  const std::uint32_t type = deserializePacketHeader(request.bytes()).type;
  const std::int64_t requestTimeoutUs = config_.requestTimeout;
  const Timeout deadline(std::chrono::microseconds{requestTimeoutUs});
  ++RequestContext::current().masterRequests;
  std::uint32_t attempts = 0;
  std::uint32_t expectedId = kPlaceholderMessageId;

  while (true) {
    std::future<NetworkPacket> reply;
    std::string sourceUuid;
    std::uint32_t id = 0;
    std::optional<GaugeGuard> pendingGuard;
    std::exception_ptr failure;
    {
      MutexLock lock(mutex_);
      id = nextMessageId_++;
      const std::uint32_t found = getMessageId(request);
      if (found != expectedId) {
        throw IncorrectDeserializationException("expected packet ID " + std::to_string(expectedId) +
                                                " when setting packet message ID, got " +
                                                std::to_string(found));
      }
      setMessageId(request, id);
      expectedId = id;
      if (shutdownRequested_) {
        throw MasterConnectionException("shutdown requested before request could be sent");
      }
      while (!hasSession()) {
        if (noMasterStopwatch_.elapsedUs() > requestTimeoutUs) {
          throw MasterConnectionException("no connection to master server");
        }
        waitWithTimeout(sessionCondition_, lock.native(), deadline.remainingNs());
        if (!hasSession() && deadline.expired()) {
          throw TimeoutException("timeout waiting for master connection while handling message " +
                                 typeText(type) + ": " + formatDuration(requestTimeoutUs) +
                                 " elapsed");
        }
        if (shutdownRequested_) {
          break;
        }
      }
      if (shutdownRequested_) {
        throw MasterConnectionException("shutdown requested while waiting to connect");
      }
      try {
        sourceUuid = masterUuid_;
        ConnectionRecord* record = masterRecord();
        if (record == nullptr) [[unlikely]] {
          failAssertion(__FILE__, __LINE__, "metadataConnections_.count(masterUuid_) > 0");
        }
        reply = record->pendingRequests[id].get_future();
        record->connection->sendPacket(copyPacket(request));
        requestsTotal.increment();
        pendingGuard.emplace(requestsPending.track());
        multiplexer_.interrupt();
      } catch (...) {
        failure = std::current_exception();
      }
    }

    if (!failure) {
      try {
        if (reply.wait_for(std::chrono::nanoseconds(deadline.remainingNs())) !=
            std::future_status::ready) {
          throw MasterConnectionException(
              "timeout when waiting for response while handling message " + typeText(type));
        }
        NetworkPacket packet = reply.get();
        const std::uint32_t replyType = deserializePacketHeader(packet.bytes()).type;
        if (replyType == matoan::error::kType) {
          const ErrorPacket error = deserializeErrorPacket(packet.bytes());
          const std::uint32_t messageId = error.messageId;
          const std::uint32_t msgid = id;
          VYR_ASSERT(messageId == msgid);
          throw VyrError(error.status);
        }
        if (expectedType == 0 || replyType == expectedType) {
          return MasterResponse{std::move(packet), std::move(sourceUuid)};
        }
        throw MasterConnectionException("unexpected response type #" + std::to_string(replyType) +
                                        " while waiting for a packet of type #" +
                                        std::to_string(expectedType) +
                                        " in response to request of type #" + std::to_string(type));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    pendingGuard.reset();

    // Retry rules.
    try {
      std::rethrow_exception(failure);
    } catch (const VyrError& error) {
      const VyrStatus status = error.status();
      if (status != VyrStatus::kNotTheMaster && status != VyrStatus::kNotAShadowMaster) {
        throw;
      }
      {
        MutexLock lock(mutex_);
        if (deadline.expired() || shutdownRequested_) {
          throw;
        }
        if (status == VyrStatus::kNotTheMaster && masterUuid_ == sourceUuid) {
          getLogger().log(kInfo) << "The current master server (UUID " << sourceUuid << ")"
                                 << " responded with a 'not-master' error and will no longer be "
                                 << "considered to be the master server.";
          masterUuid_ = kUnknownMasterUuid;
          // The failover starts now: the request waits for the next master.
          noMasterStopwatch_.start();
        }
      }
      if (++attempts >= kMaxRequestAttempts) {
        throw MasterConnectionException("failed to handle message " + typeText(type) + " after " +
                                            std::to_string(kMaxRequestAttempts) + " attempts",
                                        status);
      }
    } catch (const Exception& e) {
      bool giveUp = false;
      {
        MutexLock lock(mutex_);
        auto found = metadataConnections_.find(sourceUuid);
        if (found != metadataConnections_.end() &&
            found->second.connectionState == ConnectionState::kActive) {
          found->second.connectionState = ConnectionState::kError;
          multiplexer_.interrupt();
        }
        giveUp = shutdownRequested_;
      }
      ++attempts;
      if (deadline.expired() || giveUp) {
        throw;
      }
      if (attempts >= kMaxRequestAttempts) {
        throw MasterConnectionException("failed to handle message " + typeText(type) + " after " +
                                            std::to_string(kMaxRequestAttempts) + " attempts",
                                        failure);
      }
      getLogger().log(kWarning) << Exception("Failed to handle message " + typeText(type) +
                                                 ", will retry",
                                             failure)
                                       .what();
    }
  }
}

void MasterConnection::send(NetworkPacket packet) {
  const std::uint32_t type = deserializePacketHeader(packet.bytes()).type;
  try {
    MutexLock lock(mutex_);
    ConnectionRecord* record = masterKnown() ? masterRecord() : nullptr;
    if (record == nullptr) {
      throw Exception("no master present in cluster");
    }
    if (!record->hasConnection()) {
      throw Exception("no connection to master");
    }
    record->connection->sendPacket(std::move(packet));
    multiplexer_.interrupt();
  } catch (const Exception& e) {
    throw MasterConnectionException("failed to send message " + typeText(type),
                                    std::current_exception());
  }
}

NetworkPacket MasterConnection::sendAndReceiveSync(Socket& socket, NetworkPacket request,
                                                   std::uint32_t expectedType,
                                                   std::int64_t timeoutUs) {
  ++RequestContext::current().masterRequests;
  const std::uint32_t type = deserializePacketHeader(request.bytes()).type;
  const Timeout deadline(std::chrono::microseconds{timeoutUs});
  try {
    PacketWriter writer(socket);
    writer.sendPacket(std::move(request), deadline.remainingUs());
    while (true) {
      PacketReader reader(socket, false);
      NetworkPacket reply = reader.receivePacket(deadline.remainingUs());
      const std::uint32_t replyType = deserializePacketHeader(reply.bytes()).type;
      if (replyType == expectedType) {
        return reply;
      }
      if (replyType == matoan::error::kType) {
        const ErrorPacket error = deserializeErrorPacket(reply.bytes());
        throw MasterConnectionException("master signaled an error while processing request type " +
                                        std::to_string(type) + ": " +
                                        describeError(error.status, error.text));
      }
      if (!processSpecialPacket(reply, "")) {
        throw MasterConnectionException("unexpected response type " + std::to_string(replyType) +
                                        " while waiting for " + std::to_string(expectedType));
      }
    }
  } catch (const Exception&) {
    throw MasterConnectionException("failed to handle message " + typeText(type) + " synchronously",
                                    std::current_exception());
  }
}

void MasterConnection::waitForSession(std::int64_t timeoutUs) {
  MutexLock lock(mutex_);
  const Timeout deadline(std::chrono::microseconds{timeoutUs});
  if (!hasSession() && !shutdownRequested_ &&
      noMasterStopwatch_.elapsedUs() > config_.requestTimeout) {
    throw MasterConnectionException("no connection to master server");
  }
  while (!hasSession() && !shutdownRequested_ && !deadline.expired()) {
    waitWithTimeout(sessionCondition_, lock.native(), deadline.remainingNs());
  }
  if (shutdownRequested_) {
    throw MasterConnectionException(
        "client was requested to shut down before establishing a session with the master server");
  }
  if (!hasSession()) {
    throw MasterConnectionException(
        "timeout while waiting for a session with the master server to be established");
  }
}

void MasterConnection::closeConnectionOnProtocolError(const std::string& uuid) {
  MutexLock lock(mutex_);
  auto found = metadataConnections_.find(uuid);
  if (found != metadataConnections_.end() &&
      found->second.connectionState == ConnectionState::kActive) {
    getLogger().log(kInfo) << "Closing connection with the metadata server due to a protocol error";
    found->second.connectionState = ConnectionState::kError;
    multiplexer_.interrupt();
  }
}

// ---------------------------------------------------------------------------
// Registries

void MasterConnection::registerSpecialPacketHandler(std::uint32_t type,
                                                    SpecialPacketHandler handler) {
  MutexLock handlersLock(handlersMutex_);
  MutexLock lock(mutex_);
  specialPacketTypes_.insert(type);
  specialPacketHandlers_[type] = std::move(handler);
}

bool MasterConnection::processSpecialPacket(const NetworkPacket& packet,
                                            const std::string& sourceUuid) {
  const std::uint32_t type = deserializePacketHeader(packet.bytes()).type;
  MutexLock lock(handlersMutex_);
  auto found = specialPacketHandlers_.find(type);
  if (found == specialPacketHandlers_.end()) {
    return false;
  }
  try {
    found->second(packet, sourceUuid);
  } catch (const Exception&) {
    throw MasterConnectionException(
        "failure running a special packet handler type=" + std::to_string(type),
        std::current_exception());
  }
  return true;
}

ElementEraserGuard<MasterConnection::RoutineList> MasterConnection::addRegistrationRoutine(
    RegistrationStage stage, RegistrationRoutine routine) {
  MutexLock lock(routinesMutex_);
  RoutineList& routines = registrationRoutines_[stage];
  routines.push_back(std::move(routine));
  return ElementEraserGuard<RoutineList>(routines, std::prev(routines.end()),
                                         &routinesMutex_.native());
}

ElementEraserGuard<MasterConnection::ProducerList> MasterConnection::addPeriodicPacketProducer(
    PeriodicPacketProducer producer) {
  MutexLock lock(routinesMutex_);
  restartTimer(producer.timer);
  periodicProducers_.push_back(std::move(producer));
  return ElementEraserGuard<ProducerList>(periodicProducers_, std::prev(periodicProducers_.end()),
                                          &routinesMutex_.native());
}

// ---------------------------------------------------------------------------
// Dispatcher

void MasterConnection::start() {
  {
    MutexLock lock(routinesMutex_);
    periodicProducers_.push_back(PeriodicPacketProducer{
        [](VyrVersion) -> std::optional<NetworkPacket> { return makeNopPacket(); },
        ProducerTarget::kAllServers, Timeout(timings_.keepAlive), VyrVersion{}});
  }
  registerSpecialPacketHandler(kNopPacketType, [](const NetworkPacket&, const std::string&) {});
  dispatcherThread_ = std::thread(&MasterConnection::dispatcherThreadMain, this);
}

void MasterConnection::dispatcherThreadMain() {
  MutexLock lock(mutex_);
  while (!shutdownRequested_) {
    lock.unlock();
    try {
      runDispatcher();
    } catch (...) {
      getLogger().log(kError) << "Unexpected exception in dispatcher thread: "
                              << describeException(std::current_exception());
      lock.lock();
      if (!shutdownRequested_) {
        waitWithTimeout(sessionCondition_, lock.native(), toNs(timings_.dispatcherFailurePause));
      }
      continue;
    }
    lock.lock();
  }
}

void MasterConnection::runDispatcher() {
  while (true) {
    {
      MutexLock lock(mutex_);
      if (shutdownRequested_) {
        return;
      }
    }
    try {
      multiplexer_.poll(timings_.poll.count());
      MutexLock routinesLock(routinesMutex_);
      MutexLock lock(mutex_);
      if (shutdownRequested_) {
        return;
      }
      bool metadataConnectionSeen = false;
      for (auto it = metadataConnections_.begin(); it != metadataConnections_.end();) {
        ConnectionRecord& record = it->second;
        if (record.connectionState == ConnectionState::kDiscarded) {
          if (it->first == masterUuid_) {
            masterUuid_ = kUnknownMasterUuid;
          }
          it = metadataConnections_.erase(it);
          continue;
        }
        if (record.hasConnection()) {
          metadataConnectionSeen = true;
          handleConnectionEvents(record);
        }
        ++it;
      }
      if (topologyAdvertiser_ != nullptr && topologyAdvertiser_->hasConnection()) {
        handleConnectionEvents(*topologyAdvertiser_);
        if (!(metadataConnectionSeen && masterKnown() && masterUuid_ != kNonHaMasterUuid) &&
            topologyRefetchStopwatch_.elapsedNs() > toNs(timings_.topologyRefetch)) {
          getLogger().log(kInfo) << "There is no connection to the master metadata server. "
                                 << "Trying to fetch cluster topology again...";
          topologyAdvertiser_->connection->sendPacket(serializeTopologyRequestPacket());
          topologyRefetchStopwatch_.start();
        }
      } else if (!metadataConnectionSeen) {
        if (epoch_ != 0) {
          getLogger().log(kInfo)
              << "There are no connections to metadata servers. Resetting epoch.";
        }
        epoch_ = 0;
      }
      runProducers();
    } catch (const Exception&) {
      handleDispatcherFailure(std::current_exception());
    }
  }
}

void MasterConnection::handleDispatcherFailure(const std::exception_ptr& failure) {
  MutexLock lock(mutex_);
  try {
    std::rethrow_exception(failure);
  } catch (const MultiplexableException& e) {
    if (topologyAdvertiser_ != nullptr && topologyAdvertiser_->hasConnection() &&
        topologyAdvertiser_->connection.get() == e.multiplexable()) {
      getLogger().log(kWarning) << "Connection to topology advertiser lost: " << e.what();
      topologyAdvertiser_->closeConnection(multiplexer_, failure);
      return;
    }
    for (auto& [uuid, record] : metadataConnections_) {
      if (record.hasConnection() && record.connection.get() == e.multiplexable()) {
        getLogger().log(kWarning) << "Exception: connection to "
                                  << record.describe(uuid != masterUuid_) << " lost: " << e.what();
        record.closeConnection(multiplexer_, failure);
        if (uuid == masterUuid_) {
          noMasterStopwatch_.start();
        }
        return;
      }
    }
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Exception: failed to poll metadata servers: " << e.what();
    for (auto& [uuid, record] : metadataConnections_) {
      if (record.connectionState == ConnectionState::kActive ||
          record.connectionState == ConnectionState::kError) {
        record.closeConnection(multiplexer_, failure);
      }
    }
    noMasterStopwatch_.start();
  }
}

void MasterConnection::handleConnectionEvents(ConnectionRecord& record) {
  VYR_ASSERT(record.hasConnection());
  const bool metadataServer = record.kind == ConnectionRecord::Kind::kMetadataServer;
  const auto checkSession = [&]() REQUIRES(mutex_) {
    if (metadataServer && record.sessionId != currentSession_.sessionId) {
      throw MultiplexableException(record.connection.get(),
                                   "the connection's session (ID " +
                                       std::to_string(record.sessionId) + ") " +
                                       "has become obsolete; current session ID is " +
                                       std::to_string(currentSession_.sessionId) + ".");
    }
  };
  switch (record.connectionState) {
    case ConnectionState::kError:
      throw MultiplexableException(record.connection.get(), "error signaled by user thread");
    case ConnectionState::kConnected:
      if (record.connectingThread != nullptr) {
        MutexUnlock unlock(mutex_);
        record.joinConnectingThread();
      }
      record.attachToMultiplexer(multiplexer_);
      sessionCondition_.notify_all();
      checkSession();
      break;
    case ConnectionState::kActive:
      checkSession();
      while (record.connection->isPacketComplete()) {
        NetworkPacket packet = record.connection->getPacket();
        const PacketHeader header = deserializePacketHeader(packet.bytes());
        if (specialPacketTypes_.count(header.type) != 0) {
          std::string sourceUuid = record.uuid;
          MutexUnlock unlock(mutex_);
          const bool handled = processSpecialPacket(packet, std::move(sourceUuid));
          VYR_ASSERT(handled);
          continue;
        }
        std::uint32_t messageId = 0;
        try {
          messageId = getMessageId(packet);
        } catch (const IncorrectDeserializationException&) {
          messageId = 0;
        }
        auto found = record.pendingRequests.find(messageId);
        if (found == record.pendingRequests.end()) {
          throw MultiplexableException(record.connection.get(),
                                       "wrong message ID (" + std::to_string(messageId) +
                                           ") received in packet type " + "#" +
                                           std::to_string(header.type) + " (packet length is " +
                                           std::to_string(header.length) + ")");
        }
        found->second.set_value(std::move(packet));
        record.pendingRequests.erase(found);
      }
      break;
    default:
      failAssertion(__FILE__, __LINE__, "Impossible connection state in handleConnectionEvents()");
  }
  if (record.serverStatus == ServerStatus::kSuperseded) {
    throw MultiplexableException(record.connection.get(),
                                 "server was superseded by another server and will be replaced");
  }
}

void MasterConnection::runProducers() {
  for (PeriodicPacketProducer& producer : periodicProducers_) {
    if (!producer.timer.expired()) {
      continue;
    }
    const ProducerTarget target = producer.target;
    const auto produceFor = [&producer](ConnectionRecord& record) {
      VYR_ASSERT(record.hasConnection());
      if (std::optional<NetworkPacket> packet = producer.producer(record.serverVersion)) {
        restartTimer(producer.timer);
        record.connection->sendPacket(std::move(*packet));
      }
    };
    for (auto& [uuid, record] : metadataConnections_) {
      if (record.connectionState != ConnectionState::kActive ||
          record.serverVersion < producer.minimumVersion) {
        continue;
      }
      const bool isMaster = uuid == masterUuid_;
      const bool targeted =
          target == ProducerTarget::kMetadataServers || target == ProducerTarget::kAllServers ||
          (isMaster ? target == ProducerTarget::kMaster : target == ProducerTarget::kShadows);
      if (targeted) {
        produceFor(record);
      }
    }
    if (target == ProducerTarget::kAllServers && topologyAdvertiser_ != nullptr &&
        topologyAdvertiser_->connectionState == ConnectionState::kActive &&
        !(topologyAdvertiser_->serverVersion < producer.minimumVersion)) {
      produceFor(*topologyAdvertiser_);
    }
  }
}

void MasterConnection::shutdown() {
  {
    MutexLock lock(mutex_);
    shutdownRequested_ = true;
    sessionCondition_.notify_all();
    multiplexer_.interrupt();
  }
  if (dispatcherThread_.joinable()) {
    dispatcherThread_.join();
  }
  MutexLock lock(mutex_);
  for (auto& [uuid, record] : metadataConnections_) {
    if (record.connectingThread != nullptr) {
      MutexUnlock unlock(mutex_);
      record.joinConnectingThread();
    }
    if (record.hasConnection() && uuid == masterUuid_) {
      try {
        unregisterSession(*record.connection);
        getLogger().log(kInfo) << "Metadata session closed gracefully";
      } catch (const Exception& e) {
        getLogger().log(kWarning) << "Failed to close session with " << record.describe(false)
                                  << ": " << e.what();
      }
    }
  }
  if (topologyAdvertiser_ != nullptr && topologyAdvertiser_->connectingThread != nullptr) {
    MutexUnlock unlock(mutex_);
    topologyAdvertiser_->joinConnectingThread();
  }
  try {
    multiplexer_.removeAll();
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Failed to release the master connections: " << e.what();
  }
}

void MasterConnection::unregisterSession(VyrAsyncConnection& connection) {
  VYR_ASSERT(shutdownRequested_);
  try {
    connection.sendPacketSynchronously(
        cltoma::registerClient::serializeCloseSession(currentSession_.sessionId),
        config_.requestTimeout);
  } catch (const Exception&) {
    throw MasterConnectionException("cannot send the request to unregister client",
                                    std::current_exception());
  }
}
