#include "fileservices/metadata_service.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/text_conversion.h"
#include "fileservices/data_service.h"
#include "fileservices/metadata_service_frame.h"
#include "fileservices/replay_log.h"
#include "fileservices/replay_log_operations.h"
#include "master/master_client.h"

namespace {

constexpr std::uint32_t kMetadataChangedType = 4558;

// Bit 0 of the attribute flags: the node has no extended attributes.
constexpr std::uint64_t kNoExtendedAttributes = 0x1;
// From this version on the master lists symbolic links as they are and
// clients resolve them on use.
constexpr VyrVersion kListsLinksUnresolved{5, 11, 0};
// The lookup mode that follows symbolic links.
constexpr std::uint8_t kFollowLinks = 2;
// The lookup mode of a node about to be removed.
constexpr std::uint8_t kLookupForRemoval = 1;
// A listing's entry left out (an unresolvable link).
constexpr std::uint8_t kDroppedEntry = 'X';

// The quota's limit taken into the volume's size: what is left under the
// limit, never more than the cluster has free.
void applyQuota(const QuotaInformation& quota, VyrVolumeStats& stats) {
  const std::uint64_t available =
      quota.sizeLimit > quota.usedSize ? quota.sizeLimit - quota.usedSize : 0;
  stats.availableSpace = std::min(available, stats.availableSpace);
  stats.totalSpace = quota.usedSize + stats.availableSpace;
}

bool isDotEntry(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

MetadataService::MetadataService(DataService* dataService, MasterClient* masterClient,
                                 ReplayLog* replayLog, MetadataChangeLogSink changeLog,
                                 FileServicesTimings timings)
    : timings_(timings),
      dataService_(dataService),
      masterClient_(masterClient),
      replayLog_(replayLog),
      stats_(registerMetadataServiceStats()),
      cleanupThread_("Metadata cache cleanup", timings_.metadataCacheCleanupPeriod,
                     [this] { cleanupCaches(); }),
      changeLog_(std::move(changeLog)) {
  RegistrationGuard guard = masterClient_->addRegistrationRoutine(
      RegistrationStage::kPostRegister,
      [this](Socket& socket, VyrVersion) { resubscribeAll(socket); });
  guard.eraseOnExit();
  {
    MutexLock lock(registrationsMutex_);
    registrations_.push_back(std::move(guard));
  }
  masterClient_->registerPacketHandler(
      kMetadataChangedType,
      [this](const NetworkPacket& packet, const std::string&) { onMetadataChanged(packet); });
}

MetadataService::~MetadataService() {
  // No notification may reach a service being torn down; a handler running
  // now finishes before the replacement is in.
  masterClient_->registerPacketHandler(kMetadataChangedType,
                                       [](const NetworkPacket&, const std::string&) {});
}

// -----------------------------------------------------------------------------
// Keys and the attributes cache

CacheKey MetadataService::makeKey(const std::string& path) const {
  return CacheKey(path, processConfiguration().caseInsensitiveLookup);
}

bool MetadataService::attributesCacheInUse() const {
  const Configuration& configuration = processConfiguration();
  return configuration.fileAttributesCacheTimeout > 0 ||
         configuration.negativeLookupCacheTimeout > 0;
}

std::optional<VyrStatus> MetadataService::findCachedAttributes(CacheKey& key, LookupResult& out) {
  if (!attributesCacheInUse()) {
    return std::nullopt;
  }
  LookupCacheEntry entry;
  if (!attributesCache_.get(key.value(), entry)) {
    return std::nullopt;
  }
  if (entry.status != VyrStatus::kOk) {
    stats_.fileAttributesCacheNegativeHits.increment();
    return entry.status;
  }
  stats_.fileAttributesCacheHits.increment();
  out.inode = entry.inode;
  out.attributes = entry.attributes;
  out.name = std::move(entry.name);
  return VyrStatus::kOk;
}

VyrStatus MetadataService::lookupAttributes(CacheKey& key, LookupResult& out) {
  if (std::optional<VyrStatus> cached = findCachedAttributes(key, out)) {
    return *cached;
  }
  // Sampled on a miss only, before the master is asked: a hit takes no
  // sample (nor the allocation that holding one costs).
  const auto attributesSample = attributesCache_.sample();
  const std::uint64_t attributesGeneration = attributesSample.generation();
  const auto xattrSample = xattrCache_.sample();
  const std::uint64_t xattrGeneration = xattrSample.generation();
  const Configuration& configuration = processConfiguration();
  const metadata_frame::LengthBounds bounds = dataService_->getFileLengthLowerBounds();
  // A name that the master does not have is remembered as such for a while.
  const auto refused = [&](VyrStatus status) {
    stats_.fileAttributesCacheNegativeMisses.increment();
    LookupCacheEntry negative;
    negative.status = status;
    attributesCache_.insert(key.value(), std::move(negative),
                            configuration.negativeLookupCacheTimeout, attributesGeneration);
    return status;
  };
  try {
    if (const VyrStatus status = masterClient_->lookupPathOrStatus(key.path(), out);
        status != VyrStatus::kOk) {
      return refused(status);
    }
    metadata_frame::raiseLength(out.inode, out.attributes, bounds);
    // Data written here while the master was asked is in neither the
    // master's answer nor the bounds taken before it, and the kernel would
    // cut the writer's own file to the older length.
    metadata_frame::raiseLength(out.inode, out.attributes,
                                dataService_->getFileLengthLowerBounds());
  } catch (const VyrError& e) {
    return refused(e.status());
  }
  if (key.caseInsensitive() && out.name.empty()) {
    // An old master does not say how it stores the name: keep the one asked.
    out.name = splitPath(key.path()).second;
  }
  cacheAttributes(key.value(), out, attributesGeneration, xattrGeneration, true);
  stats_.fileAttributesCacheMisses.increment();
  return VyrStatus::kOk;
}

LookupResult MetadataService::getAttributes(CacheKey& key) {
  LookupResult result;
  if (const VyrStatus status = lookupAttributes(key, result); status != VyrStatus::kOk) {
    throw VyrError(status);
  }
  return result;
}

LookupResult MetadataService::getParent(CacheKey& key) {
  LookupCacheEntry entry;
  if (attributesCacheInUse() && attributesCache_.getKept(key.value(), entry) &&
      entry.status == VyrStatus::kOk) {
    stats_.fileAttributesCacheHits.increment();
    LookupResult result;
    result.inode = entry.inode;
    result.attributes = entry.attributes;
    result.name = std::move(entry.name);
    return result;
  }
  return getAttributes(key);
}

void MetadataService::invalidateEntriesOf(CacheKey& key) {
  if (attributesCacheInUse()) {
    attributesCache_.invalidateKeepingValue(key.value());
  }
  invalidateXattrsAndAcl(key);
}

void MetadataService::cacheAttributes(std::string_view key, LookupResult result,
                                      std::uint64_t attributesGeneration,
                                      std::uint64_t xattrGeneration, bool invalidateIfRefused,
                                      AnswerFor answerFor) {
  const Configuration& configuration = processConfiguration();
  const bool noExtendedAttributes = (result.attributes.flags & kNoExtendedAttributes) != 0;
  LookupCacheEntry entry;
  entry.status = VyrStatus::kOk;
  entry.inode = result.inode;
  entry.attributes = result.attributes;
  entry.name = std::move(result.name);
  const bool stored =
      answerFor == AnswerFor::kName
          ? attributesCache_.insert(key, std::move(entry), configuration.fileAttributesCacheTimeout,
                                    attributesGeneration)
          : updateNode(key, std::move(entry), attributesGeneration);
  if (!stored && invalidateIfRefused && !holdsAnswer(key, result.inode, result.attributes)) {
    // What refused the answer (a change, or another answer for the name
    // stored meanwhile) may be older than it: two look-ups that raced keep
    // whichever stored first, which the master may have answered first.
    // Unless it says the same, neither stays.
    attributesCache_.invalidate(key);
  }
  if (noExtendedAttributes) {
    XattrCacheEntry none;
    none.status = VyrStatus::kAttributeNotFound;
    xattrCache_.insert(key, std::move(none), configuration.xattrCacheTimeout, xattrGeneration);
  } else {
    xattrCache_.invalidate(key);
  }
}

bool MetadataService::updateNode(std::string_view key, LookupCacheEntry entry,
                                 std::uint64_t attributesGeneration) {
  const std::uint32_t inode = entry.inode;
  return attributesCache_.update(key, std::move(entry), attributesGeneration,
                                 [inode](const LookupCacheEntry& held) {
                                   return held.status == VyrStatus::kOk && held.inode == inode;
                                 });
}

bool MetadataService::holdsAnswer(std::string_view key, std::uint32_t inode,
                                  const Attributes& attributes) {
  LookupCacheEntry entry;
  return attributesCache_.get(key, entry) && entry.status == VyrStatus::kOk &&
         entry.inode == inode && entry.attributes == attributes;
}

void MetadataService::invalidateNode(CacheKey& key) {
  if (attributesCacheInUse()) {
    attributesCache_.invalidate(key.value());
  }
  invalidateXattrsAndAcl(key);
}

void MetadataService::invalidateXattrsAndAcl(CacheKey& key) {
  const Configuration& configuration = processConfiguration();
  if (configuration.xattrCacheTimeout > 0) {
    invalidateXattrs(key);
  }
  if (configuration.cacheAcls) {
    aclCache_.invalidate(key.value());
  }
}

void MetadataService::invalidateXattrs(CacheKey& key) {
  if (!xattrCache_.invalidate(key.value())) {
    // Values of single attributes sit under the path, a zero byte and the
    // attribute's name.
    std::string perAttribute(key.value());
    perAttribute.push_back('\0');
    xattrCache_.invalidatePrefix(perAttribute);
  }
}

void MetadataService::invalidateSubtree(CacheKey& key) {
  const Configuration& configuration = processConfiguration();
  if (attributesCacheInUse()) {
    attributesCache_.invalidatePrefix(key.value());
  }
  if (configuration.xattrCacheTimeout > 0) {
    xattrCache_.invalidatePrefix(key.value());
  }
  if (configuration.cacheAcls) {
    aclCache_.invalidatePrefix(key.value());
  }
}

MetadataService::BeforeOpen MetadataService::sampleBeforeOpen(const std::string& path,
                                                              std::uint32_t inode) {
  BeforeOpen before;
  before.sample.emplace(attributesCache_.sample());
  before.lengthLowerBounds = dataService_->getFileLengthLowerBounds();
  // Checked after the sample: a change that stamps the name from now on
  // refuses the open's answer by its generation; one that came before shows
  // here, as a name not held as leading to the file (also once the cleanup
  // has erased its stamp: the name is missing then).
  CacheKey key = makeKey(path);
  LookupCacheEntry entry;
  if (attributesCacheInUse() && !(attributesCache_.get(key.value(), entry) &&
                                  entry.status == VyrStatus::kOk && entry.inode == inode)) {
    before.sample.reset();
  }
  return before;
}

Attributes MetadataService::cacheOpenedAttributes(const std::string& path, std::uint32_t inode,
                                                  Attributes attributes, const BeforeOpen& before) {
  metadata_frame::raiseLength(inode, attributes, before.lengthLowerBounds);
  metadata_frame::raiseLength(inode, attributes, dataService_->getFileLengthLowerBounds());
  if (!attributesCacheInUse()) {
    return attributes;
  }
  CacheKey key = makeKey(path);
  LookupCacheEntry entry;
  entry.status = VyrStatus::kOk;
  entry.inode = inode;
  entry.attributes = attributes;
  if (key.caseInsensitive()) {
    // The name as the master stores it, which an open does not tell.
    LookupCacheEntry known;
    entry.name = attributesCache_.getKept(key.value(), known) && known.inode == inode
                     ? std::move(known.name)
                     : splitPath(key.path()).second;
  }
  // The open's answer tells what other clients had written back by then: a
  // look-up or change answered before it may not replace it, and where it
  // is not stored, nothing older stays to answer for the name. The master
  // answered it for the file, by its inode: what the cluster last said of
  // the name still expires when it would have, however often the file is
  // opened by it.
  if (!before.sample || !updateNode(key.value(), std::move(entry), before.sample->generation())) {
    attributesCache_.invalidate(key.value());
  }
  return attributes;
}

bool MetadataService::tellsOfNames(std::uint16_t events, std::uint16_t flags,
                                   std::uint64_t watchedFrom, std::uint64_t sampled, bool parent) {
  // A name removed, and one moved away or another moved over it.
  constexpr std::uint16_t kNameGoneOrReplaced = 0x32;
  constexpr std::uint16_t kSubtree = 0x1;
  return (events & kNameGoneOrReplaced) == kNameGoneOrReplaced && watchedFrom <= sampled &&
         (parent || (flags & kSubtree) != 0);
}

bool MetadataService::cachedWhileWatched(const std::string& path, std::uint32_t inode) {
  if (!attributesCacheInUse()) {
    return false;
  }
  CacheKey key = makeKey(path);
  const std::string_view full = key.value();
  // Each name on the path, from the root's down: another client's move of a
  // folder above the name, or its removal, changes what the path leads to
  // as much as a change of the name itself, and a subscription tells of the
  // names in its folder (or below it, with its subtree), not of a move of
  // the folder itself. So every name must be told of, each since before its
  // own answer was asked: a folder's cached inode, which the names below it
  // were asked under, is what its answer was.
  std::uint32_t folder = masterClient_->getRootInode();
  // The earliest generation from which a folder above, with its subtree,
  // tells of every name below it.
  std::uint64_t subtreeFrom = rootWatchedFrom_.load();
  for (std::size_t end = 1; end <= full.size(); ++end) {
    if (end != full.size() && full[end] != '/') {
      continue;
    }
    LookupCacheEntry entry;
    std::uint64_t sampled = 0;
    const bool last = end == full.size();
    if (!(last ? attributesCache_.get(full, entry, sampled)
               : attributesCache_.getKept(full.substr(0, end), entry, sampled)) ||
        entry.status != VyrStatus::kOk || (last && entry.inode != inode)) {
      return false;
    }
    bool told = subtreeFrom <= sampled;
    {
      MutexLock lock(subscriptions_->mutex);
      auto found = subscriptions_->byInode.find(folder);
      if (found != subscriptions_->byInode.end()) {
        const Subscription& subscription = found->second;
        told = told || tellsOfNames(subscription.events, subscription.flags,
                                    subscription.watchedFrom, sampled, true);
        if (tellsOfNames(subscription.events, subscription.flags, 0, 0, false)) {
          subtreeFrom = std::min(subtreeFrom, subscription.watchedFrom);
        }
      }
    }
    if (!told) {
      return false;
    }
    folder = entry.inode;
  }
  return true;
}

void MetadataService::invalidateNode(const std::string& path) {
  CacheKey key = makeKey(path);
  invalidateNode(key);
}

void MetadataService::invalidateAttributes(const std::string& path) {
  CacheKey key = makeKey(path);
  attributesCache_.invalidate(key.value());
}

void MetadataService::invalidateSubtree(const std::string& path) {
  CacheKey key = makeKey(path);
  invalidateSubtree(key);
}

void MetadataService::cleanupCaches() {
  attributesCache_.cleanup();
  statfsCache_.cleanup();
  xattrCache_.cleanup();
  if (processConfiguration().cacheAcls) {
    aclCache_.cleanup();
  }
}

// -----------------------------------------------------------------------------
// Read operations

LookupResult MetadataService::getattr(const std::string& path) {
  LookupAnswer answer = lookup(path);
  if (answer.status != VyrStatus::kOk) {
    throw VyrError(answer.status);
  }
  return std::move(answer.found);
}

LookupAnswer MetadataService::lookup(const std::string& path) {
  ReplayLogEntry entry = replay::getattr(*replayLog_, path);
  return metadata_frame::loggedAnswer(entry, [&] {
    const bool isRoot = path == "/";
    CacheKey key = makeKey(path);
    LookupAnswer answer;
    try {
      answer.status = lookupAttributes(key, answer.found);
      if (isRoot && answer.status == VyrStatus::kOk) {
        MutexLock lock(rootAttributesMutex_);
        rootAttributes_ = answer.found;
      }
      return answer;
    } catch (const MasterConnectionException&) {
      // The root stays visible while the master is away, so that the
      // volume does not vanish under its users.
      if (isRoot) {
        MutexLock lock(rootAttributesMutex_);
        if (rootAttributes_.inode != 0) {
          answer.found = rootAttributes_;
          return answer;
        }
      }
      throw;
    }
  });
}

void MetadataService::access(const std::string& path, std::uint8_t mask) {
  ReplayLogEntry entry = replay::access(*replayLog_, path, mask);
  metadata_frame::logged(entry, [&] {
    CacheKey key = makeKey(path);
    const std::uint32_t inode = getAttributes(key).inode;
    metadata_frame::invalidatingOnMissing([&] { masterClient_->access(inode, mask); },
                                          [&] { invalidateNode(key); });
  });
}

VyrStatus MetadataService::canRemoveNode(const std::string& path) {
  ReplayLogEntry entry = replay::canRemoveNode(*replayLog_, path);
  return metadata_frame::logged(entry, [&] {
    const bool caseInsensitive = processConfiguration().caseInsensitiveLookup;
    NodeKeys keys(path, caseInsensitive);
    const std::uint32_t parent = getAttributes(keys.parent).inode;
    // Asked of the master every time: the answer decides a removal.
    const LookupResult node =
        masterClient_->lookupRelativePath(parent, keys.name, kLookupForRemoval, !caseInsensitive);
    const VyrStatus status = metadata_frame::invalidatingOnMissing(
        [&] {
          return node.attributes.type == 'd' ? masterClient_->canRmdir(parent, keys.name)
                                             : masterClient_->canUnlink(parent, keys.name);
        },
        [&] { invalidateNode(keys.node); });
    if (status == VyrStatus::kNoSuchFileOrDirectory) {
      // The master's verdict comes as a value: a node gone since the lookup
      // must not stay cached either.
      invalidateNode(keys.node);
    }
    return status;
  });
}

VyrVolumeStats MetadataService::getStatistics(const std::string& path) {
  ReplayLogEntry entry = replay::getStatistics(*replayLog_, path);
  return metadata_frame::logged(entry, [&] {
    const Configuration& configuration = processConfiguration();
    CacheKey key = makeKey(path);
    VyrVolumeStats stats;
    if (configuration.statfsCacheTimeout != 0 && statfsCache_.get(key.value(), stats)) {
      return stats;
    }
    const auto sample = statfsCache_.sample();
    const std::uint64_t generation = sample.generation();
    stats = masterClient_->getStatistics();
    bool quotaApplied = false;
    if (configuration.showProjectQuota) {
      const std::uint32_t inode = getAttributes(key).inode;
      const QuotaInformation quota = metadata_frame::invalidatingOnMissing(
          [&] { return masterClient_->getQuota(inode, QuotaOwnerType::kProject); },
          [&] { invalidateNode(key); });
      if (quota.sizeLimit != 0) {
        applyQuota(quota, stats);
        quotaApplied = true;
      }
    }
    if (!quotaApplied && configuration.showQuota) {
      // The quota of the group that owns the mounted directory.
      const QuotaInformation quota =
          masterClient_->getQuota(masterClient_->getRootInode(), QuotaOwnerType::kGroup);
      if (quota.sizeLimit != 0) {
        applyQuota(quota, stats);
      }
    }
    statfsCache_.insert(key.value(), stats, configuration.statfsCacheTimeout, generation);
    return stats;
  });
}

std::vector<DirectoryEntry> MetadataService::readDir(const std::string& path) {
  ReplayLogEntry entry = replay::readDir(*replayLog_, path);
  return metadata_frame::logged(entry, [&] {
    const Configuration& configuration = processConfiguration();
    CacheKey key = makeKey(path);
    const LookupResult directory = getAttributes(key);
    const auto attributesSample = attributesCache_.sample();
    const std::uint64_t attributesGeneration = attributesSample.generation();
    const auto xattrSample = xattrCache_.sample();
    const std::uint64_t xattrGeneration = xattrSample.generation();
    const bool newMaster = masterClient_->getMasterVersion() >= kListsLinksUnresolved;
    // Once per listing, not per entry.
    const metadata_frame::LengthBounds bounds = dataService_->getFileLengthLowerBounds();
    std::vector<DirectoryEntry> entries = metadata_frame::invalidatingOnMissing(
        [&] { return masterClient_->readDir(directory.inode); }, [&] { invalidateNode(key); });
    // And once after the answer, for data written here while it was asked.
    const metadata_frame::LengthBounds boundsAfter = dataService_->getFileLengthLowerBounds();

    bool dropped = false;
    for (DirectoryEntry& item : entries) {
      if (item.attributes.type == 'l' && !newMaster && configuration.lookupMode == kFollowLinks) {
        // Older masters list links by themselves: show what they point to,
        // and leave out links that point nowhere.
        try {
          const LookupResult target =
              masterClient_->lookupRelativePath(directory.inode, item.name, kFollowLinks, true);
          item.inode = target.inode;
          item.attributes = target.attributes;
        } catch (const VyrError&) {
          item.attributes.type = kDroppedEntry;
          dropped = true;
        }
      }
      metadata_frame::raiseLength(item.inode, item.attributes, bounds);
      metadata_frame::raiseLength(item.inode, item.attributes, boundsAfter);
    }
    if (dropped) {
      std::erase_if(entries, [](const DirectoryEntry& item) {
        return item.attributes.type == kDroppedEntry;
      });
    }

    if (configuration.sortReaddir) {
      auto firstName = std::find_if(entries.begin(), entries.end(), [](const DirectoryEntry& item) {
        return !isDotEntry(item.name);
      });
      // std::string compares as unsigned bytes, as the cache keys do.
      std::sort(firstName, entries.end(), [](const DirectoryEntry& lhs, const DirectoryEntry& rhs) {
        return static_cast<const std::string&>(lhs.name) <
               static_cast<const std::string&>(rhs.name);
      });
    }

    if (configuration.fileAttributesCacheTimeout > 0) {
      const bool caseInsensitive = key.caseInsensitive();
      std::string prefix = key.value() == "/" ? std::string() : std::string(key.value());
      prefix += '/';
      auto childKey = [&](const std::string& name) {
        return prefix + (caseInsensitive ? toLowerUtf8(name) : name);
      };
      for (const DirectoryEntry& item : entries) {
        LookupResult child;
        child.inode = item.inode;
        child.attributes = item.attributes;
        if (caseInsensitive) {
          child.name = item.name;
        }
        cacheAttributes(childKey(item.name), std::move(child), attributesGeneration,
                        xattrGeneration, true);
      }
      if (configuration.autocacheAppleDouble) {
        // Spare the master the lookups of "._" companion files that a Mac
        // asks for every file it lists.
        std::set<std::string> withCompanion;
        for (const DirectoryEntry& item : entries) {
          if (item.name.starts_with("._")) {
            withCompanion.insert(item.name.substr(2));
          }
        }
        for (const DirectoryEntry& item : entries) {
          if (item.name.starts_with("._") || withCompanion.count(item.name) != 0) {
            continue;
          }
          LookupCacheEntry missing;
          missing.status = VyrStatus::kNoSuchFileOrDirectory;
          attributesCache_.insert(childKey("._" + item.name), std::move(missing),
                                  configuration.negativeLookupCacheTimeout, attributesGeneration);
        }
      }
    }
    return entries;
  });
}

// -----------------------------------------------------------------------------
// Change subscriptions and the master session

void MetadataService::subscribeForChanges(std::uint32_t inode, std::uint16_t events,
                                          std::uint16_t subscriptionFlags,
                                          std::function<void(VyrStatus)> refused) {
  std::uint64_t made = 0;
  std::uint64_t sessions = 0;
  {
    MutexLock lock(subscriptions_->mutex);
    made = ++subscriptions_->made;
    sessions = subscriptions_->sessions;
    subscriptions_->byInode[inode] = Subscription{events, subscriptionFlags, made};
  }
  // The listing that follows an open waits for its own answer, which the
  // master sends after this one: the subscription holds by then.
  const bool sent = masterClient_->subscribeForChanges(
      inode, events, subscriptionFlags,
      [subscriptions = subscriptions_, inode, made,
       refused = std::move(refused)](VyrStatus status) {
        {
          MutexLock lock(subscriptions->mutex);
          auto found = subscriptions->byInode.find(inode);
          if (found != subscriptions->byInode.end() && found->second.made == made) {
            subscriptions->byInode.erase(found);
          }
        }
        if (refused) {
          refused(status);
        }
      });
  if (sent) {
    // Raised after the request went out: what is asked from now on reaches
    // the master after it.
    const std::uint64_t from = attributesCache_.raiseGeneration();
    MutexLock lock(subscriptions_->mutex);
    auto found = subscriptions_->byInode.find(inode);
    // A new session since may have gone without it: its renewal tells.
    if (found != subscriptions_->byInode.end() && found->second.made == made &&
        subscriptions_->sessions == sessions) {
      found->second.watchedFrom = from;
    }
  }
}

void MetadataService::unsubscribeFromChanges(std::uint32_t inode) {
  {
    MutexLock lock(subscriptions_->mutex);
    subscriptions_->byInode.erase(inode);
  }
  masterClient_->unsubscribeFromChanges(inode);
}

void MetadataService::resubscribeAll(Socket& socket) {
  std::map<std::uint32_t, Subscription> subscriptions;
  std::uint64_t sessions = 0;
  {
    MutexLock lock(subscriptions_->mutex);
    // The changes made while no session held the subscriptions were told to
    // nobody: what was asked before is not known to be told of.
    sessions = ++subscriptions_->sessions;
    for (auto& [inode, subscription] : subscriptions_->byInode) {
      subscription.watchedFrom = kNeverWatched;
    }
    subscriptions = subscriptions_->byInode;
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> made;
  for (const auto& [inode, subscription] : subscriptions) {
    try {
      masterClient_->subscribeForChangesSync(socket, inode, subscription.events,
                                             subscription.flags);
      made.emplace_back(inode, subscription.made);
    } catch (...) {
      // One refused subscription must not cost the others theirs.
    }
  }
  const std::uint64_t from = attributesCache_.raiseGeneration();
  MutexLock lock(subscriptions_->mutex);
  if (subscriptions_->sessions != sessions) {
    return;
  }
  for (const auto& [inode, number] : made) {
    auto found = subscriptions_->byInode.find(inode);
    if (found != subscriptions_->byInode.end() && found->second.made == number) {
      found->second.watchedFrom = from;
    }
  }
}

void MetadataService::subscribeForChangesInRoot(Socket& socket, std::uint16_t events,
                                                std::uint16_t subscriptionFlags) {
  rootWatchedFrom_ = kNeverWatched;
  masterClient_->subscribeForChangesInRoot(socket, events, subscriptionFlags);
  if (tellsOfNames(events, subscriptionFlags, 0, 0, false)) {
    rootWatchedFrom_ = attributesCache_.raiseGeneration();
  }
}

MetadataService::RegistrationGuard MetadataService::addConnectionListener(
    RegistrationRoutine routine) {
  return masterClient_->addRegistrationRoutine(RegistrationStage::kPostRegister,
                                               std::move(routine));
}

void MetadataService::removeConnectionListeners() {
  std::list<RegistrationGuard> registrations;
  {
    MutexLock lock(registrationsMutex_);
    registrations.swap(registrations_);
  }
  // The guards take the session's routine lock as they go: not under ours.
  registrations.clear();
}

void MetadataService::setNotificationHandler(MetadataNotificationsDispatcher::Handler handler) {
  notificationsDispatcher_.setHandler(std::move(handler));
}

std::uint32_t MetadataService::sessionId() const { return masterClient_->getSessionId(); }

VyrVersion MetadataService::masterVersion() const { return masterClient_->getMasterVersion(); }
