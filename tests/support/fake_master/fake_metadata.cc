/*
 * Keeps an in-memory tree of inodes, with each session's opens, locks and subscriptions beside it,
 * and answers metadata requests from that state. `answer` runs `answerLocked` under the mutex,
 * which decodes the request, changes the model and collects pushes for other sessions; the pushes
 * and listeners then run with the mutex released, before the reply is returned. The virtual calls
 * take the same route for sessions that a test plays itself, so both kinds meet in the same
 * tables. Helpers ending in `Locked`, and `addNode`, `notifyChange` and `pushMandatory`, need the
 * mutex held by their caller. Erased files are only queued under the mutex, so a path that may
 * erase one ends with `tellRemoved`.
 */
#include "support/fake_master/fake_metadata.h"

#include <algorithm>
#include <cctype>

namespace fake_master {

namespace {

// Single bits, because `notifyChange` tests them against a subscription's mask with `&`: a mask of
// 0x30 gets both halves of a rename.
constexpr std::uint16_t kEventCreate = 0x01;
constexpr std::uint16_t kEventDelete = 0x02;
constexpr std::uint16_t kEventLength = 0x08;
constexpr std::uint16_t kEventMoveFrom = 0x10;
constexpr std::uint16_t kEventMoveTo = 0x20;
constexpr std::uint16_t kEventMetafile = 0x40;

// Folds byte by byte. The cast to unsigned char is needed because `tolower` is undefined for a
// negative `char`, which a byte above 0x7f can be.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The two maps must change together: `children` holds the exact spelling, `foldedNames` leads from
// the lowercased name to it for lookups that ignore case.
void addChild(Node& dir, const std::string& name, std::uint32_t inode) {
  dir.children[name] = inode;
  dir.foldedNames.emplace(lower(name), name);
}

// Several spellings can share one folded name, so only the entry with this exact spelling goes.
// The child is erased last because its key is read throughout the search, and the loop stops at
// once because `it` is invalid after the erase.
void eraseChild(Node& dir, std::map<std::string, std::uint32_t>::iterator child) {
  auto [first, last] = dir.foldedNames.equal_range(lower(child->first));
  for (auto it = first; it != last; ++it) {
    if (it->second == child->first) {
      dir.foldedNames.erase(it);
      break;
    }
  }
  dir.children.erase(child);
}

// A name a master refuses to make (Invalid argument): empty, "." or "..", or
// with a "/" or a NUL in it.
bool unacceptableName(const std::string& name) {
  // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
  // string would end after the slash.
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string("/\0", 2)) != std::string::npos;
}

// The older requests' string form: one length byte, then that many bytes, so at most 255.
std::string shortString(Reader& r) {
  const std::uint8_t size = r.u8();
  Bytes b = r.raw(size);
  return std::string(b.begin(), b.end());
}

// Ranges are half-open: 0 to 10 and 10 to 20 do not overlap, 0 to 10 and 9 to 20 do.
bool overlaps(const LockRange& a, const LockRange& b) { return a.start < b.end && b.start < a.end; }

// Bit 0 marks a shared range, so flags of 0 mean an exclusive one.
bool exclusive(const LockRange& r) { return (r.flags & 1) == 0; }

// Puts the message ID in front of the fields. Only types above `kLastUnversionedType` get a
// version; for the older ones the `version` argument has no effect.
Bytes withMessageId(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                    const Bytes& rest) {
  Writer w;
  w.u32(messageId).raw(rest);
  return type > kLastUnversionedType ? makeVersioned(type, version, w.bytes())
                                     : makePacket(type, w.bytes());
}

}  // namespace

// Encodes one node in the form shared by the replies that carry attributes: 35 bytes without
// flags, 47 with them.
Bytes encodeAttributes(const Node& node) {
  Writer w;
  // Each child counts, files as well as directories, so a directory with three children reports 5.
  const std::uint32_t nlink =
      node.type == 'd'
          ? 2 + static_cast<std::uint32_t>(node.children.size())  // close enough for tests
          : 1;
  // The high bit of the type byte announces the extra word here and the 64-bit flags at the end; a
  // reader finds the end of the record by it, so both conditions must stay the same. A file with
  // flags starts with 0xE6 ('f' is 0x66).
  if (node.flags != 0) {
    w.u8(static_cast<std::uint8_t>(node.type | 0x80)).u32(1);
  } else {
    w.u8(static_cast<std::uint8_t>(node.type));
  }
  w.u16(node.mode).u32(0).u32(0).u32(node.atime).u32(node.mtime).u32(node.ctime).u32(nlink);
  w.u64(node.length);
  if (node.flags != 0) w.u64(node.flags);
  return w.take();
}

// After the message ID come a 32-bit inode and two 16-bit words, events and then flags, with
// nothing behind them.
SubscribeRequest decodeSubscribeRequest(const Bytes& packet) {
  Reader r(packetPayload(packet));
  r.u32();  // message ID
  SubscribeRequest request;
  request.inode = r.u32();
  request.events = r.u16();
  request.flags = r.u16();
  r.expectEnd();
  return request;
}

// The path and the directory sit between the inode and the events, so a reader must know the
// version before it can find the events. Version 0 is inode and events alone; 1 adds the path, 2
// the directory, 3 the trailing flags.
Bytes metadataChangedPacket(std::uint32_t version, std::uint32_t inode, const std::string& path,
                            const std::string& directory, std::uint16_t events,
                            std::uint32_t flags) {
  Writer w;
  w.u32(inode);
  if (version >= 1) w.string(path);
  if (version >= 2) w.string(directory);
  w.u16(events);
  if (version >= 3) w.u32(flags);
  return makeVersioned(wire::matocl::kMetadataChanged, version, w.bytes());
}

namespace {

// A reader past the header, the version word and the message ID.
Reader requestFields(std::span<const std::uint8_t> packet) {
  Reader r(packetPayload(packet));
  // A broadcast has no message ID and starts with its inode; skipping a word there would swallow
  // it.
  if (carriesMessageId(packetType(packet))) r.u32();
  return r;
}

}  // namespace

OpenRequest decodeOpenRequest(std::span<const std::uint8_t> packet) {
  Reader r = requestFields(packet);
  OpenRequest request;
  request.inode = r.u32();
  request.uid = r.u32();
  request.gid = r.u32();
  request.mode = r.u8();
  // Only the sharing form carries the two masks. A plain open keeps the defaults of `OpenRequest`,
  // and `answerLocked` hands those to `openLocked`.
  if (packetType(packet) == wire::cltoma::kSharingOpen) {
    request.access = r.u32();
    request.share = r.u32();
  }
  return request;
}

AccessUpdate decodeAccessUpdate(std::span<const std::uint8_t> packet) {
  Reader r = requestFields(packet);
  AccessUpdate update;
  update.inode = r.u32();
  update.access = r.u32();
  update.share = r.u32();
  return update;
}

// The order is fixed by the wire: inode, the two ids, the 64-bit length and then the lock ID that
// the deferred truncate reply gave out.
TruncateEndRequest decodeTruncateEndRequest(std::span<const std::uint8_t> packet) {
  Reader r = requestFields(packet);
  TruncateEndRequest request;
  request.inode = r.u32();
  request.uid = r.u32();
  request.gid = r.u32();
  request.length = r.u64();
  request.lockId = r.u32();
  return request;
}

MetadataBroadcast decodeMetadataBroadcast(std::span<const std::uint8_t> packet) {
  Reader r = requestFields(packet);
  MetadataBroadcast broadcast;
  broadcast.inode = r.u32();
  broadcast.events = r.u16();
  r.expectEnd();
  return broadcast;
}

