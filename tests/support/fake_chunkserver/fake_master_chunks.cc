/*
 * Plays the master's side of chunk reads, write locks, write ends and I/O limit requests, building
 * reply packets from in-memory tables that tests set up and inspect. Requests enter through
 * handlers registered by attach and pass through answer, which takes the mutex once and dispatches
 * by packet type. A write lock request creates or looks up a chunk and marks it held; the matching
 * write end releases it and grows the file length. File lengths live in a local map until
 * useMetadataLengths hands them to a metadata model. The private helpers take no lock themselves
 * and rely on the caller holding the mutex.
 */
#include "support/fake_chunkserver/fake_master_chunks.h"

#include <algorithm>
#include <stdexcept>

#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/fake_metadata.h"

namespace {

constexpr std::uint8_t kStatusNoSuchChunk = 13;
constexpr std::uint8_t kStatusChunkLocked = 11;
constexpr std::uint8_t kStatusWrongLockId = 47;

// Builds the version 0 reply, which carries only the message id and a status byte. Replies with
// chunk or grant details use version 1 instead.
std::vector<std::uint8_t> statusForm(std::uint32_t replyType, std::uint32_t messageId,
                                     std::uint8_t status) {
  return FakePacketWriter(replyType, 0).u32(messageId).u8(status).finish();
}

void putLocations(FakePacketWriter& writer, const std::vector<FakeChunkLocation>& locations) {
  writer.u32(static_cast<std::uint32_t>(locations.size()));
  for (const auto& location : locations) writer.location(location.ip, location.port, location.part);
}

}  // namespace

std::vector<FakeChunkLocation> fakeCopyLocations(std::span<FakeChunkserver* const> servers) {
  std::vector<FakeChunkLocation> locations;
  for (FakeChunkserver* server : servers) {
    // Null servers are skipped, so the result can be shorter than the input.
    if (server != nullptr)
      locations.push_back(FakeChunkLocation::on(*server, FakeChunkPart::standard()));
  }
  return locations;
}

// The slot position decides the part: with k = 3 and five servers, slots 0 to 2 hold data 0 to 2,
// and slots 3 and 4 hold parity 0 and 1. A null slot leaves its part out without renumbering those
// after it, which lets a test lay out a stripe with missing parts.
std::vector<FakeChunkLocation> fakeStripeLocations(std::span<FakeChunkserver* const> servers,
                                                   unsigned k) {
  std::vector<FakeChunkLocation> locations;
  const auto width = static_cast<std::uint8_t>(k);
  for (std::size_t slot = 0; slot < servers.size(); ++slot) {
    if (servers[slot] == nullptr) continue;
    const auto index = static_cast<std::uint8_t>(slot < k ? slot : slot - k);
    locations.push_back(
        FakeChunkLocation::on(*servers[slot], slot < k ? FakeChunkPart::data(width, index)
                                                       : FakeChunkPart::parity(width, index)));
  }
  return locations;
}

// The handlers capture this object by pointer, so it must outlive their registration in the
// cluster.
void FakeMasterChunks::attach(fake_master::FakeCluster& cluster) {
  for (std::uint32_t type : {wire::cltoma::kReadChunk, wire::cltoma::kWriteChunk,
                             wire::cltoma::kWriteChunkEnd, wire::cltoma::kIolimit}) {
    cluster.setSessionHandler(
        type, [this, type](std::uint32_t session, const fake_master::Bytes& request) {
          // Drops the first 8 bytes of the request, so that the payload answer sees starts with
          // the packet version.
          return answer(type, std::span(request).subspan(8), session);
        });
  }
}

void FakeMasterChunks::detach(fake_master::FakeCluster& cluster) {
  // This list has to name the same types as the one in attach, or a handler would keep pointing at
  // this object.
  for (std::uint32_t type : {wire::cltoma::kReadChunk, wire::cltoma::kWriteChunk,
                             wire::cltoma::kWriteChunkEnd, wire::cltoma::kIolimit}) {
    cluster.setHandler(type, {});
  }
}

