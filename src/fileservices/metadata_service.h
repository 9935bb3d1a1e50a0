// The path-level half of the file services: getattr, access checks, the
// can-delete question, directory listings, the volume's size and the change
// subscriptions of opened directories. Each path becomes requests of the
// master client, answered from the metadata caches where they hold a valid
// entry; file lengths are raised to the data that the write cache still
// holds, and every operation is recorded in the replay log.
//
// Owned by the client core, which builds it after the replay log, the master
// client and the data service, and destroys it before them.
//
// Threads: any number of the volume's workers and the master proxy's workers
// call the operations at once, each synchronously. `resubscribeAll` runs on
// the thread that registers a new master session, the cache cleanup on
// "Metadata cache cleanup". Each cache has its own lock (metadata_cache.h);
// `subscriptions_->mutex`, `registrationsMutex_` and `rootAttributesMutex_`
// guard what they name. No two of these locks are ever held together, and
// none is held across a master request or a call into another service.
// Answers fetched while a change was announced are kept out of the caches by
// the caches' generations.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/element_eraser_guard.h"
#include "core/mutex.h"
#include "core/periodic_thread.h"
#include "core/thread_annotations.h"
#include "core/version.h"
#include "core/vyr_status.h"
#include "fileservices/cache_key.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/metadata_cache.h"
#include "fileservices/metadata_cache_entries.h"
#include "fileservices/metadata_notifications_dispatcher.h"
#include "fileservices/metadata_service_stats.h"
#include "master/master_connection.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/network_packet.h"

class DataService;
class MasterClient;
class ReplayLog;
class Socket;

// Takes one line of the metadata-change log ("/.-metachanges"). The control
// files sit above the file services, so the client core hands in a sink that
// writes to that log.
using MetadataChangeLogSink = std::function<void(const std::string& line)>;

// Reads a matocl::metadataChanged (4558) of version 0 to 3; a message of
// another version gives an all-zero notification. Malformed messages raise
// IncorrectDeserializationException.
MetadataNotificationsDispatcher::Notification deserializeMetadataChanged(
    const NetworkPacket& packet);

// The answer of MetadataService::lookup: `found` when `status` is kOk.
struct LookupAnswer {
  VyrStatus status = VyrStatus::kOk;
  LookupResult found;
};

class MetadataService {
 public:
  using RegistrationGuard = ElementEraserGuard<MasterConnection::RoutineList>;

  // `dataService`, `masterClient` and `replayLog` must outlive the service.
  // Registers the resubscription of every stored subscription for each new
  // master session, and starts the cache cleanup.
  MetadataService(DataService* dataService, MasterClient* masterClient, ReplayLog* replayLog,
                  MetadataChangeLogSink changeLog, FileServicesTimings timings = {});
  ~MetadataService();

  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  // ---------------------------------------------------------------------------
  // Read operations (logged). Failures: VyrError for a status of the master
  // (or a cached negative answer), MasterClientException for a failed request,
  // MasterConnectionException when no session can be had.

  // The node's attributes. Once the root was seen, getattr("/") answers with
  // its last attributes while the master cannot be reached.
  LookupResult getattr(const std::string& path);
  // getattr for a name that is often absent (a look-up, a listing of one
  // name): the master's status, or a cached negative answer, comes as the
  // answer's status rather than as VyrError.
  LookupAnswer lookup(const std::string& path);
  // Fails with the master's refusal of the access bits of `mask`.
  void access(const std::string& path, std::uint8_t mask);
  // 0 when the node may be removed, else the master's reason.
  VyrStatus canRemoveNode(const std::string& path);
  // The volume's size and free space, within the project or group quota when
  // the options ask for it.
  VyrVolumeStats getStatistics(const std::string& path);
  // The entries in the master's order (or sorted, with sort-readdir).
  std::vector<DirectoryEntry> readDir(const std::string& path);

  // ---------------------------------------------------------------------------
  // Namespace operations (logged, but makeSnapshot). The caches are brought in
  // line only after the master granted the change; a status 3 first drops
  // what is cached of the node the master no longer knows.

