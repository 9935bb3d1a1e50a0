// The operations of the metadata service that change the namespace: each
// asks the master, then invalidates what the change made stale and offers
// the master's answer to the caches with generations sampled before the
// request (so a concurrent change keeps a stale answer out).
//
// A request whose attempt went out on a master connection that was lost
// before its answer is sent again on the next connection, under a new
// message ID; the master may carry out the first attempt as well, before the
// repeat, which then finds the call's own result: the name it creates exists,
// the name it removes or moves is gone. Such a refusal is looked into
// (`orOwnResult`): where the namespace shows what the call would have left,
// that is the call's answer. Another client's change of the same name in the
// same seconds looks alike and is taken for the call's own.

#include <chrono>
#include <optional>
#include <string>

#include "config/configuration.h"
#include "core/clock.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/retry_with_backoff.h"
#include "fileservices/data_service.h"
#include "fileservices/metadata_service.h"
#include "fileservices/metadata_service_frame.h"
#include "fileservices/replay_log.h"
#include "fileservices/replay_log_operations.h"
#include "master/master_client.h"

namespace {

// Bits of setattr's mask.
constexpr std::uint8_t kSetModificationTime = 0x10 | 0x20;
constexpr std::uint8_t kSetModeOrOwner = 0x02 | 0x04 | 0x08;
// The lookup mode of a node about to be removed or snapshotted.
constexpr std::uint8_t kLookupExisting = 1;

const char* const kParentFull = " because the parent directory has reached the maximum ";

// Runs the one modifying request of an operation: status 3 first runs
// `onMissing`, status 10 (the parent directory is full) logs `fullWarning`
// when there is one, and status 5 (the name exists) first runs `onExists`;
// the error goes on.
template <typename Request, typename OnMissing, typename OnExists = void (*)()>
auto modifying(
    Request&& request, OnMissing&& onMissing, const std::string& fullWarning,
    OnExists&& onExists = [] {}) -> decltype(request()) {
  try {
    return request();
  } catch (const VyrError& e) {
    if (e.status() == VyrStatus::kNoSuchFileOrDirectory) {
      onMissing();
    } else if (e.status() == VyrStatus::kIndexTooBig && !fullWarning.empty()) {
      getLogger().log(kWarning) << fullWarning;
    } else if (e.status() == VyrStatus::kFileExists) {
      onExists();
    }
    throw;
  }
}

// How far the master's clock, in its whole seconds, may lag behind this
// one's for a node's modification time to still tell that the node is new.
constexpr std::uint32_t kClockSlackSeconds = 1;

// The system's time as the master keeps a node's: whole seconds since 1970.
std::uint32_t systemSeconds() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The calling thread's attempts of master requests that went out on a
// connection lost before their answer, since this was made.
class LostAttempts {
 public:
  LostAttempts() : before_(RequestContext::current().unansweredAttempts) {}
  bool any() const { return RequestContext::current().unansweredAttempts != before_; }

 private:
  const std::uint64_t before_;
};

// Runs the one modifying request of an operation. When the master refuses
// it with `ownResultRefusal` after an attempt of the call went out on a
// connection that was lost before the answer (one of `lost`), `ownResult()`
// looks whether the namespace shows what the call would have left and
// returns the call's answer if so; otherwise, or when the master cannot be
// asked, the refusal goes on. `what` names the call in the log.
template <typename Request, typename OwnResult>
auto orOwnResult(const std::string& what, VyrStatus ownResultRefusal, const LostAttempts& lost,
                 Request&& request, OwnResult&& ownResult) -> decltype(request()) {
  try {
    return request();
  } catch (const VyrError& e) {
    if (e.status() != ownResultRefusal || !lost.any()) {
      throw;
    }
    std::optional<decltype(request())> own;
    try {
      own = ownResult();
    } catch (const std::exception&) {
    }
    if (!own) {
      throw;
    }
    getLogger().log(kInfo) << what << " was carried out by its attempt on a lost master "
                           << "connection; its repeat's refusal (" << e.what()
                           << ") is not the answer";
    return *own;
  }
}

}  // namespace

