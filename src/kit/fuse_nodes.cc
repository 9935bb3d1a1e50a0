#include "kit/fuse_nodes.h"

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>

#include <algorithm>
#include <vector>

namespace {

// File ids given to files that report none, above every cluster inode.
constexpr std::uint64_t kFirstSyntheticFileId = std::uint64_t{1} << 63;

// The last name of a path as a request read it.
std::u16string_view lastOf(const FuseNodes::Name& name) {
  return std::u16string_view(name.path).substr(name.path.rfind(u'\\') + 1);
}

}  // namespace

FuseNodes::FuseNodes(FuseOperations& operations) : operations_(operations) {
  // The root is always there: it is never forgotten, and it counts the
  // renames in it as every folder does.
  Node& root = nodes_[kRoot];
  root.directory = true;
}

std::optional<FuseNodes::Name> FuseNodes::nameOf(std::uint64_t node) {
  MutexLock lock(mutex_);
  return nodeNameLocked(node);
}

std::optional<FuseNodes::Name> FuseNodes::nodeNameLocked(std::uint64_t node) {
  if (node == kRoot) {
    return nameLocked(0, u"");
  }
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.named) {
    return std::nullopt;
  }
  return nameLocked(found->second.place.parent, found->second.place.name);
}

std::optional<FuseNodes::Name> FuseNodes::nameOf(std::uint64_t parent, std::u16string_view name) {
  MutexLock lock(mutex_);
  return nameLocked(parent, name);
}

bool FuseNodes::wayLocked(std::uint64_t folder, std::uint64_t& renames, bool& underWay,
                          std::vector<const std::u16string*>* names) {
  renames = 0;
  underWay = false;
  for (std::uint64_t at = folder;;) {
    auto found = nodes_.find(at);
    if (found == nodes_.end() || (at != kRoot && !found->second.named)) {
      return false;
    }
    const Node& node = found->second;
    if (at == folder) {
      renames += node.renamesIn;
      underWay = node.renamesInUnderWay > 0;
    }
    renames += node.renamesOf;
    underWay = underWay || node.renamesOfUnderWay > 0;
    if (at == kRoot) {
      return true;
    }
    if (names != nullptr) {
      names->push_back(&node.place.name);
    }
    at = node.place.parent;
  }
}

std::optional<FuseNodes::Name> FuseNodes::nameLocked(std::uint64_t folder,
                                                     std::u16string_view name) {
  Name read;
  read.folder = folder;
  if (folder == 0) {
    read.path = u"\\";
    read.told = nodes_.at(kRoot).told;
    return read;
  }
  std::vector<const std::u16string*> names;
  bool underWay = false;
  if (!wayLocked(folder, read.renames, underWay, &names)) {
    return std::nullopt;
  }
  for (auto each = names.rbegin(); each != names.rend(); ++each) {
    read.path += u'\\';
    read.path += **each;
  }
  read.path += u'\\';
  read.path += name;
  if (auto entry = names_.find({folder, std::u16string(name)}); entry != names_.end()) {
    read.told = nodes_.at(entry->second).told;
  }
  return read;
}

bool FuseNodes::current(const Name& name) {
  MutexLock lock(mutex_);
  return currentLocked(name);
}

bool FuseNodes::currentLocked(const Name& name) {
  if (name.folder == 0) {
    return true;
  }
  // The same folder, still named all the way (a folder that lost its name
  // never has one again), and no rename that changes the way began, ended
  // or runs since: the path is the one read.
  std::uint64_t renames = 0;
  bool underWay = false;
  return wayLocked(name.folder, renames, underWay, nullptr) && !underWay && renames == name.renames;
}

void FuseNodes::applyAttributes(std::uint64_t id, Node& node, struct stat& st, bool zeroId) {
  node.zeroId = zeroId;
  if (zeroId) {
    st.st_ino = static_cast<ino_t>(kFirstSyntheticFileId + id);
  } else {
    node.fileId = static_cast<std::int64_t>(st.st_ino);
  }
  node.directory = S_ISDIR(st.st_mode);
  node.attributes = st;
  ++node.told;
  if (!node.named) {
    st.st_nlink = 0;
  }
}

