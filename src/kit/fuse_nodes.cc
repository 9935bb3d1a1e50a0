/*
 * Keeps the table of inodes that the kernel knows: nodes by number, by parent and name, and by
 * file id, all under `mutex_`. Look-ups create nodes or count them up, `forget` counts them down,
 * and a node goes once no look-up and no hold is left. A request first takes a hold on its path,
 * folders shared and a changed name's node exclusive, and waits in `waiting_` when another is in
 * its way. A node can lose its name and live on, remembering its last place so that it can be
 * found again. Notifications to the kernel are sent under `sessionMutex_`, after `mutex_` is
 * released.
 */
#include "kit/fuse_nodes.h"

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>

#include <algorithm>
#include <vector>

#include "core/text_conversion.h"

namespace {

// File ids given to files that report none, above every cluster inode.
constexpr std::uint64_t kFirstSyntheticFileId = std::uint64_t{1} << 63;

using Taken = std::vector<std::pair<std::uint64_t, bool>>;

}  // namespace

// Folder 0 marks the root, which has no last name. For "\a\b" the last separator is at 2, so the
// result is "b". The view points into `path` and is good only as long as this object keeps it
// unchanged.
std::u16string_view FuseNodes::Name::last() const {
  if (folder == 0) {
    return {};
  }
  return std::u16string_view(path).substr(path.rfind(u'\\') + 1);
}

std::u16string FuseNodes::Name::pathOf(std::u16string_view name) const {
  std::u16string below = path;
  // The root's path already ends in a separator: "\" gives "\x", while "\a" gives "\a\x". The path
  // must not be empty, as `back()` needs a character.
  if (below.back() != u'\\') {
    below += u'\\';
  }
  below += name;
  return below;
}

FuseNodes::Hold& FuseNodes::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // What this hold has taken is given back before it is overwritten, or its nodes would stay
    // locked. The other hold loses its `nodes_` pointer, so only one of the two lets go.
    release();
    nodes_ = std::exchange(other.nodes_, nullptr);
    taken_ = std::move(other.taken_);
    names_[0] = std::move(other.names_[0]);
    names_[1] = std::move(other.names_[1]);
  }
  return *this;
}

void FuseNodes::Hold::release() {
  // The exchange clears the pointer first, which makes a second release do nothing.
  if (FuseNodes* nodes = std::exchange(nodes_, nullptr)) {
    nodes->letGo(*this);
  }
}

FuseNodes::FuseNodes(FuseOperations& operations) : operations_(operations) {
  // The root is always there, and never forgotten.
  Node& root = nodes_[kRoot];
  root.file.directory = true;
}

void FuseNodes::detachSession() {
  // Taking the mutex waits for a notification that is being sent; once this returns, no new one
  // uses the session.
  MutexLock lock(sessionMutex_);
  sessionGone_ = true;
}

// --- Holds.

FuseNodes::Hold FuseNodes::holdNode(std::uint64_t node) {
  Wanted wanted;
  wanted.paths[0].node = node;
  return hold(wanted);
}

FuseNodes::Hold FuseNodes::holdName(std::uint64_t folder, std::u16string_view name, bool changes) {
  Wanted wanted;
  // Where the kernel has no node for the name, only the folders above it are held and the hold's
  // `node` is 0.
  wanted.paths[0] = Wanted::Path{folder, std::u16string(name), changes};
  return hold(wanted);
}

FuseNodes::Hold FuseNodes::holdRename(const Place& from, const Place& to) {
  Wanted wanted;
  // Both paths go into one request and are taken in one step, so two crossing renames cannot each
  // hold half of what the other needs.
  wanted.paths[0] = Wanted::Path{from.parent, from.name, true};
  wanted.paths[1] = Wanted::Path{to.parent, to.name, true};
  wanted.count = 2;
  return hold(wanted);
}