  NodeResult mkdir(const std::string& path, std::uint16_t mode, std::uint16_t umask,
                   bool copySetGid);
  // Creates a file (never a directory: type 'd' fails with VyrError 6).
  // Passing refusals are tried again within request-timeout; at its end
  // Exception "timeout while trying to create file <path> (<status text>)".
  NodeResult mknod(const std::string& path, std::uint16_t mode, std::uint16_t umask,
                   std::uint8_t type, std::uint32_t rdev);
  // Removes a file, link or empty directory, and forgets everything cached
  // under its path. `directory`: what the caller, holding the node open,
  // knows it to be; without it the master is asked.
  void removeNode(const std::string& path, std::optional<bool> directory = std::nullopt);
  // `sourceInode`: what the source names, when the caller holds it open (0:
  // not known, and a repeat's refusal after a lost attempt stands).
  void rename(const std::string& source, const std::string& target, std::uint32_t sourceInode = 0);
  // The attributes as the master returns them; the cached copy keeps its
  // length raised to the data still buffered.
  Attributes setattr(const std::string& path, std::uint8_t setMask, std::uint16_t newMode,
                     std::uint32_t newUid, std::uint32_t newGid, std::uint32_t newAtime,
                     std::uint32_t newMtime, std::uint8_t sugidClearMode);
  // setattr of a file open here, by its inode, wherever its name went;
  // `path` is the name it was opened under. The cached attributes of that
  // name take the answer while they are the file's; another file that has
  // the name now keeps its own. A `setMask` of 0 only asks for the
  // attributes. The length returned is raised to the data still buffered.
  Attributes setattrOfInode(const std::string& path, std::uint32_t inode, std::uint8_t setMask,
                            std::uint16_t newMode, std::uint32_t newUid, std::uint32_t newGid,
                            std::uint32_t newAtime, std::uint32_t newMtime,
                            std::uint8_t sugidClearMode);
  void makeSnapshot(const std::string& target, const std::string& source, std::uint8_t flags);

  // ---------------------------------------------------------------------------
  // Opens (not logged)

  // Sampled before a file's open asks the master, for `cacheOpenedAttributes`:
  // the attributes cache's generation and the lengths that the data buffered
  // here gives files then. `path` and `inode` are the name and the file that
  // a look-up found for the open: when the cache no longer holds the name as
  // leading to that file (a change of the name came in since the look-up
  // answered), the open's answer is not stored under the name at all (and
  // `sample` is empty). Held until the open's answer is stored.
  struct BeforeOpen {
    std::optional<MetadataCache<LookupCacheEntry>::Sample> sample;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> lengthLowerBounds;
  };
  BeforeOpen sampleBeforeOpen(const std::string& path, std::uint32_t inode);
  // The attributes that the master answered an open of the file at `path`
  // with (what other clients had written back by then) become the cached
  // ones, unless a change of the path was announced since `before` was
  // sampled, or the name's own answer expired meanwhile: the open confirms
  // the file, not the name, whose answer expires when it would have. The
  // length is raised to the data buffered here before the open asked and to
  // the data buffered still: a write-back that ends while the open is asked
  // empties the buffers after the master may have answered with the length
  // from before it. Returns the attributes so raised, which belong to
  // `inode` whatever the path leads to by now.
  Attributes cacheOpenedAttributes(const std::string& path, std::uint32_t inode,
                                   Attributes attributes, const BeforeOpen& before);
  // Whether the attributes cache holds `path` as leading to `inode` by
  // answers asked while the master was to tell this mount of every name
  // removed or moved along the path: for each name on it, the folders' too,
  // its folder, or one above it with its subtree, subscribed since before
  // that name's answer was asked (or the mounted directory with its
  // subtree). Another client's removal of the name, rename of another file
  // over it, or move of a folder on the path since then has been told, or
  // is on its way.
  bool cachedWhileWatched(const std::string& path, std::uint32_t inode);

  // ---------------------------------------------------------------------------
  // Invalidation (not logged)

  // The node's attributes, extended attributes and ACL.
  void invalidateNode(const std::string& path);
  // The node's attributes only, whatever the options.
  void invalidateAttributes(const std::string& path);
  // Everything cached under the path as a plain prefix.
  void invalidateSubtree(const std::string& path);

  // ---------------------------------------------------------------------------
  // Change subscriptions and the master session (not logged)

