// The nodes of one FUSE session: a node for each inode that the kernel knows
// of the mount, found by the number the kernel names it with.
//
// A node is a name in its parent's node (the root is "\" in the kit); its
// kit path is built from the names up to the root. A node stays while the
// kernel holds it: each entry the kernel is given counts one look-up, and
// FORGET drops them; the root is never dropped. A rename moves the node, and
// with it everything below. A node stands for one file for its whole life:
// attributes of another file never reach it (the kernel's descriptors, pages
// and size of the node are that file's), but for a node with no open file of
// the kernel's: an open through it may take it over for the file its name
// leads to now (`takeOver`), since the kernel drops the pages it kept of the
// node's old file at that open and looks again at its attributes.
//
// The rules that the callbacks ask of this table, and decide nowhere else:
//
// Names. A node loses its name only when that name is gone:
//  - removed or replaced by this mount's own removal or rename, which the
//    kernel serialises with the look-ups of the names it changes
//    (`removeName`, `renameEnds`);
//  - found gone, or leading to another file, by a request that asked the
//    cluster for the node's name (`lostName`, and `found` for a look-up),
//    only while the node's whole path is still the one that request read
//    (`Name`): no folder on it lost its name meanwhile, and no rename on this
//    mount began or ended that changed it. A rename here changes only the
//    names in the folders it changes (its source's and its target's) and the
//    paths through the names it moves or replaces: each folder counts the
//    renames in it, and each node the renames of it, and a request whose path
//    has none of them never sees the rename. Where one ran, the cluster's
//    answer says nothing of where this mount's nodes are (the node may have
//    left the name, or come back to it), and the request asks again by the
//    node's name as it is then (or answers without deciding).
// Where a folder on the way is what was found gone (moved or removed by
// another client), the folder loses its name and the node keeps its place in
// it, still linked though no name of this mount leads to it; a folder that
// the kernel holds loses it as soon as this mount hears of the change. No
// name relative to a folder without a name reaches the cluster: its old path
// may lead to another folder by now. A node without a name lives on (with a
// link count of 0) for the kernel's descriptors of it; no other name ever
// stands in for it. An open may still reach it by the name, through the
// kernel's entry of it that a thread found before the name went, or that the
// kernel still keeps when the name went behind its back: the node keeps
// where its name was until the kernel is told to drop that entry, and which
// threads were answered ESTALE for an open of it (`staleOpen`).
//
// Attributes. What a node keeps of its file's attributes is what this process
// last sent the kernel of them (`attributesOf`), not what the kernel holds,
// which only the kernel knows: it drops a reply of a look-up, listing or
// getattr that another change of the node's attributes overtook, but applies
// the reply of a setattr as it is. So a reply is tagged with how often the
// node had told when its question went out (`Name::told`, `toldCount`), and
// `remember` says when another reply went out meanwhile (`overtaken`): a
// reply that the kernel applies unchecked then asks again rather than be
// sent. Nothing else is decided from the record: an open has the kernel look
// again at the attributes and drop its pages where they changed, and the
// record answers the kernel only where nothing better can (a node without a
// name whose file the cluster cannot tell of now, or a held file while the
// cluster does not answer).
//
// Owned by `FuseSessions`, one per session; the session's requests find it as
// their user data, and with it the operations that serve them. Threads:
// libfuse's request threads, and the kit's notifier thread resolving a change.
// `mutex_` guards the nodes; it is never held while an event runs, and the
// listing-ahead's lock is taken under it when a directory's node goes.
// `receipts_` counts the loop threads' takings of requests from the device
// (`FuseOperations`).