std::optional<LookupResult> MetadataService::lookUpAtMaster(std::uint32_t parent,
                                                            const std::string& name) {
  try {
    return masterClient_->lookupRelativePath(parent, name, 0,
                                             !processConfiguration().caseInsensitiveLookup);
  } catch (const VyrError& e) {
    if (e.status() == VyrStatus::kNoSuchFileOrDirectory) {
      return std::nullopt;
    }
    throw;
  }
}

std::optional<NodeResult> MetadataService::madeByLostAttempt(std::uint32_t parent,
                                                             const std::string& name,
                                                             std::uint8_t type,
                                                             std::uint32_t since) {
  const std::optional<LookupResult> found = lookUpAtMaster(parent, name);
  if (!found || found->attributes.type != type ||
      found->attributes.mtime + kClockSlackSeconds < since) {
    return std::nullopt;
  }
  if (type == 'd') {
    for (const DirectoryEntry& entry : masterClient_->readDir(found->inode)) {
      if (entry.name != "." && entry.name != "..") {
        return std::nullopt;
      }
    }
  } else if (found->attributes.length != 0) {
    return std::nullopt;
  }
  return NodeResult{found->inode, found->attributes};
}

std::optional<NodeResult> MetadataService::movedByLostAttempt(std::uint32_t sourceParent,
                                                              const std::string& sourceName,
                                                              std::uint32_t targetParent,
                                                              const std::string& targetName,
                                                              std::uint32_t movedInode) {
  if (movedInode == 0) {
    return std::nullopt;
  }
  const std::optional<LookupResult> target = lookUpAtMaster(targetParent, targetName);
  if (!target || target->inode != movedInode || lookUpAtMaster(sourceParent, sourceName)) {
    return std::nullopt;
  }
  return NodeResult{target->inode, target->attributes};
}

LookupResult MetadataService::lookupResultOf(std::uint32_t inode, const Attributes& attributes,
                                             const std::string& name) {
  LookupResult result;
  result.inode = inode;
  result.attributes = attributes;
  if (processConfiguration().caseInsensitiveLookup) {
    result.name = name;
  }
  return result;
}

void MetadataService::cacheCreated(NodeKeys& keys, const NodeResult& result,
                                   std::uint64_t attributesGeneration,
                                   std::uint64_t xattrGeneration) {
  // The answer carries the new node's attributes: kept (over the look-up
  // that found nothing), unless a change raced with the request.
  cacheAttributes(keys.node.value(), lookupResultOf(result.inode, result.attributes, keys.name),
                  attributesGeneration, xattrGeneration, true);
  invalidateEntriesOf(keys.parent);
}

NodeResult MetadataService::mkdir(const std::string& path, std::uint16_t mode, std::uint16_t umask,
                                  bool copySetGid) {
  ReplayLogEntry entry = replay::mkdir(*replayLog_, path, mode, umask, copySetGid);
  return metadata_frame::logged(entry, [&] {
    const auto attributesSample = attributesCache_.sample();
    const std::uint64_t attributesGeneration = attributesSample.generation();
    const auto xattrSample = xattrCache_.sample();
    const std::uint64_t xattrGeneration = xattrSample.generation();
    NodeKeys keys(path, processConfiguration().caseInsensitiveLookup);
    const std::uint32_t parent = getParent(keys.parent).inode;
    const std::uint32_t sentAt = systemSeconds();
    // The master's "exists" shows a missing name remembered here to be stale
    // (another client made it since): it is dropped, so that the open that
    // may follow this refusal asks the master.
    const NodeResult result = orOwnResult(
        "Creating directory " + path, VyrStatus::kFileExists, LostAttempts(),
        [&] {
          return modifying(
              [&] { return masterClient_->mkdir(parent, keys.name, mode, umask, copySetGid); },
              [&] { invalidateNode(keys.parent); },
              "Failed to create directory " + path + kParentFull + "allowed number of chilren.",
              [&] { invalidateNode(keys.node); });
        },
        [&] { return madeByLostAttempt(parent, keys.name, 'd', sentAt); });
    cacheCreated(keys, result, attributesGeneration, xattrGeneration);
    return result;
  });
}