  // Subscribes with the master without waiting for its answer, and makes the
  // subscription again for every new session (also when no connection could
  // take it now) unless the master refuses it: then it is forgotten and
  // `refused` gets the status, on the thread that read the answer.
  void subscribeForChanges(std::uint32_t inode, std::uint16_t events,
                           std::uint16_t subscriptionFlags,
                           std::function<void(VyrStatus)> refused = {});
  // Forgets the subscription and tells the master, whether or not one was made.
  void unsubscribeFromChanges(std::uint32_t inode);
  // From a registration routine: subscribes the mounted directory.
  void subscribeForChangesInRoot(Socket& socket, std::uint16_t events,
                                 std::uint16_t subscriptionFlags);
  // Runs `routine` after every new registration; the caller keeps the guard
  // and decides its fate.
  RegistrationGuard addConnectionListener(RegistrationRoutine routine);
  // Removes the service's own registration routine (before shutdown).
  void removeConnectionListeners() EXCLUDES(registrationsMutex_);
  // The volume's receiver of other clients' changes, called on the
  // dispatcher's thread one notification at a time.
  void setNotificationHandler(MetadataNotificationsDispatcher::Handler handler);
  std::uint32_t sessionId() const;
  VyrVersion masterVersion() const;

 private:
  friend class MetadataServiceTestPeer;

  CacheKey makeKey(const std::string& path) const;

  // Both attribute timeouts 0: the attributes cache is neither read nor
  // invalidated.
  bool attributesCacheInUse() const;

  // What the cache holds of `key`: nothing on a miss, kOk and the
  // attributes in `out` on a hit, the status of a cached negative answer.
  std::optional<VyrStatus> findCachedAttributes(CacheKey& key, LookupResult& out);
  // The attributes from the cache or the master into `out`, and kOk; else
  // the master's status, which is cached as a negative answer, or the
  // status of a cached negative answer.
  VyrStatus lookupAttributes(CacheKey& key, LookupResult& out);
  // lookupAttributes with a status raised as VyrError.
  LookupResult getAttributes(CacheKey& key);
  // The parent directory of a name being created, removed or moved: only its
  // inode counts, and that stays known after this client changed the
  // directory's entries (`invalidateEntriesOf`).
  LookupResult getParent(CacheKey& key);
  // After this client changed the entries of a directory: its attributes are
  // stale, its inode is not.
  void invalidateEntriesOf(CacheKey& key);
  // After this client created the node of `keys`: the master's answer for
  // it, and the parent's entries changed.
  void cacheCreated(NodeKeys& keys, const NodeResult& result, std::uint64_t attributesGeneration,
                    std::uint64_t xattrGeneration);
  // What an answer of the master tells of a name: it answers for the name
  // (a look-up or listing of it, or a change that made it), or it was asked
  // of the node by its inode (an open, a setattr, a removal's answer for the
  // folder) and tells nothing of whether the name still leads there. The
  // latter refreshes the node's attributes under the name, which keeps the
  // deadline of its own answer (`MetadataCache::update`).
  enum class AnswerFor { kName, kNode };
  // Stores attributes sampled at `attributesGeneration` (and the absence of
  // extended attributes at `xattrGeneration`). `invalidateIfRefused`: an
  // answer that was refused leaves no other answer for the name.
  void cacheAttributes(std::string_view key, LookupResult result,
                       std::uint64_t attributesGeneration, std::uint64_t xattrGeneration,
                       bool invalidateIfRefused, AnswerFor answerFor = AnswerFor::kName);
  // An answer for the node of `inode` stored over the name's entry, which
  // must hold that node (`MetadataCache::update`).
  bool updateNode(std::string_view key, LookupCacheEntry entry, std::uint64_t attributesGeneration);
  // Whether the name's valid entry holds exactly this answer.
  bool holdsAnswer(std::string_view key, std::uint32_t inode, const Attributes& attributes);
  void invalidateNode(CacheKey& key);
  void invalidateXattrs(CacheKey& key);
  // What `invalidateNode` drops besides the attributes.
  void invalidateXattrsAndAcl(CacheKey& key);
  void invalidateSubtree(CacheKey& key);

