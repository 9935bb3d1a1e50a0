// A chunkserver on loopback for the tests of chunk I/O and file data caching.
//
// `FakeChunkserver` listens on 127.0.0.1 on a port the system picks and
// serves every connection on a thread of its own: pipelined reads (1200,
// answered strictly in order with one 1202 per block and a 1201), write
// sessions (1210 to 1213, forwarded for real down the chain named in the
// write init) and CRC-mismatch reports (1214), in any mix, until the client
// closes. It speaks from the peers' own encoder (fake_wire.h).
//
// Store: parts keyed by (chunk id, part), each with the chunk version, in
// 64 KiB part blocks. A part is known once created (`createPart`, a preload,
// or the fake master when it hands out a new chunk); unwritten blocks of a
// known part read as zeros. Statuses: an unknown (chunk id, part) 13, a wrong
// version 19, a part whose width or index is out of range, a misaligned or
// oversized read or a block beyond the chunk 22, a write's CRC mismatch 29,
// data without a write init 18, a chain server that cannot be reached 26, a
// chain server that went away mid-write 28. Each stored block is kept as its
// finished 1202 packet with its CRC-32C, so serving it is one send; the data
// of a whole block written is received from the socket straight into that
// packet's memory (with the next block's, where the socket holds it, in the
// same call), and goes down the chain from there, several blocks to a send,
// the write init with the first of them.
//
// Faults: a `FakeConnectionScript` (reads and writes) holds for every
// connection, or for one connection by its number (accept order, from 0);
// a connection looks its script up at the start of every request, and block
// and write counters run per connection, so each fault fires once per
// connection. `setConnectMode` makes new connects refused or hang.
//
// Records: every packet received (time, connection number, the packet; the
// data of 1212 is cut off), the read requests answered, the connections
// accepted, and the 1214 reports.
//
// Threads: the test's thread calls the API; an accept thread and one thread
// per connection run inside (the connection's thread also reads the
// acknowledgements of the chain its writes go down), and a connection whose
// acknowledgements must wait (a scripted delay, held acknowledgements) sends
// them from a second thread; a removal that lets go of its blocks in the
// background starts a thread for that, once. Every member
// function is safe from any thread. `stop` (also run by the destructor) ends
// every connection and joins every thread.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "support/fake_chunkserver/fake_wire.h"

// Answers to a read that the client must refuse. Each takes
// the place of the block (or the status) where it fires.
enum class FakeReadMalformation {
  kNone,
  kDataLength,           // 1202 whose header length is 65563
  kDataChunkId,          // 1202 naming chunk id + 1
  kDataSize,             // 1202 with readSize 65535
  kDataOffset,           // 1202 with the offset of the next block
  kUnknownType,          // the block sent as type 1203
  kPolynomial0,          // 1202 with CRC polynomial id 0 (CRC-32C value kept)
  kPolynomial1,          // 1202 with CRC polynomial id 1 (CRC-32C value kept)
  kEarlyStatus,          // 1201 status 0 in place of the block; the request ends
  kDataInsteadOfStatus,  // at the request's status: one more 1202 in its place
  kStatusLength,         // at the request's status: 1201 with a 14-byte body
  kStatusChunkId,        // at the request's status: 1201 naming chunk id + 1
};

// What reads on a connection do. Block numbers count the 1202 packets sent on
// the connection, from 0; -1 is never.
struct FakeReadScript {
  std::chrono::microseconds firstByteDelay{0};  // before the answer of each request
  std::chrono::microseconds blockDelay{0};      // before each block
  int stallAtBlock = -1;  // from block n on nothing more is sent; the connection stays open
  int closeAtBlock = -1;  // the connection is closed at block n
  bool midBlock = false;  // stall or close after the head and half the data of block n
  int errorAtBlock = -1;  // 1201 with `errorStatus` in place of block n; the request ends
  std::uint8_t errorStatus = 22;
  int wrongCrcAtBlock = -1;  // block n announces a CRC off by one bit
  FakeReadMalformation malformation = FakeReadMalformation::kNone;
  int malformAtBlock = 0;  // status malformations: the first status after block n
};