bool FuseNodes::sameFile(const Node& node, const struct stat& st, bool zeroId) {
  return node.zeroId == zeroId && node.directory == S_ISDIR(st.st_mode) &&
         (zeroId || node.fileId == static_cast<std::int64_t>(st.st_ino));
}

std::uint64_t FuseNodes::found(std::uint64_t parent, const std::u16string& name, struct stat& st,
                               bool zeroId, const Name* asked) {
  std::uint64_t replaced = 0;
  const std::uint64_t id = foundLocked(parent, name, st, zeroId, asked, replaced);
  if (replaced != 0) {
    tellUnnamed(replaced);
  }
  return id;
}

std::uint64_t FuseNodes::foundLocked(std::uint64_t parent, const std::u16string& name,
                                     struct stat& st, bool zeroId, const Name* asked,
                                     std::uint64_t& replaced) {
  MutexLock lock(mutex_);
  const bool answerHolds = asked == nullptr || currentLocked(*asked);
  const auto key = std::make_pair(parent, name);
  if (auto entry = names_.find(key); entry != names_.end()) {
    const std::uint64_t id = entry->second;
    Node& node = nodes_.at(id);
    if (sameFile(node, st, zeroId)) {
      ++node.lookups;
      applyAttributes(id, node, st, zeroId);
      return id;
    }
    if (!answerHolds) {
      return 0;
    }
    // Another file took the name: the kernel's node of the old one keeps it.
    if (node.openFiles > 0) {
      replaced = id;
    }
    unname(id);
  } else if (!answerHolds) {
    // The file may be one that a rename here moved away from the name since,
    // whose node is elsewhere now.
    return 0;
  }
  const std::uint64_t id = next_++;
  Node& node = nodes_[id];
  node.place = Place{parent, name};
  node.lookups = 1;
  applyAttributes(id, node, st, zeroId);
  names_.emplace(key, id);
  return id;
}

void FuseNodes::forget(std::uint64_t node, std::uint64_t count) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (node == kRoot || found == nodes_.end()) {
    return;
  }
  found->second.lookups -= std::min(found->second.lookups, count);
  dropIfUnused(node);
}

void FuseNodes::dropIfUnused(std::uint64_t node) {
  auto found = nodes_.find(node);
  if (found == nodes_.end() || found->second.lookups > 0) {
    return;
  }
  if (found->second.named) {
    names_.erase({found->second.place.parent, found->second.place.name});
  }
  if (found->second.directory) {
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
  if (found == nodes_.end() || (node != kRoot && !sameFile(found->second, st, zeroId))) {
    return false;
  }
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
  return found != nodes_.end() && sameFile(found->second, st, zeroId);
}

void FuseNodes::changeTold(std::uint64_t node, const std::function<void(struct stat&)>& change) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.attributes) {
    return;
  }
  change(*found->second.attributes);
}

void FuseNodes::noteSize(std::uint64_t node, std::int64_t end, bool exact) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.attributes) {
    return;
  }
  struct stat& st = *found->second.attributes;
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

bool FuseNodes::takeOver(std::uint64_t node, const Name& name, struct stat& st, bool zeroId) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  if (node == kRoot || found == nodes_.end() || !found->second.named ||
      found->second.openFiles > 1 || found->second.directory != S_ISDIR(st.st_mode) ||
      !currentLocked(name)) {
    return false;
  }
  applyAttributes(node, found->second, st, zeroId);
  return true;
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
  return found != nodes_.end() && found->second.zeroId;
}

bool FuseNodes::directory(std::uint64_t node) {
  MutexLock lock(mutex_);
  auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.directory;
}