  // After every new registration: every stored subscription, in inode order,
  // on the registration socket; failures are ignored.
  void resubscribeAll(Socket& socket) EXCLUDES(subscriptions_->mutex);
  void cleanupCaches();

  // The handler of 4558, on the master dispatcher thread.
  void onMetadataChanged(const NetworkPacket& packet);
  // Counts, logs and queues a change of another client, and invalidates
  // what it made stale.
  void handleExternalChange(MetadataNotificationsDispatcher::Notification notification);

  struct Subscription {
    std::uint16_t events = 0;
    std::uint16_t flags = 0;
    // Its number among the subscriptions made, so that a refusal forgets the
    // one it answers and not one made after it.
    std::uint64_t made = 0;
    // The attributes cache's generation from which on a sample was taken
    // after the subscription's request went out in the current session: the
    // master holds the subscription before it answers a request asked then.
    // kNeverWatched until it went out.
    std::uint64_t watchedFrom = kNeverWatched;
  };
  static constexpr std::uint64_t kNeverWatched = ~std::uint64_t{0};
  // Whether a subscription of `events` and `flags` with `watchedFrom` tells
  // of a change of a name that was asked at `sampled`, made in the folder
  // subscribed (`parent`) or below it.
  static bool tellsOfNames(std::uint16_t events, std::uint16_t flags, std::uint64_t watchedFrom,
                           std::uint64_t sampled, bool parent);
  // The subscriptions made again for every new session; shared with the
  // handlers of the master's answers, which may come after this service.
  struct Subscriptions {
    Mutex mutex;
    std::map<std::uint32_t, Subscription> byInode GUARDED_BY(mutex);
    std::uint64_t made GUARDED_BY(mutex) = 0;
    // The renewals of the subscriptions begun, one per new session.
    std::uint64_t sessions GUARDED_BY(mutex) = 0;
  };

  // Whether the master's refusal of a namespace change is the change's own
  // result: an attempt of its request that went out on a connection lost
  // before the answer may have been carried out before the repeat that was
  // refused (metadata_service_namespace.cc). Each looks at the master's
  // namespace as it is now, past the caches; nullopt when it shows
  // something else, and the refusal stands.
  // A node of `type` under `name` in `parent`, made at or after `since`
  // (wall-clock seconds) and empty.
  std::optional<NodeResult> madeByLostAttempt(std::uint32_t parent, const std::string& name,
                                              std::uint8_t type, std::uint32_t since);
  // `movedInode` under the target name, and no source name.
  std::optional<NodeResult> movedByLostAttempt(std::uint32_t sourceParent,
                                               const std::string& sourceName,
                                               std::uint32_t targetParent,
                                               const std::string& targetName,
                                               std::uint32_t movedInode);
  // The master's entry of `name` in `parent`; nullopt when it has none.
  std::optional<LookupResult> lookUpAtMaster(std::uint32_t parent, const std::string& name);

  // A LookupResult for the caches: the name only when lookups ignore case.
  static LookupResult lookupResultOf(std::uint32_t inode, const Attributes& attributes,
                                     const std::string& name);

  const FileServicesTimings timings_;
  DataService* const dataService_;
  MasterClient* const masterClient_;
  ReplayLog* const replayLog_;
  const MetadataServiceStats& stats_;
  MetadataCache<LookupCacheEntry> attributesCache_;
  const std::shared_ptr<Subscriptions> subscriptions_ = std::make_shared<Subscriptions>();
  MetadataCache<std::string> aclCache_;
  MetadataCache<VyrVolumeStats> statfsCache_;
  MetadataCache<XattrCacheEntry> xattrCache_;
  PeriodicThread cleanupThread_;
  MetadataNotificationsDispatcher notificationsDispatcher_;
  MetadataChangeLogSink changeLog_;
  Mutex registrationsMutex_;
  std::list<RegistrationGuard> registrations_ GUARDED_BY(registrationsMutex_);
  mutable Mutex rootAttributesMutex_;
  LookupResult rootAttributes_ GUARDED_BY(rootAttributesMutex_);
  // `Subscription::watchedFrom` of the mounted directory's subscription with
  // its subtree, made at every new session (`subscribeForChangesInRoot`),
  // for the names' changes.
  std::atomic<std::uint64_t> rootWatchedFrom_{kNeverWatched};
};
