// The mandatory-lock pictures that the master pushes, and their
// acknowledgements: a picture that asks for one is acknowledged once no read
// or write of this client under way crosses a mandatory range of it, after
// the inode's cached data was dropped and written out.
//
// Locks: acknowledgementMutex_ may be held while mutex_ is taken (the pass),
// never the other way round; neither is held while the master is asked or
// the host clears the inode's data.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "fileservices/file_lock_service.h"
#include "master/master_client.h"

namespace {

// Whether a read or write under way crosses a mandatory range of `picture`
// that forbids it: every such range forbids writing, an exclusive one reading
// as well.
bool crossesPicture(const std::list<IoRange>& ongoingIo, const RangeLockMap& picture) {
  for (const IoRange& io : ongoingIo) {
    for (const auto& [session, ranges] : picture) {
      for (const LockedRange& range : ranges) {
        if ((range.flags & kLockedRangeMandatory) != 0 && range.start < io.end &&
            io.start < range.end && (io.isWrite || (range.flags & kLockedRangeShared) == 0)) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

void FileLockService::applyMandatoryLocks(MandatoryLocksNotice notice,
                                          const std::string& serverUuid) {
  if (!processConfiguration().obeyMandatoryRangeLocks) {
    // Nothing is obeyed; the master still hears that nothing stands in the
    // way.
    notice.locksBySession.clear();
  }
  {
    MutexLock lock(mutex_);
    if (InodeLocks* inodeLocks = findInode(notice.inode); inodeLocks != nullptr) {
      inodeLocks->remoteMandatoryLocks = notice.locksBySession;
    }
  }
  if (notice.wantsAcknowledgement()) {
    queueAcknowledgement(notice.inode, serverUuid, notice.lockStateNumber,
                         std::move(notice.locksBySession));
  }
}

void FileLockService::queueAcknowledgement(std::uint32_t inode, const std::string& serverUuid,
                                           std::uint64_t changeId, RangeLockMap picture) {
  MutexLock lock(acknowledgementMutex_);
  pendingAcknowledgements_[inode].push_back(
      PendingAcknowledgement{inode, serverUuid, changeId, std::move(picture)});
  acknowledgementThread_.wakeUp();
}

void FileLockService::onIoFinished() {
  bool queued;
  {
    MutexLock lock(acknowledgementMutex_);
    queued = !pendingAcknowledgements_.empty();
  }
  if (queued) {
    acknowledgementThread_.wakeUp();
  }
}

std::size_t FileLockService::pendingAcknowledgementCount() {
  MutexLock lock(acknowledgementMutex_);
  std::size_t count = 0;
  for (const auto& [inode, queue] : pendingAcknowledgements_) {
    count += queue.size();
  }
  return count;
}

void FileLockService::acknowledgeRemoteMandatoryLocks() {
  const std::string masterUuid = masterClient_->getMasterUuid();

  // The largest change of each inode that nothing under way holds back.
  std::map<std::uint32_t, std::uint64_t> ready;
  {
    MutexLock acknowledgementLock(acknowledgementMutex_);
    for (auto& [inode, queue] : pendingAcknowledgements_) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->serverUuid != masterUuid) {
          // Pushed by a former master: the current one does not wait for it.
          it = queue.erase(it);
          continue;
        }
        bool heldBack;
        {
          MutexLock lock(mutex_);
          InodeLocks* inodeLocks = findInode(inode);
          heldBack = inodeLocks != nullptr && crossesPicture(inodeLocks->ongoingIo, it->picture);
        }
        if (!heldBack) {
          auto [found, inserted] = ready.emplace(inode, it->changeId);
          if (!inserted) {
            found->second = std::max(found->second, it->changeId);
          }
        }
        ++it;
      }
    }
  }

  const Configuration& configuration = processConfiguration();
  const bool clear =
      configuration.obeyMandatoryRangeLocks && configuration.synchronizeFilesWithLockedRange;
  std::map<std::uint32_t, std::uint64_t> acknowledged;
  for (const auto& [inode, changeId] : ready) {
    if (clear) {
      try {
        host_.clearBackgroundOperations(inode);
      } catch (const VyrError& error) {
        getLogger().log(kWarning) << "Error while clearing background operations for inode #"
                                  << inode << ": " << statusText(error.status());
        continue;
      } catch (const Exception& e) {
        getLogger().log(kWarning) << "Exception while clearing background operations for inode #"
                                  << inode << ": " << e.what();
        continue;
      }
    }
    try {
      masterClient_->acknowledgeRemoteMandatoryLocks(inode, changeId);
    } catch (const Exception& e) {
      getLogger().log(kWarning) << "Failed to send acknowledgment for mandatory locks change for "
                                << "inode #" << inode << ": " << e.what();
      continue;
    }
    acknowledged.emplace(inode, changeId);
  }

  MutexLock acknowledgementLock(acknowledgementMutex_);
  for (const auto& [inode, changeId] : acknowledged) {
    auto found = pendingAcknowledgements_.find(inode);
    if (found != pendingAcknowledgements_.end()) {
      std::erase_if(found->second, [changeId = changeId](const PendingAcknowledgement& entry) {
        return entry.changeId <= changeId;
      });
    }
  }
  std::erase_if(pendingAcknowledgements_, [](const auto& entry) { return entry.second.empty(); });
}
