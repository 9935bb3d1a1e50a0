// The data service's side of the master session: the pushes it handles, the
// routines that bring its locks in line when a session is lost, made anew or
// reclaimed, and the reports of open inodes and held locks.
//
// Handlers run on the master session's dispatcher while it holds its handler
// registry's lock, routines on the registering thread under the routine
// registry's lock; both locks come before descriptorsMutex_. None of them
// asks the master anything or writes on a socket while holding
// descriptorsMutex_.

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/logger.h"
#include "fileservices/data_service_impl.h"
#include "master/master_client.h"
#include "net/packet_writer.h"
#include "protocol/master_reply.h"
#include "protocol/notification_messages.h"

namespace {

// How long the open-inodes report may take to leave on a new session's
// socket before the registration fails.
constexpr std::int64_t kOpenInodesSendTimeoutUs = 5'000'000;

// The type and version checks that every push passes before it is read.
void checkPush(const NetworkPacket& packet, std::uint32_t type, std::string_view name) {
  MasterReply(packet.bytes(), type, name).checkType();
  verifyPacketVersion(packet, kNotificationVersion);
}

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& path : paths) {
    joined += "\n\t";
    joined += path;
  }
  return joined;
}

PeriodicPacketProducer masterProducer(
    std::function<std::optional<NetworkPacket>(VyrVersion)> producer, std::int64_t periodUs,
    VyrVersion minimumVersion) {
  PeriodicPacketProducer entry;
  entry.producer = std::move(producer);
  entry.target = ProducerTarget::kMaster;
  entry.timer = Timeout(std::chrono::microseconds(periodUs));
  entry.minimumVersion = minimumVersion;
  return entry;
}

}  // namespace

void DataService::Impl::registerWithMasterSession() {
  const Configuration& configuration = processConfiguration();
  MasterClient& master = *masterClient_;
  auto addRoutine = [&](RegistrationStage stage, std::function<void(Socket&, VyrVersion)> routine) {
    routineGuards_.push_back(master.addRegistrationRoutine(stage, std::move(routine)));
    // The routine must not outlive the service that it calls.
    routineGuards_.back().eraseOnExit();
  };
  auto addProducer = [&](PeriodicPacketProducer producer) {
    producerGuards_.push_back(master.addPeriodicPacketProducer(std::move(producer)));
    producerGuards_.back().eraseOnExit();
  };

  master.registerPacketHandler(
      matocl::fileLengthChanged::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleFileLengthChanged(packet); });
  master.registerPacketHandler(
      matocl::fileUnlocked::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleFileUnlocked(packet); });
  master.registerPacketHandler(matocl::mandatoryLocksChanged::kType,
                               [this](const NetworkPacket& packet, const std::string& serverUuid) {
                                 handleMandatoryLocksChanged(packet, serverUuid);
                               });
  addProducer(masterProducer([this](VyrVersion) { return buildBsdLocksPacket(); },
                             configuration.locksHeldInterval, InodeData::kLockReportsVersion));
  master.registerPacketHandler(
      matocl::rangeLocksChanged::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleRangeLocksChanged(packet); });
  addProducer(masterProducer([this](VyrVersion) { return buildRangeLocksPacket(); },
                             configuration.locksHeldInterval, InodeData::kLockReportsVersion));
  addRoutine(RegistrationStage::kPreRegister, [this](Socket&, VyrVersion) { dropBsdLocks(); });
  addRoutine(RegistrationStage::kPostReclaim, [this](Socket&, VyrVersion) { wakeLockWaiters(); });
  addProducer(
      masterProducer([this](VyrVersion version) { return buildSharingRestrictionsPacket(version); },
                     configuration.closedFilesInterval, VyrVersion{0, 0, 0}));
  master.registerPacketHandler(matocl::reservedInodesErrors::kType,
                               [this](const NetworkPacket& packet, const std::string&) {
                                 handleReservedInodesErrors(packet);
                               });
  addRoutine(RegistrationStage::kPostRegister,
             [this](Socket& socket, VyrVersion version) { onMasterConnected(socket, version); });
  addRoutine(RegistrationStage::kPreRegister, [this](Socket&, VyrVersion) { dropRangeLocks(); });
  addRoutine(RegistrationStage::kPostReclaim,
             [this](Socket&, VyrVersion) { wakeRangeLockWaiters(); });
  addRoutine(RegistrationStage::kPreRegister,
             [this](Socket&, VyrVersion) { dropRemoteMandatoryLocks(); });
}

void DataService::Impl::unregisterFromMasterSession() {
  // A handler that runs now finishes before its replacement is in place;
  // none of the service's handlers runs after this.
  for (std::uint32_t type : {matocl::fileLengthChanged::kType, matocl::fileUnlocked::kType,
                             matocl::rangeLocksChanged::kType, matocl::mandatoryLocksChanged::kType,
                             matocl::reservedInodesErrors::kType}) {
    masterClient_->registerPacketHandler(type, [](const NetworkPacket&, const std::string&) {});
  }
  producerGuards_.clear();
  routineGuards_.clear();
}