NodeResult MetadataService::mknod(const std::string& path, std::uint16_t mode, std::uint16_t umask,
                                  std::uint8_t type, std::uint32_t rdev) {
  ReplayLogEntry entry = replay::mknod(*replayLog_, path, mode, umask, type, rdev);
  return metadata_frame::logged(entry, [&] {
    if (type == 'd') {
      throw VyrError(VyrStatus::kInvalidArgument);
    }
    const Timeout deadline{std::chrono::microseconds(processConfiguration().requestTimeout)};
    const auto attributesSample = attributesCache_.sample();
    const std::uint64_t attributesGeneration = attributesSample.generation();
    const auto xattrSample = xattrCache_.sample();
    const std::uint64_t xattrGeneration = xattrSample.generation();
    NodeKeys keys(path, processConfiguration().caseInsensitiveLookup);
    const std::uint32_t parent = getParent(keys.parent).inode;
    VyrStatus lastStatus = VyrStatus::kIoError;
    NodeResult result;
    // Retryable statuses of the master; attempts 1 and 2 at once, every later
    // one after a whole retry pause, none started past the deadline. An
    // attempt lost with its connection may be carried out after a later
    // one was refused, so the whole series is looked into on "exists".
    const RetryRules createRetry{RetryOn::kRetryableStatus, {3, timings_.retryPause, false}};
    const std::uint32_t sentAt = systemSeconds();
    const LostAttempts lost;
    retryUntilDeadline(
        deadline, createRetry, nullptr,
        [&](std::uint32_t) {
          // As for mkdir: a stale missing name is dropped on "exists".
          result = orOwnResult(
              "Creating file " + path, VyrStatus::kFileExists, lost,
              [&] {
                return modifying(
                    [&] {
                      return masterClient_->mknod(parent, keys.name, mode, umask, type, rdev);
                    },
                    [&] { invalidateNode(keys.parent); },
                    "Failed to create file " + path + kParentFull + "allowed number of children.",
                    [&] { invalidateNode(keys.node); });
              },
              [&] { return madeByLostAttempt(parent, keys.name, type, sentAt); });
        },
        [&](std::uint32_t attempt, const VyrFailure& failure) {
          getLogger().log(kWarning) << "Failed to create file " << path << ", will retry (attempt "
                                    << attempt << "): " << failure.what();
          lastStatus = *failure.clusterStatus();
        },
        [&] { throw Exception("timeout while trying to create file " + path, lastStatus); });
    cacheCreated(keys, result, attributesGeneration, xattrGeneration);
    return result;
  });
}

void MetadataService::removeNode(const std::string& path, std::optional<bool> directory) {
  ReplayLogEntry entry = replay::removeNode(*replayLog_, path);
  metadata_frame::logged(entry, [&] {
    const bool caseInsensitive = processConfiguration().caseInsensitiveLookup;
    NodeKeys keys(path, caseInsensitive);
    const LookupResult parent = getParent(keys.parent);
    const auto attributesSample = attributesCache_.sample();
    const std::uint64_t attributesGeneration = attributesSample.generation();
    const auto xattrSample = xattrCache_.sample();
    const std::uint64_t xattrGeneration = xattrSample.generation();
    // Unless the caller holds the node open, the master tells between unlink
    // and rmdir, past the caches.
    if (!directory) {
      directory =
          masterClient_
              ->lookupRelativePath(parent.inode, keys.name, kLookupExisting, !caseInsensitive)
              .attributes.type == 'd';
    }
    Attributes parentAttributes;
    bool parentUpdated = false;
    orOwnResult(
        "Removing " + path, VyrStatus::kNoSuchFileOrDirectory, LostAttempts(),
        [&] {
          modifying(
              [&] {
                if (*directory) {
                  masterClient_->rmdir(parent.inode, keys.name, parentAttributes, parentUpdated);
                } else {
                  masterClient_->unlink(parent.inode, keys.name, parentAttributes, parentUpdated);
                }
              },
              [&] { invalidateNode(keys.node); }, std::string());
          return true;
        },
        [&] {
          // The name gone is what the removal leaves.
          return lookUpAtMaster(parent.inode, keys.name) ? std::nullopt : std::optional(true);
        });
    if (parentUpdated) {
      LookupResult updated = parent;
      updated.attributes = parentAttributes;
      cacheAttributes(keys.parent.value(), std::move(updated), attributesGeneration,
                      xattrGeneration, true, AnswerFor::kNode);
    } else {
      invalidateEntriesOf(keys.parent);
    }
    invalidateSubtree(keys.node);
  });
}