// Gives the first word after any message ID. For a mkdir or a rename that is the parent directory,
// and for `kGetQuota` it is not an inode at all, so use it only for types that start with the
// inode they concern.
std::uint32_t inodeOfRequest(std::span<const std::uint8_t> packet) {
  return requestFields(packet).u32();
}

// Without this the tree would have no root, and each path lookup and `addNode` starts from an
// existing directory.
MetadataModel::MetadataModel() { reset(); }

void MetadataModel::setPush(PushFunction push) {
  MutexLock lock(mutex_);
  push_ = std::move(push);
}

// Back to a lone root directory and default settings. The push function, the listeners, the clock
// and the two space totals are left as they were, so a test need not install them again.
void MetadataModel::reset() {
  MutexLock lock(mutex_);
  nodes_.clear();
  Node root;
  root.inode = 1;
  root.type = 'd';
  root.mode = 0777;
  // The root is its own parent. That keeps ".." at the root in place and gives the upward walk in
  // `renameLocked` its end.
  root.parent = 1;
  nodes_[1] = root;
  nextInode_ = 2;
  lookupVersion_ = 2;
  quotaLimit_ = 0;
  quotaUsed_ = 0;
  quotaEntries_ = 1;
  availableFromFiles_ = false;
  nodeGroup_.clear();
  truncateLockId_ = 0;
  changedVersion_ = 3;
  confirmationMode_ = 0;
  opens_.clear();
  reserved_.clear();
  erasedFiles_.clear();
  locks_.clear();
  waiters_.clear();
  mandatory_.clear();
  changeIds_.clear();
  subscriptions_.clear();
}

// ---------------------------------------------------------------- namespace

std::uint32_t MetadataModel::addNode(std::uint32_t parent, const std::string& name, Node node) {
  // Throws for a missing parent or a taken name, since here that is a mistake in the test's
  // set-up. The mknod and mkdir requests check both first and answer with a status. The name
  // itself is not checked here.
  auto found = nodes_.find(parent);
  if (found == nodes_.end() || found->second.type != 'd') {
    throw std::runtime_error("fake metadata: no directory " + std::to_string(parent));
  }
  if (found->second.children.count(name) != 0) {
    throw std::runtime_error("fake metadata: " + name + " exists");
  }
  // Numbers only go up until `reset`, so the inode of an erased node is not given to a new one.
  node.inode = nextInode_++;
  node.name = name;
  node.parent = parent;
  addChild(found->second, name, node.inode);
  nodes_[node.inode] = node;
  // The new node gets all three times, its parent only mtime and ctime. This must follow the
  // insertion, because `stampLocked` looks the node up.
  stampLocked(node.inode, true);
  stampLocked(parent);
  return node.inode;
}

std::uint32_t MetadataModel::addDirectory(std::uint32_t parent, const std::string& name,
                                          std::uint16_t mode) {
  MutexLock lock(mutex_);
  Node n;
  n.type = 'd';
  n.mode = mode;
  return addNode(parent, name, n);
}

std::uint32_t MetadataModel::addFile(std::uint32_t parent, const std::string& name,
                                     std::uint64_t length, std::uint64_t flags,
                                     std::uint16_t mode) {
  MutexLock lock(mutex_);
  Node n;
  n.type = 'f';
  n.mode = mode;
  n.length = length;
  n.flags = flags;
  return addNode(parent, name, n);
}

std::uint32_t MetadataModel::addSymlink(std::uint32_t parent, const std::string& name,
                                        const std::string& target) {
  MutexLock lock(mutex_);
  Node n;
  n.type = 'l';
  n.mode = 0777;
  n.target = target;
  // As POSIX has it, the length of a symbolic link is the byte count of its target.
  n.length = target.size();
  return addNode(parent, name, n);
}

// An unknown directory throws from `at`. Only the mknod and mkdir requests obey the limit; the
// direct calls and renames can still go past it.
void MetadataModel::setChildLimit(std::uint32_t directory, std::size_t limit) {
  MutexLock lock(mutex_);
  nodes_.at(directory).childLimit = limit;
}

// Changes the length silently: no time stamp, no push to sessions with the file open. An unknown
// inode is ignored.
void MetadataModel::setFileLength(std::uint32_t inode, std::uint64_t length) {
  MutexLock lock(mutex_);
  if (auto found = nodes_.find(inode); found != nodes_.end()) found->second.length = length;
}

// Takes the larger of the two lengths, so a write that ends at 60 in a file of 100 bytes leaves
// 100. The times are stamped even when the length stays the same, unless `keepMtime` is set.
void MetadataModel::growFileLength(std::uint32_t inode, std::uint64_t length, bool keepMtime) {
  MutexLock lock(mutex_);
  if (auto found = nodes_.find(inode); found != nodes_.end()) {
    found->second.length = std::max(found->second.length, length);
    if (!keepMtime) {
      stampLocked(inode);
    }
  }
}

std::optional<Node> MetadataModel::node(std::uint32_t inode) const {
  MutexLock lock(mutex_);
  auto found = nodes_.find(inode);
  if (found == nodes_.end()) return std::nullopt;
  return found->second;
}

// Exact spelling, and links are not followed: a path that ends in a link gives the link's inode,
// and one that passes through a link gives nothing.
std::optional<std::uint32_t> MetadataModel::find(const std::string& path) const {
  MutexLock lock(mutex_);
  return resolve(1, path, false, false);
}

std::string MetadataModel::pathOf(std::uint32_t inode) const {
  MutexLock lock(mutex_);
  return pathLocked(inode);
}

// Climbs from the node to the root and puts each name in front: "c" becomes "/c", then "/b/c". A
// removed file that is still open keeps its name and parent, so its old path still comes out. The
// root and an unknown inode both give "/". The depth bound ends the walk should the parents form a
// loop.
std::string MetadataModel::pathLocked(std::uint32_t inode) const {
  std::string path;
  for (int depth = 0; inode != 1 && depth < 1000; ++depth) {
    auto found = nodes_.find(inode);
    if (found == nodes_.end()) break;
    path = "/" + found->second.name + path;
    inode = found->second.parent;
  }
  return path.empty() ? "/" : path;
}

// Walks the path one component at a time from `parent`. Empty components are skipped, so a leading
// slash does not jump to the root: "/a" is looked up below `parent`. With `follow`, a link in last
// place is followed too.
std::optional<std::uint32_t> MetadataModel::resolve(std::uint32_t parent, const std::string& path,
                                                    bool follow, bool ignoreCase, int depth) const {
  // Bounds links that lead to each other; each followed link adds one level, and beyond 16 the
  // lookup fails.
  if (depth > 16) return std::nullopt;
  std::uint32_t current = parent;
  std::size_t position = 0;
  // With "a//b" the components are "a", "" and "b", at positions 0, 2 and 3; the position then
  // becomes 5, past the size of 4. An equal position, as after "a/", is allowed, because `substr`
  // at the size gives an empty string.
  while (position <= path.size()) {
    std::size_t slash = path.find('/', position);
    if (slash == std::string::npos) slash = path.size();
    const std::string component = path.substr(position, slash - position);
    position = slash + 1;
    if (component.empty() || component == ".") continue;
    auto dir = nodes_.find(current);
    if (dir == nodes_.end() || dir->second.type != 'd') return std::nullopt;
    // Goes by the node reached, not by the text: after a followed link to a directory, ".." is the
    // parent of the link's target.
    if (component == "..") {
      current = dir->second.parent;
      continue;
    }
    std::optional<std::uint32_t> next;
    // An exact match wins even when case is ignored, so the folded names are searched only after
    // it fails.
    if (auto it = dir->second.children.find(component); it != dir->second.children.end()) {
      next = it->second;
    } else if (ignoreCase) {
      // Of several spellings, the last in name order.
      auto [first, last] = dir->second.foldedNames.equal_range(lower(component));
      // With "README" and "Readme" present, "readme" finds "Readme", as 'e' sorts after 'E'. The
      // choice does not depend on the order in which the files were made.
      const std::string* spelling = nullptr;
      for (auto it = first; it != last; ++it) {
        if (spelling == nullptr || *spelling < it->second) spelling = &it->second;
      }
      if (spelling != nullptr) next = dir->second.children.at(*spelling);
    }
    if (!next) return std::nullopt;
    const Node& n = nodes_.at(*next);
    if (n.type == 'l' && follow) {
      // An absolute target starts at the root, a relative one at the directory holding the link;
      // `current` still is that directory here, since it moves on only below.
      next =
          resolve(n.target.starts_with("/") ? 1 : current, n.target, follow, ignoreCase, depth + 1);
      if (!next) return std::nullopt;
    }
    current = *next;
  }
  return current;
}

