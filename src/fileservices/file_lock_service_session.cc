// The lock service's side of the master session: the pushes it handles, the
// routines that bring its locks in line when a session is lost, made anew or
// reclaimed, and the reports of held locks.
//
// Handlers run on the master session's dispatcher while it holds its handler
// registry's lock, reports and routines under the routine registry's lock;
// both locks come before mutex_. None of them asks the master anything or
// writes on a socket while holding mutex_.

#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/logger.h"
#include "fileservices/file_lock_service.h"
#include "fileservices/master_session_entries.h"
#include "master/master_client.h"
#include "protocol/notification_messages.h"

namespace {

// Connects the service's lock records to the master session. Pushes from the master and the
// routines run after a reclaim mark waiting requests ready and signal them, so that they try
// again; the routines run before a registration drop what was held under the old session.
// Producers report the held locks at an interval. All of them work on inodes_ under mutex_, and a
// waiter's ready flag is set under that mutex before the signal, so a wake-up is not lost.
std::string joinPaths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& path : paths) {
    joined += "\n\t";
    joined += path;
  }
  return joined;
}

}  // namespace

// The callbacks capture `this`, so unregisterFromMasterSession must run before the service is
// destroyed.
void FileLockService::registerWithMasterSession() {
  const Configuration& configuration = processConfiguration();
  MasterClient& master = *masterClient_;

  master.registerPacketHandler(
      matocl::fileUnlocked::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleFileUnlocked(packet); });
  master.registerPacketHandler(matocl::mandatoryLocksChanged::kType,
                               [this](const NetworkPacket& packet, const std::string& serverUuid) {
                                 handleMandatoryLocksChanged(packet, serverUuid);
                               });
  sessionEntries_.addProducer(masterProducer([this](VyrVersion) { return buildBsdLocksPacket(); },
                                             configuration.locksHeldInterval,
                                             InodeLocks::kLockReportsVersion));
  master.registerPacketHandler(
      matocl::rangeLocksChanged::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleRangeLocksChanged(packet); });
  sessionEntries_.addProducer(masterProducer([this](VyrVersion) { return buildRangeLocksPacket(); },
                                             configuration.locksHeldInterval,
                                             InodeLocks::kLockReportsVersion));
  // Dropping belongs before the registration and waking after the reclaim: held locks must be gone
  // before a new session starts, while waiters can only ask usefully once the session stands
  // again.
  sessionEntries_.addRoutine(RegistrationStage::kPreRegister,
                             [this](Socket&, VyrVersion) { dropBsdLocks(); });
  sessionEntries_.addRoutine(RegistrationStage::kPostReclaim,
                             [this](Socket&, VyrVersion) { wakeLockWaiters(); });
  sessionEntries_.addRoutine(RegistrationStage::kPreRegister,
                             [this](Socket&, VyrVersion) { dropRangeLocks(); });
  sessionEntries_.addRoutine(RegistrationStage::kPostReclaim,
                             [this](Socket&, VyrVersion) { wakeRangeLockWaiters(); });
  sessionEntries_.addRoutine(RegistrationStage::kPreRegister,
                             [this](Socket&, VyrVersion) { dropRemoteMandatoryLocks(); });
}

// Must not be called with mutex_ held: replacing a handler can wait for one that is running, and
// that one may itself be waiting for mutex_.
void FileLockService::unregisterFromMasterSession() {
  // A handler that runs now finishes before its replacement is in place;
  // none of the service's handlers runs after this.
  for (std::uint32_t type : {matocl::fileUnlocked::kType, matocl::rangeLocksChanged::kType,
                             matocl::mandatoryLocksChanged::kType}) {
    // An empty handler takes the old one's place, so a late push of this type is ignored and no
    // longer reaches the service.
    masterClient_->registerPacketHandler(type, [](const NetworkPacket&, const std::string&) {});
  }
  sessionEntries_.clear();
}

// -----------------------------------------------------------------------------
// Pushes

void FileLockService::handleFileUnlocked(const NetworkPacket& packet) {
  checkPush(packet, matocl::fileUnlocked::kType, matocl::fileUnlocked::kName);
  const std::uint32_t inode = readSingleWordPush(packet.bytes());
  MutexLock lock(mutex_);
  InodeLocks* inodeLocks = findInode(inode);
  // No record means that nobody here waits for this inode, so there is nothing to wake.
  if (inodeLocks == nullptr) {
    return;
  }
  for (auto& [id, bsdLock] : inodeLocks->bsdLocks().locks) {
    // Held locks are left alone; the flag only tells a waiter to ask again and grants nothing.
    if (bsdLock.state == BsdLock::kWaiting) {
      bsdLock.ready = true;
    }
  }
  // Wakes all waiters, since several shared requests may now succeed together.
  inodeLocks->bsdLocks().changed.notify_all();
}

void FileLockService::handleRangeLocksChanged(const NetworkPacket& packet) {
  checkPush(packet, matocl::rangeLocksChanged::kType, matocl::rangeLocksChanged::kName);
  const std::uint32_t inode = readSingleWordPush(packet.bytes());
  MutexLock lock(mutex_);
  InodeLocks* inodeLocks = findInode(inode);
  if (inodeLocks == nullptr) {
    return;
  }
  // The push names only the inode, not the range that changed, so every pending request has to try
  // again.
  for (RangeLockRequest& request : inodeLocks->rangeLocks().pending) {
    request.ready = true;
  }
  inodeLocks->rangeLocks().changed.notify_all();
}

