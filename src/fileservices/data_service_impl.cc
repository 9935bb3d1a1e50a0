// Construction, tear-down, the maintenance pass and the shared operations of
// the data service's implementation. Open, close and release are in
// data_service_open.cc.

#include "fileservices/data_service_impl.h"

#include <exception>
#include <utility>

#include "chunkio/block_buffer_pool.h"
#include "config/configuration.h"
#include "core/block_buffer.h"
#include "core/crc32_engine.h"
#include "core/exception.h"
#include "core/keyed_lock_guard.h"
#include "core/logger.h"
#include "datacache/file_reader.h"
#include "fileservices/replay_log.h"
#include "fileservices/replay_log_operations.h"
#include "master/master_client.h"
#include "specialfiles/special_file.h"

DataService::Impl::Impl(MasterClient* masterClient, ReplayLog* replayLog,
                        LockSemantics lockSemantics, const DataPathFactory& dataPathFactory,
                        FileServicesTimings timings)
    : timings_(timings),
      masterClient_(masterClient),
      dataPath_(dataPathFactory(*masterClient)),
      qosCleanupTimer_(timings_.qosCleanupPeriod),
      acknowledgementThread_("remote mandatory lock acknowledged thread",
                             timings_.acknowledgementPeriod,
                             [this] { acknowledgeRemoteMandatoryLocks(); }),
      replayLog_(replayLog),
      lockSemantics_(lockSemantics),
      maintenanceThread_("DataService maintenance", timings_.maintenancePeriod,
                         [this] { doMaintenance(); }) {
  // Whole idle block buffers kept for reuse: the residual memory in 64 KiB
  // buffers. Those above the limit go now.
  blockBufferPool().setMaxIdle(
      static_cast<std::uint32_t>(processConfiguration().residualMemorySize / kVyrBlockSize));
  blockBufferPool().cleanup();
  if (!hasSse42()) {
    getLogger().log(kInfo) << "No SSE 4.2 detected, CRC checksums will use a slower implementation";
  }
  registerWithMasterSession();
  replayLog_->addStartListener([this] { logOpenDescriptors(); });
}

DataService::Impl::~Impl() {
  {
    MutexLock lock(descriptorsMutex_);
    for (auto& [id, descriptor] : descriptors_) {
      if (!descriptor.hasWriteStateHandle()) {
        continue;
      }
      std::unique_ptr<WriteStateHandle> handle = descriptor.takeWriteStateHandle();
      try {
        dataPath_->writeCache->releaseWriteHandle(std::move(handle));
      } catch (...) {
        getLogger().log(kInfo) << "Exception while releasing handle " << id << " to "
                               << descriptor.path << ": "
                               << describeException(std::current_exception());
      }
    }
  }
  unregisterFromMasterSession();
  maintenanceThread_.stopAndJoin();
  // Acknowledgements still queued are dropped unsent.
  acknowledgementThread_.stopAndJoin();
}

void DataService::Impl::registerFileChangeNotifier(
    std::function<void(const std::string&)> notifier) {
  MutexLock lock(descriptorsMutex_);
  fileChangeNotifier_ = std::move(notifier);
}

void DataService::Impl::registerTimeoutResetNotifier(std::function<void()> notifier) {
  timeoutResetNotifier_ = std::move(notifier);
}

void DataService::Impl::disableMtimeUpdatesOnWriteback(std::uint32_t inode) {
  KeyedLockGuard inodeLock(inodeLocks_, inode);
  dataPath_->writeCache->disableMtimeUpdatesOnWriteback(inode);
}

std::vector<OpenFileRecord> DataService::Impl::describeOpenFiles() {
  std::vector<OpenFileRecord> records;
  std::vector<std::shared_ptr<FileReader>> readers;
  {
    MutexLock lock(descriptorsMutex_);
    records.reserve(descriptors_.size());
    readers.reserve(descriptors_.size());
    for (const auto& [id, descriptor] : descriptors_) {
      records.push_back(OpenFileRecord{
          id, descriptor.inode, descriptor.path, descriptor.nodeGroup, descriptor.mode, {}});
      readers.push_back(descriptor.sharedFileReader());
    }
  }
  // A reader may be waiting for the master: asked under descriptorsMutex_,
  // it would hold up the master session's reports, which take that mutex.
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].readerStatus = readers[i]->getStatus();
  }
  return records;
}

std::unique_ptr<SpecialFile> DataService::Impl::createQosSpecialFile() {
  return dataPath_->qos->createSpecialFile();
}

DescriptorData& DataService::Impl::findDescriptor(std::uint64_t descriptor) {
  MutexLock lock(descriptorsMutex_);
  auto found = descriptors_.find(descriptor);
  if (found == descriptors_.end()) {
    throw Exception("Bad file descriptor");
  }
  return found->second;
}

void DataService::Impl::invalidateReaders(std::uint32_t inode, std::uint64_t offset,
                                          std::uint64_t size) {
  for (const std::shared_ptr<FileReader>& reader : readersOf(inode)) {
    if (offset == 0 && size == UINT64_MAX) {
      reader->invalidate();
    } else {
      reader->invalidateRange(offset, size);
    }
  }
}