// ---------------------------------------------------------------- settings

void MetadataModel::setLookupReplyVersion(std::uint32_t version) {
  // Only version 2 adds the node's name to the reply; with another version the reply has just the
  // inode and attributes under that number.
  MutexLock lock(mutex_);
  lookupVersion_ = version;
}

void MetadataModel::setQuota(std::uint64_t limit, std::uint64_t used) {
  MutexLock lock(mutex_);
  quotaLimit_ = limit;
  quotaUsed_ = used;
}

// The quota reply repeats the same entry this many times, all with the limit and usage of
// `setQuota`.
void MetadataModel::setQuotaEntryCount(std::uint32_t count) {
  MutexLock lock(mutex_);
  quotaEntries_ = count;
}

// Fixes the free space as given and turns off the calculation that `setTotalSpace` turns on.
void MetadataModel::setStatistics(std::uint64_t total, std::uint64_t available) {
  MutexLock lock(mutex_);
  totalSpace_ = total;
  availableSpace_ = available;
  availableFromFiles_ = false;
}

// From now on free space follows the files: a total of 100 with files of 30 and 20 bytes reports
// 50.
void MetadataModel::setTotalSpace(std::uint64_t total) {
  MutexLock lock(mutex_);
  totalSpace_ = total;
  availableFromFiles_ = true;
}

// Runs from `answer` after the mutex is released, so a listener may call back into the model.
void MetadataModel::setTruncateListener(TruncateListener listener) {
  MutexLock lock(mutex_);
  truncateListener_ = std::move(listener);
}

void MetadataModel::setExchangeListener(ExchangeListener listener) {
  MutexLock lock(mutex_);
  exchangeListener_ = std::move(listener);
}

void MetadataModel::setRemoveListener(RemoveListener listener) {
  MutexLock lock(mutex_);
  removeListener_ = std::move(listener);
}

// The root was made before there was a clock, so it is stamped now; other existing nodes keep
// their times until they next change. The clock is called with the mutex held and so must not call
// the model.
void MetadataModel::setClock(Clock clock) {
  MutexLock lock(mutex_);
  clock_ = std::move(clock);
  stampLocked(1, true);
}

// Without a clock this does nothing, which leaves a node's times at whatever values they had.
void MetadataModel::stampLocked(std::uint32_t inode, bool access) {
  auto found = nodes_.find(inode);
  if (!clock_ || found == nodes_.end()) return;
  const std::uint32_t now = clock_();
  found->second.mtime = now;
  found->second.ctime = now;
  if (access) found->second.atime = now;
}

// A group that is not empty turns the reply to a sharing open from version 1 into version 2, which
// carries it.
void MetadataModel::setNodeGroup(std::string group) {
  MutexLock lock(mutex_);
  nodeGroup_ = std::move(group);
}

// Any value but 0 makes truncate requests answer with this lock ID instead of truncating; the
// client then finishes with `kTruncateEnd`.
void MetadataModel::setTruncateLockId(std::uint32_t lockId) {
  MutexLock lock(mutex_);
  truncateLockId_ = lockId;
}

void MetadataModel::setMetadataChangedVersion(std::uint32_t version) {
  MutexLock lock(mutex_);
  changedVersion_ = version;
}

void MetadataModel::setConfirmationMode(std::uint8_t mode) {
  MutexLock lock(mutex_);
  confirmationMode_ = mode;
}

// Maps each inode the session has open to its access and share masks. It is a copy, so later
// changes in the model do not show in it.
std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> MetadataModel::openFiles(
    std::uint32_t session) const {
  MutexLock lock(mutex_);
  auto found = opens_.find(session);
  if (found == opens_.end()) return {};
  return found->second;
}

std::vector<LockRange> MetadataModel::locks(std::uint32_t session, std::uint32_t inode) const {
  MutexLock lock(mutex_);
  auto found = locks_.find(inode);
  if (found == locks_.end()) return {};
  auto ranges = found->second.find(session);
  if (ranges == found->second.end()) return {};
  return ranges->second;
}

// Sessions whose blocking lock request was refused and which have not been granted a lock on this
// inode since.
std::set<std::uint32_t> MetadataModel::waiters(std::uint32_t inode) const {
  MutexLock lock(mutex_);
  auto found = waiters_.find(inode);
  if (found == waiters_.end()) return {};
  return found->second;
}

std::map<std::uint32_t, std::uint16_t> MetadataModel::subscriptions(std::uint32_t session) const {
  MutexLock lock(mutex_);
  std::map<std::uint32_t, std::uint16_t> result;
  if (auto found = subscriptions_.find(session); found != subscriptions_.end()) {
    for (const auto& [inode, s] : found->second) result[inode] = s.events;
  }
  return result;
}

// ---------------------------------------------------------------- state changes

bool MetadataModel::conflicts(std::uint32_t session, std::uint32_t inode, std::uint32_t access,
                              std::uint32_t share) const {
  // Two opens clash when either side uses an access bit the other does not share. Access 2 against
  // an open that shares only 1 leaves 2 & ~1 = 2, a conflict. Only the low three bits count; opens
  // with access 0 are passed over, and a session does not clash with itself.
  for (const auto& [other, files] : opens_) {
    if (other == session) continue;
    auto found = files.find(inode);
    if (found == files.end() || found->second.first == 0) continue;
    const auto [otherAccess, otherShare] = found->second;
    if (((access & ~otherShare) | (otherAccess & ~share)) & 7) return true;
  }
  return false;
}

// The checks come before the table is touched, so a refused open leaves nothing behind. Access 0
// skips the conflict check.
std::uint8_t MetadataModel::openLocked(std::uint32_t session, std::uint32_t inode,
                                       std::uint32_t access, std::uint32_t share) {
  if (nodes_.count(inode) == 0) return wire::status::kNoSuchFileOrDirectory;
  if (access != 0 && conflicts(session, inode, access, share))
    return wire::status::kSharingViolation;
  auto& files = opens_[session];
  if (auto found = files.find(inode); found != files.end()) {
    // A session has one entry per inode, so a second open widens the access and narrows the
    // sharing: {1, 7} followed by {2, 3} gives {3, 3}.
    found->second.first |= access;
    found->second.second &= share;
  } else {
    files[inode] = {access, share};
  }
  return wire::status::kOk;
}

