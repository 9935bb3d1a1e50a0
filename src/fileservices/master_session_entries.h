// What a file service registers with the master session, and what the data
// service and its lock service share in doing so: the check that every push
// passes before it is read, and the entry of a periodic report to the master.
//
// `MasterSessionEntries` keeps the reports and routines that one service
// registered; they go, reports first, when it is cleared or destroyed, so that
// none outlives the service that it calls. Push handlers are not kept here:
// the service replaces them itself when it goes. Used by the service's
// constructing and destroying thread only.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/element_eraser_guard.h"
#include "master/master_client.h"
#include "master/master_connection.h"
#include "protocol/master_reply.h"
#include "protocol/notification_messages.h"

// The type and version checks that every push passes before it is read.
inline void checkPush(const NetworkPacket& packet, std::uint32_t type, std::string_view name) {
  MasterReply(packet.bytes(), type, name).checkType();
  verifyPacketVersion(packet, kNotificationVersion);
}

// A report sent to the master every `periodUs`, from `minimumVersion` on.
inline PeriodicPacketProducer masterProducer(
    std::function<std::optional<NetworkPacket>(VyrVersion)> producer, std::int64_t periodUs,
    VyrVersion minimumVersion) {
  PeriodicPacketProducer entry;
  entry.producer = std::move(producer);
  entry.target = ProducerTarget::kMaster;
  entry.timer = Timeout(std::chrono::microseconds(periodUs));
  entry.minimumVersion = minimumVersion;
  return entry;
}

class MasterSessionEntries {
 public:
  explicit MasterSessionEntries(MasterClient& master) : master_(master) {}
  ~MasterSessionEntries() { clear(); }

  MasterSessionEntries(const MasterSessionEntries&) = delete;
  MasterSessionEntries& operator=(const MasterSessionEntries&) = delete;

  void addRoutine(RegistrationStage stage, RegistrationRoutine routine) {
    routineGuards_.push_back(master_.addRegistrationRoutine(stage, std::move(routine)));
    routineGuards_.back().eraseOnExit();
  }
  void addProducer(PeriodicPacketProducer producer) {
    producerGuards_.push_back(master_.addPeriodicPacketProducer(std::move(producer)));
    producerGuards_.back().eraseOnExit();
  }
  void clear() {
    producerGuards_.clear();
    routineGuards_.clear();
  }

 private:
  MasterClient& master_;
  std::vector<ElementEraserGuard<MasterConnection::ProducerList>> producerGuards_;
  std::vector<ElementEraserGuard<MasterConnection::RoutineList>> routineGuards_;
};