std::optional<std::vector<std::uint8_t>> FakeMasterChunks::answer(
    std::uint32_t type, std::span<const std::uint8_t> payload, std::uint32_t session) {
  FakePacketReader reader(payload);
  const std::uint32_t version = reader.u32();
  const std::uint32_t messageId = reader.u32();
  // Skips the version and message id just read, 4 bytes each; the per-type methods parse from
  // there with a reader of their own.
  const auto rest = payload.subspan(8);
  // Held through the whole answer, so a request's lookups, state changes and recording appear as
  // one step to test threads.
  MutexLock lock(mutex_);
  switch (type) {
    case wire::cltoma::kReadChunk:
      return answerReadChunk(messageId, version, rest);
    case wire::cltoma::kWriteChunk:
      return answerWriteChunk(messageId, version, rest, session);
    case wire::cltoma::kWriteChunkEnd:
      return answerWriteChunkEnd(messageId, version, rest);
    case wire::cltoma::kIolimit:
      return answerIolimit(messageId, rest);
    default:
      throw std::runtime_error("fake master: no chunk answer for type " + std::to_string(type));
  }
}

std::vector<std::uint8_t> FakeMasterChunks::answerReadChunk(std::uint32_t messageId, std::uint32_t,
                                                            std::span<const std::uint8_t> payload) {
  FakePacketReader reader(payload);
  const std::uint32_t inode = reader.u32();
  const std::uint32_t index = reader.u32();
  if (recording_) readChunkRequests_.emplace_back(inode, index);
  FakePacketWriter writer(wire::matocl::kReadChunk, 1);
  writer.u32(messageId).u64(lengthOf(inode));
  auto found = chunks_.find({inode, index});
  // An unknown chunk is answered with a default-constructed one, not an error, so the reader still
  // learns the file length.
  const FakeChunk hole;
  const FakeChunk& chunk = found != chunks_.end() ? found->second.chunk : hole;
  writer.u64(chunk.chunkId).u32(chunk.version);
  putLocations(writer, chunk.locations);
  return writer.finish();
}

// Decides between granting and refusing first, then changes lock state, then records and replies.
// A typical course: a request with lock id 0 creates the chunk and receives, say, lock 7; the same
// session asking again with 0 gets 7 back, while another session asking with 0 is told the chunk
// is locked. After lock 7 is ended, a request naming 7 takes it again and one naming 8 is refused.
std::vector<std::uint8_t> FakeMasterChunks::answerWriteChunk(
    std::uint32_t messageId, std::uint32_t version, std::span<const std::uint8_t> payload,
    std::uint32_t session) {
  FakePacketReader reader(payload);
  FakeLockRequest request;
  request.packetVersion = version;
  request.inode = reader.u32();
  request.chunkIndex = reader.u32();
  request.lockId = reader.u32();
  // Version 0 requests carry no flag, so the field is left unset for them.
  if (version >= 1) request.flag = reader.u8();
  const ChunkKey key{request.inode, request.chunkIndex};

  auto found = chunks_.find(key);
  std::uint32_t granted = 0;
  if (found == chunks_.end()) {
    // A chunk that does not exist cannot have an outstanding lock, so naming one is refused and
    // nothing is created.
    if (request.lockId != 0) {
      request.status = kStatusWrongLockId;
    } else {
      Entry entry;
      entry.chunk.chunkId = nextChunkId_++;
      entry.chunk.version = 1;
      entry.chunk.locations = newChunkLayout_;
      found = chunks_.emplace(key, std::move(entry)).first;
      // The parts are created on the servers before the reply names them as locations.
      announce(found->second.chunk);
    }
  } else if (found->second.heldLock != 0) {
    // Session 0 never counts as the owner, because holder is also 0 when no session is known to
    // hold the lock.
    const bool ownRequestAgain =
        request.lockId == 0 && session != 0 && session == found->second.holder;
    if (request.lockId != found->second.heldLock && !ownRequestAgain) {
      request.status = kStatusChunkLocked;
    }
  } else if (request.lockId != 0 && request.lockId != found->second.formerLock) {
    request.status = kStatusWrongLockId;
  }
  if (request.status == 0) {
    Entry& entry = found->second;
    // A lock already held keeps its id; a new id is drawn only when the request named none.
    if (entry.heldLock == 0) {
      entry.heldLock = request.lockId != 0 ? request.lockId : nextLockId_++;
    }
    // Set on repeated grants too, so presenting the lock id from another session transfers
    // ownership to that session.
    entry.holder = session;
    granted = entry.heldLock;
    auto next = layoutOnNextLock_.find(key);
    if (next != layoutOnNextLock_.end()) {
      // Replaces the chunk's id, version and locations but keeps its lock. The pending layout is
      // used once, and only on a grant, so a refused request leaves it waiting.
      entry.chunk = next->second;
      layoutOnNextLock_.erase(next);
      announce(entry.chunk);
    }
    // Must follow the layout change, since the write end will name the chunk id sent in this
    // reply.
    lockedChunks_[entry.chunk.chunkId] = key;
  }
  // Recorded after the decision so that refused requests appear too, with their status.
  if (recording_) lockRequests_.push_back(request);
  if (request.status != 0) return statusForm(wire::matocl::kWriteChunk, messageId, request.status);

  const FakeChunk& chunk = found->second.chunk;
  FakePacketWriter writer(wire::matocl::kWriteChunk, 1);
  writer.u32(messageId).u64(lengthOf(request.inode)).u64(chunk.chunkId).u32(chunk.version);
  writer.u32(granted);
  putLocations(writer, chunk.locations);
  return writer.finish();
}

