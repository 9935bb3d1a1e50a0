// Construction, tear-down, the maintenance pass and the shared operations of
// the data service's implementation, and its side of the file locks (the
// descriptor's range locks, and what the lock service asks of the data path).
// Open, close and release are in data_service_open.cc.

#include "fileservices/data_service_impl.h"

#include <exception>
#include <utility>

#include "chunkio/block_buffer_pool.h"
#include "config/configuration.h"
#include "controlfiles/special_file.h"
#include "core/block_buffer.h"
#include "core/crc32_engine.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/keyed_lock_guard.h"
#include "core/logger.h"
#include "datacache/file_reader.h"
#include "fileservices/replay_log.h"
#include "fileservices/replay_log_operations.h"
#include "master/master_client.h"

DataService::Impl::Impl(MasterClient* masterClient, ReplayLog* replayLog,
                        LockSemantics lockSemantics, const DataPathFactory& dataPathFactory,
                        FileServicesTimings timings)
    : timings_(timings),
      masterClient_(masterClient),
      dataPath_(dataPathFactory(*masterClient)),
      qosCleanupTimer_(timings_.qosCleanupPeriod),
      replayLog_(replayLog),
      locks_(masterClient, *this, lockSemantics, timings_),
      sessionEntries_(*masterClient),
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
  // The lock service goes next, with its own registrations and thread.
}

void DataService::Impl::registerFileChangeNotifier(
    std::function<void(const std::string&)> notifier) {
  MutexLock lock(descriptorsMutex_);
  fileChangeNotifier_ = std::move(notifier);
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
      found->second.opensUnderWay != 0 || dataPath_->writeCache->isInodeBusy(inode)) {
    return false;
  }
  inodes_.erase(found);
  locks_.removeInode(inode);
  return true;
}

void DataService::Impl::doMaintenance() {
  dataPath_->chunkIo->cleanupConnections();
  // The buffers of a burst beyond the residual memory were freed as they came
  // back; once the write cache holds none, their memory goes back too.
  if (writeCacheBlockBufferPool().acquiredBlockBufferCount() == 0) {
    returnFreedBlockBufferMemory();
  }

  sendAccessUpdates();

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
      if (inodeData.descriptors.empty() && inodeData.opensUnderWay == 0 &&
          !dataPath_->writeCache->isInodeBusy(inode)) {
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
    closeErasedAtMaster(inode);
  }

  if (qosCleanupTimer_.expired()) {
    dataPath_->qos->removeIdleLimiters();
    qosCleanupTimer_ = Timeout(timings_.qosCleanupPeriod);
  }
}

void DataService::Impl::closeErasedAtMaster(std::uint32_t inode) {
  try {
    KeyedLockGuard claim(inodeLocks_, claimKey(inode));
    masterClient_->close(inode);
  } catch (...) {
    getLogger().log(kWarning) << "Error closing inode #" << inode << ": "
                              << describeException(std::current_exception());
  }
}

void DataService::Impl::sendAccessUpdates() {
  std::set<std::uint32_t> inodes;
  {
    MutexLock lock(descriptorsMutex_);
    inodes.swap(pendingAccessUpdates_);
  }
  for (std::uint32_t inode : inodes) {
    // Not the inode's lock: the update may wait for the master as long as
    // the request time-out, and it concerns none of the file's data. An
    // open or a close at the master waits for it instead, and the pair
    // taken here holds every open the master granted before.
    KeyedLockGuard claim(inodeLocks_, claimKey(inode));
    SharingInfo sharing;
    {
      MutexLock lock(descriptorsMutex_);
      // An earlier pass may have sent it meanwhile, or a release closed the
      // file at the master, which drops the claim whole.
      InodeData* inodeData = findInode(inode);
      if (inodeData == nullptr || !inodeData->accessUpdateOwed) {
        continue;
      }
      inodeData->accessUpdateOwed = false;
      sharing = inodeData->sharing;
    }
    sendAccessUpdate(inode, sharing);
  }
}

void DataService::Impl::sendAccessUpdate(std::uint32_t inode, const SharingInfo& sharing) {
  try {
    masterClient_->updateInodeAccess(inode, sharing);
  } catch (const VyrError& e) {
    getLogger().log(kWarning) << "The master refused the access update of inode #" << inode << ": "
                              << e.what();
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Failed to send the access update of inode #" << inode
                              << " to the master, will send it later: " << e.what();
    MutexLock lock(descriptorsMutex_);
    if (InodeData* inodeData = findInode(inode)) {
      inodeData->accessUpdateOwed = true;
    }
  }
}

void DataService::Impl::logOpenDescriptors() {
  MutexLock lock(descriptorsMutex_);
  for (const auto& [id, descriptor] : descriptors_) {
    ReplayLogEntry entry = replay::open(*replayLog_, descriptor.path, descriptor.mode);
    entry.setResult("descriptor", id);
  }
}

void DataService::Impl::lockFileRange(std::uint64_t descriptor, std::uint64_t owner,
                                      std::uint8_t mode, std::uint32_t blockingMode,
                                      std::uint32_t kind, std::uint64_t start, std::uint64_t end) {
  ReplayLogEntry entry =
      replay::lockFileRange(*replayLog_, descriptor, owner, mode, blockingMode, start, end);
  try {
    // An empty or wrapped range would break the held ranges' invariant
    // (start < end) and every report made of them.
    if (end <= start) {
      throw VyrError(VyrStatus::kInvalidArgument);
    }
    const std::uint32_t inode = findDescriptor(descriptor).inode;
    locks_.lockRange(inode, descriptor, owner, mode, blockingMode, kind, start, end);
    if (FileLockService::locksSynchroniseFiles(processConfiguration())) {
      // Data read under the lock must not come from before it; programs
      // lock a few bytes and read the whole file under them.
      KeyedLockGuard inodeLock(inodeLocks_, inode);
      invalidateReaders(inode, 0, UINT64_MAX);
      dataPath_->chunkPrefetch->dropPrepared(inode);
    }
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

void DataService::Impl::unlockFileRange(std::uint64_t descriptor, std::uint64_t owner,
                                        std::uint64_t start, std::uint64_t end) {
  ReplayLogEntry entry = replay::unlockFileRange(*replayLog_, descriptor, owner, start, end);
  try {
    locks_.unlockRange(findDescriptor(descriptor).inode, descriptor, owner, start, end);
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

std::vector<OpenFileListEntry> DataService::Impl::listOpenFiles(const std::string& path) {
  return masterClient_->listOpenFiles(masterClient_->lookupPath(path).inode);
}

void DataService::Impl::flushInode(std::uint32_t inode) {
  KeyedLockGuard inodeLock(inodeLocks_, inode);
  dataPath_->writeCache->flush(inode, DataPathWriteCache::kFlushSynchronous);
}

void DataService::Impl::clearBackgroundOperations(std::uint32_t inode) {
  KeyedLockGuard inodeLock(inodeLocks_, inode);
  {
    MutexLock lock(descriptorsMutex_);
    if (findInode(inode) == nullptr) {
      return;
    }
  }
  for (const std::shared_ptr<FileReader>& reader : readersOf(inode)) {
    reader->invalidate();
  }
  dataPath_->writeCache->flush(inode, DataPathWriteCache::kFlushSynchronous);
}