FuseNodes::Hold FuseNodes::hold(const Wanted& wanted) {
  // The waiter lives on this stack while `waiting_` keeps its address. `grantLocked` sets
  // `granted` and erases the address under the same lock, so no pointer to it is left when the
  // loop below ends.
  Waiter waiter{&wanted};
  MutexLock lock(mutex_);
  waiter.there = readWantedLocked(wanted, waiter.nodes, waiter.names);
  if (waiter.there) {
    // A request that waits keeps back those that come after it and want
    // what it wants.
    const bool first = std::none_of(waiting_.begin(), waiting_.end(), [&](const Waiter* ahead) {
      return excludes(ahead->nodes, waiter.nodes);
    });
    // Without the check of the queue, a steady run of shared holds could keep an exclusive request
    // waiting without end.
    if (first && freeLocked(waiter.nodes)) {
      takeLocked(waiter.nodes);
      waiter.granted = true;
    } else {
      waiting_.push_back(&waiter);
      // `notify_all` wakes all waiters, granted or not, so each checks its own flag.
      while (!waiter.granted) {
        granted_.wait(lock.native());
      }
    }
  }
  Hold held;
  // `there` may have turned false during the wait, when the name went away; the caller then gets
  // an empty hold and nothing has been taken.
  if (waiter.there) {
    held.nodes_ = this;
    held.taken_ = std::move(waiter.nodes);
    held.names_[0] = std::move(waiter.names[0]);
    held.names_[1] = std::move(waiter.names[1]);
  }
  return held;
}

// Turns the wanted paths into the nodes to take and the names to report, starting afresh at each
// call so that a waiter can be read again. A path is given either as a node, which must have a
// name, or as a folder and a name, which need not have a node. To change "\a\b", a is taken shared
// and b exclusive. The root is left out, as it is neither renamed nor dropped.
bool FuseNodes::readWantedLocked(const Wanted& wanted, Taken& nodes, Name* names) {
  nodes.clear();
  std::vector<std::uint64_t> folders;
  for (int i = 0; i < wanted.count; ++i) {
    const Wanted::Path& want = wanted.paths[i];
    std::uint64_t folder = 0;
    std::u16string_view last;
    std::uint64_t at = 0;
    if (!want.name) {
      at = want.node;
      if (at != kRoot) {
        auto found = nodes_.find(at);
        if (found == nodes_.end() || !found->second.named) {
          return false;
        }
        folder = found->second.place.parent;
        last = found->second.place.name;
      }
    } else {
      folder = want.node;
      last = *want.name;
      if (auto entry = names_.find({folder, *want.name}); entry != names_.end()) {
        at = entry->second;
      }
    }
    Name& name = names[i];
    name = Name{};
    folders.clear();
    if (!pathLocked(folder, last, name.path, &folders)) {
      return false;
    }
    name.folder = folder;
    name.node = at;
    for (std::uint64_t each : folders) {
      nodes.emplace_back(each, false);
    }
    if (at != 0) {
      const Node& node = nodes_.at(at);
      name.file = node.file;
      name.told = node.told;
      if (at != kRoot) {
        nodes.emplace_back(at, want.changes);
      }
    }
  }
  // Each node once, exclusive where one path changes it (a rename's names
  // may be on each other's way only where the kernel refuses the rename).
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  });
  // `unique` keeps the first of equal ids, which the sort made the exclusive one: (5, shared) and
  // (5, exclusive) leave (5, exclusive). Taken twice, a node would be in its own way.
  nodes.erase(std::unique(nodes.begin(), nodes.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              nodes.end());
  return true;
}

bool FuseNodes::freeLocked(const Taken& nodes) {
  for (const auto& [id, exclusive] : nodes) {
    const Node& node = nodes_.at(id);
    // An exclusive holder blocks all comers; sharers block only a request that wants the node
    // exclusively.
    if (node.exclusive || (exclusive && node.sharers > 0)) {
      return false;
    }
  }
  return true;
}

