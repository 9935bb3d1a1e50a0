// The fake master's chunk, lock and QoS answers: where the chunks of each file
// lie (1432 → 1433), chunk write locks (1434 → 1435, 1436 → 1437) and I/O
// limit grants (1529 → 1530), plus the 1528 configuration push. It holds the
// chunk table and computes replies from it. `attach` makes every server of a
// fake cluster (support/fake_master) hand it those requests and send what it
// returns, so the cluster's scripts (status forms, delays, silence, another
// reply) still apply in front of it; pushes go out with `FakeServer::push`.
// Declare it before the cluster, so that it outlives the servers.
//
//   FakeMasterChunks chunks;
//   fake_master::FakeCluster cluster;
//   chunks.attach(cluster);
//   cluster.server(0).setChunkSizeBits(20);  // with setChunkSizeBits(20) on the chunkservers
//
// Chunk table, per (inode, chunk index): chunk id, version and the part
// locations in the master's order, any of them (several copies, stripes with
// parts missing, parts of no readable width or out of range, an empty list).
// A chunk that is not in the table is a hole: 1433 answers chunk id 0,
// version 0 and no location. File lengths are kept per inode.
//
// Locks: lock id 0 on an unlocked chunk takes a new lock id (ids start at
// 0x10000, far from the inodes tests use); the held id locks again; a former
// id of the chunk (after its 1436) locks again under that id; any other id
// gets 11 on a locked chunk and 47 on an unlocked one. A lock belongs to the
// session that took it, as long as the session lives (a reclaim keeps it):
// lock id 0 from that session gets the lock it holds, since that is the
// session's own request again, sent once more after its answer was lost.
// Locking a hole makes a chunk (new id from 0x500000, version 1) laid out on
// the new-chunk layout, and its servers learn the part
// (`FakeChunkserver::createPart`). A 1436 with the chunk's held lock id
// releases the lock and the file length becomes max(current, reported); the
// same 1436 again, while the chunk is not locked anew, is answered as the
// first was; any other lock id gets 47.
//
// Thread-safe: the fake master's threads call `answer`, the test's thread
// everything else.

#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "support/fake_chunkserver/fake_chunkserver.h"
#include "support/fake_chunkserver/fake_wire.h"

namespace fake_master {
class FakeCluster;
class MetadataModel;
}  // namespace fake_master

// One part location as the master sends it; `server` (optional) is told
// about new chunks placed on it.
struct FakeChunkLocation {
  std::uint32_t ip = kFakeLoopbackIp;
  std::uint16_t port = 0;
  FakeChunkPart part;
  FakeChunkserver* server = nullptr;

  static FakeChunkLocation on(FakeChunkserver& server, FakeChunkPart part) {
    return {server.ip(), server.port(), part, &server};
  }
};

// The locations of a chunk laid out as fakePreloadCopies and
// fakePreloadStripes lay it out: a standard copy on every server, or slot i
// of EC(k)+p on servers[i] (null servers are left out: a missing part).
std::vector<FakeChunkLocation> fakeCopyLocations(std::span<FakeChunkserver* const> servers);
std::vector<FakeChunkLocation> fakeStripeLocations(std::span<FakeChunkserver* const> servers,
                                                   unsigned k);

struct FakeChunk {
  std::uint64_t chunkId = 0;
  std::uint32_t version = 0;
  std::vector<FakeChunkLocation> locations;
};

// One grant of 1530 (version 1), or another reply in its place.
struct FakeIolimitAnswer {
  enum class Form { kGrant, kStatus, kSilence };
  Form form = Form::kGrant;
  std::uint64_t granted = 0;
  std::uint64_t validityUs = 1000000;
  std::uint64_t windowUs = 1000000;
  std::uint64_t retryAfterUs = 0;
  std::uint8_t status = 0;  // kStatus: the version 0 status form
};

struct FakeLockRequest {
  std::uint32_t packetVersion = 0;
  std::uint32_t inode = 0;
  std::uint32_t chunkIndex = 0;
  std::uint32_t lockId = 0;
  std::optional<std::uint8_t> flag;  // version 1 only
  std::uint8_t status = 0;           // what was answered
};