// What write sessions on a connection do; ids are write ids (0 is the write
// init). Held acknowledgements never block the data from going on downstream.
struct FakeWriteScript {
  std::chrono::microseconds ackDelay{0};              // before each acknowledgement
  std::map<std::uint32_t, std::uint8_t> statusForId;  // status sent for these ids
  std::optional<std::uint32_t> unknownIdFor;          // this id is acknowledged as id + 1000000
  std::optional<std::uint32_t> wrongChunkIdFor;       // this id's ack names chunk id + 1
  std::optional<std::uint32_t> longStatusFor;         // this id's ack has a 14-byte body
  unsigned reverseAckGroup = 0;   // data acks held and sent in reverse in groups of n; a
                                  // partial group goes when the client is idle for 50 ms
  int initAckAfterDataAcks = -1;  // the ack of the write init waits for n data acks
  bool neverAckInit = false;
  int dropAtData = -1;  // the connection is closed when the n-th 1212 (from 0) arrives
};

struct FakeConnectionScript {
  FakeReadScript read;
  FakeWriteScript write;
};

enum class FakeConnectMode {
  kAccept,  // connections are accepted and served
  kRefuse,  // connects are refused (the port is bound and not listening)
  kHang,    // connects never complete (backlog full, nothing accepted)
};

struct FakeReceivedPacket {
  std::chrono::steady_clock::time_point time;
  int connection = 0;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;  // the whole packet; for 1212 only its 42-byte head
};

struct FakeCrcReport {
  std::uint64_t chunkId = 0;
  std::uint32_t chunkVersion = 0;
  FakeChunkPart part;
};

class FakeChunkserverConnection;

class FakeChunkserver {
 public:
  FakeChunkserver();
  ~FakeChunkserver();
  FakeChunkserver(const FakeChunkserver&) = delete;
  FakeChunkserver& operator=(const FakeChunkserver&) = delete;

  std::uint32_t ip() const { return kFakeLoopbackIp; }
  std::uint16_t port() const { return port_; }

  // Ends every connection and joins every thread; later connects are refused.
  void stop() EXCLUDES(mutex_);

  // --- Store ---
  // Block indexes of a part must stay below the chunk's part blocks: chunk
  // size / 64 KiB, divided by k rounded up (default chunk size 64 MiB).
  void setChunkSizeBits(unsigned bits) EXCLUDES(mutex_);
  // A known, empty part (an existing part keeps its data and takes the version).
  void createPart(std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part)
      EXCLUDES(mutex_);
  // Stores `bytes` as the part's content from offset 0 (creating the part).
  void storePart(std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part,
                 std::span<const std::uint8_t> bytes) EXCLUDES(mutex_);
  // The part's bytes up to the end of its last stored block (zeros between).
  std::vector<std::uint8_t> partData(std::uint64_t chunkId, FakeChunkPart part) const
      EXCLUDES(mutex_);
  bool hasPart(std::uint64_t chunkId, FakeChunkPart part) const EXCLUDES(mutex_);
  std::optional<std::uint32_t> partVersion(std::uint64_t chunkId, FakeChunkPart part) const
      EXCLUDES(mutex_);
  std::vector<FakeChunkPart> parts(std::uint64_t chunkId) const EXCLUDES(mutex_);
  // Sets the version of every part of the chunk.
  void setChunkVersion(std::uint64_t chunkId, std::uint32_t version) EXCLUDES(mutex_);
  // How a removal lets go of the removed blocks: before it returns, or on a
  // thread of the server's own, for a caller that must not wait while the
  // blocks of many chunks go back to the pool (the fake master's thread,
  // answering a truncation or a removal: a gigabyte is tens of thousands of
  // blocks, each a reference count in memory long untouched). Either way
  // the parts are gone when removeChunk returns.
  enum class Release { kNow, kInBackground };
  void removeChunk(std::uint64_t chunkId, Release release = Release::kNow) EXCLUDES(mutex_);
  void removeChunks(std::span<const std::uint64_t> chunkIds, Release release) EXCLUDES(mutex_);

  // --- Knobs ---
  void setScript(const FakeConnectionScript& script) EXCLUDES(mutex_);
  void setScriptForConnection(int connection, const FakeConnectionScript& script) EXCLUDES(mutex_);
  // Whether the CRC-32C of written data is checked (29 on a mismatch); off
  // for benchmarks.
  void setCheckWriteCrc(bool check) EXCLUDES(mutex_);
  void setConnectMode(FakeConnectMode mode) EXCLUDES(mutex_);
  // While held, every write acknowledgement waits (after its scripted delay)
  // on the thread that sends it, so a write session that ends on this server
  // reads nothing more until they are released; `stop` ends the wait.
  void holdWriteAcks() EXCLUDES(mutex_);
  // The same for the acknowledgements of data only: write sessions start,
  // and the blocks sent stay unacknowledged.
  void holdDataAcks() EXCLUDES(mutex_);
  void releaseWriteAcks() EXCLUDES(mutex_);