bool FuseNodes::excludes(const Taken& one, const Taken& other) {
  // Both sorted by node.
  auto a = one.begin();
  auto b = other.begin();
  // Walks both lists in step, moving on the one with the smaller id, so one pass finds the common
  // nodes. {3 shared, 7 exclusive} and {7 shared, 9 shared} meet at 7 and exclude each other; two
  // shared uses of 7 would not.
  while (a != one.end() && b != other.end()) {
    if (a->first < b->first) {
      ++a;
    } else if (b->first < a->first) {
      ++b;
    } else {
      if (a->second || b->second) {
        return true;
      }
      ++a;
      ++b;
    }
  }
  return false;
}

void FuseNodes::takeLocked(const Taken& nodes) {
  // The caller must have found the nodes free under the same lock; nothing is checked again here.
  for (const auto& [id, exclusive] : nodes) {
    Node& node = nodes_.at(id);
    if (exclusive) {
      node.exclusive = true;
    } else {
      ++node.sharers;
    }
  }
}

void FuseNodes::letGo(Hold& hold) {
  MutexLock lock(mutex_);
  for (const auto& [id, exclusive] : hold.taken_) {
    // A node held is never dropped.
    Node& node = nodes_.at(id);
    if (exclusive) {
      node.exclusive = false;
    } else {
      --node.sharers;
    }
    // The kernel may have forgotten the node while it was held; `dropIfUnused` left it alone then,
    // so it has to be tried again now.
    dropIfUnused(id);
  }
  hold.taken_.clear();
  // Waiters are looked at only after the whole hold is given back, since one of them may need
  // several of its nodes.
  grantLocked();
}

void FuseNodes::grantLocked() {
  bool any = false;
  for (auto waiter = waiting_.begin(); waiter != waiting_.end();) {
    Waiter& w = **waiter;
    // The names may have moved while it waited: read them again.
    w.there = readWantedLocked(*w.wanted, w.nodes, w.names);
    // Only those still waiting before this one count, and their nodes were read again earlier in
    // this same pass. Together with the check in `hold` this keeps conflicting requests in order
    // of arrival, while a request that conflicts with none of them may pass.
    const bool ahead = w.there && std::any_of(waiting_.begin(), waiter, [&](const Waiter* before) {
                         return excludes(before->nodes, w.nodes);
                       });
    // A waiter whose path no longer exists is let go as well, with nothing taken; otherwise it
    // would wait for something that is not there.
    if (!w.there || (!ahead && freeLocked(w.nodes))) {
      if (w.there) {
        takeLocked(w.nodes);
      }
      w.granted = true;
      any = true;
      waiter = waiting_.erase(waiter);
    } else {
      ++waiter;
    }
  }
  if (any) {
    granted_.notify_all();
  }
}

std::uint64_t FuseNodes::namelessOnWay(std::uint64_t node) {
  MutexLock lock(mutex_);
  // Climbs from the node towards the root and stops at the first node without a name, which may be
  // the node itself. The answer is 0 when the whole way is named, when a node is unknown, or when
  // the nameless one is a file.
  for (std::uint64_t at = node; at != kRoot;) {
    auto found = nodes_.find(at);
    if (found == nodes_.end()) {
      return 0;
    }
    if (!found->second.named) {
      return found->second.file.directory ? at : 0;
    }
    at = found->second.place.parent;
  }
  return 0;
}

FuseNodes::Hold FuseNodes::holdFormerName(std::uint64_t folder) {
  Wanted wanted;
  {
    // The inner block releases the mutex before `hold`, which locks it itself. The folder may
    // change in between, so `foundAgain` checks the place again.
    MutexLock lock(mutex_);
    auto found = nodes_.find(folder);
    if (found == nodes_.end() || found->second.named || !found->second.file.directory) {
      return Hold{};
    }
    wanted.paths[0] = Wanted::Path{found->second.place.parent, found->second.place.name, false};
  }
  return hold(wanted);
}

