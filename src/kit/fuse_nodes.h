// The nodes of one FUSE session: a node for each inode that the kernel knows
// of the mount, found by the number the kernel names it with.
//
// A node is a name in its parent's node (the root is "\" in the kit); its
// kit path is built from the names up to the root. A node stays while the
// kernel holds it: each entry the kernel is given counts one look-up, and
// FORGET drops them; the root is never dropped. A rename moves the node, and
// with it everything below. A node stands for one file for its whole life
// (the kernel's descriptors, pages and size of the node are that file's): an
// open through a node whose name leads to another file now is answered
// ESTALE, and the kernel's retry opens the new file through a node of its
// own (`FuseRetryOpens`); and a file held open here has one node (the
// cluster keeps no hard links): found at a name again, the node that lost
// its name takes it. A folder has one name in its folder: found at
// another one there (moved away and back, or renamed there by another
// client), its node takes that name, and the kernel moves its own entry of
// it; a request through a folder that lost its name looks for it at its
// former name first (`foundAgain`).
//
// Holds. A request holds the names along its path from reading the path
// until the kernel has its answer (`Hold`), as the kernel holds a local file
// system's: each folder on the way shared (the root never moves), and the
// node at its name shared, or exclusively where it changes that name (a
// removal; a rename takes both of its names in one step). A request that
// meets a name held in a way that excludes its own waits, in order of
// arrival, and a change that waits keeps later requests back. So this mount's
// own changes never come between a request's path and the cluster's answer
// for it; only other clients' changes do, and they arrive as the cluster's
// answers and notifications.
//
// Names. A node loses its name only where the name no longer leads to it:
// this mount removed it or renamed another file over it (`removeName`,
// `renamed`), a look-up found another file there (`found`), or the cluster
// found it gone, or leading to another file, as a request that holds it asked
// (`lostName`: decided under the table's lock against the file and the path
// that the node had when the request read it, so a node whose folder lost its
// name meanwhile keeps it). Where a folder on the way is what went (moved or
// removed by another client), the folder loses its name and the node keeps
// its place in it. No name relative to a folder without a name reaches the
// cluster. A node without a name lives on, with a link count of 0, for the
// kernel's descriptors of it; the kernel may still keep an entry of where its
// name was, and the first open of it by each of the kernel's threads is
// answered ESTALE, after that entry is dropped, so that the kernel looks the
// name up again (`staleOpen`).
//
// Attributes. What a node keeps of its file's attributes is what this process
// last sent the kernel of them (`attributesOf`), not what the kernel holds,
// which only the kernel knows: it drops a reply of a look-up, listing or
// getattr that another change of the node's attributes overtook, but applies
// a setattr's as it is. So `remember` says when another reply went out since a
// question was asked (`toldCount`), and a reply that the kernel applies
// unchecked asks again rather than be sent. The record answers the kernel only
// where nothing better can (a node without a name whose file the cluster
// cannot tell of now, or a held file while the cluster does not answer).
//
// Owned by `FuseSessions`, one per session; the session's requests find it as
// their user data, and with it the operations that serve them. Threads:
// libfuse's request threads, and the sessions' checker of changed names.
// `mutex_` guards the nodes and their holds; it is never held while an event
// runs, and the listing-ahead's lock is taken under it when a directory's
// node goes. A thread takes one hold at a time. The kernel's entry
// invalidations wait for its folder locks, which its requests in flight hold:
// none is made while a hold is held (an invalidation of attributes alone
// waits for nothing). `receipts_` counts the loop threads' takings of
// requests from the device (`FuseOperations`).

#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/stats_countable.h"
#include "kit/fuse_listing_ahead.h"
#include "kit/fuse_read_ahead.h"
#include "kit/fuse_receipts.h"
#include "kit/fuse_retry_opens.h"

struct fuse_session;
class FuseOperations;

class FuseNodes {
 public:
  // The kernel's number of the mount's root.
  static constexpr std::uint64_t kRoot = 1;

  // A name in a directory, as the kernel knows it.
  struct Place {
    std::uint64_t parent = 0;
    std::u16string name;
  };

  // Which file a node stands for: its file id (none for a file that reported
  // no id), and whether it is a directory.
  struct FileKey {
    std::int64_t fileId = 0;
    bool zeroId = false;
    bool directory = false;
  };
  static FileKey keyOf(const struct stat& st, bool zeroId) {
    return FileKey{zeroId ? 0 : static_cast<std::int64_t>(st.st_ino), zeroId, S_ISDIR(st.st_mode)};
  }

  // A name as a request read it: its kit path, the folder its last name is
  // in (0 for the root itself), the node it led to (0: none) with that
  // node's file, and how often that node had told the kernel of its
  // attributes.
  struct Name {
    std::u16string path;
    std::uint64_t folder = 0;
    std::uint64_t node = 0;
    FileKey file;
    std::uint64_t told = 0;

