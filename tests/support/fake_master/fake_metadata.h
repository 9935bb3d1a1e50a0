// The fake cluster's small in-memory model of a cluster's metadata, for the
// file services' tests: a namespace (inodes from 1, the root), the files each
// session holds open with its sharing pair, byte-range locks, mandatory
// ranges, metadata-change subscriptions, and "virtual sessions" that stand in
// for other clients and push what they cause to the real ones.
//
// Every FakeServer answers from this model the request types below when
// neither a script nor the reply table (FakeServer::setReply) claims the
// request; the session of a request is the one granted or reclaimed on its
// connection (0 before that). Answers (request -> reply):
//   404 access          405 status 0 (3 for an unknown inode)
//   402 fsStats         403: total, available, 0, 0, the number of inodes;
//                       after setTotalSpace, available = total - the sum of
//                       the file lengths (never below 0)
//   4407 lookup v0      path below a parent, "/" separated; flag 0x01 follows
//                       symbolic links, 0x02 ignores case; 4408 v2 (inode,
//                       attributes, stored name) or v1 (setLookupReplyVersion),
//                       v0 status 3 when missing
//   428 getDir          429: ".", ".." (the root's ".." is itself), then the
//                       children in name order; status 3 / 2 (not a directory)
//   1541 getQuota v2    1542 v1 with one entry (setQuota), or two (setQuotaEntryCount)
//   4420/4422           status: 3 missing, 7 non-empty directory, else 0
//   1416 mknod/1418 mkdir  v1 inode and attributes; 5 exists, 3 no parent,
//                       10 at the directory's child limit
//   4424/4426           unlink/rmdir: v1 with the parent's attributes; 3, 7;
//                       a file some session has open stays, by its inode,
//                       until its last release (4600, or an open set without it)
//   420/422             legacy: status form
//   4428 / 424          rename: v1 inode, attributes, both parents' / legacy
//   410 setattr         411: attributes (mask 32 mtime, 64 atime, else mode)
//                       (times: see setClock; the attributes' fifth word is
//                       the ctime)
//   468 makeSnapshot    469 status 0
//   4554/4556           subscribe / unsubscribe the session (status 0)
//   4559 broadcast      4558 with event 0x40 to the other subscribers
//   4430 open v0        4431 v1 attributes (v2 with the node group when one is
//                       set); 63 when the access conflicts with another
//                       session's share mode, or its access with ours; 3
//   430 legacy open     431 attributes
//   4600 / 4602         release / update access, status 0
//   499 / 4499          replace the session's open set; a sharing conflict
//                       found there is pushed to it as 4496 (inode, 63)
//   1464 truncate       1465 v1 attributes, or v2 (previous length, lock ID)
//                       while setTruncateLockId is non-zero (then 1497 applies)
//   1497 truncateEnd    1498 v1 attributes
//                       (a completed truncation is told to the truncate
//                       listener, after the model's mutex is released)
//   4484 exchangeData   4485 status 0, the two files' lengths and flags swapped
//                       (and told to the exchange listener)
//   4590 range locks    replaces the session's set on the inode; an overlap
//                       with another session's range where either side is
//                       exclusive (flag bit 0 clear) answers 60 and, when the
//                       request may wait (field 0), remembers the waiter; a set
//                       that shrinks pushes 4592 to the waiters and the other
//                       holders of the inode
//   4576 listLocks      4577 v1: every session's locks on the inode (0: all),
//                       each inode, path, session, flags, start, end
//   4578 listOpenFiles  4579 v1: inode, path, session, access, share
//   4572 unlockFile     4573 status 0
// 4575, 4595 and 4606 are recorded only.
//
// Threads: called by the servers' connection threads and the test's thread;
// the model's mutex guards everything and is never held while a packet is
// sent (pushes are collected and sent after it is released).

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "support/fake_master/wire.h"

namespace fake_master {

// One byte range of a lock set (end exclusive); flags: 1 shared, 2 non-POSIX,
// 4 mandatory.
struct LockRange {
  std::uint32_t flags = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const LockRange&) const = default;
};