bool FuseNodes::foundAgain(std::uint64_t folder, const Name& former, const struct stat& st,
                           bool zeroId) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(folder);
  std::u16string now;
  // The name is given back only if nothing has moved since: the folder is still nameless, `st`
  // shows the same file, its last place is the one that was held, and the path to there still
  // reads the same.
  if (found == nodes_.end() || found->second.named || !sameFile(found->second, keyOf(st, zeroId)) ||
      found->second.place.parent != former.folder || found->second.place.name != former.last() ||
      !pathLocked(former.folder, former.last(), now, nullptr) || now != former.path) {
    return false;
  }
  if (auto entry = names_.find({former.folder, found->second.place.name}); entry != names_.end()) {
    // Another folder's node has the name (looked up while this one was
    // away): the cluster has this one there now.
    if (nodes_.at(entry->second).openFiles > 0) {
      return false;
    }
    unname(entry->second);
  }
  const Place place = found->second.place;
  // `names_` has no entry at this place any more, which `giveNameLocked` relies on.
  giveNameLocked(folder, place);
  return true;
}

// --- Names.

bool FuseNodes::pathLocked(std::uint64_t folder, std::u16string_view name, std::u16string& path,
                           std::vector<std::uint64_t>* folders, bool asLast) {
  // Folder 0 stands for the root itself, whose path is a lone separator.
  if (folder == 0) {
    path.assign(1, u'\\');
    return true;
  }
  // Names are gathered from the bottom up and written out in reverse. With b in a in the root,
  // asking for "c" in b gathers b, a and gives "\a\b\c". Pointers are enough because the table
  // does not change under the lock.
  std::vector<const std::u16string*> names;
  for (std::uint64_t at = folder; at != kRoot;) {
    auto found = nodes_.find(at);
    // With `asLast`, nameless folders count with the place they had last, which gives a former
    // path; otherwise one of them makes the path unknown. `folders` may then be partly filled.
    if (found == nodes_.end() || (!found->second.named && !asLast)) {
      return false;
    }
    names.push_back(&found->second.place.name);
    if (folders != nullptr) {
      folders->push_back(at);
    }
    at = found->second.place.parent;
  }
  path.clear();
  for (auto each = names.rbegin(); each != names.rend(); ++each) {
    path += u'\\';
    path += **each;
  }
  path += u'\\';
  path += name;
  return true;
}

std::optional<FuseNodes::Name> FuseNodes::nameOf(std::uint64_t node) {
  MutexLock lock(mutex_);
  if (node == kRoot) {
    return nameLocked(0, u"");
  }
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.named) {
    return std::nullopt;
  }
  return nameLocked(found->second.place.parent, found->second.place.name);
}

std::optional<FuseNodes::Name> FuseNodes::nameLocked(std::uint64_t folder,
                                                     std::u16string_view name) {
  Name read;
  // This is a snapshot without a hold: the path may change once the mutex is released. A name
  // without a node is still reported, with `node` 0.
  read.folder = folder;
  if (!pathLocked(folder, name, read.path, nullptr)) {
    return std::nullopt;
  }
  read.node = kRoot;
  if (folder != 0) {
    auto entry = names_.find({folder, std::u16string(name)});
    read.node = entry != names_.end() ? entry->second : 0;
  }
  if (read.node != 0) {
    const Node& node = nodes_.at(read.node);
    read.file = node.file;
    read.told = node.told;
  }
  return read;
}

void FuseNodes::applyAttributes(std::uint64_t id, Node& node, struct stat& st, bool zeroId) {
  const FileKey file = keyOf(st, zeroId);
  // A node without attributes is new and not in the file index yet. For one that is already there
  // as the same file, a second entry would be left behind when the node is dropped.
  if (!sameFile(node, file) || node.attributes == std::nullopt) {
    unindexLocked(id, node.file);
    if (!file.zeroId) {
      byFile_.emplace(file.fileId, id);
    }
  }
  node.file = file;
  if (zeroId) {
    // The caller's `st` is changed too, so the kernel sees the made-up number: node 5 gets 2^63 +
    // 5. The key was taken before this, from what the volume reported.
    st.st_ino = static_cast<ino_t>(kFirstSyntheticFileId + id);
  }
  node.attributes = st;
  // `remember` compares this count with an earlier one to tell whether newer attributes came in
  // meanwhile.
  ++node.told;
  // Only the answer shows no links; the stored copy keeps its count, and `attributesOf` makes the
  // same change when it reads it.
  if (!node.named) {
    st.st_nlink = 0;
  }
}

