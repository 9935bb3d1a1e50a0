// The nodes of one FUSE session: a node for each inode that the kernel knows
// of the mount, found by the number the kernel names it with.
//
// A node is a name in its parent's node (the root is "\" in the kit); its
// kit path is built from the names up to the root. A node stays while the
// kernel holds it: each entry the kernel is given counts one look-up, and
// FORGET drops them; the root is never dropped. A name that is removed, or
// that a rename replaces, no longer leads to its node, which lives on without
// a name (with a link count of 0) for the kernel's descriptors of it; no
// other name ever stands in for it. An open may still reach such a node by
// the name, through the kernel's entry of it that a thread found before the
// name went, or that the kernel still keeps when the
// name went behind its back (this mount found it gone in the cluster, or
// leading to another file there): the node keeps where its name was until
// the kernel is told to drop that entry, and which threads were answered
// ESTALE for an open of it (`staleOpen`). A rename moves the node, and with it
// everything below. A look-up that finds another file under
// a name (another id or type) gives the name a new node. A node stands for
// one file for its whole life: attributes of another file never reach it
// (the kernel's descriptors, pages and size of the node are that file's),
// but for a node with no open file of the kernel's: an open through it may
// take it over for the file its name leads to now, since the kernel drops
// the pages it kept of the node's old file at that open and looks again at
// its attributes (until such a reply reaches it, it may still hold the old
// file's length).
// What the node last told the kernel of its file (its attributes, the size
// that its writes gave it since) is kept with it.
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

  explicit FuseNodes(FuseOperations& operations) : operations_(operations) {}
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

  // The kit path of a node, or of a name in a directory node; nothing when a
  // node on the way has no name (removed) or is unknown.
  std::optional<std::u16string> pathOf(std::uint64_t node) EXCLUDES(mutex_);
  std::optional<std::u16string> pathOf(std::uint64_t parent, std::u16string_view name)
      EXCLUDES(mutex_);

  // The kernel is given the entry of `name` in `parent` with attributes `st`:
  // its node, counted one look-up more. `zeroId`: the file reported no id,
  // and the node numbers it (st_ino) itself. `replaced`, when given, is set
  // to the node of another file that the name led to until now and that a
  // file is open on (0: none), which tells a link count of 0 from now on.
  std::uint64_t found(std::uint64_t parent, const std::u16string& name, struct stat& st,
                      bool zeroId, std::uint64_t* replaced = nullptr) EXCLUDES(mutex_);
  // The kernel forgot `count` look-ups of the node.
  void forget(std::uint64_t node, std::uint64_t count) EXCLUDES(mutex_);

  // The attributes that the node last told, with the node's own number
  // (st_ino) kept for a file without an id; nothing for an unknown node. A
  // node without a name tells a link count of 0.
  std::optional<struct stat> attributesOf(std::uint64_t node) EXCLUDES(mutex_);
  // What the node's file reported now; the number the node gives the kernel
  // as st_ino is put into `st`. False, changing nothing, when the node is
  // unknown or `st` is another file's (its name leads to that one now).
  bool remember(std::uint64_t node, struct stat& st, bool zeroId) EXCLUDES(mutex_);
  // Whether `st` (with `zeroId`: of a file without an id) is the node's file.
  bool holds(std::uint64_t node, const struct stat& st, bool zeroId) EXCLUDES(mutex_);
  // The node, still named, becomes the node of `st`'s file when no open file
  // but the calling open's is on it; whether it did.
  bool takeOver(std::uint64_t node, struct stat& st, bool zeroId) EXCLUDES(mutex_);
  // The files open on the node: an open under way counts from its start,
  // and a file handed to the kernel until its release.
  void opening(std::uint64_t node) EXCLUDES(mutex_);
  void closed(std::uint64_t node) EXCLUDES(mutex_);
  // Whether a file is open on the node (or an open of it under way).
  bool heldOpen(std::uint64_t node) EXCLUDES(mutex_);
  // A change that the node's file took through one of its handles: `change`
  // edits what the node last told, which a node without a name answers with
  // where no handle of its file is there to ask (the name may lead to another
  // file by the time the change is answered); nothing for an unknown node.
  void changeTold(std::uint64_t node, const std::function<void(struct stat&)>& change)
      EXCLUDES(mutex_);
  // How often the node told the kernel of its file's attributes or size (0
  // for an unknown node): a change whose answer from the cluster may be
  // older than what the node told meanwhile compares it before and after.
  std::uint64_t toldCount(std::uint64_t node) EXCLUDES(mutex_);
  // The file's size after a write that ended at `end` (`exact`: a truncation).
  void noteSize(std::uint64_t node, std::int64_t end, bool exact) EXCLUDES(mutex_);
  // Whether the node's name leads to it; whether its file reported no id.
  bool named(std::uint64_t node) EXCLUDES(mutex_);
  bool zeroId(std::uint64_t node) EXCLUDES(mutex_);

  // The name no longer leads to its node: removed by the kernel's request.
  void removeName(std::uint64_t parent, const std::u16string& name) EXCLUDES(mutex_);
  // The node's name is gone in the cluster, or leads to another file there,
  // as this mount found out behind the kernel's back: the kernel may still
  // hold an entry of the name that leads to the node.
  void removeNameOf(std::uint64_t node) EXCLUDES(mutex_);
  // An open of the node, which has no name, by the kernel's thread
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
  // The node at the old name is the one at the new name now; what was there
  // has no name any more.
  void rename(const Place& from, const Place& to) EXCLUDES(mutex_);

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
  };

  std::optional<std::u16string> pathLocked(std::uint64_t node) REQUIRES(mutex_);
  static bool sameFile(const Node& node, const struct stat& st, bool zeroId);
  void unname(std::uint64_t node) REQUIRES(mutex_);
  // Drops a node that the kernel forgot and no name leads to.
  void dropIfUnused(std::uint64_t node) REQUIRES(mutex_);
  void applyAttributes(std::uint64_t id, Node& node, struct stat& st, bool zeroId)
      REQUIRES(mutex_);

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
