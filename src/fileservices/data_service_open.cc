// Opening, closing and releasing descriptors.

#include <chrono>
#include <exception>
#include <utility>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/keyed_lock_guard.h"
#include "core/logger.h"
#include "core/retry_with_backoff.h"
#include "datacache/file_reader.h"
#include "fileservices/data_service_impl.h"
#include "fileservices/replay_log.h"
#include "fileservices/replay_log_operations.h"
#include "master/master_client.h"

namespace {

// Bit of the attributes' flags: the file's data lives in object storage.
constexpr std::uint64_t kAttributeInObjectStorage = 0x2;
// Metadata-change flag announcing a changed metadata file.
constexpr std::uint16_t kMetadataFileChanged = 0x40;

}  // namespace

OpenedDescriptor DataService::Impl::open(std::uint32_t inode, const std::string& path,
                                         std::uint8_t mode, SharingInfo sharing) {
  ReplayLogEntry entry =
      replay::open(*replayLog_, path, mode, sharing.accessMask, sharing.shareMode);
  try {
    Timeout deadline{std::chrono::microseconds(processConfiguration().requestTimeout)};
    // The inode's lock only while the record is found or made: after a
    // close at the master that was decided before this open, and before one
    // decided after it, as the record counts this open as under way until
    // its descriptor is in, and no close at the master is decided then.
    KeyedLockGuard inodeLock(inodeLocks_, inode);
    SharingInfo sent = sharing;
    {
      MutexLock lock(descriptorsMutex_);
      auto found = inodes_.find(inode);
      if (found == inodes_.end()) {
        if (inodes_.size() >= timings_.maxOpenInodes) {
          throw VyrError(VyrStatus::kTooManyOpenFiles);
        }
        const VyrVersion masterVersion = masterClient_->getMasterVersion();
        found = inodes_.try_emplace(inode, masterVersion).first;
        locks_.addInode(inode, masterVersion);
      }
      if (!found->second.sharingSupported()) {
        sent = kUnrestrictedSharing;
      }
      ++found->second.opensUnderWay;
    }

    bool underWay = true;
    try {
      // Until the open's pair is in the record: an access update taken
      // meanwhile would tell the master a pair without it, after the open.
      // Taken at once where it is free, so that no moment passes in which
      // the record shows an inode that nothing opens at the master; where
      // it is not, waited for without the inode's lock, which the reads,
      // writes and syncs of the file's other descriptors take: an update
      // under way may wait for the master as long as the request time-out.
      KeyedLockGuard claim(inodeLocks_, claimKey(inode), inodeLocks_.tryLock(claimKey(inode)));
      inodeLock.unlock();
      if (!claim.held()) {
        claim.lock();
      }
      VyrStatus lastStatus = VyrStatus::kIoError;
      OpenedFile opened;
      // Retryable statuses of the master, unless the caller asked for no
      // retries; attempts 1 and 2 at once, every later one after a whole
      // retry pause, none started past the deadline. The record stays
      // meanwhile: the maintenance pass closes only an inode with no
      // descriptor and no open under way.
      const RetryRules openRetry{
          (mode & kOpenNoRetry) != 0 ? RetryOn::kNothing : RetryOn::kRetryableStatus,
          {3, timings_.retryPause, false}};
      retryUntilDeadline(
          deadline, openRetry, nullptr,
          [&](std::uint32_t) { opened = masterClient_->open(inode, mode, sent); },
          [&](std::uint32_t attempt, const VyrFailure& failure) {
            getLogger().log(kWarning) << "Failed to open " << path << ", will retry (attempt "
                                      << attempt << "): " << failure.what();
            lastStatus = *failure.clusterStatus();
          },
          [&] { throw DataServiceException("timeout while trying to open " + path, lastStatus); });

      // The reader is taken or made, and the descriptor put in the record,
      // with the inode shared as a read shares it: a write or truncate of
      // another descriptor drops what the readers in the record hold, and
      // a prepared reader taken meanwhile would keep data from before it.
      // Taken under the claim key: no one waits for that key under the
      // inode's lock but a close at the master, which the open under way
      // keeps from being decided.
      KeyedLockGuard sharedLock(inodeLocks_, inode, KeyedLockGuard::Mode::kShared);
      std::uint64_t id;
      {
        MutexLock lock(descriptorsMutex_);
        if (!(sent == kUnrestrictedSharing)) {
          sharingRestrictionsUsed_ = true;
        }
        id = nextDescriptorId_++;
      }

      // The reader is found or built without the descriptor mutex: building
      // one may ask the master, and the open under way keeps the record.
      std::shared_ptr<FileReader> reader =
          dataPath_->chunkPrefetch->takeReader(inode, path, timings_.takeReaderWait);
      if (reader == nullptr) {
        dataPath_->chunkPrefetch->markOpened(path);
        reader = dataPath_->readers->makeReader(
            path, inode, mode, (opened.attributes.flags & kAttributeInObjectStorage) != 0);
      }

      {
        MutexLock lock(descriptorsMutex_);
        auto [record, inserted] = descriptors_.try_emplace(
            id, inode, path, mode, sent, std::move(reader), std::move(opened.nodeGroup));
        VYR_ASSERT(inserted);
        auto found = inodes_.find(inode);
        VYR_ASSERT(found != inodes_.end());
        InodeData& inodeData = found->second;
        inodeData.descriptors.emplace(id, &record->second);
        inodeData.sharing = combineSharing(inodeData.sharing, sent);
        inodeData.openAtMaster = true;
        --inodeData.opensUnderWay;
        underWay = false;
        locks_.addDescriptor(inode, id, path);
      }
      entry.setResult("descriptor", id);
      return OpenedDescriptor{inode, id, opened.attributes};
    } catch (...) {
      // The record goes unless something else holds it, as a release lets
      // it go: under the inode's lock, so that no open begins meanwhile. The
      // master is told of a close where it holds the file open for an earlier
      // descriptor, released while this open was under way (that release
      // left the record and the close to this open); not for this open.
      if (!inodeLock.held()) {
        inodeLock.lock();
      }
      bool closeAtMaster = false;
      {
        MutexLock lock(descriptorsMutex_);
        InodeData* inodeData = findInode(inode);
        VYR_ASSERT(inodeData != nullptr);
        if (underWay) {
          --inodeData->opensUnderWay;
        }
        const bool heldAtMaster = inodeData->openAtMaster;
        closeAtMaster = eraseIdleInode(inode) && heldAtMaster;
      }
      if (closeAtMaster) {
        closeErasedAtMaster(inode);
      }
      throw;
    }
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

void DataService::Impl::close(std::uint64_t descriptor) {
  ReplayLogEntry entry = replay::close(*replayLog_, descriptor);
  try {
    std::uint32_t inode = findDescriptor(descriptor).inode;
    KeyedLockGuard inodeLock(inodeLocks_, inode);
    bool tell = false;
    {
      MutexLock lock(descriptorsMutex_);
      auto record = descriptors_.find(descriptor);
      if (record == descriptors_.end()) {
        throw Exception("Bad file descriptor");
      }
      record->second.sharing = kUnrestrictedSharing;
      auto found = inodes_.find(inode);
      VYR_ASSERT(found != inodes_.end());
      InodeData& inodeData = found->second;
      SharingInfo before = inodeData.sharing;
      inodeData.recomputeSharing();
      // What this client holds of the file concerns none of the descriptor's
      // data: close(2) neither waits for the master to hear of it nor fails
      // for it. The maintenance pass sends it at once, in order with the
      // inode's opens and its close at the master (its claim key), and
      // without the inode's lock, which the other descriptors' calls need.
      if ((!(inodeData.sharing == before) || inodeData.accessUpdateOwed) &&
          inodeData.sharingSupported()) {
        inodeData.accessUpdateOwed = true;
        pendingAccessUpdates_.insert(inode);
        tell = true;
      }
    }
    if (tell) {
      maintenanceThread_.wakeUp();
    }
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

void DataService::Impl::release(std::uint64_t descriptor) {
  ReplayLogEntry entry = replay::release(*replayLog_, descriptor);
  try {
    DescriptorData& record = findDescriptor(descriptor);
    const std::uint32_t inode = record.inode;
    const std::string path = record.path;

    locks_.releaseDescriptor(inode, descriptor);

    KeyedLockGuard inodeLock(inodeLocks_, inode);
    DataPathWriteCache& writeCache = *dataPath_->writeCache;
    if (record.hasWriteStateHandle()) {
      writeCache.flush(inode, DataPathWriteCache::kFlushAsynchronous);
      writeCache.releaseWriteHandle(record.takeWriteStateHandle());
      if (record.isAppleDoubleName()) {
        // Other clients learn at once that the metadata of a file changed.
        try {
          writeCache.flush(inode, DataPathWriteCache::kFlushSynchronous);
        } catch (const Exception& e) {
          getLogger().log(kWarning) << "Failed to flush data for metadata file " << path
                                    << " when releasing its descriptor: " << e.what();
        }
        try {
          masterClient_->broadcastMetadataChange(inode, kMetadataFileChanged);
        } catch (const Exception& e) {
          getLogger().log(kWarning)
              << "Failed to notify master server about a change to the metadata file " << path
              << ": " << e.what();
        }
      }
    }

    bool closeAtMaster = false;
    bool tell = false;
    {
      MutexLock lock(descriptorsMutex_);
      auto found = inodes_.find(inode);
      VYR_ASSERT(found != inodes_.end());
      InodeData& inodeData = found->second;
      const SharingInfo before = inodeData.sharing;
      inodeData.descriptors.erase(descriptor);
      inodeData.recomputeSharing();
      descriptors_.erase(descriptor);
      locks_.removeDescriptor(inode, descriptor);
      // A descriptor released without being closed first still claimed its
      // access: the master hears that it is gone as it hears of a close,
      // from the maintenance pass, unless the file is closed there now,
      // which drops the claim whole (an update still owed goes with it).
      if ((!(inodeData.sharing == before) || inodeData.accessUpdateOwed) &&
          inodeData.sharingSupported()) {
        inodeData.accessUpdateOwed = true;
        pendingAccessUpdates_.insert(inode);
        tell = true;
      }
      if (inodeData.descriptors.empty()) {
        // While the write cache still works for the inode the record stays;
        // the maintenance pass closes the file at the master afterwards.
        closeAtMaster = eraseIdleInode(inode);
      }
    }
    if (tell && !closeAtMaster) {
      maintenanceThread_.wakeUp();
    }
    if (closeAtMaster) {
      // After an access update under way, which would otherwise tell the
      // master of a claim on a file this client no longer holds.
      KeyedLockGuard claim(inodeLocks_, claimKey(inode));
      masterClient_->close(inode);
    }
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}