bool FuseNodes::sameSpelling(std::u16string_view one, std::u16string_view other) {
  // The plain comparison comes first and spares the conversion; after it, "Readme" and "README"
  // count as one spelling.
  return one == other || toLowerUtf8(toNarrow(one)) == toLowerUtf8(toNarrow(other));
}

void FuseNodes::unindexLocked(std::uint64_t id, const FileKey& file) {
  if (file.zeroId) {
    return;
  }
  auto [from, to] = byFile_.equal_range(file.fileId);
  // Several nodes can share a file id, so only the pair with this node is erased, not the whole
  // range.
  for (auto each = from; each != to; ++each) {
    if (each->second == id) {
      byFile_.erase(each);
      return;
    }
  }
}

bool FuseNodes::sameFile(const Node& node, const FileKey& file) {
  // Files without an id can be told apart only by kind: two such files at one name count as the
  // same.
  return node.file.zeroId == file.zeroId && node.file.directory == file.directory &&
         (file.zeroId || node.file.fileId == file.fileId);
}

bool FuseNodes::stillAtLocked(const Node& node, const Name& name) {
  // Held, the path changes only where another client's change was heard
  // meanwhile (a folder on the way lost its name, or was found elsewhere).
  std::u16string now;
  return node.named && node.place.parent == name.folder && node.place.name == name.last() &&
         pathLocked(node.place.parent, node.place.name, now, nullptr) && now == name.path;
}

std::uint64_t FuseNodes::found(std::uint64_t parent, const std::u16string& name, struct stat& st,
                               bool zeroId, const std::u16string* asked) {
  std::uint64_t replaced = 0;
  const std::uint64_t id = foundLocked(parent, name, st, zeroId, asked, replaced);
  // `foundLocked` has released `mutex_` by now, so the kernel is told without it held.
  if (replaced != 0) {
    tellUnnamed(replaced);
  }
  return id;
}