struct Node {
  std::uint32_t inode = 0;
  char type = 'f';  // 'f' file, 'd' directory, 'l' symbolic link
  std::uint16_t mode = 0644;
  std::uint64_t length = 0;
  std::uint64_t flags = 0;  // 0x1 no extended attributes, 0x2 object storage
  std::uint32_t atime = 0;
  std::uint32_t mtime = 0;
  std::uint32_t ctime = 0;
  std::string name;
  std::uint32_t parent = 0;
  std::map<std::string, std::uint32_t> children;
  // The children's names by their lower-case spelling, for look-ups that
  // ignore case (kept by `addChild` and `eraseChild`).
  std::multimap<std::string, std::string> foldedNames;
  std::string target;  // of a symbolic link
  std::optional<std::size_t> childLimit;
};

// The attributes pack of a node: 47 bytes when it has flags, else 35.
Bytes encodeAttributes(const Node& node);

// A subscription to metadata changes (4554) as the client sent it, read from
// the whole packet (std::runtime_error when it is cut short or runs on).
struct SubscribeRequest {
  std::uint32_t inode = 0;
  std::uint16_t events = 0;
  std::uint16_t flags = 0;
};
SubscribeRequest decodeSubscribeRequest(const Bytes& packet);
// matocl::metadataChanged in versions 0 to 3.
Bytes metadataChangedPacket(std::uint32_t version, std::uint32_t inode, const std::string& path,
                            const std::string& directory, std::uint16_t events,
                            std::uint32_t flags = 0);

// The fields of the requests that tests look into, read from whole packets
// as the client sent them (std::runtime_error when one is cut short).
struct OpenRequest {
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint8_t mode = 0;
  std::uint32_t access = 0;  // the sharing pair; a legacy open (430) has none
  std::uint32_t share = 7;
};
// 4430, or the legacy 430.
OpenRequest decodeOpenRequest(std::span<const std::uint8_t> packet);

struct AccessUpdate {
  std::uint32_t inode = 0;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
};
// 4602.
AccessUpdate decodeAccessUpdate(std::span<const std::uint8_t> packet);

struct TruncateEndRequest {
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t length = 0;
  std::uint32_t lockId = 0;
};
// 1497.
TruncateEndRequest decodeTruncateEndRequest(std::span<const std::uint8_t> packet);

struct MetadataBroadcast {
  std::uint32_t inode = 0;
  std::uint16_t events = 0;
};
// 4559, nothing after its fields.
MetadataBroadcast decodeMetadataBroadcast(std::span<const std::uint8_t> packet);

// The inode that opens a request's fields (after the message ID where the type
// carries one): 4600 release, 4559 broadcast and the other per-file requests.
std::uint32_t inodeOfRequest(std::span<const std::uint8_t> packet);

class MetadataModel {
 public:
  // Sends a packet to a session's newest connection; set by the cluster.
  using PushFunction = std::function<void(std::uint32_t session, const Bytes& packet)>;
  // Told the inode and the new length of every truncation a session
  // completed (1464 answered with attributes, or 1497); the chunk data beyond
  // the length is the listener's (vyr-minicluster drops it).
  using TruncateListener = std::function<void(std::uint32_t inode, std::uint64_t length)>;
  // Told the two inodes of every exchangeData (4484) answered with status 0,
  // after the mutex is released; their chunks are the listener's to swap.
  using ExchangeListener = std::function<void(std::uint32_t first, std::uint32_t second)>;
  // Told the inode of every file that left the model for good (its last name
  // and its last open gone), after the mutex is released; the file's chunks
  // are the listener's to free (vyr-minicluster drops them).
  using RemoveListener = std::function<void(std::uint32_t inode)>;
  // Seconds since 1970, for the times of the nodes.
  using Clock = std::function<std::uint32_t()>;

  MetadataModel();
  void setPush(PushFunction push);
  // Back to an empty root and no sessions' state.
  void reset();

  // ---- namespace
  std::uint32_t addDirectory(std::uint32_t parent, const std::string& name,
                             std::uint16_t mode = 0755);
  std::uint32_t addFile(std::uint32_t parent, const std::string& name, std::uint64_t length = 0,
                        std::uint64_t flags = 0, std::uint16_t mode = 0644);
  std::uint32_t addSymlink(std::uint32_t parent, const std::string& name,
                           const std::string& target);
  void setChildLimit(std::uint32_t directory, std::size_t limit);
  // File lengths as the chunk answers change them (FakeMasterChunks after
  // useMetadataLengths): set outright, or raised to at least `length` (a
  // write, whose end moves the modification time unless the client asked
  // that it stay). An unknown inode is left alone.
  void setFileLength(std::uint32_t inode, std::uint64_t length);
  void growFileLength(std::uint32_t inode, std::uint64_t length, bool keepMtime = false);
  std::optional<Node> node(std::uint32_t inode) const;
  // The inode at an absolute path ("/" is 1), without following links.
  std::optional<std::uint32_t> find(const std::string& path) const;
  std::string pathOf(std::uint32_t inode) const;