#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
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

  explicit FuseNodes(FuseOperations& operations);
  FuseNodes(const FuseNodes&) = delete;
  FuseNodes& operator=(const FuseNodes&) = delete;

  FuseOperations& operations() const { return operations_; }
  void setSession(fuse_session* session) { session_ = session; }
  fuse_session* session() const { return session_; }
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

  // A node's name as a request read it: its kit path, the folder its last
  // name is in (0 for the root), how many renames on this mount that change
  // the path had begun or ended by then (in that folder, or of a folder on
  // the way), and how often the node the name led to had told the kernel of
  // its attributes (0 when it led to none).
  struct Name {
    std::u16string path;
    std::uint64_t folder = 0;
    std::uint64_t renames = 0;
    std::uint64_t told = 0;
  };
  // The name of a node, or of a name in a directory node; nothing when a
  // node on the way has no name (removed) or is unknown.
  std::optional<Name> nameOf(std::uint64_t node) EXCLUDES(mutex_);
  std::optional<Name> nameOf(std::uint64_t parent, std::u16string_view name) EXCLUDES(mutex_);
  // Whether the cluster's answer for `name` still tells where this mount's
  // nodes are: its path leads the same way, and no rename here that changes
  // it began or ended since it was read.
  bool current(const Name& name) EXCLUDES(mutex_);

  // The kernel is given the entry of `name` in `parent` with attributes `st`:
  // its node, counted one look-up more. `zeroId`: the file reported no id,
  // and the node numbers it (st_ino) itself. A node of another file that the
  // name led to until now loses it (`tellUnnamed`). `asked`: the look-up's answer came for that
  // name as it read it; when a rename here began or ended since, an answer that is not the name's
  // node's file says nothing of the name now: 0, changing nothing, and the caller asks again.
  // Without `asked` (a name this mount has just made or opened, in a directory the kernel holds
  // locked), the answer holds.
  std::uint64_t found(std::uint64_t parent, const std::u16string& name, struct stat& st,
                      bool zeroId, const Name* asked = nullptr) EXCLUDES(mutex_);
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
  // The node, still named as `name` read it, becomes the node of `st`'s file
  // when no open file but the calling open's is on it and no rename here ran
  // since; whether it did.
  bool takeOver(std::uint64_t node, const Name& name, struct stat& st, bool zeroId)
      EXCLUDES(mutex_);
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
  // The cluster found the node's `name` gone, or leading to another file, as
  // a request that read it asked: the node loses it while its path is still
  // that name (see the rules above); whether it did. The kernel
  // may still hold an entry of the name that leads to the node. A node with a
  // file open on it that loses its name behind the kernel's back (here, or in
  // `found`) has the kernel look again at its attributes (`tellUnnamed`), so
  // that its descriptors show a link count of 0 at once.
  bool lostName(std::uint64_t node, const Name& name) EXCLUDES(mutex_);
  // An open of the node, which no name leads to, by the kernel's thread
  // `opener`: the thread's first is answered ESTALE (`first`), since the
  // thread may have come by a name that led to the node when it looked it
  // up, and its retry looks the name up again; an open that reaches the
  // node after that came through the node itself. `kept`: where the name
  // was, when the kernel may still hold an entry of it, which the caller has
  // it drop (once).
  struct StaleOpen {
    bool first = false;
    std::optional<Place> kept;
  };
  StaleOpen staleOpen(std::uint64_t node, std::uint32_t opener) EXCLUDES(mutex_);
  // A rename on this mount: `renameBegins` before the volume's rename, and
  // `renameEnds` after it, with `moved` when it was done: the node at the
  // old name is the one at the new name now, and what was there has no name
  // any more.
  struct Renaming {
    Place from;
    Place to;
    // The nodes at the two names as it began (0: none known).
    std::uint64_t moving = 0;
    std::uint64_t replaced = 0;
  };
  Renaming renameBegins(Place from, Place to) EXCLUDES(mutex_);
  void renameEnds(const Renaming& renaming, bool moved) EXCLUDES(mutex_);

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
    std::int64_t fileId = 0;
    bool zeroId = false;
    bool directory = false;
    std::optional<struct stat> attributes;
    // How often the kernel was told of the file's attributes or size.
    std::uint64_t told = 0;
    // Renames on this mount, how many began or ended and how many run now:
    // in the folder, and of the node itself (moved, or replaced).
    std::uint64_t renamesIn = 0;
    std::uint64_t renamesInUnderWay = 0;
    std::uint64_t renamesOf = 0;
    std::uint64_t renamesOfUnderWay = 0;
  };

  // `nameOf` of a node, under the lock.
  std::optional<Name> nodeNameLocked(std::uint64_t node) REQUIRES(mutex_);
  // The renames that change the names in `folder` (begun or ended in it, or
  // of it or a folder on its way), whether one runs now, and with `names`
  // the names on the way, nearest first; false when a folder on the way has
  // no name (or is unknown).
  bool wayLocked(std::uint64_t folder, std::uint64_t& renames, bool& underWay,
                 std::vector<const std::u16string*>* names) REQUIRES(mutex_);
  // `name` as read now of the name in `folder` (0: the root itself).
  std::optional<Name> nameLocked(std::uint64_t folder, std::u16string_view name) REQUIRES(mutex_);
  // Counts a rename's beginning (`begins`) or end in `count` and `underWay`
  // of a node, when it is still there.
  void countRename(std::uint64_t node, std::uint64_t Node::*count, std::uint64_t Node::*underWay,
                   bool begins) REQUIRES(mutex_);
  void countRenaming(const Renaming& renaming, bool begins) REQUIRES(mutex_);
  bool currentLocked(const Name& name) REQUIRES(mutex_);
  static bool sameFile(const Node& node, const struct stat& st, bool zeroId);
  void unname(std::uint64_t node) REQUIRES(mutex_);
  std::uint64_t foundLocked(std::uint64_t parent, const std::u16string& name, struct stat& st,
                            bool zeroId, const Name* asked, std::uint64_t& replaced)
      EXCLUDES(mutex_);
  void tellUnnamed(std::uint64_t node) EXCLUDES(mutex_);
  // Drops a node that the kernel forgot and no name leads to.
  void dropIfUnused(std::uint64_t node) REQUIRES(mutex_);
  // Records `st` as what the node tells now.
  void applyAttributes(std::uint64_t id, Node& node, struct stat& st, bool zeroId) REQUIRES(mutex_);

  FuseOperations& operations_;
  fuse_session* session_ = nullptr;
  std::atomic<double> cacheSeconds_{0};
  FuseReadAhead readAhead_;
  FuseListingAhead listingAhead_;

  FuseReceipts receipts_;
  Mutex mutex_;
  std::unordered_map<std::uint64_t, Node> nodes_ GUARDED_BY(mutex_);
  std::map<std::pair<std::uint64_t, std::u16string>, std::uint64_t> names_ GUARDED_BY(mutex_);
  std::uint64_t next_ GUARDED_BY(mutex_) = kRoot + 1;
};