// -----------------------------------------------------------------------------
// Pushes

void DataService::Impl::handleFileLengthChanged(const NetworkPacket& packet) {
  checkPush(packet, matocl::fileLengthChanged::kType, matocl::fileLengthChanged::kName);
  // The new length itself comes with the next attributes the volume asks for.
  noteLengthChanged(readFileLengthChanged(packet.bytes()).inode);
}

void DataService::Impl::handleFileUnlocked(const NetworkPacket& packet) {
  checkPush(packet, matocl::fileUnlocked::kType, matocl::fileUnlocked::kName);
  const std::uint32_t inode = readSingleWordPush(packet.bytes());
  MutexLock lock(descriptorsMutex_);
  InodeData* inodeData = findInode(inode);
  if (inodeData == nullptr) {
    return;
  }
  for (auto& [id, bsdLock] : inodeData->bsdLocks().locks) {
    if (bsdLock.state == BsdLock::kWaiting) {
      bsdLock.ready = true;
    }
  }
  inodeData->bsdLocks().changed.notify_all();
}

void DataService::Impl::handleRangeLocksChanged(const NetworkPacket& packet) {
  checkPush(packet, matocl::rangeLocksChanged::kType, matocl::rangeLocksChanged::kName);
  const std::uint32_t inode = readSingleWordPush(packet.bytes());
  MutexLock lock(descriptorsMutex_);
  InodeData* inodeData = findInode(inode);
  if (inodeData == nullptr) {
    return;
  }
  for (RangeLockRequest& request : inodeData->rangeLocks().pending) {
    request.ready = true;
  }
  inodeData->rangeLocks().changed.notify_all();
}

void DataService::Impl::handleMandatoryLocksChanged(const NetworkPacket& packet,
                                                    const std::string& serverUuid) {
  checkPush(packet, matocl::mandatoryLocksChanged::kType, matocl::mandatoryLocksChanged::kName);
  applyMandatoryLocks(readMandatoryLocksChanged(packet.bytes()), serverUuid);
}

void DataService::Impl::handleReservedInodesErrors(const NetworkPacket& packet) {
  checkPush(packet, matocl::reservedInodesErrors::kType, matocl::reservedInodesErrors::kName);
  std::set<std::uint32_t> refused;
  for (const ReservedInodeError& error : readReservedInodesErrors(packet.bytes())) {
    if (error.status == VyrStatus::kSharingViolation) {
      refused.insert(error.inode);
    }
  }
  if (refused.empty()) {
    return;
  }
  std::vector<std::string> dropped;
  {
    MutexLock lock(descriptorsMutex_);
    for (auto& [id, descriptor] : descriptors_) {
      if (refused.count(descriptor.inode) == 0) {
        continue;
      }
      descriptor.sharing = kUnrestrictedSharing;
      inodes_.at(descriptor.inode).recomputeSharing();
      dropped.push_back(descriptor.path);
    }
  }
  for (const std::string& path : dropped) {
    getLogger().log(kWarning) << "Sharing restrictions for file " << path
                              << " were forcibly dropped";
  }
}

// -----------------------------------------------------------------------------
// Session routines

void DataService::Impl::dropBsdLocks() {
  std::vector<std::string> dropped;
  {
    MutexLock lock(descriptorsMutex_);
    for (auto& [inode, inodeData] : inodes_) {
      BsdLocks& bsdLocks = inodeData.bsdLocks();
      for (auto it = bsdLocks.locks.begin(); it != bsdLocks.locks.end();) {
        if (it->second.state == BsdLock::kHeld) {
          dropped.push_back(inodeData.pathOfDescriptor(it->first));
          it = bsdLocks.locks.erase(it);
        } else {
          it->second.ready = true;
          ++it;
        }
      }
      bsdLocks.changed.notify_all();
    }
  }
  if (!dropped.empty()) {
    getLogger().log(kInfo) << "BSD-style locks for the following files were forcibly dropped: "
                           << joinPaths(dropped);
  }
}

void DataService::Impl::dropRangeLocks() {
  std::vector<std::string> dropped;
  {
    MutexLock lock(descriptorsMutex_);
    for (auto& [inode, inodeData] : inodes_) {
      RangeLocks& rangeLocks = inodeData.rangeLocks();
      if (!rangeLocks.acquired.locks().empty()) {
        dropped.push_back(
            inodeData.pathOfDescriptor(rangeLocks.acquired.locks().front().descriptor));
        rangeLocks.acquired.clear();
      }
      // Every waiter asks again, now of the new session: a master answer that
      // made it wait came from the lost session, which will not wake it.
      for (RangeLockRequest& request : rangeLocks.pending) {
        request.ready = true;
      }
      rangeLocks.changed.notify_all();
    }
  }
  if (!dropped.empty()) {
    getLogger().log(kInfo) << "Range locks for the following files were forcibly dropped: "
                           << joinPaths(dropped);
  }
}