std::uint8_t MetadataModel::lockLocked(std::uint32_t session, std::uint32_t inode, bool mayWait,
                                       std::vector<LockRange> ranges,
                                       std::vector<Pending>& pushes) {
  // `ranges` replaces the session's whole set on this inode rather than adding to it, and an empty
  // set unlocks. The lookup makes an entry if there was none; the erase at the end takes it away
  // again when no holder is left. A refusal needs another holder, so that early return leaves no
  // empty entry.
  auto& holders = locks_[inode];
  for (const auto& [other, held] : holders) {
    if (other == session) continue;
    for (const LockRange& theirs : held) {
      for (const LockRange& ours : ranges) {
        // Shared ranges may overlap each other; one exclusive side is enough to refuse. The
        // request is granted or refused as a whole.
        if (overlaps(theirs, ours) && (exclusive(theirs) || exclusive(ours))) {
          // The session is only noted. Nothing is granted to it later by itself: it gets a push
          // when a lock shrinks and has to ask again.
          if (mayWait) waiters_[inode].insert(session);
          return wire::status::kAlreadyLocked;
        }
      }
    }
  }
  const std::vector<LockRange> previous =
      holders.count(session) != 0 ? holders[session] : std::vector<LockRange>{};
  // Something is given up when an old range is not covered by one new range with the same flags.
  // From 0-100 to 0-50 shrinks and to 0-200 does not; splitting it into 0-50 and 50-100 counts as
  // shrinking, and so does going from exclusive to shared.
  const bool shrinks = std::any_of(previous.begin(), previous.end(), [&](const LockRange& old) {
    return std::none_of(ranges.begin(), ranges.end(), [&](const LockRange& now) {
      return now.start <= old.start && old.end <= now.end && now.flags == old.flags;
    });
  });
  if (ranges.empty()) {
    holders.erase(session);
  } else {
    holders[session] = std::move(ranges);
  }
  // The request was granted, so the session no longer waits. This comes before the list below is
  // built from the waiters.
  if (auto w = waiters_.find(inode); w != waiters_.end()) w->second.erase(session);
  if (shrinks) {
    // Tells the waiters and the remaining holders, but not the session that made the change. A
    // set, because a session may both hold and wait and should get one push. The packet names only
    // the inode, not what became free.
    std::set<std::uint32_t> told;
    if (auto w = waiters_.find(inode); w != waiters_.end()) told = w->second;
    for (const auto& [other, held] : holders) told.insert(other);
    told.erase(session);
    Writer w;
    w.u32(inode);
    for (std::uint32_t s : told)
      pushes.push_back({s, makeVersioned(wire::matocl::kRangeLocksChanged, 0, w.bytes())});
  }
  if (holders.empty()) locks_.erase(inode);
  return wire::status::kOk;
}

void MetadataModel::pushMandatory(std::uint32_t inode, std::vector<Pending>& pushes) {
  // Works on a copy, so the range locks merged in below do not stay in `mandatory_` after they are
  // released.
  std::map<std::uint32_t, std::vector<LockRange>> all = mandatory_[inode];
  if (auto held = locks_.find(inode); held != locks_.end()) {
    for (const auto& [session, ranges] : held->second) {
      for (const LockRange& r : ranges) {
        // Bit 4 marks a range lock as mandatory; other range locks are left out of this list.
        if (r.flags & 4) all[session].push_back(r);
      }
    }
  }
  // Counted per inode and starting at 1, so a receiver can tell a newer list from an older one.
  const std::uint64_t changeId = ++changeIds_[inode];
  Writer w;
  w.u32(inode).u64(changeId).u8(confirmationMode_).u32(static_cast<std::uint32_t>(all.size()));
  for (const auto& [session, ranges] : all) {
    w.u32(session).u32(static_cast<std::uint32_t>(ranges.size()));
    for (const LockRange& r : ranges) w.u32(r.flags).u64(r.start).u64(r.end);
  }
  const Bytes packet = makeVersioned(wire::matocl::kMandatoryLocksChanged, 0, w.bytes());
  // Goes to each session that has the file open, including the one whose locks changed.
  for (const auto& [session, files] : opens_) {
    if (files.count(inode) != 0) pushes.push_back({session, packet});
  }
}

// Queues at most one packet per subscribed session. The path is taken from the tree as it stands,
// so callers announce a delete or the old name of a move before the change, and a create or the
// new name after it.
void MetadataModel::notifyChange(std::uint32_t changer, std::uint32_t inode, std::uint16_t events,
                                 std::vector<Pending>& pushes) {
  auto found = nodes_.find(inode);
  if (found == nodes_.end()) return;
  const std::uint32_t parent = found->second.parent;
  const std::string path = pathLocked(inode);
  const std::string directory = pathLocked(parent);
  // Climbs from the changed node's parent to see whether `ancestor` is on the way to the root. The
  // assertion is for the thread-safety analysis, which does not carry the held mutex into a
  // lambda.
  auto below = [&](std::uint32_t ancestor) {
    mutex_.assertHeld();
    for (std::uint32_t at = parent, depth = 0; depth < 1000; ++depth) {
      if (at == ancestor) return true;
      if (at == 1) return false;
      at = nodes_.at(at).parent;
    }
    return false;
  };
  for (const auto& [session, subscribed] : subscriptions_) {
    if (session == changer) continue;
    for (const auto& [watched, s] : subscribed) {
      if ((s.events & events) == 0) continue;
      // A watch matches the node itself and the direct children of a watched directory. With bit 0
      // of its flags it matches deeper too: a watch on "/a" gets "/a/b/f" only with that bit.
      if (watched == parent || watched == inode || ((s.flags & 1) && below(watched))) {
        pushes.push_back(
            {session, metadataChangedPacket(changedVersion_, inode, path, directory, events)});
        // One matching watch is enough; a session that watches both the file and its directory is
        // told once.
        break;
      }
    }
  }
}

// With both switches false either kind may go, as `virtualDelete` needs. A directory must be empty
// in any case.
std::uint8_t MetadataModel::removeLocked(std::uint32_t parent, const std::string& name,
                                         bool directoryOnly, bool fileOnly) {
  auto dir = nodes_.find(parent);
  if (dir == nodes_.end() || dir->second.type != 'd') return wire::status::kNoSuchFileOrDirectory;
  auto child = dir->second.children.find(name);
  if (child == dir->second.children.end()) return wire::status::kNoSuchFileOrDirectory;
  const Node& n = nodes_.at(child->second);
  if (directoryOnly && n.type != 'd') return wire::status::kNotADirectory;
  if (fileOnly && n.type == 'd') return wire::status::kDirectoryNotEmpty;  // unlink of a directory
  if (n.type == 'd' && !n.children.empty()) return wire::status::kDirectoryNotEmpty;
  // Copied because `eraseChild` invalidates the iterator.
  const std::uint32_t removed = child->second;
  eraseChild(dir->second, child);
  stampLocked(parent);
  eraseOrReserveLocked(removed);
  return wire::status::kOk;
}

// As on POSIX, a removed file lives on while a session has it open: it has left its directory, but
// its node stays until `dropClosedReservedLocked` finds no open left. Directories go at once.
void MetadataModel::eraseOrReserveLocked(std::uint32_t inode) {
  for (const auto& [session, files] : opens_) {
    if (files.count(inode) != 0 && nodes_.at(inode).type != 'd') {
      reserved_.insert(inode);
      return;
    }
  }
  eraseLocked(inode);
}

void MetadataModel::eraseLocked(std::uint32_t inode) {
  auto found = nodes_.find(inode);
  if (found == nodes_.end()) return;
  // Only regular files are queued for the remove listener. The listener cannot run here, because
  // the mutex is held.
  if (found->second.type == 'f') erasedFiles_.push_back(inode);
  nodes_.erase(found);
}

