// The data service's side of the master session: the pushes of changed
// lengths and refused sharing restrictions, the open inodes it reports on a
// new session and periodically. The lock service handles the pushes, routines
// and reports of locks itself (file_lock_service_session.cc).
//
// Handlers run on the master session's dispatcher while it holds its handler
// registry's lock, routines on the registering thread under the routine
// registry's lock; both locks come before descriptorsMutex_. None of them
// asks the master anything or writes on a socket while holding
// descriptorsMutex_.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/logger.h"
#include "fileservices/data_service_impl.h"
#include "fileservices/master_session_entries.h"
#include "master/master_client.h"
#include "net/packet_writer.h"
#include "protocol/notification_messages.h"

namespace {

// How long the open-inodes report may take to leave on a new session's
// socket before the registration fails.
constexpr std::int64_t kOpenInodesSendTimeoutUs = 5'000'000;

}  // namespace

void DataService::Impl::registerWithMasterSession() {
  const Configuration& configuration = processConfiguration();
  MasterClient& master = *masterClient_;

  master.registerPacketHandler(
      matocl::fileLengthChanged::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleFileLengthChanged(packet); });
  sessionEntries_.addProducer(
      masterProducer([this](VyrVersion version) { return buildSharingRestrictionsPacket(version); },
                     configuration.closedFilesInterval, VyrVersion{0, 0, 0}));
  master.registerPacketHandler(matocl::reservedInodesErrors::kType,
                               [this](const NetworkPacket& packet, const std::string&) {
                                 handleReservedInodesErrors(packet);
                               });
  sessionEntries_.addRoutine(
      RegistrationStage::kPostRegister,
      [this](Socket& socket, VyrVersion version) { onMasterConnected(socket, version); });
}

void DataService::Impl::unregisterFromMasterSession() {
  // A handler that runs now finishes before its replacement is in place;
  // none of the service's handlers runs after this.
  for (std::uint32_t type :
       {matocl::fileLengthChanged::kType, matocl::reservedInodesErrors::kType}) {
    masterClient_->registerPacketHandler(type, [](const NetworkPacket&, const std::string&) {});
  }
  sessionEntries_.clear();
}

// -----------------------------------------------------------------------------
// Pushes

void DataService::Impl::handleFileLengthChanged(const NetworkPacket& packet) {
  checkPush(packet, matocl::fileLengthChanged::kType, matocl::fileLengthChanged::kName);
  // The new length itself comes with the next attributes the volume asks for.
  noteLengthChanged(readFileLengthChanged(packet.bytes()).inode);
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

void DataService::Impl::onMasterConnected(Socket& socket, VyrVersion masterVersion) {
  NetworkPacket report = buildOpenInodesPacket(masterVersion);
  PacketWriter writer(socket);
  writer.sendPacket(std::move(report), kOpenInodesSendTimeoutUs);
}

// -----------------------------------------------------------------------------
// Reports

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