std::uint64_t FuseNodes::foundLocked(std::uint64_t parent, const std::u16string& name,
                                     struct stat& st, bool zeroId, const std::u16string* asked,
                                     std::uint64_t& replaced) {
  MutexLock lock(mutex_);
  // `asked` is the path the volume was asked about. If the folder moved since, the answer belongs
  // to another place, so 0 is returned and no look-up is counted.
  if (std::u16string now;
      asked != nullptr && (!pathLocked(parent, name, now, nullptr) || now != *asked)) {
    return 0;
  }
  const FileKey file = keyOf(st, zeroId);
  const Place place{parent, name};
  if (auto entry = names_.find({parent, name}); entry != names_.end()) {
    const std::uint64_t id = entry->second;
    Node& node = nodes_.at(id);
    if (sameFile(node, file)) {
      // Each answer with a node counts one look-up, which the kernel gives back through `forget`;
      // a missed count would drop the node too early.
      ++node.lookups;
      applyAttributes(id, node, st, zeroId);
      return id;
    }
    // Another file took the name: the kernel's node of the old one keeps it.
    if (node.openFiles > 0) {
      replaced = id;
    }
    unname(id);
  }
  std::uint64_t id = 0;
  if (file.directory && !zeroId) {
    // A folder has one name in its folder: found at another one there
    // (another client renamed it, or moved it away and back), its node takes
    // this one, and the kernel moves its own entry of the node within that
    // folder, where it needs no lock of another. A node that lost its name
    // goes first: a program may hold it. Where the folder has a node at
    // another spelling of this name (the cluster may find names without
    // regard to case), or in another folder, this name gets a node of its
    // own, as a file's name does.
    std::uint64_t named = 0;
    auto [from, to] = byFile_.equal_range(file.fileId);
    for (auto known = from; known != to; ++known) {
      const Node& node = nodes_.at(known->second);
      // Nodes without look-ups are passed over: only a hold keeps them, and the kernel no longer
      // knows their number.
      if (known->second == kRoot || !node.file.directory || node.place.parent != parent ||
          node.lookups == 0) {
        continue;
      }
      if (node.named && sameSpelling(node.place.name, name)) {
        // This also gives up a nameless node found earlier in the loop, so the name ends up with a
        // new node.
        id = named = 0;
        break;
      }
      if (!node.named && id == 0) {
        id = known->second;
      } else if (node.named && !node.exclusive) {
        // A node held exclusively is being changed by another request, so its name is not taken
        // from it here.
        named = known->second;
      }
    }
    id = id != 0 ? id : named;
    if (id != 0) {
      // Does nothing for a node that is already nameless; for a named one it clears the old entry.
      // The node survives because its look-ups were checked above.
      unname(id);
    }
  }
  if (!file.directory && !zeroId) {
    // A file held open here has one node (the cluster keeps no hard links):
    // found again at a name (moved back by another client, or found by a
    // look-up that answers with the version an open met), the node that lost
    // its name takes it, so that the kernel's descriptors of the file share
    // one length and one set of pages. Only a file held open: the cluster
    // keeps its id for it, where it may give a removed file's id to another.
    auto [from, to] = byFile_.equal_range(file.fileId);
    for (auto known = from; known != to; ++known) {
      const Node& node = nodes_.at(known->second);
      if (!node.named && !node.file.directory && node.lookups > 0 && node.openFiles > 0) {
        id = known->second;
        break;
      }
    }
  }
  if (id == 0) {
    // Numbers only go up, so one that the kernel has forgotten is not given to another file.
    id = next_++;
  }
  Node& node = nodes_[id];
  // The name has to come before `applyAttributes`, which reports 0 links for a node without one.
  giveNameLocked(id, place);
  ++node.lookups;
  applyAttributes(id, node, st, zeroId);
  return id;
}

void FuseNodes::giveNameLocked(std::uint64_t id, const Place& place) {
  Node& node = nodes_.at(id);
  node.place = place;
  node.named = true;
  // What `staleOpen` keeps about the lost name is void once the node has a name again.
  node.entryKept = false;
  node.staleOpeners.clear();
  // `emplace` leaves an existing entry as it is, so the place must be free: the callers take the
  // name from its former node first.
  names_.emplace(std::make_pair(place.parent, place.name), id);
}

void FuseNodes::forget(std::uint64_t node, std::uint64_t count) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (node == kRoot || found == nodes_.end()) {
    return;
  }
  // The count is unsigned, so it is capped: forgetting 5 of 2 look-ups leaves 0 instead of
  // wrapping round.
  found->second.lookups -= std::min(found->second.lookups, count);
  dropIfUnused(node);
}

void FuseNodes::dropIfUnused(std::uint64_t node) {
  auto found = nodes_.find(node);
  if (node == kRoot || found == nodes_.end() || found->second.lookups > 0 ||
      found->second.sharers > 0 || found->second.exclusive) {
    return;
  }
  const Node& dropped = found->second;
  // A nameless node's last place may belong to another node by now, so its entry must not be
  // erased.
  if (dropped.named) {
    names_.erase({dropped.place.parent, dropped.place.name});
  }
  unindexLocked(node, dropped.file);
  if (dropped.file.directory) {
    listingAhead_.forget(node);
  }
  nodes_.erase(found);
}

std::optional<struct stat> FuseNodes::attributesOf(std::uint64_t node) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.attributes) {
    return std::nullopt;
  }
  struct stat st = *found->second.attributes;
  if (!found->second.named) {
    st.st_nlink = 0;
  }
  return st;
}