// Call it without the mutex. Swapping the queue out under the lock means each erased file is
// reported once, even with several threads here; without a listener the queue is simply dropped.
void MetadataModel::tellRemoved() {
  std::vector<std::uint32_t> erased;
  RemoveListener listener;
  {
    MutexLock lock(mutex_);
    erased.swap(erasedFiles_);
    listener = removeListener_;
  }
  if (!listener) return;
  for (std::uint32_t inode : erased) listener(inode);
}

// Starts from all reserved inodes and strikes out those that some session still has open; the rest
// are erased. It must run after anything that can take away an open: a close, a release or a new
// report of open files.
void MetadataModel::dropClosedReservedLocked() {
  std::set<std::uint32_t> closed = reserved_;
  for (const auto& [session, files] : opens_) {
    for (const auto& [inode, modes] : files) {
      closed.erase(inode);
    }
  }
  for (std::uint32_t inode : closed) {
    reserved_.erase(inode);
    eraseLocked(inode);
  }
}

// Every refusal comes before the first change to the tree, so a failed rename leaves it intact.
// `moved` may already be set when a later check refuses, so use it only on success.
std::uint8_t MetadataModel::renameLocked(std::uint32_t parent, const std::string& name,
                                         std::uint32_t newParent, const std::string& newName,
                                         std::uint32_t& moved) {
  auto from = nodes_.find(parent);
  auto to = nodes_.find(newParent);
  if (from == nodes_.end() || to == nodes_.end() || to->second.type != 'd')
    return wire::status::kNoSuchFileOrDirectory;
  auto child = from->second.children.find(name);
  if (child == from->second.children.end()) return wire::status::kNoSuchFileOrDirectory;
  if (unacceptableName(newName)) return wire::status::kInvalidArgument;
  moved = child->second;
  // As a master does: a directory never goes into itself or below itself.
  for (std::uint32_t at = newParent;; at = nodes_.at(at).parent) {
    // Moving "/a" into "/a/b/c" climbs c, b, a and meets the moved node. Without the check the
    // directory would be cut off from the root, and walks up from it would not end.
    if (at == moved) return wire::status::kInvalidArgument;
    if (at == nodes_.at(at).parent) break;
  }
  if (auto existing = to->second.children.find(newName); existing != to->second.children.end()) {
    // Renaming an entry onto itself succeeds and changes nothing, times included. It must come
    // before the replacement below, which would otherwise erase the very node being moved.
    if (existing->second == moved) return wire::status::kOk;
    const Node& target = nodes_.at(existing->second);
    if (target.type == 'd' && !target.children.empty()) return wire::status::kDirectoryNotEmpty;
    const std::uint32_t replaced = existing->second;
    // Both names may be in the same directory. Erasing from a `std::map` leaves iterators to other
    // entries valid, so `child` can still be used afterwards.
    eraseChild(to->second, existing);
    eraseOrReserveLocked(replaced);
  }
  eraseChild(from->second, child);
  addChild(to->second, newName, moved);
  nodes_.at(moved).name = newName;
  nodes_.at(moved).parent = newParent;
  stampLocked(parent);
  stampLocked(newParent);
  return wire::status::kOk;
}

void MetadataModel::send(std::vector<Pending> pushes) {
  // The function is copied under the mutex and called without it, so a push may lead back into the
  // model. Without a push function the packets are discarded.
  PushFunction push;
  {
    MutexLock lock(mutex_);
    push = push_;
  }
  if (!push) return;
  for (const Pending& p : pushes) push(p.session, p.packet);
}

// ---------------------------------------------------------------- virtual sessions

std::uint8_t MetadataModel::virtualOpen(std::uint32_t session, std::uint32_t inode,
                                        std::uint32_t access, std::uint32_t share) {
  // Virtual sessions share the open table with real ones, so an open made here can cause a real
  // client's open to fail with a sharing violation.
  MutexLock lock(mutex_);
  return openLocked(session, inode, access, share);
}

// The inner block ends before `tellRemoved`, which takes the mutex itself. Closing the last open
// of a removed file is what finally erases it.
void MetadataModel::virtualClose(std::uint32_t session, std::uint32_t inode) {
  {
    MutexLock lock(mutex_);
    if (auto found = opens_.find(session); found != opens_.end()) found->second.erase(inode);
    dropClosedReservedLocked();
  }
  tellRemoved();
}

std::uint8_t MetadataModel::virtualLock(std::uint32_t session, std::uint32_t inode,
                                        std::vector<LockRange> ranges) {
  std::vector<Pending> pushes;
  std::uint8_t status;
  {
    MutexLock lock(mutex_);
    // Passes false for waiting, so a refused virtual session is not listed among the waiters.
    status = lockLocked(session, inode, false, std::move(ranges), pushes);
  }
  send(std::move(pushes));
  return status;
}

// Replaces the session's mandatory ranges on the inode, an empty list removing them. Bit 4 is
// forced on, and there is no check against the locks of others.
void MetadataModel::virtualSetMandatory(std::uint32_t session, std::uint32_t inode,
                                        std::vector<LockRange> ranges) {
  std::vector<Pending> pushes;
  {
    MutexLock lock(mutex_);
    for (LockRange& r : ranges) r.flags |= 4;
    if (ranges.empty()) {
      mandatory_[inode].erase(session);
    } else {
      mandatory_[inode][session] = std::move(ranges);
    }
    pushMandatory(inode, pushes);
  }
  send(std::move(pushes));
}

// A missing parent or a taken name throws from `addNode`. The notice follows the insertion,
// because its path is read from the tree.
std::uint32_t MetadataModel::virtualCreate(std::uint32_t session, std::uint32_t parent,
                                           const std::string& name, bool directory) {
  std::vector<Pending> pushes;
  std::uint32_t inode;
  {
    MutexLock lock(mutex_);
    Node n;
    n.type = directory ? 'd' : 'f';
    n.mode = directory ? 0755 : 0644;
    inode = addNode(parent, name, n);
    notifyChange(session, inode, kEventCreate, pushes);
  }
  send(std::move(pushes));
  return inode;
}

std::uint8_t MetadataModel::virtualDelete(std::uint32_t session, std::uint32_t parent,
                                          const std::string& name) {
  std::vector<Pending> pushes;
  std::uint8_t status = wire::status::kNoSuchFileOrDirectory;
  {
    MutexLock lock(mutex_);
    auto dir = nodes_.find(parent);
    if (dir != nodes_.end() && dir->second.children.count(name) != 0) {
      // Built while the node still exists, since its path is needed, and thrown away below if the
      // removal is refused.
      notifyChange(session, dir->second.children.at(name), kEventDelete, pushes);
      status = removeLocked(parent, name, false, false);
      if (status != wire::status::kOk) pushes.clear();
    }
  }
  send(std::move(pushes));
  tellRemoved();
  return status;
}

std::uint8_t MetadataModel::virtualRename(std::uint32_t session, std::uint32_t parent,
                                          const std::string& name, std::uint32_t newParent,
                                          const std::string& newName) {
  std::vector<Pending> pushes;
  std::uint8_t status = wire::status::kNoSuchFileOrDirectory;
  {
    MutexLock lock(mutex_);
    auto dir = nodes_.find(parent);
    if (dir != nodes_.end() && dir->second.children.count(name) != 0) {
      // The old path can only be read before the rename, so its notice waits here and is kept only
      // on success. Watchers get the old path first, then the new one.
      std::vector<Pending> before;
      notifyChange(session, dir->second.children.at(name), kEventMoveFrom, before);
      std::uint32_t moved = 0;
      status = renameLocked(parent, name, newParent, newName, moved);
      if (status == 0) {
        pushes = std::move(before);
        notifyChange(session, moved, kEventMoveTo, pushes);
      }
    }
  }
  send(std::move(pushes));
  tellRemoved();
  return status;
}