void MetadataService::rename(const std::string& source, const std::string& target,
                             std::uint32_t sourceInode) {
  ReplayLogEntry entry = replay::rename(*replayLog_, source, target);
  metadata_frame::logged(entry, [&] {
    const bool caseInsensitive = processConfiguration().caseInsensitiveLookup;
    const auto attributesSample = attributesCache_.sample();
    const std::uint64_t attributesGeneration = attributesSample.generation();
    const auto xattrSample = xattrCache_.sample();
    const std::uint64_t xattrGeneration = xattrSample.generation();
    NodeKeys sourceKeys(source, caseInsensitive);
    const LookupResult sourceParent = getParent(sourceKeys.parent);
    NodeKeys targetKeys(target, caseInsensitive);
    const bool sameParent = sourceKeys.parentPath == targetKeys.parentPath;
    const LookupResult targetParent = sameParent ? sourceParent : getParent(targetKeys.parent);
    Attributes sourceParentAttributes;
    Attributes targetParentAttributes;
    bool parentsUpdated = false;
    // The master's length of a file moved with data still buffered is short.
    const metadata_frame::LengthBounds bounds = dataService_->getFileLengthLowerBounds();
    const NodeResult result = orOwnResult(
        "Moving " + source + " to " + target, VyrStatus::kNoSuchFileOrDirectory, LostAttempts(),
        [&] {
          return modifying(
              [&] {
                return masterClient_->rename(
                    sourceParent.inode, sourceKeys.name, targetParent.inode, targetKeys.name,
                    sourceParentAttributes, targetParentAttributes, parentsUpdated);
              },
              [&] {
                invalidateNode(sourceKeys.node);
                invalidateNode(targetKeys.parent);
              },
              "Failed to move " + source + " into " + targetKeys.parentPath + kParentFull +
                  "allowed number of chilren.");
        },
        [&] {
          return movedByLostAttempt(sourceParent.inode, sourceKeys.name, targetParent.inode,
                                    targetKeys.name, sourceInode);
        });
    invalidateSubtree(sourceKeys.node);
    // What was cached below the new name is gone; the name itself takes the
    // answer, unless a change raced with the request. Stored before the
    // parents, whose overwrite would refuse it.
    const std::string below = targetKeys.node.path() + "/";
    CacheKey belowKey(below, caseInsensitive);
    invalidateSubtree(belowKey);
    invalidateXattrsAndAcl(targetKeys.node);
    Attributes moved = result.attributes;
    metadata_frame::raiseLength(result.inode, moved, bounds);
    cacheAttributes(targetKeys.node.value(), lookupResultOf(result.inode, moved, targetKeys.name),
                    attributesGeneration, xattrGeneration, true);
    if (parentsUpdated) {
      LookupResult updatedSource = sourceParent;
      updatedSource.attributes = sourceParentAttributes;
      cacheAttributes(sourceKeys.parent.value(), std::move(updatedSource), attributesGeneration,
                      xattrGeneration, true, AnswerFor::kNode);
      if (!sameParent) {
        LookupResult updatedTarget = targetParent;
        updatedTarget.attributes = targetParentAttributes;
        cacheAttributes(targetKeys.parent.value(), std::move(updatedTarget), attributesGeneration,
                        xattrGeneration, true, AnswerFor::kNode);
      }
    } else {
      invalidateEntriesOf(sourceKeys.parent);
      if (!sameParent) {
        invalidateEntriesOf(targetKeys.parent);
      }
    }
  });
}