bool FuseNodes::remember(std::uint64_t node, struct stat& st, bool zeroId, std::uint64_t askedAt,
                         bool* overtaken) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  // The root takes whatever the volume reports; another node refuses attributes of a different
  // file, which may have taken its name since.
  if (found == nodes_.end() || (node != kRoot && !sameFile(found->second, keyOf(st, zeroId)))) {
    return false;
  }
  // Must be compared before `applyAttributes` raises the count. Asked at 4 and now at 5 means that
  // something newer was stored meanwhile; the answer is stored all the same, and the caller learns
  // of it.
  if (overtaken != nullptr) {
    *overtaken = found->second.told != askedAt;
  }
  applyAttributes(node, found->second, st, zeroId);
  return true;
}

bool FuseNodes::holds(std::uint64_t node, const struct stat& st, bool zeroId) {
  MutexLock lock(mutex_);
  if (node == kRoot) {
    return true;
  }
  auto found = nodes_.find(node);
  return found != nodes_.end() && sameFile(found->second, keyOf(st, zeroId));
}

void FuseNodes::changeTold(std::uint64_t node, const std::function<void(struct stat&)>& change) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.attributes) {
    return;
  }
  // Runs with the mutex held, so `change` must not call back into this object. `told` stays as it
  // is, and `remember` does not see such a change.
  change(*found->second.attributes);
}

void FuseNodes::noteSize(std::uint64_t node, std::int64_t end, bool exact) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.attributes) {
    return;
  }
  struct stat& st = *found->second.attributes;
  // An exact size replaces the known one, even with a smaller one; otherwise the size only grows.
  // At 100 bytes, an end of 80 changes nothing and an end of 150 gives 150.
  if (exact || end > st.st_size) {
    st.st_size = end;
    ++found->second.told;
  }
}

std::uint64_t FuseNodes::toldCount(std::uint64_t node) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  return found != nodes_.end() ? found->second.told : 0;
}

void FuseNodes::opening(std::uint64_t node) {
  MutexLock lock(mutex_);
  if (auto found = nodes_.find(node); found != nodes_.end()) {
    ++found->second.openFiles;
  }
}

void FuseNodes::closed(std::uint64_t node) {
  MutexLock lock(mutex_);
  if (auto found = nodes_.find(node); found != nodes_.end() && found->second.openFiles > 0) {
    --found->second.openFiles;
  }
}

bool FuseNodes::heldOpen(std::uint64_t node) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.openFiles > 0;
}

bool FuseNodes::named(std::uint64_t node) {
  MutexLock lock(mutex_);
  if (node == kRoot) {
    return true;
  }
  auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.named;
}

std::uint64_t FuseNodes::folderOf(std::uint64_t node) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.named && node != kRoot ? found->second.place.parent
                                                                       : 0;
}

bool FuseNodes::zeroId(std::uint64_t node) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.file.zeroId;
}

bool FuseNodes::directory(std::uint64_t node) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.file.directory;
}

void FuseNodes::unname(std::uint64_t node) {
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.named) {
    return;
  }
  // Only the entry and the flag go; `place` stays for `holdFormerName`, `foundAgain` and
  // `staleOpen`. The node itself may be erased below, so callers must not use a reference to it
  // afterwards.
  names_.erase({found->second.place.parent, found->second.place.name});
  found->second.named = false;
  dropIfUnused(node);
}

void FuseNodes::removeName(std::uint64_t parent, const std::u16string& name) {
  MutexLock lock(mutex_);
  if (auto entry = names_.find({parent, name}); entry != names_.end()) {
    unname(entry->second);
  }
}

void FuseNodes::renamed(const Place& from, const Place& to) {
  MutexLock lock(mutex_);
  // Without this, the node would be taken for the one it replaces and lose its name.
  if (from.parent == to.parent && from.name == to.name) {
    return;
  }
  if (auto replaced = names_.find({to.parent, to.name}); replaced != names_.end()) {
    unname(replaced->second);
  }
  auto entry = names_.find({from.parent, from.name});
  // The kernel has no node for the old name, but whatever had the new name has lost it all the
  // same.
  if (entry == names_.end()) {
    return;
  }
  const std::uint64_t id = entry->second;
  names_.erase(entry);
  // Paths are built from the parents at each use, so moving this one node moves everything below
  // it too.
  nodes_.at(id).place = to;
  names_.emplace(std::make_pair(to.parent, to.name), id);
}