// Finds the chunk by id within the file, checks the lock, then releases it and extends the file.
// Success and failure are both answered in the status form.
std::vector<std::uint8_t> FakeMasterChunks::answerWriteChunkEnd(
    std::uint32_t messageId, std::uint32_t version, std::span<const std::uint8_t> payload) {
  FakePacketReader reader(payload);
  FakeWriteEnd end;
  end.packetVersion = version;
  end.chunkId = reader.u64();
  end.lockId = reader.u32();
  end.inode = reader.u32();
  end.fileLength = reader.u64();
  if (version >= 1) end.flag = reader.u8();

  // The chunk is where its lock was granted unless the test moved or
  // changed it since; then the file's chunks are looked through in order.
  const auto names = [&end](const auto& entry) {
    return entry.first.first == end.inode && entry.second.chunk.chunkId == end.chunkId;
  };
  auto found = chunks_.end();
  if (auto locked = lockedChunks_.find(end.chunkId); locked != lockedChunks_.end()) {
    auto candidate = chunks_.find(locked->second);
    // The remembered key may be stale after setChunk, removeChunk or exchangeChunks, so the entry
    // has to match both inode and chunk id before it is used.
    if (candidate != chunks_.end() && names(*candidate)) found = candidate;
    // Dropped whether or not it matched; a repeated end then relies on the scan below.
    lockedChunks_.erase(locked);
  }
  // Keys sort by inode and then index, so the scan starts at the file's first chunk and stops at
  // the next inode. It also serves locks placed by setHeldLock, which do not enter lockedChunks_.
  for (auto it = chunks_.lower_bound({end.inode, 0});
       found == chunks_.end() && it != chunks_.end() && it->first.first == end.inode; ++it) {
    if (names(*it)) found = it;
  }
  // While a lock is held, only its own id ends it. On a free chunk the former id is accepted
  // again, so a repeated end succeeds: after 7 is ended, another 7 passes, but once 9 is held a
  // late 7 is refused. Id 0 never ends anything.
  const auto endsThisLock = [&end](const Entry& entry) {
    return entry.heldLock != 0 ? entry.heldLock == end.lockId
                               : end.lockId != 0 && entry.formerLock == end.lockId;
  };
  if (found == chunks_.end()) {
    end.status = kStatusNoSuchChunk;
  } else if (!endsThisLock(found->second)) {
    end.status = kStatusWrongLockId;
  } else {
    // Kept so that the same id can be locked again or ended again later.
    found->second.formerLock = end.lockId;
    found->second.heldLock = 0;
    found->second.holder = 0;
    if (metadata_ != nullptr) {
      metadata_->growFileLength(end.inode, end.fileLength, end.flag.value_or(0) == 1);
    } else {
      auto& length = fileLengths_[end.inode];
      // An end never shortens the file: with 100 stored, an end reporting 60 leaves 100.
      length = std::max(length, end.fileLength);
    }
  }
  if (recording_) writeEnds_.push_back(end);
  return statusForm(wire::matocl::kWriteChunkEnd, messageId, end.status);
}