void FileLockService::handleMandatoryLocksChanged(const NetworkPacket& packet,
                                                  const std::string& serverUuid) {
  checkPush(packet, matocl::mandatoryLocksChanged::kType, matocl::mandatoryLocksChanged::kName);
  // Called without mutex_, which applyMandatoryLocks takes itself. The uuid goes along so that the
  // acknowledgement pass can discard changes pushed by a former master.
  applyMandatoryLocks(readMandatoryLocksChanged(packet.bytes()), serverUuid);
}

// -----------------------------------------------------------------------------
// Session routines

void FileLockService::dropBsdLocks() {
  // Paths are collected under mutex_ and logged after its release, so that logging does not hold
  // up lock calls.
  std::vector<std::string> dropped;
  {
    MutexLock lock(mutex_);
    for (auto& [inode, inodeLocks] : inodes_) {
      BsdLocks& bsdLocks = inodeLocks.bsdLocks();
      for (auto it = bsdLocks.locks.begin(); it != bsdLocks.locks.end();) {
        if (it->second.state == BsdLock::kHeld) {
          // The path is looked up before the erase, which invalidates the iterator that names the
          // descriptor. A file held through two descriptors is listed twice.
          dropped.push_back(inodeLocks.pathOfDescriptor(it->first));
          it = bsdLocks.locks.erase(it);
        } else {
          // A lock not yet held keeps its entry, as its request is still under way; it is made
          // ready to ask the new session.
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

void FileLockService::dropRangeLocks() {
  std::vector<std::string> dropped;
  {
    MutexLock lock(mutex_);
    for (auto& [inode, inodeLocks] : inodes_) {
      RangeLocks& rangeLocks = inodeLocks.rangeLocks();
      if (!rangeLocks.acquired.locks().empty()) {
        // One path stands for all ranges of the inode, taken from the first lock's descriptor; it
        // has to be read before `clear` empties the set.
        dropped.push_back(
            inodeLocks.pathOfDescriptor(rangeLocks.acquired.locks().front().descriptor));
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

// The pictures came from the session that is ending, so reads and writes must not be held to them
// any longer. Queued acknowledgements stay; their pass sorts out those of another master.
void FileLockService::dropRemoteMandatoryLocks() {
  MutexLock lock(mutex_);
  for (auto& [inode, inodeLocks] : inodes_) {
    inodeLocks.remoteMandatoryLocks.clear();
  }
}

// After a reclaim the held locks stay valid and are not touched. Waiters ask again because an
// unlock push may have been missed while the connection was down.
void FileLockService::wakeLockWaiters() {
  MutexLock lock(mutex_);
  for (auto& [inode, inodeLocks] : inodes_) {
    BsdLocks& bsdLocks = inodeLocks.bsdLocks();
    for (auto& [id, bsdLock] : bsdLocks.locks) {
      if (bsdLock.state == BsdLock::kWaiting) {
        bsdLock.ready = true;
      }
    }
    bsdLocks.changed.notify_all();
  }
}

// The same for range requests: `pending` holds only waiting ones, so no state needs checking.
void FileLockService::wakeRangeLockWaiters() {
  MutexLock lock(mutex_);
  for (auto& [inode, inodeLocks] : inodes_) {
    for (RangeLockRequest& request : inodeLocks.rangeLocks().pending) {
      request.ready = true;
    }
    inodeLocks.rangeLocks().changed.notify_all();
  }
}

// -----------------------------------------------------------------------------
// Reports

std::optional<NetworkPacket> FileLockService::buildBsdLocksPacket() {
  std::vector<HeldBsdLock> entries;
  {
    MutexLock lock(mutex_);
    for (const auto& [inode, inodeLocks] : inodes_) {
      // While any inode's locks are being updated, the whole report is skipped: a list taken
      // halfway could disagree with what the master has just granted or released. All inodes are
      // checked before the first entry is collected.
      if (inodeLocks.bsdLocks().updating) {
        return std::nullopt;
      }
    }
    for (const auto& [inode, inodeLocks] : inodes_) {
      for (const auto& [id, bsdLock] : inodeLocks.bsdLocks().locks) {
        if (bsdLock.state == BsdLock::kHeld) {
          if (inodeLocks.lockReportsSupported()) {
            entries.push_back(HeldBsdLock{inode, bsdLock.mode});
          }
          // One entry per inode is enough, since several descriptors can hold a BSD lock together
          // only in shared mode: three shared holders give one shared entry.
          break;
        }
      }
    }
  }
  std::vector<std::uint8_t> bytes;
  // With nothing held a packet with no entries is still built, unlike the skipped report above, so
  // the master learns that this client holds none.
  writeHeldBsdLocks(bytes, heldBsdLocksHeader(entries), kNotificationVersion, entries);
  return NetworkPacket(std::move(bytes));
}

std::optional<NetworkPacket> FileLockService::buildRangeLocksPacket() {
  RangeLockMap locksByInode;
  {
    MutexLock lock(mutex_);
    for (const auto& [inode, inodeLocks] : inodes_) {
      // As with BSD locks, one inode under update puts off the report for all of them.
      if (inodeLocks.rangeLocks().updating) {
        return std::nullopt;
      }
    }
    for (const auto& [inode, inodeLocks] : inodes_) {
      std::vector<LockedRange> ranges = inodeLocks.rangeLocks().acquired.list();
      // Inodes without held ranges get no key; pending requests are not reported.
      if (!ranges.empty() && inodeLocks.lockReportsSupported()) {
        locksByInode.emplace(inode, std::move(ranges));
      }
    }
  }
  std::vector<std::uint8_t> bytes;
  writeHeldRangeLocks(bytes, heldRangeLocksHeader(locksByInode), kNotificationVersion,
                      locksByInode);
  return NetworkPacket(std::move(bytes));
}