Attributes MetadataService::setattr(const std::string& path, std::uint8_t setMask,
                                    std::uint16_t newMode, std::uint32_t newUid,
                                    std::uint32_t newGid, std::uint32_t newAtime,
                                    std::uint32_t newMtime, std::uint8_t sugidClearMode) {
  ReplayLogEntry entry = replay::setattr(*replayLog_, path, setMask, newMode, newUid, newGid,
                                         newAtime, newMtime, sugidClearMode);
  return metadata_frame::logged(entry, [&] {
    CacheKey key = makeKey(path);
    const LookupResult node = getAttributes(key);
    if ((setMask & kSetModificationTime) != 0) {
      // Later write-backs of buffered data must not move the time set here.
      dataService_->disableMtimeUpdatesOnWriteback(node.inode);
    }
    const auto attributesSample = attributesCache_.sample();
    const std::uint64_t attributesGeneration = attributesSample.generation();
    const auto xattrSample = xattrCache_.sample();
    const std::uint64_t xattrGeneration = xattrSample.generation();
    const metadata_frame::LengthBounds bounds = dataService_->getFileLengthLowerBounds();
    const Attributes attributes = modifying(
        [&] {
          return masterClient_->setattr(node.inode, setMask, newMode, newUid, newGid, newAtime,
                                        newMtime, static_cast<SugidClearMode>(sugidClearMode));
        },
        [&] { invalidateNode(key); }, std::string());
    LookupResult cached = node;
    cached.attributes = attributes;
    metadata_frame::raiseLength(node.inode, cached.attributes, bounds);
    cacheAttributes(key.value(), std::move(cached), attributesGeneration, xattrGeneration, true,
                    AnswerFor::kNode);
    if ((setMask & kSetModeOrOwner) != 0 && processConfiguration().cacheAcls) {
      aclCache_.invalidate(key.value());
    }
    return attributes;
  });
}

Attributes MetadataService::setattrOfInode(const std::string& path, std::uint32_t inode,
                                           std::uint8_t setMask, std::uint16_t newMode,
                                           std::uint32_t newUid, std::uint32_t newGid,
                                           std::uint32_t newAtime, std::uint32_t newMtime,
                                           std::uint8_t sugidClearMode) {
  ReplayLogEntry entry = replay::setattr(*replayLog_, path, setMask, newMode, newUid, newGid,
                                         newAtime, newMtime, sugidClearMode);
  return metadata_frame::logged(entry, [&] {
    if ((setMask & kSetModificationTime) != 0) {
      dataService_->disableMtimeUpdatesOnWriteback(inode);
    }
    CacheKey key = makeKey(path);
    const auto attributesSample = attributesCache_.sample();
    const std::uint64_t attributesGeneration = attributesSample.generation();
    const auto xattrSample = xattrCache_.sample();
    const std::uint64_t xattrGeneration = xattrSample.generation();
    LookupResult named;
    const bool stillNamed =
        findCachedAttributes(key, named) == VyrStatus::kOk && named.inode == inode;
    const metadata_frame::LengthBounds bounds = dataService_->getFileLengthLowerBounds();
    Attributes attributes =
        masterClient_->setattr(inode, setMask, newMode, newUid, newGid, newAtime, newMtime,
                               static_cast<SugidClearMode>(sugidClearMode));
    // Raised to the data buffered here before and after the master answered,
    // as a look-up's are.
    metadata_frame::raiseLength(inode, attributes, bounds);
    metadata_frame::raiseLength(inode, attributes, dataService_->getFileLengthLowerBounds());
    if (stillNamed) {
      // What the name shows follows, as a setattr by the name would leave it.
      named.attributes = attributes;
      cacheAttributes(key.value(), std::move(named), attributesGeneration, xattrGeneration, true,
                      AnswerFor::kNode);
      if ((setMask & kSetModeOrOwner) != 0 && processConfiguration().cacheAcls) {
        aclCache_.invalidate(key.value());
      }
    }
    return attributes;
  });
}

void MetadataService::makeSnapshot(const std::string& target, const std::string& source,
                                   std::uint8_t flags) {
  NodeKeys keys(target, processConfiguration().caseInsensitiveLookup);
  const std::uint32_t targetParent = getAttributes(keys.parent).inode;
  const LookupResult sourceNode = masterClient_->lookupPath(source, kLookupExisting);
  masterClient_->makeSnapshot(targetParent, keys.name, sourceNode.inode, flags);
  invalidateSubtree(keys.node);
  invalidateNode(keys.parent);
}
