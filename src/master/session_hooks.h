// `SessionHooks`: what the users of the master session hang on it: the
// handlers of unsolicited packets by type, the routines run on a server's raw
// socket around registration, and the packets the dispatcher sends on a
// period. Owned by `MasterConnection`; any thread may register hooks and run
// them.
//
// Locks, in this order, before the main mutex of `MetadataServers`:
// `routinesMutex_` (routines and producers; the dispatcher holds it for a
// whole pass and the registration while it runs routines), `handlersMutex_`
// (handlers; held while one runs). After every other lock comes
// `typesMutex_`, a leaf: the types that have a handler, which the dispatcher
// reads while it holds the main mutex and so cannot take `handlersMutex_`.
// Handlers and routines must not register handlers, routines or producers,
// and handlers must not wait for replies of the master.

#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/clock.h"
#include "core/element_eraser_guard.h"
#include "core/mutex.h"
#include "core/version.h"
#include "protocol/network_packet.h"

class Socket;

// Handles an unsolicited packet; the source is empty for packets read while a
// connection is set up.
using SpecialPacketHandler =
    std::function<void(const NetworkPacket& packet, const std::string& sourceUuid)>;

// Code run on the raw socket of a metadata server around registration.
using RegistrationRoutine = std::function<void(Socket& socket, VyrVersion serverVersion)>;

enum class RegistrationStage : std::uint32_t {
  kPreRegister = 0,
  kPostRegister = 1,
  kPostReclaim = 2,
};

enum class ProducerTarget : std::uint32_t {
  kMaster = 0,
  kShadows = 1,
  kMetadataServers = 2,
  kAllServers = 3,
};

// A packet the dispatcher sends on a period to the servers of a target.
struct PeriodicPacketProducer {
  // No packet: nothing to send this time.
  std::function<std::optional<NetworkPacket>(VyrVersion serverVersion)> producer;
  ProducerTarget target = ProducerTarget::kMaster;
  // Restarted whenever the producer gave a packet.
  Timeout timer{std::chrono::nanoseconds(0)};
  // Servers of a lower version are skipped.
  VyrVersion minimumVersion;

  // The period starts again now.
  void restartTimer() { timer = Timeout(steadyClockNowNs(), timer.durationNs()); }
};

class SessionHooks {
 public:
  using RoutineList = std::list<RegistrationRoutine>;
  using ProducerList = std::list<PeriodicPacketProducer>;

  SessionHooks() = default;
  SessionHooks(const SessionHooks&) = delete;
  SessionHooks& operator=(const SessionHooks&) = delete;

  // A later registration for the same type replaces the earlier one.
  void registerSpecialPacketHandler(std::uint32_t type, SpecialPacketHandler handler)
      EXCLUDES(handlersMutex_, typesMutex_);
  // Whether a handler takes packets of `type`; callable under any lock.
  bool hasSpecialPacketHandler(std::uint32_t type) const EXCLUDES(typesMutex_);
  // Hands the packet to the handler of its type; false when there is none.
  bool processSpecialPacket(const NetworkPacket& packet, const std::string& sourceUuid)
      EXCLUDES(handlersMutex_);

  ElementEraserGuard<RoutineList> addRegistrationRoutine(RegistrationStage stage,
                                                         RegistrationRoutine routine)
      EXCLUDES(routinesMutex_);
  // The producer's timer holds its period; it starts now.
  ElementEraserGuard<ProducerList> addPeriodicPacketProducer(PeriodicPacketProducer producer)
      EXCLUDES(routinesMutex_);

  Mutex& routinesMutex() RETURN_CAPABILITY(routinesMutex_) { return routinesMutex_; }
  // Runs the routines of `stage` in the order they were added.
  void runRegistrationRoutines(RegistrationStage stage, Socket& socket, VyrVersion version)
      REQUIRES(routinesMutex_);
  ProducerList& periodicProducers() REQUIRES(routinesMutex_) { return periodicProducers_; }

 private:
  mutable Mutex routinesMutex_ ACQUIRED_BEFORE(handlersMutex_);
  std::map<RegistrationStage, RoutineList> registrationRoutines_ GUARDED_BY(routinesMutex_);
  ProducerList periodicProducers_ GUARDED_BY(routinesMutex_);

  mutable Mutex handlersMutex_ ACQUIRED_BEFORE(typesMutex_);
  std::map<std::uint32_t, SpecialPacketHandler> specialPacketHandlers_ GUARDED_BY(handlersMutex_);

  mutable Mutex typesMutex_;
  std::unordered_set<std::uint32_t> specialPacketTypes_ GUARDED_BY(typesMutex_);
};