void FuseNodes::unname(std::uint64_t node) {
  auto found = nodes_.find(node);
  if (found == nodes_.end() || !found->second.named) {
    return;
  }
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

bool FuseNodes::lostName(std::uint64_t node, const Name& name) {
  bool held = false;
  {
    MutexLock lock(mutex_);
    auto found = nodes_.find(node);
    if (node == kRoot || found == nodes_.end() || !found->second.named ||
        found->second.place.parent != name.folder || found->second.place.name != lastOf(name) ||
        !currentLocked(name)) {
      return false;
    }
    found->second.entryKept = true;
    held = found->second.openFiles > 0;
    unname(node);
  }
  if (held) {
    tellUnnamed(node);
  }
  return true;
}

void FuseNodes::tellUnnamed(std::uint64_t node) {
  // Only the attributes: the pages stay the file's.
  if (session_ != nullptr) {
    fuse_lowlevel_notify_inval_inode(session_, node, -1, 0);
  }
}

FuseNodes::StaleOpen FuseNodes::staleOpen(std::uint64_t node, std::uint32_t opener) {
  MutexLock lock(mutex_);
  StaleOpen stale;
  auto found = nodes_.find(node);
  if (found == nodes_.end() || nodeNameLocked(node)) {
    return stale;
  }
  std::vector<std::uint32_t>& openers = found->second.staleOpeners;
  stale.first = std::find(openers.begin(), openers.end(), opener) == openers.end();
  if (stale.first) {
    openers.push_back(opener);
  }
  if (found->second.entryKept) {
    found->second.entryKept = false;
    stale.kept = found->second.place;
  }
  return stale;
}

void FuseNodes::countRename(std::uint64_t node, std::uint64_t Node::*count,
                            std::uint64_t Node::*underWay, bool begins) {
  auto found = nodes_.find(node);
  if (node == 0 || found == nodes_.end()) {
    return;
  }
  ++(found->second.*count);
  if (begins) {
    ++(found->second.*underWay);
  } else if (found->second.*underWay > 0) {
    --(found->second.*underWay);
  }
}

void FuseNodes::countRenaming(const Renaming& renaming, bool begins) {
  countRename(renaming.from.parent, &Node::renamesIn, &Node::renamesInUnderWay, begins);
  if (renaming.to.parent != renaming.from.parent) {
    countRename(renaming.to.parent, &Node::renamesIn, &Node::renamesInUnderWay, begins);
  }
  countRename(renaming.moving, &Node::renamesOf, &Node::renamesOfUnderWay, begins);
  if (renaming.replaced != renaming.moving) {
    countRename(renaming.replaced, &Node::renamesOf, &Node::renamesOfUnderWay, begins);
  }
}

FuseNodes::Renaming FuseNodes::renameBegins(Place from, Place to) {
  MutexLock lock(mutex_);
  Renaming renaming{std::move(from), std::move(to)};
  if (auto entry = names_.find({renaming.from.parent, renaming.from.name}); entry != names_.end()) {
    renaming.moving = entry->second;
  }
  if (auto entry = names_.find({renaming.to.parent, renaming.to.name}); entry != names_.end()) {
    renaming.replaced = entry->second;
  }
  countRenaming(renaming, true);
  return renaming;
}

void FuseNodes::renameEnds(const Renaming& renaming, bool moved) {
  MutexLock lock(mutex_);
  countRenaming(renaming, false);
  const Place& from = renaming.from;
  const Place& to = renaming.to;
  if (!moved || (from.parent == to.parent && from.name == to.name)) {
    return;
  }
  if (auto replaced = names_.find({to.parent, to.name}); replaced != names_.end()) {
    unname(replaced->second);
  }
  auto entry = names_.find({from.parent, from.name});
  if (entry == names_.end()) {
    return;
  }
  const std::uint64_t id = entry->second;
  names_.erase(entry);
  nodes_.at(id).place = to;
  names_.emplace(std::make_pair(to.parent, to.name), id);
}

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