std::optional<std::vector<std::uint8_t>> FakeMasterChunks::answerIolimit(
    std::uint32_t messageId, std::span<const std::uint8_t> payload) {
  FakePacketReader reader(payload);
  FakeIolimitRequest request;
  request.uid = reader.u32();
  request.gid = reader.u32();
  request.reserved = reader.u64();
  request.group = reader.string();
  request.bytes = reader.u64();
  if (recording_) iolimitRequests_.push_back(request);

  FakeIolimitAnswer answer;
  // With no answer queued, the requester is granted exactly the bytes it asked for.
  answer.granted = request.bytes;
  // Queued answers are used in order, one per request, and replace the default entirely, including
  // the granted amount.
  if (!iolimitAnswers_.empty()) {
    answer = iolimitAnswers_.front();
    iolimitAnswers_.pop_front();
  }
  // The request has already been recorded and the queued answer consumed by this point, so a test
  // can still observe a request that gets no reply.
  if (answer.form == FakeIolimitAnswer::Form::kSilence) return std::nullopt;
  if (answer.form == FakeIolimitAnswer::Form::kStatus) {
    return statusForm(wire::matocl::kIolimit, messageId, answer.status);
  }
  return FakePacketWriter(wire::matocl::kIolimit, 1)
      .u32(messageId)
      .u64(0)
      .u64(answer.granted)
      .u64(answer.validityUs)
      .u64(answer.windowUs)
      .u64(answer.retryAfterUs)
      .finish();
}

// Creates each part on its server under the chunk's id and version. Locations without a server
// object are only advertised to clients.
void FakeMasterChunks::announce(const FakeChunk& chunk) {
  for (const auto& location : chunk.locations) {
    if (location.server != nullptr) {
      location.server->createPart(chunk.chunkId, chunk.version, location.part);
    }
  }
}

// Builds a packet with no message id, as it answers no request. It works from its arguments alone
// and therefore takes no lock.
std::vector<std::uint8_t> FakeMasterChunks::iolimitsConfigPush(
    std::uint64_t flags, const std::vector<std::string>& groups, std::uint32_t version) {
  FakePacketWriter writer(wire::matocl::kIolimitsConfig, version);
  writer.u64(flags).u32(static_cast<std::uint32_t>(groups.size()));
  for (const auto& group : groups) writer.string(group);
  return writer.finish();
}

// Keeps a pointer, so the model must outlive its use here. Lengths already in the local map are
// not carried over and are no longer consulted.
void FakeMasterChunks::useMetadataLengths(fake_master::MetadataModel& model) {
  MutexLock lock(mutex_);
  metadata_ = &model;
}

// The caller must hold the mutex. A file unknown to the source in use has length 0.
std::uint64_t FakeMasterChunks::lengthOf(std::uint32_t inode) const {
  if (metadata_ != nullptr) {
    auto node = metadata_->node(inode);
    return node ? node->length : 0;
  }
  auto found = fileLengths_.find(inode);
  return found != fileLengths_.end() ? found->second : 0;
}

// Sets the exact length and so can shrink a file, unlike a write end in the local map.
void FakeMasterChunks::setFileLength(std::uint32_t inode, std::uint64_t length) {
  MutexLock lock(mutex_);
  if (metadata_ != nullptr) {
    metadata_->setFileLength(inode, length);
  } else {
    fileLengths_[inode] = length;
  }
}

std::uint64_t FakeMasterChunks::fileLength(std::uint32_t inode) const {
  MutexLock lock(mutex_);
  return lengthOf(inode);
}

void FakeMasterChunks::setChunk(std::uint32_t inode, std::uint32_t chunkIndex,
                                const FakeChunk& chunk) {
  MutexLock lock(mutex_);
  // Replaces only the chunk description: an existing entry keeps its held lock, holder and former
  // lock. No parts are created on the servers here.
  chunks_[{inode, chunkIndex}].chunk = chunk;
}

// The lock state goes with the entry, so a later write end for it is answered as no such chunk
// unless the file has another chunk of that id.
void FakeMasterChunks::removeChunk(std::uint32_t inode, std::uint32_t chunkIndex) {
  MutexLock lock(mutex_);
  chunks_.erase({inode, chunkIndex});
}

// Removes the file's chunks from firstIndex on and returns them in index order. The indexes
// themselves are lost: chunks at 2 and 5 come back as two adjacent elements.
std::vector<FakeChunk> FakeMasterChunks::takeChunks(std::uint32_t inode, std::uint32_t firstIndex) {
  MutexLock lock(mutex_);
  std::vector<FakeChunk> taken;
  auto it = chunks_.lower_bound({inode, firstIndex});
  while (it != chunks_.end() && it->first.first == inode) {
    taken.push_back(std::move(it->second.chunk));
    it = chunks_.erase(it);
  }
  return taken;
}