  // --- Records ---
  std::vector<FakeReceivedPacket> received() const EXCLUDES(mutex_);
  std::vector<FakeReceivedPacket> received(std::uint32_t type) const EXCLUDES(mutex_);
  int connectionsAccepted() const EXCLUDES(mutex_);
  std::vector<FakeCrcReport> crcReports() const EXCLUDES(mutex_);
  // Waits until `count` packets of `type` were received; false on timeout.
  bool waitForReceived(std::uint32_t type, std::size_t count, std::chrono::milliseconds timeout)
      EXCLUDES(mutex_);
  // Waits until the server has finished with `count` read requests: sent
  // their answer whole (its last byte in the socket), or ended them as a
  // script says; false on timeout.
  bool waitForReadsAnswered(std::size_t count, std::chrono::milliseconds timeout) EXCLUDES(mutex_);
  void clearRecords() EXCLUDES(mutex_);
  // Whether packets are recorded (on by default; benchmarks turn it off).
  void setRecording(bool record) EXCLUDES(mutex_);

 private:
  friend class FakeChunkserverConnection;
  // The finished 1202 packet of a stored block.
  using BlockPacket = std::shared_ptr<const std::vector<std::uint8_t>>;
  // The memory of a block's packet while it is filled.
  using PlacedBlock = std::shared_ptr<std::vector<std::uint8_t>>;
  // The memory of blocks replaced or removed, taken by the next blocks
  // stored: a stream of writes does not fault in fresh pages for each block.
  // Its own mutex, taken after mutex_ (a block let go under mutex_ returns).
  class BlockPool;
  class PartReleaser;
  struct PartRecord {
    std::uint32_t version = 0;
    // By block index, the finished 1202 packet of that block; null where
    // nothing was stored. Letting a part go is one free of this array.
    std::vector<BlockPacket> blocks;

    BlockPacket& slot(std::uint32_t index) {
      if (index >= blocks.size()) blocks.resize(std::size_t{index} + 1);
      return blocks[index];
    }
  };
  using PartKey = std::pair<std::uint64_t, FakeChunkPart>;
  struct PartKeyHash {
    std::size_t operator()(const PartKey& key) const {
      return std::hash<std::uint64_t>()(key.first ^ std::uint64_t{key.second.k} << 56 ^
                                        std::uint64_t{key.second.partByte} << 48);
    }
  };

  void acceptLoop() EXCLUDES(mutex_);
  void openListener() REQUIRES(mutex_);
  void fillBacklog() REQUIRES(mutex_);
  // Sleeps for `duration` unless the server stops first; false when stopped.
  bool pause(std::chrono::microseconds duration) EXCLUDES(mutex_);
  bool stopping() const EXCLUDES(mutex_);
  // Waits while acknowledgements are held; false when the server stops.
  bool waitForAckRelease(std::uint32_t writeId) EXCLUDES(mutex_);
  FakeConnectionScript scriptFor(int connection) const EXCLUDES(mutex_);
  void record(int connection, std::uint32_t type, std::span<const std::uint8_t> payload)
      EXCLUDES(mutex_);
  void recordCrcReport(const FakeCrcReport& report) EXCLUDES(mutex_);
  void recordReadAnswered() EXCLUDES(mutex_);
  // Waits on changed_ until `done` holds; false on timeout.
  template <typename Done>
  bool waitUntil(std::chrono::milliseconds timeout, Done done) EXCLUDES(mutex_);
  std::uint32_t partBlocks(FakeChunkPart part) const REQUIRES(mutex_);
  // The stored part, or null: one hash look-up (reads and writes of blocks
  // look their part up once each).
  PartRecord* findPart(std::uint64_t chunkId, FakeChunkPart part) const REQUIRES(mutex_);
  // The stored part, made empty where it is not known yet.
  PartRecord& makePart(std::uint64_t chunkId, FakeChunkPart part) REQUIRES(mutex_);
  // 0, 13 or 19.
  std::uint8_t checkPart(std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part) const
      REQUIRES(mutex_);
  // The same for a part found (or null).
  static std::uint8_t partStatus(const PartRecord* record, std::uint32_t version);
  // The 1202 packets of blocks [first, first + count), or a status.
  std::uint8_t blocksForRead(std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part,
                             std::uint32_t first, std::uint32_t count,
                             std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& blocks)
      EXCLUDES(mutex_);
  // Stores one written span; a status. `crc`, where known, is that of `data`.
  // `placed`, where given, is the memory of a block's packet that holds a
  // whole block's `data` in its place already: it is stored as it is.
  std::uint8_t storeWrite(std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part,
                          std::uint32_t blockIndex, std::uint32_t offset,
                          std::span<const std::uint8_t> data, std::optional<std::uint32_t> crc,
                          PlacedBlock placed = nullptr)
      EXCLUDES(mutex_);
  void storeBlock(PartRecord& record, std::uint64_t chunkId, std::uint32_t blockIndex,
                  std::span<const std::uint8_t> data, std::uint32_t offset) REQUIRES(mutex_);
  void registerDescriptor(int fd) EXCLUDES(mutex_);
  void unregisterDescriptor(int fd) EXCLUDES(mutex_);