  // ---- answers
  void setLookupReplyVersion(std::uint32_t version);  // 2 (default) or 1
  void setQuota(std::uint64_t limit, std::uint64_t used);
  void setQuotaEntryCount(std::uint32_t count);  // 1 by default; 2 to test the error
  void setStatistics(std::uint64_t total, std::uint64_t available);
  // Statistics from the namespace: `total`, and what the files leave of it.
  void setTotalSpace(std::uint64_t total);
  void setTruncateListener(TruncateListener listener);
  void setExchangeListener(ExchangeListener listener);
  void setRemoveListener(RemoveListener listener);
  // With a clock, nodes carry times as a master sets them: atime, mtime and
  // ctime at creation; mtime and ctime at each write (growFileLength, unless
  // its chunk's unlock carries the disable-mtime flag) and
  // truncation, ctime at each setattr, and a directory's mtime and ctime when
  // a name is added to it or removed from it. Without one (the default) the
  // times stay 0 unless setattr sets them.
  void setClock(Clock clock);
  void setNodeGroup(std::string group);  // non-empty: 4431 v2
  void setTruncateLockId(std::uint32_t lockId);
  // Version of the 4558 pushes (3 by default).
  void setMetadataChangedVersion(std::uint32_t version);
  // Confirmation mode of the 4605 pushes (0 by default).
  void setConfirmationMode(std::uint8_t mode);

  // ---- state of the real sessions
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> openFiles(
      std::uint32_t session) const;  // inode -> (access, share)
  std::vector<LockRange> locks(std::uint32_t session, std::uint32_t inode) const;
  std::set<std::uint32_t> waiters(std::uint32_t inode) const;
  std::map<std::uint32_t, std::uint16_t> subscriptions(std::uint32_t session) const;

  // ---- virtual sessions: other clients. `session` is any ID not granted to
  // a real client (for example 1000 and up). The operations return the
  // status the master would give that client.
  std::uint8_t virtualOpen(std::uint32_t session, std::uint32_t inode, std::uint32_t access = 1,
                           std::uint32_t share = 7);
  void virtualClose(std::uint32_t session, std::uint32_t inode);
  // Replaces the session's range set on the inode, as 4590 would.
  std::uint8_t virtualLock(std::uint32_t session, std::uint32_t inode,
                           std::vector<LockRange> ranges);
  void virtualUnlock(std::uint32_t session, std::uint32_t inode) {
    virtualLock(session, inode, {});
  }
  // Replaces the session's mandatory ranges on the inode and pushes 4605.
  void virtualSetMandatory(std::uint32_t session, std::uint32_t inode,
                           std::vector<LockRange> ranges);
  // Namespace changes by another client; each pushes 4558 to subscribers
  // (and 4551 to the holders of a truncated file).
  std::uint32_t virtualCreate(std::uint32_t session, std::uint32_t parent, const std::string& name,
                              bool directory = false);
  std::uint8_t virtualDelete(std::uint32_t session, std::uint32_t parent, const std::string& name);
  std::uint8_t virtualRename(std::uint32_t session, std::uint32_t parent, const std::string& name,
                             std::uint32_t newParent, const std::string& newName);
  std::uint8_t virtualTruncate(std::uint32_t session, std::uint32_t inode, std::uint64_t length);

  // The answer to a request of `session`, or nothing when the model does not
  // answer that type. Called by the servers.
  std::optional<Bytes> answer(std::uint32_t session, const Bytes& packet);

 private:
  struct Pending {
    std::uint32_t session;
    Bytes packet;
  };
  struct Subscription {
    std::uint16_t events;
    std::uint16_t flags;
  };