// Swaps all chunks of two files, locks included. With inodes 3 and 8, key (3,0) becomes (8,0) and
// (8,2) becomes (3,2).
void FakeMasterChunks::exchangeChunks(std::uint32_t first, std::uint32_t second) {
  MutexLock lock(mutex_);
  // Collected apart so that a moved entry can neither overwrite one not yet visited nor be met
  // again by the loop and swapped back.
  std::map<ChunkKey, Entry> swapped;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    const std::uint32_t inode = it->first.first;
    if (inode != first && inode != second) {
      ++it;
      continue;
    }
    swapped[{inode == first ? second : first, it->first.second}] = std::move(it->second);
    it = chunks_.erase(it);
  }
  // Both inodes have been emptied by now, so no key collides and every entry is moved over.
  chunks_.merge(swapped);
}

std::vector<std::uint32_t> FakeMasterChunks::chunkIndexes(std::uint32_t inode) const {
  MutexLock lock(mutex_);
  std::vector<std::uint32_t> indexes;
  for (auto it = chunks_.lower_bound({inode, 0}); it != chunks_.end() && it->first.first == inode;
       ++it) {
    indexes.push_back(it->first.second);
  }
  return indexes;
}

// Returns a copy, or nothing for a hole, which a read request would see as a default chunk.
std::optional<FakeChunk> FakeMasterChunks::chunk(std::uint32_t inode,
                                                 std::uint32_t chunkIndex) const {
  MutexLock lock(mutex_);
  auto found = chunks_.find({inode, chunkIndex});
  if (found == chunks_.end()) return std::nullopt;
  return found->second.chunk;
}

// Affects chunks created by later write lock requests; existing ones keep their locations.
void FakeMasterChunks::setNewChunkLayout(const std::vector<FakeChunkLocation>& locations) {
  MutexLock lock(mutex_);
  newChunkLayout_ = locations;
}

// The chunk need not exist yet. A second call before the lock is granted replaces the first
// layout.
void FakeMasterChunks::setLayoutOnNextLock(std::uint32_t inode, std::uint32_t chunkIndex,
                                           const FakeChunk& chunk) {
  MutexLock lock(mutex_);
  layoutOnNextLock_[{inode, chunkIndex}] = chunk;
}

// With the holder cleared, a held lock can be joined only by naming its id, not by a session
// asking with 0. Passing 0 frees the chunk without changing its former lock.
void FakeMasterChunks::setHeldLock(std::uint32_t inode, std::uint32_t chunkIndex,
                                   std::uint32_t lockId) {
  MutexLock lock(mutex_);
  auto found = chunks_.find({inode, chunkIndex});
  if (found == chunks_.end()) throw std::runtime_error("fake master: no such chunk to lock");
  found->second.heldLock = lockId;
  found->second.holder = 0;
}

// Returns 0 both for a free chunk and for one that does not exist.
std::uint32_t FakeMasterChunks::heldLock(std::uint32_t inode, std::uint32_t chunkIndex) const {
  MutexLock lock(mutex_);
  auto found = chunks_.find({inode, chunkIndex});
  return found != chunks_.end() ? found->second.heldLock : 0;
}

void FakeMasterChunks::queueIolimitAnswer(const FakeIolimitAnswer& answer) {
  MutexLock lock(mutex_);
  iolimitAnswers_.push_back(answer);
}

// Turning recording off keeps what was gathered so far and does not change how requests are
// answered.
void FakeMasterChunks::setRecording(bool record) {
  MutexLock lock(mutex_);
  recording_ = record;
}

// Returns a copy taken under the lock, so the caller can go through it while more requests arrive.
std::vector<FakeLockRequest> FakeMasterChunks::lockRequests() const {
  MutexLock lock(mutex_);
  return lockRequests_;
}

std::vector<FakeWriteEnd> FakeMasterChunks::writeEnds() const {
  MutexLock lock(mutex_);
  return writeEnds_;
}

std::vector<FakeIolimitRequest> FakeMasterChunks::iolimitRequests() const {
  MutexLock lock(mutex_);
  return iolimitRequests_;
}

// Pairs of inode and chunk index in order of arrival, including reads of holes.
std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeMasterChunks::readChunkRequests() const {
  MutexLock lock(mutex_);
  return readChunkRequests_;
}
