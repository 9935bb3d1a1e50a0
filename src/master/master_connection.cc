/*
 * Ties the parts of a master session together and forwards each public call to the part that does
 * the work, so there is little logic here beyond startup and shutdown. Requests go to the
 * dispatcher, questions about the session to the server records, registrations to the hooks, and
 * exchanges on a raw socket to the registrar. start() settles how the first session is made before
 * it lets the dispatcher thread run, and shutdown() takes things down in a fixed order.
 */
#include "master/master_connection.h"

#include <optional>
#include <utility>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/retry_with_backoff.h"
#include "protocol/master_messages_session.h"

MasterConnection::MasterConnection(const Configuration& configuration,
                                   std::function<void()> volumeLostCallback,
                                   MasterSessionTimings timings)
    : config_(configuration),
      timings_(timings),
      registrar_(configuration, hooks_),
      servers_(configuration, timings_, hooks_, registrar_, std::move(volumeLostCallback)),
      dispatcher_(configuration, timings_, hooks_, servers_) {}

MasterConnection::~MasterConnection() = default;

void MasterConnection::start() {
  // The keep-alive goes to active metadata servers and to the topology advertiser alike. Nobody
  // here holds the guard that the registration returns, so it is committed on the spot.
  hooks_
      .addPeriodicPacketProducer(PeriodicPacketProducer{
          [](VyrVersion) -> std::optional<NetworkPacket> { return makeNopPacket(); },
          ProducerTarget::kAllServers, Timeout(timings_.keepAlive), VyrVersion{}})
      .commit();
  // The handler does nothing, but it has to exist: without it `MasterDispatcher::takePackets`
  // would look up a NOP from a server as a reply, and a NOP that matches no pending request costs
  // the connection.
  registerSpecialPacketHandler(kNopPacketType, [](const NetworkPacket&, const std::string&) {});
  // With delayed-init the first session is left to the dispatcher thread, which connects before
  // its first poll when it finds the session ID still 0.
  if (config_.delayedInit) {
    servers_.startWithoutSession();
  } else {
    retryWithBackoff(Timeout(std::chrono::microseconds{config_.masterConnectTimeout}),
                     timings_.startupFirstDelay.count(), [this] {
                       // Only a temporary issue becomes the exception that asks for another try.
                       // Other exceptions pass through as they are, before the dispatcher thread
                       // exists.
                       try {
                         servers_.establishSession();
                       } catch (const MasterConnectionTemporaryIssue& issue) {
                         getLogger().log(kWarning)
                             << "Could not establish metadata session "
                             << "but a retry will be attempted: " << issue.what();
                         throw RetryWithBackoffException("Could not establish metadata session",
                                                         std::current_exception());
                       }
                     });
  }
  dispatcher_.start();
}

void MasterConnection::shutdown() {
  // The dispatcher loops until it sees the shutdown request, so joining it first would not return.
  // The session is ended last, once no dispatcher pass can still be working on the connections.
  servers_.requestShutdown();
  dispatcher_.join();
  servers_.endSession();
}

MasterResponse MasterConnection::sendAndReceive(NetworkPacket request, std::uint32_t expectedType) {
  return dispatcher_.sendAndReceive(std::move(request), expectedType);
}

bool MasterConnection::sendUnattended(NetworkPacket request,
                                      std::function<void(NetworkPacket)> onReply) {
  return dispatcher_.sendUnattended(std::move(request), std::move(onReply));
}

void MasterConnection::send(NetworkPacket packet) { dispatcher_.send(std::move(packet)); }

void MasterConnection::waitForSession(std::int64_t timeoutUs) {
  servers_.waitForSession(timeoutUs);
}

void MasterConnection::closeConnectionOnProtocolError(const std::string& uuid) {
  dispatcher_.closeConnectionOnProtocolError(uuid);
}

std::uint32_t MasterConnection::getSessionId() const { return servers_.getSessionId(); }

std::string MasterConnection::getMasterUuid() const { return servers_.getMasterUuid(); }

void MasterConnection::registerSpecialPacketHandler(std::uint32_t type,
                                                    SpecialPacketHandler handler) {
  hooks_.registerSpecialPacketHandler(type, std::move(handler));
}

ElementEraserGuard<MasterConnection::RoutineList> MasterConnection::addRegistrationRoutine(
    RegistrationStage stage, RegistrationRoutine routine) {
  return hooks_.addRegistrationRoutine(stage, std::move(routine));
}

ElementEraserGuard<MasterConnection::ProducerList> MasterConnection::addPeriodicPacketProducer(
    PeriodicPacketProducer producer) {
  return hooks_.addPeriodicPacketProducer(std::move(producer));
}

NetworkPacket MasterConnection::sendAndReceiveSync(Socket& socket, NetworkPacket request,
                                                   std::uint32_t expectedType,
                                                   std::int64_t timeoutUs) {
  return registrar_.sendAndReceiveSync(socket, std::move(request), expectedType, timeoutUs);
}