  std::uint16_t port_ = 0;
  // Made first and let go last: the stored blocks return to it.
  const std::shared_ptr<BlockPool> pool_;
  // Lets go of what removals hand it; its thread is joined when it goes.
  const std::unique_ptr<PartReleaser> releaser_;
  mutable Mutex mutex_;
  std::condition_variable changed_;
  // The flags below are written under mutex_ (waits on changed_ see them)
  // and read without it on the path of every block.
  std::atomic<bool> stopping_{false};
  int listener_ GUARDED_BY(mutex_) = -1;
  FakeConnectMode connectMode_ GUARDED_BY(mutex_) = FakeConnectMode::kAccept;
  std::atomic<bool> acksHeld_{false};
  bool initAcksHeld_ GUARDED_BY(mutex_) = false;
  std::vector<int> backlogFillers_ GUARDED_BY(mutex_);
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::vector<std::unique_ptr<FakeChunkserverConnection>> connections_ GUARDED_BY(mutex_);
  std::vector<int> openDescriptors_ GUARDED_BY(mutex_);
  int accepted_ GUARDED_BY(mutex_) = 0;

  unsigned chunkSizeBits_ GUARDED_BY(mutex_) = 26;
  std::atomic<bool> checkWriteCrc_{true};
  // Ordered by chunk id for the calls on a whole chunk, and indexed for
  // the look-ups of single parts (the map's nodes stay where they are).
  std::map<PartKey, PartRecord> parts_ GUARDED_BY(mutex_);
  std::unordered_map<PartKey, PartRecord*, PartKeyHash> partIndex_ GUARDED_BY(mutex_);
  FakeConnectionScript defaultScript_ GUARDED_BY(mutex_);
  std::map<int, FakeConnectionScript> connectionScripts_ GUARDED_BY(mutex_);

  std::atomic<bool> recording_{true};
  std::vector<FakeReceivedPacket> received_ GUARDED_BY(mutex_);
  std::size_t readsAnswered_ GUARDED_BY(mutex_) = 0;
  std::vector<FakeCrcReport> crcReports_ GUARDED_BY(mutex_);
};

// --- Layouts over several servers (fake_erasure_code.h has the geometry) ---

// Stores `data` as a standard copy on every server.
void fakePreloadCopies(std::span<FakeChunkserver* const> servers, std::uint64_t chunkId,
                       std::uint32_t version, std::span<const std::uint8_t> data);
// Stores `data` as EC(k)+p: servers[i] holds data part i for i < k and
// parity part i - k after that (p = servers.size() - k). A null server skips
// its part (a part missing from the start).
void fakePreloadStripes(std::span<FakeChunkserver* const> servers, std::uint64_t chunkId,
                        std::uint32_t version, unsigned k, std::span<const std::uint8_t> data);
// The logical chunk of `length` bytes from the parts of width k (1: the
// standard copy) that the servers hold, recovered from parity where data
// parts are missing.
std::vector<std::uint8_t> fakeReadChunk(std::span<FakeChunkserver* const> servers,
                                        std::uint64_t chunkId, unsigned k, std::size_t length);
// Empty when the stored parity parts of width k match the stored data parts,
// else a text naming the first mismatch.
std::string fakeCheckStoredParity(std::span<FakeChunkserver* const> servers, std::uint64_t chunkId,
                                  unsigned k);
