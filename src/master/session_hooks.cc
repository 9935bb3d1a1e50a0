/*
 * Keeps three registries of callbacks and runs two of them, the packet handlers and the
 * registration routines; the periodic producers are stored for others to walk. A packet's type is
 * read from its header and looked up under the handlers' lock, which stays held during the call.
 * Added routines and producers are answered with a guard tied to their list entry.
 */
#include "master/session_hooks.h"

#include <iterator>
#include <utility>

#include "core/exceptions.h"
#include "protocol/packet_header.h"

void SessionHooks::registerSpecialPacketHandler(std::uint32_t type, SpecialPacketHandler handler) {
  MutexLock handlersLock(handlersMutex_);
  specialPacketHandlers_[type] = std::move(handler);
  // Only now that the handler is there may the dispatcher route the type to it.
  MutexLock typesLock(typesMutex_);
  specialPacketTypes_.insert(type);
}

bool SessionHooks::hasSpecialPacketHandler(std::uint32_t type) const {
  MutexLock lock(typesMutex_);
  return specialPacketTypes_.count(type) != 0;
}

bool SessionHooks::processSpecialPacket(const NetworkPacket& packet,
                                        const std::string& sourceUuid) {
  // The type comes from the packet's own header, so the caller need not have parsed it.
  const std::uint32_t type = deserializePacketHeader(packet.bytes()).type;
  MutexLock lock(handlersMutex_);
  auto found = specialPacketHandlers_.find(type);
  if (found == specialPacketHandlers_.end()) {
    return false;
  }
  try {
    found->second(packet, sourceUuid);
  } catch (const Exception&) {
    // Adds the type to the failure and keeps the cause nested.
    throw MasterConnectionException(
        "failure running a special packet handler type=" + std::to_string(type),
        std::current_exception());
  }
  return true;
}

ElementEraserGuard<SessionHooks::RoutineList> SessionHooks::addRegistrationRoutine(
    RegistrationStage stage, RegistrationRoutine routine) {
  MutexLock lock(routinesMutex_);
  RoutineList& routines = registrationRoutines_[stage];
  routines.push_back(std::move(routine));
  // List iterators stay valid while other entries come and go, so the guard can hold this one.
  return ElementEraserGuard<RoutineList>(routines, std::prev(routines.end()), &routinesMutex_);
}

ElementEraserGuard<SessionHooks::ProducerList> SessionHooks::addPeriodicPacketProducer(
    PeriodicPacketProducer producer) {
  MutexLock lock(routinesMutex_);
  producer.restartTimer();
  periodicProducers_.push_back(std::move(producer));
  return ElementEraserGuard<ProducerList>(periodicProducers_, std::prev(periodicProducers_.end()),
                                          &routinesMutex_);
}

void SessionHooks::runRegistrationRoutines(RegistrationStage stage, Socket& socket,
                                           VyrVersion version) {
  // A stage without routines gets an empty list here, and nothing runs.
  for (const RegistrationRoutine& routine : registrationRoutines_[stage]) {
    routine(socket, version);
  }
}