  std::uint32_t addNode(std::uint32_t parent, const std::string& name, Node node) REQUIRES(mutex_);
  std::optional<Bytes> answerLocked(std::uint32_t session, const Bytes& packet,
                                    std::vector<Pending>& pushes) REQUIRES(mutex_);
  std::string pathLocked(std::uint32_t inode) const REQUIRES(mutex_);
  std::optional<std::uint32_t> resolve(std::uint32_t parent, const std::string& path, bool follow,
                                       bool ignoreCase, int depth = 0) const REQUIRES(mutex_);
  std::uint8_t openLocked(std::uint32_t session, std::uint32_t inode, std::uint32_t access,
                          std::uint32_t share) REQUIRES(mutex_);
  bool conflicts(std::uint32_t session, std::uint32_t inode, std::uint32_t access,
                 std::uint32_t share) const REQUIRES(mutex_);
  std::uint8_t lockLocked(std::uint32_t session, std::uint32_t inode, bool mayWait,
                          std::vector<LockRange> ranges, std::vector<Pending>& pushes)
      REQUIRES(mutex_);
  void notifyChange(std::uint32_t changer, std::uint32_t inode, std::uint16_t events,
                    std::vector<Pending>& pushes) REQUIRES(mutex_);
  void pushMandatory(std::uint32_t inode, std::vector<Pending>& pushes) REQUIRES(mutex_);
  // Erases a node that left the namespace, or keeps it as reserved while a
  // session has it open; erases the reserved nodes that nobody has open.
  // Erased files wait in `erasedFiles_` for the remove listener.
  void eraseOrReserveLocked(std::uint32_t inode) REQUIRES(mutex_);
  void dropClosedReservedLocked() REQUIRES(mutex_);
  void eraseLocked(std::uint32_t inode) REQUIRES(mutex_);
  // Tells the remove listener of the erased files; called without the mutex.
  void tellRemoved() EXCLUDES(mutex_);
  // The node's mtime and ctime (and atime with `access`) set to the clock's
  // time, when there is a clock.
  void stampLocked(std::uint32_t inode, bool access = false) REQUIRES(mutex_);
  std::uint8_t removeLocked(std::uint32_t parent, const std::string& name, bool directoryOnly,
                            bool fileOnly) REQUIRES(mutex_);
  std::uint8_t renameLocked(std::uint32_t parent, const std::string& name, std::uint32_t newParent,
                            const std::string& newName, std::uint32_t& moved) REQUIRES(mutex_);
  void send(std::vector<Pending> pushes) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  PushFunction push_;
  std::map<std::uint32_t, Node> nodes_ GUARDED_BY(mutex_);
  std::uint32_t nextInode_ GUARDED_BY(mutex_) = 2;
  std::uint32_t lookupVersion_ GUARDED_BY(mutex_) = 2;
  std::uint64_t quotaLimit_ GUARDED_BY(mutex_) = 0;
  std::uint64_t quotaUsed_ GUARDED_BY(mutex_) = 0;
  std::uint32_t quotaEntries_ GUARDED_BY(mutex_) = 1;
  std::uint64_t totalSpace_ GUARDED_BY(mutex_) = 1ull << 40;
  std::uint64_t availableSpace_ GUARDED_BY(mutex_) = 1ull << 39;
  bool availableFromFiles_ GUARDED_BY(mutex_) = false;
  TruncateListener truncateListener_ GUARDED_BY(mutex_);
  ExchangeListener exchangeListener_ GUARDED_BY(mutex_);
  RemoveListener removeListener_ GUARDED_BY(mutex_);
  Clock clock_ GUARDED_BY(mutex_);
  std::vector<std::uint32_t> erasedFiles_ GUARDED_BY(mutex_);
  std::string nodeGroup_ GUARDED_BY(mutex_);
  std::uint32_t truncateLockId_ GUARDED_BY(mutex_) = 0;
  std::uint32_t changedVersion_ GUARDED_BY(mutex_) = 3;
  std::uint8_t confirmationMode_ GUARDED_BY(mutex_) = 0;
  // session -> inode -> (access, share)
  std::map<std::uint32_t, std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> opens_
      GUARDED_BY(mutex_);
  // inode -> session -> ranges
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<LockRange>>> locks_
      GUARDED_BY(mutex_);
  std::map<std::uint32_t, std::set<std::uint32_t>> waiters_ GUARDED_BY(mutex_);
  // Files removed while a session had them open: out of the namespace, kept
  // (readable by inode, as a real master keeps them) until no session has
  // them open.
  std::set<std::uint32_t> reserved_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<LockRange>>> mandatory_
      GUARDED_BY(mutex_);
  std::map<std::uint32_t, std::uint64_t> changeIds_ GUARDED_BY(mutex_);
  // session -> inode -> subscription
  std::map<std::uint32_t, std::map<std::uint32_t, Subscription>> subscriptions_ GUARDED_BY(mutex_);
};

}  // namespace fake_master