struct FakeWriteEnd {
  std::uint32_t packetVersion = 0;
  std::uint64_t chunkId = 0;
  std::uint32_t lockId = 0;
  std::uint32_t inode = 0;
  std::uint64_t fileLength = 0;
  std::optional<std::uint8_t> flag;
  std::uint8_t status = 0;
};

struct FakeIolimitRequest {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t reserved = 0;
  std::string group;
  std::uint64_t bytes = 0;
};

class FakeMasterChunks {
 public:
  // Whether `answer` takes requests of this type.
  static bool handles(std::uint32_t type) {
    return type == wire::cltoma::kReadChunk || type == wire::cltoma::kWriteChunk ||
           type == wire::cltoma::kWriteChunkEnd || type == wire::cltoma::kIolimit;
  }

  // Answers 1432, 1434, 1436 and 1529 on every server of the cluster.
  void attach(fake_master::FakeCluster& cluster);
  // Takes the answers away again, before this object goes while the
  // cluster's servers still run.
  static void detach(fake_master::FakeCluster& cluster);
  // File lengths live in the cluster's metadata model from now on (what
  // lookups and directory listings report is what 1436 left); the model must
  // outlive this object's use of it. vyr-minicluster works this way.
  void useMetadataLengths(fake_master::MetadataModel& model) EXCLUDES(mutex_);

  // The whole reply packet to a request (`payload`: everything after the
  // header) of `session` (0: none known), or none when the script says
  // silence. A request too short to read throws std::runtime_error.
  std::optional<std::vector<std::uint8_t>> answer(std::uint32_t type,
                                                  std::span<const std::uint8_t> payload,
                                                  std::uint32_t session = 0) EXCLUDES(mutex_);

  // --- Files and chunks ---
  void setFileLength(std::uint32_t inode, std::uint64_t length) EXCLUDES(mutex_);
  std::uint64_t fileLength(std::uint32_t inode) const EXCLUDES(mutex_);
  void setChunk(std::uint32_t inode, std::uint32_t chunkIndex, const FakeChunk& chunk)
      EXCLUDES(mutex_);
  // Back to a hole (locks of the chunk forgotten).
  void removeChunk(std::uint32_t inode, std::uint32_t chunkIndex) EXCLUDES(mutex_);
  // The file's chunks from `firstIndex` on, in index order, taken out of the
  // table in one go: holes from now on, as removeChunk leaves them.
  std::vector<FakeChunk> takeChunks(std::uint32_t inode, std::uint32_t firstIndex)
      EXCLUDES(mutex_);
  std::optional<FakeChunk> chunk(std::uint32_t inode, std::uint32_t chunkIndex) const
      EXCLUDES(mutex_);
  // The two files swap their chunks (locks and all), as exchangeData swaps
  // their data.
  void exchangeChunks(std::uint32_t first, std::uint32_t second) EXCLUDES(mutex_);
  // The indexes of the file's chunks in the table, ascending.
  std::vector<std::uint32_t> chunkIndexes(std::uint32_t inode) const EXCLUDES(mutex_);
  // Where chunks made for holes are placed (default: none, so a locked hole
  // gets a chunk without locations).
  void setNewChunkLayout(const std::vector<FakeChunkLocation>& locations) EXCLUDES(mutex_);
  // The next lock of this chunk that is granted answers with this layout (and
  // keeps it in the table); its servers learn the parts.
  void setLayoutOnNextLock(std::uint32_t inode, std::uint32_t chunkIndex, const FakeChunk& chunk)
      EXCLUDES(mutex_);
  // Locks the chunk as a truncation would (an existing chunk, no session's
  // lock); 0 unlocks.
  void setHeldLock(std::uint32_t inode, std::uint32_t chunkIndex, std::uint32_t lockId)
      EXCLUDES(mutex_);
  // The lock id held on the chunk, 0 when unlocked.
  std::uint32_t heldLock(std::uint32_t inode, std::uint32_t chunkIndex) const EXCLUDES(mutex_);