std::vector<std::shared_ptr<FileReader>> DataService::Impl::readersOf(std::uint32_t inode) {
  std::vector<std::shared_ptr<FileReader>> readers;
  MutexLock lock(descriptorsMutex_);
  if (InodeData* inodeData = findInode(inode)) {
    for (const auto& [id, descriptor] : inodeData->descriptors) {
      readers.push_back(descriptor->sharedFileReader());
    }
  }
  return readers;
}

void DataService::Impl::noteLengthChanged(std::uint32_t inode) {
  {
    MutexLock lock(descriptorsMutex_);
    pendingLengthChanges_.insert(inode);
  }
  maintenanceThread_.wakeUp();
}

bool DataService::Impl::eraseIdleInode(std::uint32_t inode) {
  auto found = inodes_.find(inode);
  if (found == inodes_.end() || !found->second.descriptors.empty() ||
      dataPath_->writeCache->isInodeBusy(inode)) {
    return false;
  }
  inodes_.erase(found);
  return true;
}

void DataService::Impl::doMaintenance() {
  dataPath_->chunkIo->cleanupConnections();
  // The buffers of a burst beyond the residual memory were freed as they came
  // back; once the write cache holds none, their memory goes back too.
  if (writeCacheBlockBufferPool().acquiredBlockBufferCount() == 0) {
    returnFreedBlockBufferMemory();
  }

  std::vector<std::uint32_t> idleInodes;
  std::vector<std::shared_ptr<FileReader>> readers;
  {
    MutexLock lock(descriptorsMutex_);
    for (auto& [id, descriptor] : descriptors_) {
      readers.push_back(descriptor.sharedFileReader());
      // Each inode is told once, with the path of its lowest descriptor.
      if (fileChangeNotifier_ && pendingLengthChanges_.erase(descriptor.inode) != 0) {
        fileChangeNotifier_(descriptor.path);
      }
    }
    pendingLengthChanges_.clear();
    for (const auto& [inode, inodeData] : inodes_) {
      if (inodeData.descriptors.empty() && !dataPath_->writeCache->isInodeBusy(inode)) {
        idleInodes.push_back(inode);
      }
    }
  }
  for (const std::shared_ptr<FileReader>& reader : readers) {
    reader->maintain();
  }

  for (std::uint32_t inode : idleInodes) {
    KeyedLockGuard inodeLock(inodeLocks_, inode);
    bool erased;
    {
      MutexLock lock(descriptorsMutex_);
      // An open may have come in since the inode was collected.
      erased = eraseIdleInode(inode);
    }
    if (!erased) {
      continue;
    }
    try {
      masterClient_->close(inode);
    } catch (...) {
      getLogger().log(kWarning) << "Error closing inode #" << inode << ": "
                                << describeException(std::current_exception());
    }
  }

  if (qosCleanupTimer_.expired()) {
    dataPath_->qos->removeIdleLimiters();
    qosCleanupTimer_ = Timeout(timings_.qosCleanupPeriod);
  }
}

void DataService::Impl::logOpenDescriptors() {
  MutexLock lock(descriptorsMutex_);
  for (const auto& [id, descriptor] : descriptors_) {
    ReplayLogEntry entry = replay::open(*replayLog_, descriptor.path, descriptor.mode);
    entry.setResult("descriptor", id);
  }
}

void DataService::Impl::releaseBsdLock(std::uint32_t inode, std::uint64_t descriptor,
                                       MutexLock& descriptorsMutexLock) {
  InodeData& inodeData = inodes_.at(inode);
  BsdLocks& bsdLocks = inodeData.bsdLocks();
  while (bsdLocks.updating) {
    bsdLocks.changed.wait(descriptorsMutexLock.native());
  }
  auto found = bsdLocks.locks.find(descriptor);
  if (found == bsdLocks.locks.end()) {
    return;
  }
  if (found->second.state != BsdLock::kHeld) {
    throw VyrError(VyrStatus::kOperationNotPermitted);
  }
  bool exclusive = found->second.mode == BsdLock::kExclusive;
  for (auto& [id, lock] : bsdLocks.locks) {
    if (lock.state == BsdLock::kWaiting) {
      lock.ready = true;
      if (exclusive && lock.mode == BsdLock::kShared) {
        lock.waitingForExclusive = false;
      }
    }
  }
  bsdLocks.changed.notify_all();
  bsdLocks.locks.erase(found);
  for (const auto& [id, lock] : bsdLocks.locks) {
    if (lock.state == BsdLock::kHeld) {
      return;
    }
  }
  bsdLocks.updating = true;
  bool tellMaster = inodeData.lockReportsSupported();
  std::exception_ptr failure;
  if (tellMaster) {
    MutexUnlock unlocked(descriptorsMutex_);
    try {
      masterClient_->unlockFile(inode);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The record cannot have gone: the caller's descriptor still holds it.
  BsdLocks& after = inodes_.at(inode).bsdLocks();
  after.updating = false;
  after.changed.notify_all();
  if (failure) {
    std::rethrow_exception(failure);
  }
}