void DataService::Impl::dropRemoteMandatoryLocks() {
  MutexLock lock(descriptorsMutex_);
  for (auto& [inode, inodeData] : inodes_) {
    inodeData.remoteMandatoryLocks.clear();
  }
}

void DataService::Impl::onMasterConnected(Socket& socket, VyrVersion masterVersion) {
  NetworkPacket report = buildOpenInodesPacket(masterVersion);
  PacketWriter writer(socket);
  writer.sendPacket(std::move(report), kOpenInodesSendTimeoutUs);
}

void DataService::Impl::wakeLockWaiters() {
  MutexLock lock(descriptorsMutex_);
  for (auto& [inode, inodeData] : inodes_) {
    BsdLocks& bsdLocks = inodeData.bsdLocks();
    for (auto& [id, bsdLock] : bsdLocks.locks) {
      if (bsdLock.state == BsdLock::kWaiting) {
        bsdLock.ready = true;
      }
    }
    bsdLocks.changed.notify_all();
  }
}

void DataService::Impl::wakeRangeLockWaiters() {
  MutexLock lock(descriptorsMutex_);
  for (auto& [inode, inodeData] : inodes_) {
    for (RangeLockRequest& request : inodeData.rangeLocks().pending) {
      request.ready = true;
    }
    inodeData.rangeLocks().changed.notify_all();
  }
}

// -----------------------------------------------------------------------------
// Reports

std::optional<NetworkPacket> DataService::Impl::buildBsdLocksPacket() {
  std::vector<HeldBsdLock> entries;
  {
    MutexLock lock(descriptorsMutex_);
    for (const auto& [inode, inodeData] : inodes_) {
      if (inodeData.bsdLocks().updating) {
        return std::nullopt;
      }
    }
    for (const auto& [inode, inodeData] : inodes_) {
      for (const auto& [id, bsdLock] : inodeData.bsdLocks().locks) {
        if (bsdLock.state == BsdLock::kHeld) {
          if (inodeData.lockReportsSupported()) {
            entries.push_back(HeldBsdLock{inode, bsdLock.mode});
          }
          break;
        }
      }
    }
  }
  std::vector<std::uint8_t> bytes;
  writeHeldBsdLocks(bytes, heldBsdLocksHeader(entries), kNotificationVersion, entries);
  return NetworkPacket(std::move(bytes));
}

std::optional<NetworkPacket> DataService::Impl::buildRangeLocksPacket() {
  RangeLockMap locksByInode;
  {
    MutexLock lock(descriptorsMutex_);
    for (const auto& [inode, inodeData] : inodes_) {
      if (inodeData.rangeLocks().updating) {
        return std::nullopt;
      }
    }
    for (const auto& [inode, inodeData] : inodes_) {
      std::vector<LockedRange> ranges = inodeData.rangeLocks().acquired.list();
      if (!ranges.empty() && inodeData.lockReportsSupported()) {
        locksByInode.emplace(inode, std::move(ranges));
      }
    }
  }
  std::vector<std::uint8_t> bytes;
  writeHeldRangeLocks(bytes, heldRangeLocksHeader(locksByInode), kNotificationVersion,
                      locksByInode);
  return NetworkPacket(std::move(bytes));
}

std::optional<NetworkPacket> DataService::Impl::buildSharingRestrictionsPacket(
    VyrVersion masterVersion) {
  // An operation under way on any inode may be between its master request
  // and its record: the report waits for a moment without one. Holding the
  // table's mutex keeps new operations out while it is built.
  std::unique_lock<std::mutex> idle = inodeLocks_.tryLockWhenIdle();
  if (!idle.owns_lock()) {
    return std::nullopt;
  }
  return buildOpenInodesPacket(masterVersion);
}

NetworkPacket DataService::Impl::buildOpenInodesPacket(VyrVersion masterVersion) {
  std::vector<std::uint8_t> bytes;
  MutexLock lock(descriptorsMutex_);
  if (sharingRestrictionsUsed_ && masterVersion >= InodeData::kSharingVersion) {
    std::vector<ReservedInode> entries;
    entries.reserve(inodes_.size());
    for (const auto& [inode, inodeData] : inodes_) {
      // A master that predates restrictions granted the record's opens
      // without them.
      const SharingInfo sharing =
          inodeData.sharingSupported() ? inodeData.sharing : kUnrestrictedSharing;
      entries.push_back(ReservedInode{inode, sharing.accessMask, sharing.shareMode});
    }
    writeReservedInodes(bytes, reservedInodesHeader(entries), kNotificationVersion, entries);
  } else {
    tarvelo_vector<std::uint32_t> inodes;
    inodes.reserve(inodes_.size());
    for (const auto& [inode, inodeData] : inodes_) {
      inodes.push_back(inode);
    }
    writeReservedInodesLegacy(bytes, reservedInodesLegacyHeader(inodes), inodes);
  }
  return NetworkPacket(std::move(bytes));
}