  // --- QoS ---
  // Answers of the next 1529s, in order; without one, the request is granted
  // whole (validity and window 1 s).
  void queueIolimitAnswer(const FakeIolimitAnswer& answer) EXCLUDES(mutex_);
  // The push 1528: version 1 (flags, the groups) or any other version with
  // the same body.
  static std::vector<std::uint8_t> iolimitsConfigPush(std::uint64_t flags,
                                                      const std::vector<std::string>& groups,
                                                      std::uint32_t version = 1);

  // --- Records ---
  // Whether requests are recorded (on by default). A long-running cluster
  // turns it off: every chunk written would leave a lock request and a write
  // end behind, and every chunk read a read request, for as long as it runs.
  void setRecording(bool record) EXCLUDES(mutex_);
  std::vector<FakeLockRequest> lockRequests() const EXCLUDES(mutex_);
  std::vector<FakeWriteEnd> writeEnds() const EXCLUDES(mutex_);
  std::vector<FakeIolimitRequest> iolimitRequests() const EXCLUDES(mutex_);
  // (inode, chunk index) of every 1432, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> readChunkRequests() const EXCLUDES(mutex_);

 private:
  using ChunkKey = std::pair<std::uint32_t, std::uint32_t>;
  struct Entry {
    FakeChunk chunk;
    std::uint32_t heldLock = 0;
    // The session that took or last locked again the held lock; 0 for none.
    std::uint32_t holder = 0;
    std::uint32_t formerLock = 0;
  };

  std::vector<std::uint8_t> answerReadChunk(std::uint32_t messageId, std::uint32_t version,
                                            std::span<const std::uint8_t> payload) REQUIRES(mutex_);
  std::vector<std::uint8_t> answerWriteChunk(std::uint32_t messageId, std::uint32_t version,
                                             std::span<const std::uint8_t> payload,
                                             std::uint32_t session) REQUIRES(mutex_);
  std::vector<std::uint8_t> answerWriteChunkEnd(std::uint32_t messageId, std::uint32_t version,
                                                std::span<const std::uint8_t> payload)
      REQUIRES(mutex_);
  std::optional<std::vector<std::uint8_t>> answerIolimit(std::uint32_t messageId,
                                                         std::span<const std::uint8_t> payload)
      REQUIRES(mutex_);
  // Servers named in the layout learn the parts they hold.
  static void announce(const FakeChunk& chunk);
  std::uint64_t lengthOf(std::uint32_t inode) const REQUIRES(mutex_);

  // Lock order: this object's mutex, then the model's.

  mutable Mutex mutex_;
  std::map<std::uint32_t, std::uint64_t> fileLengths_ GUARDED_BY(mutex_);
  fake_master::MetadataModel* metadata_ GUARDED_BY(mutex_) = nullptr;
  std::map<ChunkKey, Entry> chunks_ GUARDED_BY(mutex_);
  // By chunk id, where the chunk was when a write lock on it was granted: a
  // write end finds its chunk without a walk over every chunk of the file.
  std::unordered_map<std::uint64_t, ChunkKey> lockedChunks_ GUARDED_BY(mutex_);
  std::map<ChunkKey, FakeChunk> layoutOnNextLock_ GUARDED_BY(mutex_);
  std::vector<FakeChunkLocation> newChunkLayout_ GUARDED_BY(mutex_);
  std::uint32_t nextLockId_ GUARDED_BY(mutex_) = 0x10000;
  std::uint64_t nextChunkId_ GUARDED_BY(mutex_) = 0x500000;
  std::deque<FakeIolimitAnswer> iolimitAnswers_ GUARDED_BY(mutex_);

  bool recording_ GUARDED_BY(mutex_) = true;
  std::vector<FakeLockRequest> lockRequests_ GUARDED_BY(mutex_);
  std::vector<FakeWriteEnd> writeEnds_ GUARDED_BY(mutex_);
  std::vector<FakeIolimitRequest> iolimitRequests_ GUARDED_BY(mutex_);
  std::vector<ChunkKey> readChunkRequests_ GUARDED_BY(mutex_);
};