// Sessions that have the file open are told the new length whether they subscribed or not;
// subscribers get a separate change notice. The truncate listener is not called for this one.
std::uint8_t MetadataModel::virtualTruncate(std::uint32_t session, std::uint32_t inode,
                                            std::uint64_t length) {
  std::vector<Pending> pushes;
  {
    MutexLock lock(mutex_);
    auto found = nodes_.find(inode);
    if (found == nodes_.end()) return wire::status::kNoSuchFileOrDirectory;
    found->second.length = length;
    stampLocked(inode);
    Writer w;
    w.u32(inode).u64(length);
    for (const auto& [holder, files] : opens_) {
      if (holder != session && files.count(inode) != 0) {
        pushes.push_back({holder, makeVersioned(wire::matocl::kFileLengthChanged, 0, w.bytes())});
      }
    }
    notifyChange(session, inode, kEventLength, pushes);
  }
  send(std::move(pushes));
  return wire::status::kOk;
}

// ---------------------------------------------------------------- answers

std::optional<Bytes> MetadataModel::answer(std::uint32_t session, const Bytes& packet) {
  // The listeners are copied under the same lock as the change they report. Pushes go out first,
  // then the listeners run, and only then does the caller get the reply.
  std::vector<Pending> pushes;
  std::optional<Bytes> reply;
  TruncateListener listener;
  ExchangeListener exchanged;
  {
    MutexLock lock(mutex_);
    reply = answerLocked(session, packet, pushes);
    listener = truncateListener_;
    exchanged = exchangeListener_;
  }
  send(std::move(pushes));
  // A status reply has a payload of 5 bytes, the message ID and then the status, so index 4 being
  // 0 means the exchange took place.
  if (exchanged && reply && packetType(packet) == wire::cltoma::kExchangeData &&
      packetPayload(*reply).size() == 5 && packetPayload(*reply)[4] == 0) {
    Reader r(packetPayload(packet));
    r.u32();  // message ID
    // Read into a variable first, because C++ does not fix the order in which two reads within one
    // argument list would happen.
    const std::uint32_t first = r.u32();
    exchanged(first, r.u32());
  }
  // A completed truncation: 1465 with attributes, or 1498.
  const std::uint32_t type = packetType(packet);
  // Version 1 means the length has really changed. A deferred truncate answers with version 2, and
  // the listener then runs at the matching `kTruncateEnd`.
  if (listener && reply &&
      (type == wire::cltoma::kTruncate || type == wire::cltoma::kTruncateEnd) &&
      packetVersion(*reply) == 1) {
    Reader r(packetPayload(packet));
    r.u32();  // message ID
    const std::uint32_t inode = r.u32();
    // Only `kTruncate` has this byte between the inode and the two ids; skipping it in the other
    // request would shift the length.
    if (type == wire::cltoma::kTruncate) r.u8();
    r.u32();
    r.u32();
    listener(inode, r.u64());
  }
  tellRemoved();
  return reply;
}