bool FuseNodes::lostName(const Name& name, const struct stat* found, bool foundZeroId,
                         bool answered) {
  bool held = false;
  {
    MutexLock lock(mutex_);
    auto at = nodes_.find(name.node);
    if (name.node == kRoot || at == nodes_.end()) {
      return false;
    }
    Node& node = at->second;
    // Takes the name only if the node still has the place and the file that the caller saw, and
    // the volume did not find that same file there. An answer that came late thus cannot undo a
    // newer rename or look-up.
    if (!stillAtLocked(node, name) || !sameFile(node, name.file) ||
        (found != nullptr && sameFile(node, keyOf(*found, foundZeroId)))) {
      return false;
    }
    // Both this and `held` must be settled before `unname`, which may erase the node.
    node.entryKept = true;
    held = node.openFiles > 0;
    unname(name.node);
  }
  // Reached with `mutex_` free. Only a node with open files is worth telling of, and not when the
  // caller marks it as answered.
  if (held && !answered) {
    tellUnnamed(name.node);
  }
  return true;
}

void FuseNodes::tellUnnamed(std::uint64_t node) {
  // Only the attributes: the pages stay the file's.
  MutexLock lock(sessionMutex_);
  if (session_ != nullptr && !sessionGone_) {
    fuse_lowlevel_notify_inval_inode(session_, node, -1, 0);
  }
}

FuseNodes::StaleOpen FuseNodes::staleOpen(std::uint64_t node, std::uint32_t opener) {
  MutexLock lock(mutex_);
  StaleOpen stale;
  auto found = nodes_.find(node);
  std::u16string path;
  // A node counts as stale when it has no name or when a folder above it has none; the path fails
  // in both cases.
  if (found == nodes_.end() || node == kRoot ||
      (found->second.named &&
       pathLocked(found->second.place.parent, found->second.place.name, path, nullptr))) {
    return stale;
  }
  std::vector<std::uint32_t>& openers = found->second.staleOpeners;
  // Each opener is told `first` once; the list is emptied when the node gets a name again.
  stale.first = std::find(openers.begin(), openers.end(), opener) == openers.end();
  if (stale.first) {
    openers.push_back(opener);
    if (std::u16string former;
        pathLocked(found->second.place.parent, found->second.place.name, former, nullptr, true)) {
      stale.former = std::move(former);
    }
  }
  // The kept place is handed out once, to whichever opener comes first after the name was lost.
  if (found->second.entryKept) {
    found->second.entryKept = false;
    stale.kept = found->second.place;
  }
  return stale;
}

// Follows a path from the root one name at a time: "\a\b\" loses its last separator, then finds a
// in the root and b in a. If only b is unknown, the result has node 0 with its parent and name; if
// a is unknown, there is no result. An empty path or "\" gives the root.
std::optional<FuseNodes::Resolved> FuseNodes::resolve(std::u16string_view path) {
  while (!path.empty() && path.back() == u'\\') {
    path.remove_suffix(1);
  }
  MutexLock lock(mutex_);
  Resolved resolved;
  resolved.node = kRoot;
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == u'\\') {
      ++at;
    }
    std::size_t end = std::min(path.find(u'\\', at), path.size());
    if (resolved.node == 0) {
      // A name below one the kernel does not know: it holds nothing there.
      return std::nullopt;
    }
    resolved.parent = resolved.node;
    resolved.name = std::u16string(path.substr(at, end - at));
    auto entry = names_.find({resolved.parent, resolved.name});
    resolved.node = entry == names_.end() ? 0 : entry->second;
    at = end;
  }
  return resolved;
}