    // The last name of the path ("" for the root).
    std::u16string_view last() const;
    // The path of a name in this one, a folder.
    std::u16string pathOf(std::u16string_view name) const;
  };

  // The names a request holds (see the rules above), until it ends or lets
  // them go; empty where a folder on the way has no name (or is unknown).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    explicit operator bool() const { return nodes_ != nullptr; }
    // The name held; `second` is a rename's new one.
    const Name& name() const { return names_[0]; }
    const Name& second() const { return names_[1]; }
    // Lets the names go before the request ends.
    void release();

   private:
    friend class FuseNodes;
    FuseNodes* nodes_ = nullptr;
    // The nodes taken, each exclusively or not.
    std::vector<std::pair<std::uint64_t, bool>> taken_;
    Name names_[2];
  };

  explicit FuseNodes(FuseOperations& operations);
  FuseNodes(const FuseNodes&) = delete;
  FuseNodes& operator=(const FuseNodes&) = delete;

  FuseOperations& operations() const { return operations_; }
  void setSession(fuse_session* session) { session_ = session; }
  fuse_session* session() const { return session_; }
  // The session's FUSE objects are going: no invalidation reaches them any
  // more (one under way ends first).
  void detachSession() EXCLUDES(sessionMutex_);
  // How long the kernel may keep the session's names and attributes, as the
  // session's start found it.
  void setCacheSeconds(double seconds) {
    cacheSeconds_ = seconds;
    listingAhead_.setLifetimeNs(static_cast<std::int64_t>(seconds * 1e9));
  }
  double cacheSeconds() const { return cacheSeconds_; }
  // The kernel's read-ahead window of the session's mount.
  FuseReadAhead& readAhead() { return readAhead_; }
  // Which look-ups list their directory first.
  FuseListingAhead& listingAhead() { return listingAhead_; }
  // The takings of requests from the device under way.
  FuseReceipts& receipts() { return receipts_; }
  // The kernel's retries of opens answered ESTALE.
  FuseRetryOpens& retries() { return retries_; }

  // Holds the node's own path (nothing for the root, which never moves).
  Hold holdNode(std::uint64_t node) EXCLUDES(mutex_);
  // Holds the path of a name in a directory node, with the node at the name
  // exclusively where the request changes the name (`changes`).
  Hold holdName(std::uint64_t folder, std::u16string_view name, bool changes) EXCLUDES(mutex_);
  // Holds a rename's two names, each changed, in one step.
  Hold holdRename(const Place& from, const Place& to) EXCLUDES(mutex_);

  // A folder that another client moved away and back: the nearest folder on
  // the node's way (the node itself included) that has no name (0: none, or
  // the nearest without one is a file), and the name it had, held where the
  // folders on the way to it still have theirs.
  std::uint64_t namelessOnWay(std::uint64_t node) EXCLUDES(mutex_);
  Hold holdFormerName(std::uint64_t folder) EXCLUDES(mutex_);
  // The cluster found the folder `folder` (`st`) at the former name that
  // `former` holds: it has that name again; whether it has.
  bool foundAgain(std::uint64_t folder, const Name& former, const struct stat& st, bool zeroId)
      EXCLUDES(mutex_);

  // The name of a node, as it reads now; nothing when a node on the way has
  // no name or is unknown. A request reads the names it holds.
  std::optional<Name> nameOf(std::uint64_t node) EXCLUDES(mutex_);

  // The kernel is given the entry of `name` in `parent` with attributes `st`:
  // its node, counted one look-up more. `zeroId`: the file reported no id,
  // and the node numbers it (st_ino) itself. A node of another file that the
  // name led to until now loses it. `asked`: the path that the cluster was
  // asked by; where the name's path is another now (a folder on the way lost
  // its name meanwhile), the answer says nothing of it: 0, changing nothing.
  std::uint64_t found(std::uint64_t parent, const std::u16string& name, struct stat& st,
                      bool zeroId, const std::u16string* asked = nullptr) EXCLUDES(mutex_);
  // The kernel forgot `count` look-ups of the node.
  void forget(std::uint64_t node, std::uint64_t count) EXCLUDES(mutex_);

  // The attributes that the node last told, with the node's own number
  // (st_ino) kept for a file without an id; nothing for an unknown node. A
  // node without a name tells a link count of 0.
  std::optional<struct stat> attributesOf(std::uint64_t node) EXCLUDES(mutex_);
  // How often the node told the kernel of its file's attributes or size (0
  // for an unknown node), read before a question whose answer it will tell.
  std::uint64_t toldCount(std::uint64_t node) EXCLUDES(mutex_);
  // What the node's file reported now, to a question that went out when the
  // node had told `askedAt` times; the number the node gives the kernel as
  // st_ino is put into `st`. False, changing nothing, when the node is
  // unknown or `st` is another file's (its name leads to that one now).
  // `overtaken`, when given, is set when the node told another reply since
  // `askedAt`.
  bool remember(std::uint64_t node, struct stat& st, bool zeroId, std::uint64_t askedAt,
                bool* overtaken = nullptr) EXCLUDES(mutex_);
  // Whether `st` (with `zeroId`: of a file without an id) is the node's file.
  bool holds(std::uint64_t node, const struct stat& st, bool zeroId) EXCLUDES(mutex_);
  // The files open on the node: an open under way counts from its start,
  // and a file handed to the kernel until its release.
  void opening(std::uint64_t node) EXCLUDES(mutex_);
  void closed(std::uint64_t node) EXCLUDES(mutex_);
  // Whether a file is open on the node (or an open of it under way).
  bool heldOpen(std::uint64_t node) EXCLUDES(mutex_);
  // A change that the node's file took through one of its handles: `change`
  // edits what the node last told, which a node without a name answers with
  // where no handle of its file is there to ask; nothing for an unknown node.
  void changeTold(std::uint64_t node, const std::function<void(struct stat&)>& change)
      EXCLUDES(mutex_);
  // The file's size after a write that ended at `end` (`exact`: a truncation).
  void noteSize(std::uint64_t node, std::int64_t end, bool exact) EXCLUDES(mutex_);
  // The directory node that the node's name is in (0: none, or the node has
  // no name).
  std::uint64_t folderOf(std::uint64_t node) EXCLUDES(mutex_);
  // Whether the node's name leads to it; whether its file reported no id;
  // whether it is a directory.
  bool named(std::uint64_t node) EXCLUDES(mutex_);
  bool zeroId(std::uint64_t node) EXCLUDES(mutex_);
  bool directory(std::uint64_t node) EXCLUDES(mutex_);

  // The name no longer leads to its node: removed by the kernel's request.
  void removeName(std::uint64_t parent, const std::u16string& name) EXCLUDES(mutex_);
  // This mount renamed `from` to `to`: the node at the old name is the one at
  // the new name now, and what was there has no name any more.
  void renamed(const Place& from, const Place& to) EXCLUDES(mutex_);
  // The cluster found the held `name` gone (`found` null), or leading to the
  // file `found` (with `foundZeroId`): its node loses the name unless it is
  // that file, or no longer the file, the place or the path that `name` read
  // (a folder on the way lost its name meanwhile); whether it did. The
  // kernel may still hold an entry of the name that leads to the node. A
  // node with a file open on it that loses its name behind the kernel's back
  // (here, or in `found`) has the kernel look again at its attributes, so
  // that its descriptors show a link count of 0 at once; but not where the
  // caller answers the kernel with them (`answered`): the kernel drops an
  // answer to its question of the attributes that such a word overtakes, and
  // a read that asked goes on with the length it held.
  bool lostName(const Name& name, const struct stat* found, bool foundZeroId, bool answered = false)
      EXCLUDES(mutex_);
  // An open of the node, which no name leads to, by the kernel's thread
  // `opener`: the thread's first is answered ESTALE (`first`), since the
  // thread may have come by a name that led to the node when it looked it
  // up, and its retry looks the name up again (`former`: its path, by the
  // names that the folders on the way had last); an open that reaches the
  // node after that came through the node itself. `kept`: where the name was,
  // when the kernel may still hold an entry of it, which the caller has it
  // drop (once, holding nothing).
  struct StaleOpen {
    bool first = false;
    std::optional<std::u16string> former;
    std::optional<Place> kept;
  };
  StaleOpen staleOpen(std::uint64_t node, std::uint32_t opener) EXCLUDES(mutex_);

  // For a kit path: where its last name is (the kernel's names only), and
  // the node it leads to (0 when none is known).
  struct Resolved {
    std::uint64_t parent = 0;
    std::u16string name;
    std::uint64_t node = 0;
  };
  std::optional<Resolved> resolve(std::u16string_view path) EXCLUDES(mutex_);

 private:
  // Counted as "objects.FuseNode": the table's size, which must return to
  // what it was once the kernel has forgotten what it was given.
  struct Node : StatsCountable<Node> {
    static std::string statsTypeName() { return "FuseNode"; }

    Place place;
    bool named = true;
    // The name went behind the kernel's back: the kernel may still hold an
    // entry of `place` that leads here.
    bool entryKept = false;
    // The threads whose opens of the node without a name were answered
    // ESTALE.
    std::vector<std::uint32_t> staleOpeners;
    std::uint64_t lookups = 0;
    std::uint64_t openFiles = 0;
    FileKey file;
    std::optional<struct stat> attributes;
    // How often the kernel was told of the file's attributes or size.
    std::uint64_t told = 0;
    // The requests that hold the node shared, and whether one holds it
    // exclusively.
    std::uint32_t sharers = 0;
    bool exclusive = false;
  };

  // What a request asks to hold: up to two paths, each a node's own
  // (`name` unset) or a name in the folder `node`.
  struct Wanted {
    struct Path {
      std::uint64_t node = 0;
      std::optional<std::u16string> name;
      bool changes = false;
    };
    Path paths[2];
    int count = 1;
  };
  // A request that waits for its names.
  struct Waiter {
    const Wanted* wanted;
    // The nodes to take as last computed, and the names read then.
    std::vector<std::pair<std::uint64_t, bool>> nodes;
    Name names[2];
    bool there = false;
    bool granted = false;
  };

  Hold hold(const Wanted& wanted) EXCLUDES(mutex_);
  // Reads the wanted names now, and the nodes to take for them (sorted, each
  // once, exclusive where any path wants it so); false when a folder on the
  // way has no name.
  bool readWantedLocked(const Wanted& wanted, std::vector<std::pair<std::uint64_t, bool>>& nodes,
                        Name* names) REQUIRES(mutex_);
  // Whether no request holds the nodes in a way that excludes taking them.
  bool freeLocked(const std::vector<std::pair<std::uint64_t, bool>>& nodes) REQUIRES(mutex_);
  static bool excludes(const std::vector<std::pair<std::uint64_t, bool>>& one,
                       const std::vector<std::pair<std::uint64_t, bool>>& other);
  void takeLocked(const std::vector<std::pair<std::uint64_t, bool>>& nodes) REQUIRES(mutex_);
  void letGo(Hold& hold) EXCLUDES(mutex_);
  // Hands the waiting requests, in order, what they can take now.
  void grantLocked() REQUIRES(mutex_);

  // The path of the name `name` in `folder` (0: the root itself), with
  // `folders` the folders on the way but the root, nearest first; false when
  // one has no name (`asLast`: by the names they had last, named or not).
  bool pathLocked(std::uint64_t folder, std::u16string_view name, std::u16string& path,
                  std::vector<std::uint64_t>* folders, bool asLast = false) REQUIRES(mutex_);
  std::optional<Name> nameLocked(std::uint64_t folder, std::u16string_view name) REQUIRES(mutex_);
  static bool sameFile(const Node& node, const FileKey& file);
  // Whether two names are one name as the cluster may find it (without
  // regard to case).
  static bool sameSpelling(std::u16string_view one, std::u16string_view other);
  // Takes the node out of the index of nodes by file.
  void unindexLocked(std::uint64_t id, const FileKey& file) REQUIRES(mutex_);
  void unname(std::uint64_t node) REQUIRES(mutex_);
  // Gives the node the name `place`, which leads to nothing here now.
  void giveNameLocked(std::uint64_t node, const Place& place) REQUIRES(mutex_);
  std::uint64_t foundLocked(std::uint64_t parent, const std::u16string& name, struct stat& st,
                            bool zeroId, const std::u16string* asked, std::uint64_t& replaced)
      EXCLUDES(mutex_);
  // Whether the node still has the name that `name` held, by the same path.
  bool stillAtLocked(const Node& node, const Name& name) REQUIRES(mutex_);
  void tellUnnamed(std::uint64_t node) EXCLUDES(mutex_, sessionMutex_);
  // Drops a node that the kernel forgot, no name leads to and no request
  // holds.
  void dropIfUnused(std::uint64_t node) REQUIRES(mutex_);
  // Records `st` as what the node tells now.
  void applyAttributes(std::uint64_t id, Node& node, struct stat& st, bool zeroId) REQUIRES(mutex_);

  FuseOperations& operations_;
  fuse_session* session_ = nullptr;
  // Held around an invalidation that a thread other than the session's
  // requests makes, and around `detachSession`.
  Mutex sessionMutex_;
  bool sessionGone_ GUARDED_BY(sessionMutex_) = false;
  std::atomic<double> cacheSeconds_{0};
  FuseReadAhead readAhead_;
  FuseListingAhead listingAhead_;

  FuseReceipts receipts_;
  FuseRetryOpens retries_;
  Mutex mutex_;
  std::unordered_map<std::uint64_t, Node> nodes_ GUARDED_BY(mutex_);
  std::map<std::pair<std::uint64_t, std::u16string>, std::uint64_t> names_ GUARDED_BY(mutex_);
  // The nodes of each file with a file id (more than one where a folder was
  // found under more than one name, or a file at a name before its node
  // lost another).
  std::unordered_multimap<std::int64_t, std::uint64_t> byFile_ GUARDED_BY(mutex_);
  std::uint64_t next_ GUARDED_BY(mutex_) = kRoot + 1;
  // The requests waiting for names, in order of arrival.
  std::list<Waiter*> waiting_ GUARDED_BY(mutex_);
  std::condition_variable granted_;
};