// Works in two steps: reports without a message ID first, then requests that have one. An empty
// result means either that the type expects no reply or that the model does not know it.
std::optional<Bytes> MetadataModel::answerLocked(std::uint32_t session, const Bytes& packet,
                                                 std::vector<Pending>& pushes) {
  const std::uint32_t type = packetType(packet);
  Reader r(packetPayload(packet));
  // Reports and broadcasts carry no message ID.
  switch (type) {
    // The report is the session's complete list, so an inode that is not in it counts as closed.
    // It has no modes: known opens keep theirs, and new ones get access 0 and share 7, which
    // clashes with nothing.
    case wire::cltoma::kReservedInodesLegacy: {
      std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> files;
      auto& current = opens_[session];
      while (r.remaining() >= 4) {
        const std::uint32_t inode = r.u32();
        auto found = current.find(inode);
        files[inode] = found != current.end() ? found->second : std::make_pair(0u, 7u);
      }
      r.expectEnd();
      current = std::move(files);
      dropClosedReservedLocked();
      return std::nullopt;
    }
    // Also a complete list, but with modes. A clash with another session does not drop the file:
    // it stays open as {0, 7}, and the session is sent the refused inodes in a push, as a report
    // has no reply.
    case wire::cltoma::kReservedInodes: {
      const std::uint32_t count = r.u32();
      std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> files;
      std::vector<std::uint32_t> refused;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t inode = r.u32();
        const std::uint32_t access = r.u32();
        const std::uint32_t share = r.u32();
        if (access != 0 && conflicts(session, inode, access, share)) {
          refused.push_back(inode);
          files[inode] = {0, 7};
        } else {
          files[inode] = {access, share};
        }
      }
      r.expectEnd();
      opens_[session] = std::move(files);
      // Files missing from the new list may have lost their last open, so this has to follow the
      // assignment.
      dropClosedReservedLocked();
      if (!refused.empty()) {
        Writer w;
        w.u32(static_cast<std::uint32_t>(refused.size()));
        for (std::uint32_t inode : refused) w.u32(inode).u8(wire::status::kSharingViolation);
        pushes.push_back(
            {session, makeVersioned(wire::matocl::kReservedInodesErrors, 0, w.bytes())});
      }
      return std::nullopt;
    }
    case wire::cltoma::kBroadcastMetadataChange: {
      const auto [inode, flags] = decodeMetadataBroadcast(packet);
      // A broadcast with no event bits is announced as `kEventMetafile`.
      notifyChange(session, inode, flags != 0 ? flags : kEventMetafile, pushes);
      return std::nullopt;
    }
    // Taken without any effect on the model and without a reply.
    case wire::cltoma::kHeldBsdLocks:
    case wire::cltoma::kHeldRangeLocks:
    case wire::cltoma::kAcknowledgeRemoteMandatoryLocks:
      return std::nullopt;
    default:
      break;
  }
  // Must come before the ID is read, because other types have no such word.
  if (!carriesMessageId(type)) return std::nullopt;
  const std::uint32_t id = r.u32();
  auto status = [&](std::uint8_t s) { return statusReply(type, id, s); };
  // Throws for an unknown inode, so each case looks the node up or creates it first.
  auto attributesOf = [&](std::uint32_t inode) {
    mutex_.assertHeld();
    return encodeAttributes(nodes_.at(inode));
  };

  switch (type) {
    // Only existence is checked; modes and owners play no part.
    case wire::cltoma::kAccess: {
      const std::uint32_t inode = r.u32();
      return status(nodes_.count(inode) != 0 ? wire::status::kOk
                                             : wire::status::kNoSuchFileOrDirectory);
    }
    case wire::cltoma::kFsStats: {
      std::uint64_t available = availableSpace_;
      if (availableFromFiles_) {
        std::uint64_t used = 0;
        for (const auto& [inode, n] : nodes_) {
          // Removed files that are still open count as well, since their nodes are kept.
          if (n.type == 'f') used += n.length;
        }
        // The values are unsigned, so files larger than the total must give 0 rather than wrap
        // round to a huge number.
        available = used < totalSpace_ ? totalSpace_ - used : 0;
      }
      Writer w;
      w.u64(totalSpace_)
          .u64(available)
          .u64(0)
          .u64(0)
          .u32(static_cast<std::uint32_t>(nodes_.size()));
      return withMessageId(wire::matocl::kFsStats, 0, id, w.take());
    }
    case wire::cltoma::kLookupPath: {
      const std::uint32_t parent = r.u32();
      const std::string path = r.string();
      const std::uint8_t flags = r.u8();
      // Bit 0 of the flags follows links, bit 1 ignores case.
      auto inode = resolve(parent, path, (flags & 0x01) != 0, (flags & 0x02) != 0);
      if (!inode) return status(wire::status::kNoSuchFileOrDirectory);
      Writer w;
      w.u32(*inode).raw(attributesOf(*inode));
      // The stored spelling, so after a lookup that ignored case the client learns the real name.
      if (lookupVersion_ == 2) w.string(nodes_.at(*inode).name);
      return withMessageId(wire::matocl::kLookupPath, lookupVersion_, id, w.take());
    }
    case wire::cltoma::kGetDir: {
      const std::uint32_t inode = r.u32();
      auto found = nodes_.find(inode);
      if (found == nodes_.end()) return status(wire::status::kNoSuchFileOrDirectory);
      if (found->second.type != 'd') return status(wire::status::kNotADirectory);
      Writer w;
      auto entry = [&](const std::string& name, std::uint32_t child) {
        w.u8(static_cast<std::uint8_t>(name.size()))
            .raw(Bytes(name.begin(), name.end()))
            .u32(child)
            .raw(attributesOf(child));
      };
      // The listing starts with "." and ".."; at the root both name inode 1.
      entry(".", inode);
      entry("..", found->second.parent);
      for (const auto& [name, child] : found->second.children) entry(name, child);
      return withMessageId(wire::matocl::kGetDir, 0, id, w.take());
    }
    case wire::cltoma::kGetQuota: {
      r.u32();
      r.u32();
      const std::uint32_t inode = r.u32();
      const std::uint8_t ownerType = r.u8();
      if (nodes_.count(inode) == 0) return status(wire::status::kNoSuchFileOrDirectory);
      Writer w;
      w.u32(quotaEntries_);
      // Each entry is the same, with the requested owner type and the configured limit and usage.
      for (std::uint32_t i = 0; i < quotaEntries_; ++i) {
        w.u8(ownerType).u32(0).u64(0).u64(0).u64(0).u64(0).u64(quotaLimit_).u64(quotaUsed_);
      }
      return withMessageId(wire::matocl::kGetQuota, 1, id, w.take());
    }
    // A trial run: it answers what a removal would run into and leaves the tree alone.
    case wire::cltoma::kCanUnlink:
    case wire::cltoma::kCanRmdir: {
      const std::uint32_t parent = r.u32();
      const std::string name = r.string();
      auto dir = nodes_.find(parent);
      if (dir == nodes_.end() || dir->second.children.count(name) == 0) {
        return status(wire::status::kNoSuchFileOrDirectory);
      }
      const Node& n = nodes_.at(dir->second.children.at(name));
      if (type == wire::cltoma::kCanRmdir && n.type != 'd')
        return status(wire::status::kNotADirectory);
      if (n.type == 'd' && !n.children.empty()) return status(wire::status::kDirectoryNotEmpty);
      return status(wire::status::kOk);
    }
    case wire::cltoma::kMknod:
    case wire::cltoma::kMkdir: {
      const std::uint32_t parent = r.u32();
      const std::string name = shortString(r);
      Node n;
      if (type == wire::cltoma::kMknod) {
        n.type = static_cast<char>(r.u8());
      } else {
        n.type = 'd';
      }
      const std::uint16_t mode = r.u16();
      const std::uint16_t umask = r.u16();
      // The usual umask rule: 0666 with a umask of 022 gives 0644. Bits above 07777 are dropped.
      n.mode = static_cast<std::uint16_t>(mode & ~umask & 07777);
      // These checks have to precede `addNode`, which would throw on a missing parent or an
      // existing name instead of giving the client a status.
      auto dir = nodes_.find(parent);
      if (dir == nodes_.end() || dir->second.type != 'd')
        return status(wire::status::kNoSuchFileOrDirectory);
      if (unacceptableName(name)) return status(wire::status::kInvalidArgument);
      if (dir->second.children.count(name) != 0) return status(wire::status::kFileExists);
      if (dir->second.childLimit && dir->second.children.size() >= *dir->second.childLimit) {
        return status(wire::status::kIndexTooBig);
      }
      const std::uint32_t inode = addNode(parent, name, n);
      notifyChange(session, inode, kEventCreate, pushes);
      Writer w;
      w.u32(inode).raw(attributesOf(inode));
      return withMessageId(type + 1, 1, id, w.take());
    }
    case wire::cltoma::kUnlink:
    case wire::cltoma::kRmdir:
    case wire::cltoma::kUnlinkLegacy:
    case wire::cltoma::kRmdirLegacy: {
      const std::uint32_t parent = r.u32();
      // The old types have names with a one-byte length and answer with a status alone; the new
      // ones return the parent's fresh attributes on success.
      const bool legacy = type < kLastUnversionedType;
      const std::string name = legacy ? shortString(r) : r.string();
      const bool rmdir = type == wire::cltoma::kRmdir || type == wire::cltoma::kRmdirLegacy;
      std::uint8_t result = wire::status::kNoSuchFileOrDirectory;
      if (auto dir = nodes_.find(parent); dir != nodes_.end()) {
        if (auto child = dir->second.children.find(name); child != dir->second.children.end()) {
          // The notice needs the path from before the removal, so it is prepared apart and joins
          // the pushes only if the removal succeeds.
          std::vector<Pending> notices;
          notifyChange(session, child->second, kEventDelete, notices);
          result = removeLocked(parent, name, rmdir, !rmdir);
          if (result == 0) pushes.insert(pushes.end(), notices.begin(), notices.end());
        }
      }
      if (result != 0 || legacy) return status(result);
      return withMessageId(type + 1, 1, id, attributesOf(parent));
    }
    case wire::cltoma::kRename:
    case wire::cltoma::kRenameLegacy: {
      const bool legacy = type == wire::cltoma::kRenameLegacy;
      const std::uint32_t parent = r.u32();
      const std::string name = legacy ? shortString(r) : r.string();
      const std::uint32_t newParent = r.u32();
      const std::string newName = legacy ? shortString(r) : r.string();
      // Holds the notice with the old path until the rename is known to have worked.
      std::vector<Pending> before;
      if (auto dir = nodes_.find(parent); dir != nodes_.end()) {
        if (auto child = dir->second.children.find(name); child != dir->second.children.end()) {
          notifyChange(session, child->second, kEventMoveFrom, before);
        }
      }
      std::uint32_t moved = 0;
      const std::uint8_t result = renameLocked(parent, name, newParent, newName, moved);
      if (result != 0) return status(result);
      pushes.insert(pushes.end(), before.begin(), before.end());
      notifyChange(session, moved, kEventMoveTo, pushes);
      Writer w;
      w.u32(moved).raw(attributesOf(moved));
      if (legacy) return withMessageId(wire::matocl::kRenameLegacy, 0, id, w.take());
      // Both directories changed, so the newer reply carries their attributes after those of the
      // moved node; the old form stops before them.
      w.raw(attributesOf(parent)).raw(attributesOf(newParent));
      return withMessageId(wire::matocl::kRename, 1, id, w.take());
    }
    case wire::cltoma::kSetattr: {
      const std::uint32_t inode = r.u32();
      r.u32();
      r.u32();
      const std::uint8_t mask = r.u8();
      const std::uint16_t mode = r.u16();
      r.u32();
      r.u32();
      const std::uint32_t atime = r.u32();
      const std::uint32_t mtime = r.u32();
      auto found = nodes_.find(inode);
      if (found == nodes_.end()) return status(wire::status::kNoSuchFileOrDirectory);
      // Only ctime moves by itself. `stampLocked` would also overwrite mtime, which the mask may
      // have left alone.
      if (clock_) found->second.ctime = clock_();
      if (mask & 32) found->second.mtime = mtime;
      if (mask & 64) found->second.atime = atime;
      // Any bit other than the two for times stores the mode, so a mask of 96, times only, keeps
      // it.
      if ((mask & ~(32 | 64)) != 0) found->second.mode = mode;
      return withMessageId(wire::matocl::kSetattr, 0, id, attributesOf(inode));
    }
    // Acknowledged only; no copy appears in the tree.
    case wire::cltoma::kMakeSnapshot:
      return status(wire::status::kOk);
    case wire::cltoma::kMetadataChangeSubscribe: {
      const std::uint32_t inode = r.u32();
      const std::uint16_t events = r.u16();
      const std::uint16_t flags = r.u16();
      // Subscribing again replaces the earlier events and flags for that inode rather than adding
      // to them.
      subscriptions_[session][inode] = {events, flags};
      return status(wire::status::kOk);
    }
    case wire::cltoma::kMetadataChangeUnsubscribe: {
      const std::uint32_t inode = r.u32();
      if (auto found = subscriptions_.find(session); found != subscriptions_.end()) {
        found->second.erase(inode);
      }
      return status(wire::status::kOk);
    }
    case wire::cltoma::kSharingOpen:
    case wire::cltoma::kOpen: {
      // Decodes the packet from the start, so the position of `r` does not matter here.
      const OpenRequest open = decodeOpenRequest(packet);
      const std::uint32_t inode = open.inode;
      const std::uint8_t result = openLocked(session, inode, open.access, open.share);
      if (result != 0) return status(result);
      Writer w;
      w.raw(attributesOf(inode));
      if (type == wire::cltoma::kOpen) return withMessageId(wire::matocl::kOpen, 0, id, w.take());
      if (nodeGroup_.empty()) return withMessageId(wire::matocl::kSharingOpen, 1, id, w.take());
      w.string(nodeGroup_);
      return withMessageId(wire::matocl::kSharingOpen, 2, id, w.take());
    }
    case wire::cltoma::kRelease: {
      const std::uint32_t inode = r.u32();
      // Releasing a file that is not open succeeds too.
      if (auto found = opens_.find(session); found != opens_.end()) found->second.erase(inode);
      dropClosedReservedLocked();
      return status(wire::status::kOk);
    }
    case wire::cltoma::kUpdateAccess: {
      const AccessUpdate update = decodeAccessUpdate(packet);
      // Sets the modes outright and without a conflict check, unlike `openLocked`, which merges;
      // so this is how a session can give up access it had.
      opens_[session][update.inode] = {update.access, update.share};
      return status(wire::status::kOk);
    }
    case wire::cltoma::kTruncate: {
      const std::uint32_t inode = r.u32();
      r.u8();
      r.u32();
      r.u32();
      const std::uint64_t length = r.u64();
      auto found = nodes_.find(inode);
      if (found == nodes_.end()) return status(wire::status::kNoSuchFileOrDirectory);
      // Deferred: the reply carries the present length and the lock ID, and the file stays
      // unchanged until `kTruncateEnd`.
      if (truncateLockId_ != 0) {
        Writer w;
        w.u64(found->second.length).u32(truncateLockId_);
        return withMessageId(wire::matocl::kTruncate, 2, id, w.take());
      }
      found->second.length = length;
      stampLocked(inode);
      Writer w;
      w.u32(inode).u64(length);
      for (const auto& [holder, files] : opens_) {
        if (holder != session && files.count(inode) != 0) {
          pushes.push_back({holder, makeVersioned(wire::matocl::kFileLengthChanged, 0, w.bytes())});
        }
      }
      notifyChange(session, inode, kEventLength, pushes);
      return withMessageId(wire::matocl::kTruncate, 1, id, attributesOf(inode));
    }
    // Finishes a deferred truncation. The lock ID at the end of the request is not read, so any
    // value completes it.
    case wire::cltoma::kTruncateEnd: {
      const std::uint32_t inode = r.u32();
      r.u32();
      r.u32();
      const std::uint64_t length = r.u64();
      auto found = nodes_.find(inode);
      if (found == nodes_.end()) return status(wire::status::kNoSuchFileOrDirectory);
      found->second.length = length;
      stampLocked(inode);
      return withMessageId(wire::matocl::kTruncateEnd, 1, id, attributesOf(inode));
    }
    case wire::cltoma::kExchangeData: {
      const std::uint32_t first = r.u32();
      const std::uint32_t second = r.u32();
      auto a = nodes_.find(first);
      auto b = nodes_.find(second);
      if (a == nodes_.end() || b == nodes_.end())
        return status(wire::status::kNoSuchFileOrDirectory);
      // Length and flags change places while names, inodes and times stay. `answer` then tells the
      // exchange listener about the pair.
      std::swap(a->second.length, b->second.length);
      std::swap(a->second.flags, b->second.flags);
      return status(wire::status::kOk);
    }
    case wire::cltoma::kUpdateRangeLocks: {
      const std::uint32_t inode = r.u32();
      const std::uint32_t nonBlocking = r.u32();
      const std::uint32_t count = r.u32();
      std::vector<LockRange> ranges;
      for (std::uint32_t i = 0; i < count; ++i) {
        LockRange range;
        range.flags = r.u32();
        range.start = r.u64();
        range.end = r.u64();
        ranges.push_back(range);
      }
      // A zero in `nonBlocking` means the session may wait and is noted if refused. A count of 0
      // gives an empty set, which releases its locks on the inode.
      return status(lockLocked(session, inode, nonBlocking == 0, std::move(ranges), pushes));
    }
    case wire::cltoma::kListLocks: {
      const std::uint32_t inode = r.u32();
      Writer w;
      std::uint32_t count = 0;
      // The count stands before the entries but is known only after the walk, so the entries are
      // gathered in a writer of their own.
      Writer entries;
      for (const auto& [locked, holders] : locks_) {
        // Inode 0 asks for the locks on every file.
        if (inode != 0 && locked != inode) continue;
        for (const auto& [holder, ranges] : holders) {
          for (const LockRange& range : ranges) {
            entries.u32(locked).string(pathLocked(locked)).u32(holder).u32(range.flags);
            entries.u64(range.start).u64(range.end);
            ++count;
          }
        }
      }
      w.u32(count).raw(entries.bytes());
      return withMessageId(wire::matocl::kListLocks, 1, id, w.take());
    }
    case wire::cltoma::kListOpenFiles: {
      const std::uint32_t inode = r.u32();
      std::uint32_t count = 0;
      Writer entries;
      for (const auto& [holder, files] : opens_) {
        for (const auto& [open, sharing] : files) {
          // As with the locks, inode 0 lists the opens of all files; each entry gives the path,
          // the session and its access and share masks.
          if (inode != 0 && open != inode) continue;
          entries.u32(open).string(pathLocked(open)).u32(holder).u32(sharing.first);
          entries.u32(sharing.second);
          ++count;
        }
      }
      Writer w;
      w.u32(count).raw(entries.bytes());
      return withMessageId(wire::matocl::kListOpenFiles, 1, id, w.take());
    }
    case wire::cltoma::kUnlockFile:
      return status(wire::status::kOk);
    default:
      // Leaves a type the model does not handle to the caller, instead of refusing it with a
      // status.
      return std::nullopt;
  }
}

}  // namespace fake_master
