#include "support/fake_chunkserver/fake_chunkserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/fake_chunkserver/fake_erasure_code.h"

namespace {

// Where the fields of a finished 1202 packet lie.
constexpr std::size_t kDataHeadSize = 36;
constexpr std::size_t kChunkIdAt = 12;
constexpr std::size_t kOffsetAt = 20;
constexpr std::size_t kSizeAt = 24;
constexpr std::size_t kPolynomialAt = 28;
constexpr std::size_t kCrcAt = 32;
constexpr std::size_t kWriteDataHeadSize = 42;
constexpr std::uint32_t kUnknownIdShift = 1000000;

void putU32At(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void putU64At(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
  putU32At(bytes, at, static_cast<std::uint32_t>(value >> 32));
  putU32At(bytes, at + 4, static_cast<std::uint32_t>(value));
}

std::uint32_t getU32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// Makes `bytes` the finished 1202 packet of part block `blockIndex`: `data`
// (64 KiB), or with `previous` (a packet of the same block) and `offset`, the
// previous content with `data` put at `offset`. `crc`, where the caller has
// it, is that of a whole block's `data`. Built in place, in memory that the
// caller reuses: the mount benchmarks stream gigabytes through here.
void fillBlockPacket(std::vector<std::uint8_t>& bytes, std::uint64_t chunkId,
                     std::uint32_t blockIndex, std::span<const std::uint8_t> data,
                     const std::vector<std::uint8_t>* previous = nullptr, std::uint32_t offset = 0,
                     std::optional<std::uint32_t> crc = std::nullopt) {
  if (offset == 0 && data.size() == kFakeBlockSize) {
    if (bytes.size() == kDataHeadSize + kFakeBlockSize) {
      // Data received straight into its place is there already.
      if (data.data() != bytes.data() + kDataHeadSize) {
        std::copy(data.begin(), data.end(), bytes.data() + kDataHeadSize);
      }
    } else {
      bytes.resize(kDataHeadSize);
      bytes.insert(bytes.end(), data.begin(), data.end());  // not zeroed first
    }
  } else {
    bytes.resize(kDataHeadSize + kFakeBlockSize);
    std::uint8_t* content = bytes.data() + kDataHeadSize;
    if (previous != nullptr) {
      std::copy_n(previous->begin() + kDataHeadSize, kFakeBlockSize, content);
    } else {
      std::fill_n(content, kFakeBlockSize, 0);
    }
    std::copy(data.begin(), data.end(), content + offset);
    crc.reset();
  }
  putU32At(bytes, 0, wire::cstocl::kReadData);
  putU32At(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
  putU32At(bytes, 8, 1);
  putU64At(bytes, kChunkIdAt, chunkId);
  putU32At(bytes, kOffsetAt, blockIndex * kFakeBlockSize);
  putU32At(bytes, kSizeAt, kFakeBlockSize);
  putU32At(bytes, kPolynomialAt, 2);
  putU32At(bytes, kCrcAt, crc ? *crc : fakeCrc32c(bytes.data() + kDataHeadSize, kFakeBlockSize));
}

std::vector<std::uint8_t> blockPacket(std::uint64_t chunkId, std::uint32_t blockIndex,
                                      std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> bytes;
  fillBlockPacket(bytes, chunkId, blockIndex, data);
  return bytes;
}

std::vector<std::uint8_t> readStatusPacket(std::uint64_t chunkId, std::uint8_t status) {
  return FakePacketWriter(wire::cstocl::kReadStatus, 0).u64(chunkId).u8(status).finish();
}

std::vector<std::uint8_t> wholePacket(std::uint32_t type, std::span<const std::uint8_t> payload) {
  FakePacketWriter writer(type, std::nullopt);
  writer.bytes(payload.data(), payload.size());
  return writer.finish();
}

// Writes the 8-byte header of a packet with a payload of `length` bytes.
void putHeader(std::uint8_t* at, std::uint32_t type, std::size_t length) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(type >> (24 - 8 * i));
    at[4 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
}

// Passes a packet down the chain without copying its payload first: the
// payload is `head` (at most the head of a 1212) and then `body`.
bool forwardPacket(int fd, std::uint32_t type, std::span<const std::uint8_t> head,
                   std::span<const std::uint8_t> body = {}) {
  std::uint8_t start[kWriteDataHeadSize];
  putHeader(start, type, head.size() + body.size());
  if (head.size() > sizeof(start) - 8) {
    return fakeWriteFully(fd, std::span<const std::uint8_t>(start, 8), head) &&
           fakeWriteFully(fd, body.data(), body.size());
  }
  std::copy(head.begin(), head.end(), start + 8);
  return fakeWriteFully(fd, std::span<const std::uint8_t>(start, 8 + head.size()), body);
}

// Whether a 1212 of `length` bytes whose payload starts with `head` writes a
// whole block: its data can be received straight into a stored block.
bool writesWholeBlock(std::uint32_t length, std::span<const std::uint8_t> head) {
  if (length != kWriteDataHeadSize - 8 + kFakeBlockSize || head.size() < kWriteDataHeadSize - 8) {
    return false;
  }
  FakePacketReader reader(head.subspan(18));
  const std::uint32_t offset = reader.u32();
  return offset == 0 && reader.u32() == kFakeBlockSize;
}

// The memory of the shared pointers' control blocks of stored blocks, kept
// for the next blocks: a block is often let go on another thread than the
// one that stored it (a chunk removed by the master's thread), so a plain
// allocation would take malloc's slow path for every block stored. Safe from
// any thread; never destroyed, so that a block let go after the program's
// static objects still finds it.
class ControlBlockMemory {
 public:
  static constexpr std::size_t kSize = 128;
  static constexpr std::size_t kKept = 65536;

  static ControlBlockMemory& instance() {
    static auto* memory = new ControlBlockMemory;
    return *memory;
  }

  void* take(std::size_t size) {
    if (size > kSize) return ::operator new(size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        void* memory = free_.back();
        free_.pop_back();
        return memory;
      }
    }
    return ::operator new(kSize);
  }

  void give(void* memory, std::size_t size) {
    if (size <= kSize) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(memory);
        return;
      }
    }
    ::operator delete(memory);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

// Allocates a shared pointer's control block from ControlBlockMemory.
template <typename T>
struct ControlBlockAllocator {
  using value_type = T;
  ControlBlockAllocator() = default;
  template <typename U>
  ControlBlockAllocator(const ControlBlockAllocator<U>&) {}
  T* allocate(std::size_t count) {
    return static_cast<T*>(ControlBlockMemory::instance().take(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) {
    ControlBlockMemory::instance().give(memory, count * sizeof(T));
  }
  template <typename U>
  friend bool operator==(const ControlBlockAllocator&, const ControlBlockAllocator<U>&) {
    return true;
  }
};

}  // namespace

// Freed blocks are kept up to 1 GiB (what a benchmark's file of 1 GiB in two
// copies leaves on each of three servers); beyond that their memory goes
// back to the system.
class FakeChunkserver::BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  static constexpr std::size_t kKept = 16384;

  // An empty vector, with a freed block's memory where there is one.
  std::unique_ptr<std::vector<std::uint8_t>> take() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (!free_.empty()) {
        auto bytes = std::move(free_.back());
        free_.pop_back();
        return bytes;
      }
    }
    auto bytes = std::make_unique<std::vector<std::uint8_t>>();
    bytes->reserve(kDataHeadSize + kFakeBlockSize);
    return bytes;
  }

  // `bytes` as a block to store, whose memory comes back here when the last
  // holder lets it go (the pool lives as long as any of its blocks).
  PlacedBlock share(std::unique_ptr<std::vector<std::uint8_t>> bytes) {
    return PlacedBlock(
        bytes.release(),
        [pool = shared_from_this()](std::vector<std::uint8_t>* freed) {
          pool->give(std::unique_ptr<std::vector<std::uint8_t>>(freed));
        },
        ControlBlockAllocator<std::vector<std::uint8_t>>());
  }

 private:
  void give(std::unique_ptr<std::vector<std::uint8_t>> bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(bytes));
  }

  Mutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_ GUARDED_BY(mutex_);
};

// Lets go of removed parts on a thread of its own, started with the first
// parts handed over; what is left when it goes is let go before its thread
// is joined.
class FakeChunkserver::PartReleaser {
 public:
  PartReleaser() = default;
  PartReleaser(const PartReleaser&) = delete;
  PartReleaser& operator=(const PartReleaser&) = delete;
  ~PartReleaser() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void release(std::vector<PartRecord> parts) EXCLUDES(mutex_) {
    if (parts.empty()) return;
    MutexLock lock(mutex_);
    // The thread waits only while nothing is pending.
    if (pending_.empty()) wake_.notify_all();
    pending_.push_back(std::move(parts));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

 private:
  void run() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && pending_.empty()) wake_.wait(lock.native());
      if (pending_.empty()) return;
      std::vector<std::vector<PartRecord>> parts;
      parts.swap(pending_);
      MutexUnlock unlock(mutex_);
      parts.clear();
    }
  }

  Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::vector<PartRecord>> pending_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// One accepted connection and its thread. The same thread reads a write
// session's downstream chain connection: it passes the acknowledgements that
// came from down the chain up along with its own, in the same sends, when it
// has nothing of the client's to read. Acknowledgements that must wait (a
// scripted delay, held acknowledgements) go up from a second thread, started
// for the first of them, so that data goes on downstream meanwhile.
// A chain connection that a write end left sound serves the next session
// that goes down the same chain, as a chunkserver keeps its connections:
// a client writing chunk after chunk does not make the chain connect anew
// (and start a thread on each side) for every chunk.
// Lock order: ackMutex_ before sendMutex_; deferMutex_ and the server's
// mutex are taken alone.
class FakeChunkserverConnection {
 public:
  using PlacedBlock = FakeChunkserver::PlacedBlock;

  FakeChunkserverConnection(FakeChunkserver& server, int fd, int number)
      : server_(server), fd_(fd), number_(number), stream_(fd) {}
  ~FakeChunkserverConnection() {
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  bool done() const { return done_; }

 private:
  struct Session {
    bool active = false;
    std::uint64_t chunkId = 0;
    std::uint32_t version = 0;
    FakeChunkPart part;
    std::uint8_t failedStatus = 0;
    int downstream = -1;
    // The acknowledgements that come back from `downstream`.
    std::unique_ptr<FakePacketStream> chainStream;
    // Where `downstream` leads; a failed forward leaves it unfit for reuse.
    std::pair<std::uint32_t, std::uint16_t> downstreamAddress{0, 0};
    bool downstreamBroken = false;
  };

  void run();
  void handleRead(const FakePacket& packet);
  void handleWriteInit(const FakePacket& packet);
  // `payload` lies in the stream's buffer, valid until its next packet.
  // With `placed`, the payload is only the head and the data of a whole
  // block is `placed`'s, received straight into the memory of a stored
  // block's packet; its forward down the chain may wait in `forwards_`.
  void handleWriteData(std::span<const std::uint8_t> payload, PlacedBlock placed = nullptr);
  // Sends the forwards that wait (the write init first), in one call.
  void flushForwards();
  // The memory of a block's packet, sized, from the server's pool.
  PlacedBlock newPlacedBlock() {
    auto placed = server_.pool_->share(server_.pool_->take());
    placed->resize(kDataHeadSize + kFakeBlockSize);
    return placed;
  }
  // The memory for the next whole block received: the first of those kept
  // for blocks read ahead (which holds that block's bytes where the stream
  // read it ahead), or a new one.
  PlacedBlock takeAheadBlock() {
    if (aheadBlocks_.empty()) return newPlacedBlock();
    PlacedBlock placed = std::move(aheadBlocks_.front());
    aheadBlocks_.erase(aheadBlocks_.begin());
    return placed;
  }
  // Marks the chain connection broken after a failed forward.
  void forwardFailed();
  void handleWriteEnd(const FakePacket& packet);
  void handleCrcMismatch(const FakePacket& packet);
  // Ends the session; the chain connection is closed unless `keepChain` and
  // it is sound.
  void endSession(bool keepChain = false);
  void closeChain();
  // Waits until the client's socket has bytes to read; false when the wait
  // ended for something else first (acknowledgements came from down the
  // chain, or a group of held ones went out), which the caller looks at.
  bool awaitClient();
  // Passes up the acknowledgements that came from down the chain so far,
  // with this server's own status of each block; the end of the chain
  // connection fails the blocks still unacknowledged.
  void relayChainAcks();
  void chainEnded();
  // An acknowledgement for the client that came from down the chain: into
  // `ackBatch_`, or to the thread that sends those that must wait.
  void relayAck(std::uint32_t id, std::uint8_t status);
  void deferLoop() EXCLUDES(deferMutex_);

  bool send(const std::uint8_t* data, std::size_t length) EXCLUDES(sendMutex_) {
    MutexLock lock(sendMutex_);
    return fakeWriteFully(fd_, data, length);
  }
  bool send(const std::vector<std::uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
  // Ends the connection: the run loop sees the end of the stream.
  void closeNow() {
    ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
  }
  // Sends nothing more; reads and drops what comes until the client closes
  // or the server stops.
  void stall() {
    std::uint8_t sink[4096];
    while (::recv(fd_, sink, sizeof(sink), 0) > 0) {
    }
    closed_ = true;
  }
  // Whether the status that ends the read request now is a plain status 0.
  bool plainRequestStatus(const FakeReadScript& script) const;
  // Sends the status that ends a read request, with the status faults.
  void sendRequestStatus(std::uint64_t chunkId, std::uint32_t nextOffset,
                         const FakeReadScript& script);

  // With `batch`, the packet is appended there for the caller to send with
  // sendBatch (before it waits for anything), unless the acknowledgement
  // must wait first: then what the batch holds is sent before the wait.
  void emitAck(std::uint32_t id, std::uint8_t status, std::vector<std::uint8_t>* batch = nullptr)
      EXCLUDES(ackMutex_);
  void sendBatch(std::vector<std::uint8_t>& batch) EXCLUDES(ackMutex_);
  // Append the acknowledgement packets to `out`, which the caller sends.
  void queueAck(std::uint32_t id, std::uint8_t status, std::vector<std::uint8_t>& out)
      REQUIRES(ackMutex_);
  void queueAckGroup(std::vector<std::uint8_t>& out) REQUIRES(ackMutex_);
  bool holdsAckGroups() EXCLUDES(ackMutex_);
  void flushAckGroup() EXCLUDES(ackMutex_);

  FakeChunkserver& server_;
  const int fd_;
  const int number_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool closed_ = false;  // connection thread only
  // The chain connection ended (connection thread only).
  bool downstreamEnded_ = false;

  // A whole block on its way down the chain: the packet's start (header and
  // head) and the block whose data follows it.
  struct Forward {
    std::array<std::uint8_t, kWriteDataHeadSize> start;
    PlacedBlock block;
  };
  // The most blocks that wait to go down the chain together.
  static constexpr std::size_t kForwardBatch = 8;

  // Connection thread only.
  FakePacketStream stream_;
  std::vector<Forward> forwards_;
  // The most blocks read ahead in one call, and the memory kept for them (in
  // the order offered to the stream) with its places. One halves the calls
  // that receive a stream of blocks; more save few calls, and the blocks are
  // colder when their CRC is checked.
  static constexpr std::size_t kAheadBlocks = 1;
  std::vector<PlacedBlock> aheadBlocks_;
  std::vector<std::span<std::uint8_t>> aheadPlaces_;
  // A write init on its way down the chain, sent with the blocks that follow
  // it: the next server is woken once for the init and the first blocks.
  std::vector<std::uint8_t> forwardInit_;
  // Acknowledgements of the blocks read in one go, sent before the thread
  // waits for more.
  std::vector<std::uint8_t> ackBatch_;
  int blocksSent_ = 0;
  bool statusMalformed_ = false;
  int dataSeen_ = 0;
  Session session_;
  // This server's status of each block passed down the chain whose
  // acknowledgement has not come back yet (write id, status), in the order
  // sent: a few dozen at most, looked through from the oldest.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> pendingLocal_;
  // The pieces of one send of forwards, kept for the next.
  std::vector<iovec> forwardParts_;
  // Sends the acknowledgements that must wait, in order (started when the
  // first of them comes).
  std::thread deferThread_;

  Mutex deferMutex_;
  std::condition_variable deferChanged_;
  std::deque<std::pair<std::uint32_t, std::uint8_t>> deferred_ GUARDED_BY(deferMutex_);
  // The thread is sending one (it may be waiting for its release).
  bool deferBusy_ GUARDED_BY(deferMutex_) = false;
  bool deferEnding_ GUARDED_BY(deferMutex_) = false;

  Mutex sendMutex_;
  Mutex ackMutex_;
  FakeWriteScript writeScript_ GUARDED_BY(ackMutex_);
  std::uint64_t ackChunkId_ GUARDED_BY(ackMutex_) = 0;
  unsigned dataAcksSent_ GUARDED_BY(ackMutex_) = 0;
  std::optional<std::uint8_t> heldInit_ GUARDED_BY(ackMutex_);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> heldGroup_ GUARDED_BY(ackMutex_);
};

void FakeChunkserverConnection::run() {
  FakePacket packet;
  std::span<const std::uint8_t> payload;
  try {
    while (!closed_) {
      // The forwards and acknowledgements gathered go out before the thread
      // may wait; with nothing gathered and nothing else to watch (a read
      // served), the read of the next request is the wait.
      const bool watches = session_.downstream >= 0 || holdsAckGroups();
      if ((watches || !forwards_.empty() || !forwardInit_.empty() || !ackBatch_.empty()) &&
          !stream_.hasBytes()) {
        flushForwards();
        relayChainAcks();
        sendBatch(ackBatch_);
        if (!awaitClient()) continue;
      }
      std::uint32_t length = 0;
      if (!stream_.peek(packet.type, length, payload, kWriteDataHeadSize - 8)) break;
      // The data of a whole block goes from the socket straight into the
      // memory of the block's packet, which is stored as it is.
      if (packet.type == wire::cltocs::kWriteData && writesWholeBlock(length, payload)) {
        // The blocks that follow, as far as the socket holds them, come in
        // the same call, each into the block memory kept for it.
        PlacedBlock placed = takeAheadBlock();
        while (aheadBlocks_.size() < kAheadBlocks) aheadBlocks_.push_back(newPlacedBlock());
        aheadPlaces_.clear();
        for (const PlacedBlock& block : aheadBlocks_) {
          aheadPlaces_.emplace_back(block->data() + kDataHeadSize, kFakeBlockSize);
        }
        if (!stream_.takeInto(kWriteDataHeadSize - 8,
                              std::span(placed->data() + kDataHeadSize, kFakeBlockSize), payload,
                              aheadPlaces_)) {
          break;
        }
        server_.record(number_, packet.type, payload);
        handleWriteData(payload, std::move(placed));
        continue;
      }
      // Every other packet follows the blocks forwarded before it.
      flushForwards();
      if (!stream_.next(packet.type, payload)) break;
      if (packet.type != wire::cltocs::kWriteData) sendBatch(ackBatch_);
      // A report is recorded once it is in the report list, so that a test
      // waiting for the packet finds the report too.
      if (packet.type != wire::cltocs::kCrcMismatch) server_.record(number_, packet.type, payload);
      // The data of a write is stored straight from the stream's buffer.
      if (packet.type == wire::cltocs::kWriteData) {
        handleWriteData(payload);
        continue;
      }
      packet.payload.assign(payload.begin(), payload.end());
      switch (packet.type) {
        case wire::cltocs::kRead:
          handleRead(packet);
          server_.recordReadAnswered();
          break;
        case wire::cltocs::kWriteInit:
          handleWriteInit(packet);
          break;
        case wire::cltocs::kWriteEnd:
          handleWriteEnd(packet);
          break;
        case wire::cltocs::kCrcMismatch:
          handleCrcMismatch(packet);
          server_.record(number_, packet.type, packet.payload);
          break;
        default:
          closed_ = true;  // a client that sends something else is broken
          break;
      }
    }
  } catch (const std::exception&) {
    // A cut or malformed packet: the connection ends, which the client sees.
  }
  flushForwards();
  relayChainAcks();
  sendBatch(ackBatch_);
  ::shutdown(fd_, SHUT_RDWR);
  aheadPlaces_.clear();
  aheadBlocks_.clear();
  endSession();
  if (deferThread_.joinable()) {
    {
      MutexLock lock(deferMutex_);
      deferEnding_ = true;
      deferChanged_.notify_all();
    }
    deferThread_.join();
  }
  server_.unregisterDescriptor(fd_);
  done_ = true;
}

bool FakeChunkserverConnection::awaitClient() {
  const bool groups = holdsAckGroups();
  const bool chain = session_.downstream >= 0 && !downstreamEnded_;
  if (!groups && !chain) return true;  // the read waits
  // A partial group of held acknowledgements goes out once the client has
  // sent nothing for a while (it waits for them).
  pollfd entries[2] = {{fd_, POLLIN, 0}, {chain ? session_.downstream : -1, POLLIN, 0}};
  const int ready = ::poll(entries, 2, groups ? 50 : -1);
  if (ready == 0) {
    flushAckGroup();
    return false;
  }
  if (ready < 0) return false;
  if (entries[1].revents != 0) {
    relayChainAcks();
    sendBatch(ackBatch_);
  }
  return entries[0].revents != 0;
}

void FakeChunkserverConnection::handleRead(const FakePacket& packet) {
  FakePacketReader reader(packet.payload);
  std::uint32_t packetVersion = reader.u32();
  std::uint64_t chunkId = reader.u64();
  std::uint32_t chunkVersion = reader.u32();
  FakeChunkPart part = reader.part();
  std::uint32_t offset = reader.u32();
  std::uint32_t size = reader.u32();
  std::uint32_t mask = reader.u32();
  const FakeReadScript script = server_.scriptFor(number_).read;

  std::uint8_t status = wire::status::kOk;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> blocks;
  if (packetVersion != 1 || reader.left() != 0 || !part.isValid() || offset % kFakeBlockSize ||
      size % kFakeBlockSize || size == 0 || (mask & 2) == 0) {
    status = wire::status::kIoError;
  } else {
    status = server_.blocksForRead(chunkId, chunkVersion, part, offset / kFakeBlockSize,
                                   size / kFakeBlockSize, blocks);
  }
  if (!server_.pause(script.firstByteDelay)) return closeNow();
  if (status != 0) {
    send(readStatusPacket(chunkId, status));
    return;
  }
  for (const auto& block : blocks) {
    if (!server_.pause(script.blockDelay)) return closeNow();
    const int n = blocksSent_++;
    if (n == script.closeAtBlock || n == script.stallAtBlock) {
      if (script.midBlock) send(block->data(), kDataHeadSize + kFakeBlockSize / 2);
      if (n == script.closeAtBlock) return closeNow();
      return stall();
    }
    if (n == script.errorAtBlock) {
      send(readStatusPacket(chunkId, script.errorStatus));
      return;
    }
    if (n == script.malformAtBlock && script.malformation == FakeReadMalformation::kEarlyStatus) {
      send(readStatusPacket(chunkId, 0));
      return;
    }
    if (n != script.wrongCrcAtBlock &&
        (n != script.malformAtBlock || script.malformation == FakeReadMalformation::kNone ||
         script.malformation >= FakeReadMalformation::kEarlyStatus)) {
      if (&block == &blocks.back() && plainRequestStatus(script)) {
        // The last block and the status leave in one send: the client wakes
        // once for both.
        const std::vector<std::uint8_t> status = readStatusPacket(chunkId, wire::status::kOk);
        MutexLock lock(sendMutex_);
        if (!fakeWriteFully(fd_, *block, status)) closeNow();
        return;
      }
      if (!send(*block)) return closeNow();
      continue;
    }
    std::vector<std::uint8_t> altered = *block;
    if (n == script.wrongCrcAtBlock) putU32At(altered, kCrcAt, getU32At(altered, kCrcAt) ^ 1);
    if (n == script.malformAtBlock) {
      switch (script.malformation) {
        case FakeReadMalformation::kDataLength:
          putU32At(altered, 4, 65563);
          altered.pop_back();
          break;
        case FakeReadMalformation::kDataChunkId:
          putU64At(altered, kChunkIdAt, chunkId + 1);
          break;
        case FakeReadMalformation::kDataSize:
          putU32At(altered, kSizeAt, kFakeBlockSize - 1);
          break;
        case FakeReadMalformation::kDataOffset:
          putU32At(altered, kOffsetAt, getU32At(altered, kOffsetAt) + kFakeBlockSize);
          break;
        case FakeReadMalformation::kUnknownType:
          putU32At(altered, 0, 1203);  // deliberately a type of no message
          break;
        case FakeReadMalformation::kPolynomial0:
          putU32At(altered, kPolynomialAt, 0);
          break;
        case FakeReadMalformation::kPolynomial1:
          putU32At(altered, kPolynomialAt, 1);
          break;
        default:
          break;
      }
    }
    if (!send(altered)) return closeNow();
  }
  sendRequestStatus(chunkId, offset + size, script);
}

bool FakeChunkserverConnection::plainRequestStatus(const FakeReadScript& script) const {
  const auto malformation = script.malformation;
  return statusMalformed_ || blocksSent_ < script.malformAtBlock ||
         (malformation != FakeReadMalformation::kDataInsteadOfStatus &&
          malformation != FakeReadMalformation::kStatusLength &&
          malformation != FakeReadMalformation::kStatusChunkId);
}

void FakeChunkserverConnection::sendRequestStatus(std::uint64_t chunkId, std::uint32_t nextOffset,
                                                  const FakeReadScript& script) {
  const auto malformation = script.malformation;
  if (plainRequestStatus(script)) {
    send(readStatusPacket(chunkId, 0));
    return;
  }
  statusMalformed_ = true;
  if (malformation == FakeReadMalformation::kDataInsteadOfStatus) {
    std::vector<std::uint8_t> zeros(kFakeBlockSize, 0);
    send(blockPacket(chunkId, nextOffset / kFakeBlockSize, zeros));
  } else if (malformation == FakeReadMalformation::kStatusLength) {
    send(FakePacketWriter(wire::cstocl::kReadStatus, 0).u64(chunkId).u8(0).u8(0).finish());
  } else {
    send(readStatusPacket(chunkId + 1, wire::status::kOk));
  }
}

void FakeChunkserverConnection::handleWriteInit(const FakePacket& packet) {
  FakePacketReader reader(packet.payload);
  std::uint32_t packetVersion = reader.u32();
  std::uint64_t chunkId = reader.u64();
  std::uint32_t chunkVersion = reader.u32();
  FakeChunkPart part = reader.part();
  std::uint32_t chainLength = reader.u32();
  if (chainLength > 64) throw std::runtime_error("fake chunkserver: chain too long");
  std::vector<std::pair<std::uint32_t, std::uint16_t>> chain;
  for (std::uint32_t i = 0; i < chainLength; ++i) {
    std::uint32_t ip = reader.u32();
    chain.emplace_back(ip, reader.u16());
  }

  // A chain connection kept from a session that ended with a write end
  // serves this one when it leads to the same server.
  const bool reuse = !session_.active && session_.downstream >= 0 && !session_.downstreamBroken &&
                     !downstreamEnded_ && !chain.empty() && session_.downstreamAddress == chain[0];
  if (!reuse) endSession();
  pendingLocal_.clear();
  {
    MutexLock lock(ackMutex_);
    writeScript_ = server_.scriptFor(number_).write;
    ackChunkId_ = chunkId;
    heldInit_.reset();
    heldGroup_.clear();
  }
  session_.active = true;
  session_.chunkId = chunkId;
  session_.version = chunkVersion;
  session_.part = part;
  session_.failedStatus = 0;

  std::uint8_t status = wire::status::kIoError;
  if (packetVersion == 0 && reader.left() == 0 && part.isValid()) {
    MutexLock lock(server_.mutex_);
    status = server_.checkPart(chunkId, chunkVersion, part);
  }
  if (reuse && status != 0) closeChain();
  if (status == 0 && !chain.empty()) {
    int downstream = reuse ? session_.downstream : fakeConnect(chain[0].first, chain[0].second);
    if (downstream < 0) {
      status = wire::status::kCantConnect;
    } else {
      if (!reuse) server_.registerDescriptor(downstream);
      FakePacketWriter init(wire::cltocs::kWriteInit, 0);
      init.u64(chunkId).u32(chunkVersion).part(part).u32(chainLength - 1);
      for (std::size_t i = 1; i < chain.size(); ++i) init.u32(chain[i].first).u16(chain[i].second);
      pendingLocal_.emplace_back(0, 0);
      if (!reuse) {
        session_.downstream = downstream;
        session_.chainStream = std::make_unique<FakePacketStream>(downstream);
        session_.downstreamAddress = chain[0];
        session_.downstreamBroken = false;
        downstreamEnded_ = false;
      }
      // It leaves with the first blocks, or before the thread may wait; a
      // failed send is answered when the end of the chain connection is seen.
      forwardInit_ = init.finish();
      return;  // the downstream acknowledgement completes the init
    }
  }
  session_.failedStatus = status;
  emitAck(0, status);
}

void FakeChunkserverConnection::handleWriteData(
    std::span<const std::uint8_t> payload, PlacedBlock placed) {
  const int index = dataSeen_++;
  {
    MutexLock lock(ackMutex_);
    if (session_.active && index == writeScript_.dropAtData) {
      lock.unlock();
      flushForwards();
      sendBatch(ackBatch_);
      return closeNow();
    }
  }
  FakePacketReader reader(payload);
  std::uint32_t packetVersion = reader.u32();
  std::uint64_t chunkId = reader.u64();
  std::uint32_t writeId = reader.u32();
  std::uint16_t blockIndex = reader.u16();
  std::uint32_t offset = reader.u32();
  std::uint32_t size = reader.u32();
  std::uint32_t polynomial = reader.u32();
  std::uint32_t crc = reader.u32();
  auto data = placed != nullptr
                  ? std::span<const std::uint8_t>(placed->data() + kDataHeadSize, kFakeBlockSize)
                  : reader.bytes(size);
  if (reader.left() != 0) throw std::runtime_error("fake chunkserver: long write data");

  // A block refused here leaves the blocks before it on their way first.
  const auto refuse = [this, writeId](std::uint8_t status) {
    flushForwards();
    emitAck(writeId, status, &ackBatch_);
  };
  if (!session_.active) return refuse(wire::status::kWriteNotStarted);
  if (packetVersion != 1 || chunkId != session_.chunkId) return refuse(wire::status::kIoError);
  if (session_.failedStatus != 0) return refuse(session_.failedStatus);

  // The block goes down the chain before it is stored here, as a chunkserver
  // does, so that the servers of the chain store it at the same time; the
  // acknowledgement waits for both.
  if (session_.downstream >= 0) {
    if (placed != nullptr) {
      // Whole blocks go down in batches (sent below, or before the thread
      // may wait): the next server is woken once for several of them.
      Forward& forward = forwards_.emplace_back();
      putHeader(forward.start.data(), wire::cltocs::kWriteData, payload.size() + kFakeBlockSize);
      std::copy(payload.begin(), payload.end(), forward.start.data() + 8);
      forward.block = placed;
    } else if (!forwardPacket(session_.downstream, wire::cltocs::kWriteData, payload)) {
      forwardFailed();
    }
  }
  std::uint8_t local = 0;
  // A checked CRC is the stored block's, where the write is a whole block.
  std::optional<std::uint32_t> checkedCrc;
  if (server_.checkWriteCrc_) {
    if (polynomial != 2 || fakeCrc32c(data.data(), data.size()) != crc) {
      local = wire::status::kCrcError;
    } else {
      checkedCrc = crc;
    }
  }
  if (local != 0) {
  } else if (size == 0 || offset > kFakeBlockSize || size > kFakeBlockSize - offset) {
    local = wire::status::kIncorrectSize;
  } else {
    local = server_.storeWrite(chunkId, session_.version, session_.part, blockIndex, offset, data,
                               checkedCrc, std::move(placed));
  }
  if (session_.downstream < 0) return emitAck(writeId, local, &ackBatch_);
  pendingLocal_.emplace_back(writeId, local);
  // A full batch leaves once its last block is stored here; what came back
  // from down the chain meanwhile goes up.
  if (forwards_.size() >= kForwardBatch) {
    flushForwards();
    relayChainAcks();
    sendBatch(ackBatch_);
  }
}

void FakeChunkserverConnection::flushForwards() {
  if (forwards_.empty() && forwardInit_.empty()) return;
  std::vector<iovec>& parts = forwardParts_;
  parts.clear();
  if (!forwardInit_.empty()) parts.push_back({forwardInit_.data(), forwardInit_.size()});
  for (Forward& forward : forwards_) {
    parts.push_back({forward.start.data(), forward.start.size()});
    parts.push_back({forward.block->data() + kDataHeadSize, kFakeBlockSize});
  }
  if (!fakeWriteFully(session_.downstream, parts)) forwardFailed();
  forwards_.clear();
  forwardInit_.clear();
}

void FakeChunkserverConnection::forwardFailed() {
  // The outstanding ids are answered when the end of the chain is seen.
  session_.downstreamBroken = true;
  ::shutdown(session_.downstream, SHUT_RDWR);
}

void FakeChunkserverConnection::handleWriteEnd(const FakePacket& packet) {
  if (session_.downstream >= 0 &&
      !forwardPacket(session_.downstream, packet.type, packet.payload)) {
    session_.downstreamBroken = true;
  }
  endSession(/*keepChain=*/true);
}

void FakeChunkserverConnection::handleCrcMismatch(const FakePacket& packet) {
  FakePacketReader reader(packet.payload);
  reader.u32();
  FakeCrcReport report;
  report.chunkId = reader.u64();
  report.chunkVersion = reader.u32();
  report.part = reader.part();
  server_.recordCrcReport(report);
}

void FakeChunkserverConnection::endSession(bool keepChain) {
  if (!(keepChain && !session_.downstreamBroken && !downstreamEnded_)) closeChain();
  session_.active = false;
}

void FakeChunkserverConnection::closeChain() {
  if (session_.downstream < 0) return;
  // What was sent (a forwarded write end) still leaves before the FIN; what
  // came back before it still goes up.
  ::shutdown(session_.downstream, SHUT_RDWR);
  relayChainAcks();
  if (!downstreamEnded_) chainEnded();
  sendBatch(ackBatch_);
  session_.chainStream.reset();
  server_.unregisterDescriptor(session_.downstream);
  session_.downstream = -1;
}

void FakeChunkserverConnection::relayChainAcks() {
  if (session_.downstream < 0 || downstreamEnded_) return;
  FakePacketStream& chain = *session_.chainStream;
  bool open = chain.readAvailable();
  try {
    std::uint32_t type = 0;
    std::span<const std::uint8_t> payload;
    while (chain.hasPacket()) {
      if (!chain.next(type, payload)) {
        open = false;
        break;
      }
      if (type != wire::cstocl::kWriteStatus) continue;
      FakePacketReader reader(payload);
      reader.u32();
      reader.u64();
      const std::uint32_t id = reader.u32();
      const std::uint8_t status = reader.u8();
      std::uint8_t local = 0;
      auto found = std::find_if(pendingLocal_.begin(), pendingLocal_.end(),
                                [id](const auto& pending) { return pending.first == id; });
      if (found != pendingLocal_.end()) {
        local = found->second;
        pendingLocal_.erase(found);
      }
      relayAck(id, local != 0 ? local : status);
    }
  } catch (const std::exception&) {
    open = false;
  }
  if (!open) chainEnded();
}

void FakeChunkserverConnection::chainEnded() {
  downstreamEnded_ = true;
  auto lost = std::move(pendingLocal_);
  pendingLocal_.clear();
  std::sort(lost.begin(), lost.end());
  for (const auto& [id, local] : lost) relayAck(id, wire::status::kDisconnected);
}

void FakeChunkserverConnection::relayAck(std::uint32_t id, std::uint8_t status) {
  bool waits = server_.acksHeld_;
  {
    MutexLock lock(ackMutex_);
    waits = waits || writeScript_.ackDelay.count() > 0;
  }
  {
    MutexLock lock(deferMutex_);
    // Once one waits, those after it follow it.
    if (waits || deferBusy_ || !deferred_.empty()) {
      deferred_.emplace_back(id, status);
      deferChanged_.notify_all();
      waits = true;
    }
  }
  if (!waits) return emitAck(id, status, &ackBatch_);
  // Those that did not wait go first.
  sendBatch(ackBatch_);
  if (!deferThread_.joinable()) deferThread_ = std::thread([this] { deferLoop(); });
}

void FakeChunkserverConnection::deferLoop() {
  MutexLock lock(deferMutex_);
  while (true) {
    while (deferred_.empty() && !deferEnding_) deferChanged_.wait(lock.native());
    if (deferred_.empty()) return;
    const auto [id, status] = deferred_.front();
    deferred_.pop_front();
    deferBusy_ = true;
    lock.unlock();
    emitAck(id, status);
    lock.lock();
    deferBusy_ = false;
  }
}

void FakeChunkserverConnection::sendBatch(std::vector<std::uint8_t>& batch) {
  if (batch.empty()) return;
  MutexLock sending(sendMutex_);
  fakeWriteFully(fd_, batch.data(), batch.size());
  batch.clear();
}

void FakeChunkserverConnection::emitAck(std::uint32_t id, std::uint8_t status,
                                        std::vector<std::uint8_t>* batch) {
  std::chrono::microseconds delay;
  {
    MutexLock lock(ackMutex_);
    delay = writeScript_.ackDelay;
  }
  if (batch != nullptr && (delay.count() > 0 || server_.acksHeld_)) sendBatch(*batch);
  if (!server_.pause(delay)) return;
  if (!server_.waitForAckRelease(id)) return;
  std::vector<std::uint8_t> own;
  std::vector<std::uint8_t>& out = batch != nullptr ? *batch : own;
  MutexLock lock(ackMutex_);
  auto forced = writeScript_.statusForId.find(id);
  if (forced != writeScript_.statusForId.end()) status = forced->second;
  if (id == 0) {
    if (writeScript_.neverAckInit) return;
    if (writeScript_.initAckAfterDataAcks > static_cast<int>(dataAcksSent_)) {
      heldInit_ = status;
      return;
    }
    queueAck(0, status, out);
  } else if (writeScript_.reverseAckGroup == 0) {
    queueAck(id, status, out);
  } else {
    heldGroup_.emplace_back(id, status);
    if (heldGroup_.size() >= writeScript_.reverseAckGroup) queueAckGroup(out);
  }
  if (batch != nullptr || out.empty()) return;
  // The send mutex is taken before the acknowledgement mutex is let go: the
  // acknowledgements leave in the order they were queued, and the connection
  // thread, which takes ackMutex_ for every block, does not wait for a send.
  MutexLock sending(sendMutex_);
  lock.unlock();
  fakeWriteFully(fd_, out.data(), out.size());
}

bool FakeChunkserverConnection::holdsAckGroups() {
  MutexLock lock(ackMutex_);
  return writeScript_.reverseAckGroup > 0;
}

void FakeChunkserverConnection::flushAckGroup() {
  std::vector<std::uint8_t> out;
  MutexLock lock(ackMutex_);
  queueAckGroup(out);
  if (out.empty()) return;
  MutexLock sending(sendMutex_);
  lock.unlock();
  fakeWriteFully(fd_, out.data(), out.size());
}

void FakeChunkserverConnection::queueAckGroup(std::vector<std::uint8_t>& out) {
  auto group = std::move(heldGroup_);
  heldGroup_.clear();
  for (auto it = group.rbegin(); it != group.rend(); ++it) queueAck(it->first, it->second, out);
}

void FakeChunkserverConnection::queueAck(std::uint32_t id, std::uint8_t status,
                                         std::vector<std::uint8_t>& out) {
  std::uint32_t sentId = id;
  std::uint64_t chunkId = ackChunkId_;
  if (writeScript_.unknownIdFor == id) sentId += kUnknownIdShift;
  if (writeScript_.wrongChunkIdFor == id) ++chunkId;
  FakePacketWriter writer(wire::cstocl::kWriteStatus, 0);
  writer.u64(chunkId).u32(sentId).u8(status);
  if (writeScript_.longStatusFor == id) writer.u8(0);
  const auto bytes = writer.finish();
  out.insert(out.end(), bytes.begin(), bytes.end());
  if (id == 0) return;
  ++dataAcksSent_;
  if (heldInit_ && static_cast<int>(dataAcksSent_) >= writeScript_.initAckAfterDataAcks) {
    std::uint8_t initStatus = *heldInit_;
    heldInit_.reset();
    queueAck(0, initStatus, out);
  }
}

// --- FakeChunkserver ---

FakeChunkserver::FakeChunkserver()
    : pool_(std::make_shared<BlockPool>()), releaser_(std::make_unique<PartReleaser>()) {
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("fake chunkserver: pipe failed");
  }
  {
    MutexLock lock(mutex_);
    openListener();
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeChunkserver::~FakeChunkserver() {
  stop();
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

void FakeChunkserver::openListener() {
  // The port is bound explicitly, so that it stays bound while connects are
  // refused (a listener shut down keeps an explicitly bound port).
  for (int round = 0; round < 2; ++round) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kFakeLoopbackIp);
    address.sin_port = htons(port_);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("fake chunkserver: cannot bind 127.0.0.1: ") +
                               std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
  }
  if (::listen(listener_, 128) != 0) {
    throw std::runtime_error(std::string("fake chunkserver: cannot listen: ") +
                             std::strerror(errno));
  }
}

void FakeChunkserver::fillBacklog() {
  // With a backlog of 0 one connection waits to be accepted; once it is
  // taken, the kernel drops further SYNs, so their connects never complete.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kFakeLoopbackIp);
    address.sin_port = htons(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 100) != 1) {
      ::close(fd);
      return;
    }
    backlogFillers_.push_back(fd);
  }
}

void FakeChunkserver::setConnectMode(FakeConnectMode mode) {
  MutexLock lock(mutex_);
  if (stopping_ || mode == connectMode_) return;
  for (int fd : backlogFillers_) ::close(fd);
  backlogFillers_.clear();
  if (mode == FakeConnectMode::kRefuse) {
    ::shutdown(listener_, SHUT_RDWR);
  } else if (mode == FakeConnectMode::kHang) {
    ::listen(listener_, 0);
    connectMode_ = mode;  // the accept thread leaves the listener alone from now on
    fillBacklog();
  } else {
    ::listen(listener_, 128);
  }
  connectMode_ = mode;
  [[maybe_unused]] auto written = ::write(wakePipe_[1], "w", 1);
}

void FakeChunkserver::acceptLoop() {
  while (true) {
    int listener;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      listener = connectMode_ == FakeConnectMode::kAccept ? listener_ : -1;
      // Threads of connections that ended are joined here, so that a long
      // run does not pile them up.
      std::erase_if(connections_, [](const auto& connection) { return connection->done(); });
    }
    pollfd entries[2] = {{wakePipe_[0], POLLIN, 0}, {listener, POLLIN, 0}};
    ::poll(entries, listener >= 0 ? 2 : 1, 100);
    if (entries[0].revents & POLLIN) {
      char sink[64];
      while (::read(wakePipe_[0], sink, sizeof(sink)) > 0) {
      }
    }
    if (listener < 0 || !(entries[1].revents & POLLIN)) continue;
    MutexLock lock(mutex_);
    if (stopping_ || listener_ != listener || connectMode_ != FakeConnectMode::kAccept) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    openDescriptors_.push_back(fd);
    auto connection = std::make_unique<FakeChunkserverConnection>(*this, fd, accepted_++);
    connection->start();
    connections_.push_back(std::move(connection));
  }
}

void FakeChunkserver::stop() {
  std::vector<std::unique_ptr<FakeChunkserverConnection>> connections;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : openDescriptors_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  [[maybe_unused]] auto written = ::write(wakePipe_[1], "w", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    MutexLock lock(mutex_);
    connections = std::move(connections_);
  }
  connections.clear();  // joins
  MutexLock lock(mutex_);
  for (int fd : backlogFillers_) ::close(fd);
  backlogFillers_.clear();
  ::close(listener_);
  listener_ = -1;
}

void FakeChunkserver::registerDescriptor(int fd) {
  MutexLock lock(mutex_);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
  openDescriptors_.push_back(fd);
}

void FakeChunkserver::unregisterDescriptor(int fd) {
  MutexLock lock(mutex_);
  std::erase(openDescriptors_, fd);
  ::close(fd);
}

bool FakeChunkserver::pause(std::chrono::microseconds duration) {
  if (duration.count() <= 0) return !stopping_;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  MutexLock lock(mutex_);
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    changed_.wait_until(lock.native(), deadline);
  }
  return !stopping_;
}

bool FakeChunkserver::stopping() const {
  MutexLock lock(mutex_);
  return stopping_;
}

FakeConnectionScript FakeChunkserver::scriptFor(int connection) const {
  MutexLock lock(mutex_);
  auto found = connectionScripts_.find(connection);
  return found != connectionScripts_.end() ? found->second : defaultScript_;
}

void FakeChunkserver::setScript(const FakeConnectionScript& script) {
  MutexLock lock(mutex_);
  defaultScript_ = script;
}

void FakeChunkserver::setScriptForConnection(int connection, const FakeConnectionScript& script) {
  MutexLock lock(mutex_);
  connectionScripts_[connection] = script;
}

void FakeChunkserver::setCheckWriteCrc(bool check) {
  MutexLock lock(mutex_);
  checkWriteCrc_ = check;
}

void FakeChunkserver::setRecording(bool record) {
  MutexLock lock(mutex_);
  recording_ = record;
}

void FakeChunkserver::record(int connection, std::uint32_t type,
                             std::span<const std::uint8_t> payload) {
  if (!recording_) return;
  FakeReceivedPacket entry;
  entry.time = std::chrono::steady_clock::now();
  entry.connection = connection;
  entry.type = type;
  if (type == wire::cltocs::kWriteData && payload.size() + 8 > kWriteDataHeadSize) {
    payload = payload.first(kWriteDataHeadSize - 8);
  }
  entry.bytes = wholePacket(type, payload);
  MutexLock lock(mutex_);
  received_.push_back(std::move(entry));
  changed_.notify_all();
}

void FakeChunkserver::recordCrcReport(const FakeCrcReport& report) {
  MutexLock lock(mutex_);
  crcReports_.push_back(report);
}

std::vector<FakeReceivedPacket> FakeChunkserver::received() const {
  MutexLock lock(mutex_);
  return received_;
}

std::vector<FakeReceivedPacket> FakeChunkserver::received(std::uint32_t type) const {
  MutexLock lock(mutex_);
  std::vector<FakeReceivedPacket> found;
  for (const auto& entry : received_) {
    if (entry.type == type) found.push_back(entry);
  }
  return found;
}

int FakeChunkserver::connectionsAccepted() const {
  MutexLock lock(mutex_);
  return accepted_;
}

std::vector<FakeCrcReport> FakeChunkserver::crcReports() const {
  MutexLock lock(mutex_);
  return crcReports_;
}

template <typename Done>
bool FakeChunkserver::waitUntil(std::chrono::milliseconds timeout, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_until(lock.native(), deadline);
  }
}

bool FakeChunkserver::waitForReceived(std::uint32_t type, std::size_t count,
                                      std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&]() REQUIRES(mutex_) {
    std::size_t seen = 0;
    for (const auto& entry : received_) seen += entry.type == type ? 1 : 0;
    return seen >= count;
  });
}

bool FakeChunkserver::waitForReadsAnswered(std::size_t count, std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&]() REQUIRES(mutex_) { return readsAnswered_ >= count; });
}

void FakeChunkserver::recordReadAnswered() {
  MutexLock lock(mutex_);
  ++readsAnswered_;
  changed_.notify_all();
}

void FakeChunkserver::clearRecords() {
  MutexLock lock(mutex_);
  received_.clear();
  crcReports_.clear();
  readsAnswered_ = 0;
}

// --- Store ---

void FakeChunkserver::setChunkSizeBits(unsigned bits) {
  MutexLock lock(mutex_);
  chunkSizeBits_ = bits;
}

std::uint32_t FakeChunkserver::partBlocks(FakeChunkPart part) const {
  std::uint32_t chunkBlocks = 1u << (chunkSizeBits_ - 16);
  std::uint32_t k = part.isStandard() ? 1 : part.k;
  return (chunkBlocks + k - 1) / k;
}

FakeChunkserver::PartRecord* FakeChunkserver::findPart(std::uint64_t chunkId,
                                                      FakeChunkPart part) const {
  auto found = partIndex_.find({chunkId, part});
  return found != partIndex_.end() ? found->second : nullptr;
}

FakeChunkserver::PartRecord& FakeChunkserver::makePart(std::uint64_t chunkId,
                                                      FakeChunkPart part) {
  PartRecord& record = parts_[{chunkId, part}];
  partIndex_[{chunkId, part}] = &record;
  return record;
}

std::uint8_t FakeChunkserver::checkPart(std::uint64_t chunkId, std::uint32_t version,
                                        FakeChunkPart part) const {
  return partStatus(findPart(chunkId, part), version);
}

std::uint8_t FakeChunkserver::partStatus(const PartRecord* record, std::uint32_t version) {
  if (record == nullptr) return wire::status::kNoSuchChunk;
  return record->version == version ? 0 : wire::status::kWrongChunkVersion;
}

std::uint8_t FakeChunkserver::blocksForRead(
    std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part, std::uint32_t first,
    std::uint32_t count, std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& blocks) {
  static const std::vector<std::uint8_t> zeros(kFakeBlockSize, 0);
  MutexLock lock(mutex_);
  const PartRecord* entry = findPart(chunkId, part);
  if (std::uint8_t status = partStatus(entry, version)) return status;
  if (std::uint64_t{first} + count > partBlocks(part)) return wire::status::kIoError;
  const auto& stored = entry->blocks;
  for (std::uint32_t index = first; index < first + count; ++index) {
    const BlockPacket* found = index < stored.size() ? &stored[index] : nullptr;
    blocks.push_back(found != nullptr && *found != nullptr
                         ? *found
                         : std::make_shared<const std::vector<std::uint8_t>>(
                               blockPacket(chunkId, index, zeros)));
  }
  return 0;
}

std::uint8_t FakeChunkserver::storeWrite(std::uint64_t chunkId, std::uint32_t version,
                                         FakeChunkPart part, std::uint32_t blockIndex,
                                         std::uint32_t offset, std::span<const std::uint8_t> data,
                                         std::optional<std::uint32_t> crc, PlacedBlock placed) {
  // A whole block does not depend on what was there: its packet is built
  // before the lock, which the other connections' acknowledgements need.
  BlockPacket whole;
  if (offset == 0 && data.size() == kFakeBlockSize) {
    PlacedBlock bytes = placed != nullptr ? std::move(placed) : pool_->share(pool_->take());
    fillBlockPacket(*bytes, chunkId, blockIndex, data, nullptr, 0, crc);
    whole = std::move(bytes);
  }
  // The block replaced goes back to the pool once the lock is let go.
  BlockPacket replaced;
  MutexLock lock(mutex_);
  PartRecord* record = findPart(chunkId, part);
  if (std::uint8_t status = partStatus(record, version)) return status;
  if (blockIndex >= partBlocks(part)) return wire::status::kIoError;
  if (whole != nullptr) {
    BlockPacket& slot = record->slot(blockIndex);
    replaced = std::move(slot);
    slot = std::move(whole);
  } else {
    storeBlock(*record, chunkId, blockIndex, data, offset);
  }
  return 0;
}

void FakeChunkserver::storeBlock(PartRecord& record, std::uint64_t chunkId,
                                 std::uint32_t blockIndex, std::span<const std::uint8_t> data,
                                 std::uint32_t offset) {
  BlockPacket& slot = record.slot(blockIndex);
  auto bytes = pool_->take();
  fillBlockPacket(*bytes, chunkId, blockIndex, data, slot.get(), offset);
  slot = pool_->share(std::move(bytes));
}

void FakeChunkserver::createPart(std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part) {
  MutexLock lock(mutex_);
  makePart(chunkId, part).version = version;
}

void FakeChunkserver::storePart(std::uint64_t chunkId, std::uint32_t version, FakeChunkPart part,
                                std::span<const std::uint8_t> bytes) {
  MutexLock lock(mutex_);
  PartRecord& record = makePart(chunkId, part);
  record.version = version;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kFakeBlockSize) {
    auto piece =
        bytes.subspan(offset, std::min<std::size_t>(kFakeBlockSize, bytes.size() - offset));
    storeBlock(record, chunkId, static_cast<std::uint32_t>(offset / kFakeBlockSize), piece, 0);
  }
}

std::vector<std::uint8_t> FakeChunkserver::partData(std::uint64_t chunkId,
                                                    FakeChunkPart part) const {
  MutexLock lock(mutex_);
  std::vector<std::uint8_t> bytes;
  auto found = parts_.find({chunkId, part});
  if (found == parts_.end()) return bytes;
  const auto& blocks = found->second.blocks;
  std::size_t count = blocks.size();
  while (count > 0 && blocks[count - 1] == nullptr) --count;
  bytes.resize(count * kFakeBlockSize, 0);
  for (std::size_t index = 0; index < count; ++index) {
    if (blocks[index] == nullptr) continue;
    std::copy_n(blocks[index]->begin() + kDataHeadSize, kFakeBlockSize,
                bytes.begin() + static_cast<std::ptrdiff_t>(index * kFakeBlockSize));
  }
  return bytes;
}

bool FakeChunkserver::hasPart(std::uint64_t chunkId, FakeChunkPart part) const {
  MutexLock lock(mutex_);
  return parts_.contains({chunkId, part});
}

std::optional<std::uint32_t> FakeChunkserver::partVersion(std::uint64_t chunkId,
                                                          FakeChunkPart part) const {
  MutexLock lock(mutex_);
  auto found = parts_.find({chunkId, part});
  if (found == parts_.end()) return std::nullopt;
  return found->second.version;
}

std::vector<FakeChunkPart> FakeChunkserver::parts(std::uint64_t chunkId) const {
  MutexLock lock(mutex_);
  std::vector<FakeChunkPart> found;
  for (auto it = parts_.lower_bound({chunkId, FakeChunkPart{0, 0}});
       it != parts_.end() && it->first.first == chunkId; ++it) {
    found.push_back(it->first.second);
  }
  return found;
}

void FakeChunkserver::setChunkVersion(std::uint64_t chunkId, std::uint32_t version) {
  MutexLock lock(mutex_);
  for (auto it = parts_.lower_bound({chunkId, FakeChunkPart{0, 0}});
       it != parts_.end() && it->first.first == chunkId; ++it) {
    it->second.version = version;
  }
}

void FakeChunkserver::removeChunk(std::uint64_t chunkId, Release release) {
  removeChunks(std::span(&chunkId, 1), release);
}

void FakeChunkserver::removeChunks(std::span<const std::uint64_t> chunkIds, Release release) {
  // The blocks go back to the pool once the lock is let go.
  std::vector<PartRecord> removed;
  {
    MutexLock lock(mutex_);
    for (std::uint64_t chunkId : chunkIds) {
      auto first = parts_.lower_bound({chunkId, FakeChunkPart{0, 0}});
      auto last = first;
      for (; last != parts_.end() && last->first.first == chunkId; ++last) {
        removed.push_back(std::move(last->second));
        partIndex_.erase(last->first);
      }
      parts_.erase(first, last);
    }
  }
  if (release == Release::kInBackground) releaser_->release(std::move(removed));
}

// --- Layouts ---

void fakePreloadCopies(std::span<FakeChunkserver* const> servers, std::uint64_t chunkId,
                       std::uint32_t version, std::span<const std::uint8_t> data) {
  for (FakeChunkserver* server : servers) {
    if (server != nullptr) server->storePart(chunkId, version, FakeChunkPart::standard(), data);
  }
}

void fakePreloadStripes(std::span<FakeChunkserver* const> servers, std::uint64_t chunkId,
                        std::uint32_t version, unsigned k, std::span<const std::uint8_t> data) {
  const auto parts = fakeSplitChunk(data, k, static_cast<unsigned>(servers.size()) - k);
  for (const auto& [part, bytes] : parts) {
    FakeChunkserver* server = servers[part.slot()];
    if (server == nullptr) continue;
    server->createPart(chunkId, version, part);
    server->storePart(chunkId, version, part, bytes);
  }
}

namespace {

std::map<FakeChunkPart, std::vector<std::uint8_t>> gatherParts(
    std::span<FakeChunkserver* const> servers, std::uint64_t chunkId, unsigned k) {
  std::map<FakeChunkPart, std::vector<std::uint8_t>> parts;
  for (FakeChunkserver* server : servers) {
    if (server == nullptr) continue;
    for (FakeChunkPart part : server->parts(chunkId)) {
      if ((k == 1 ? part.isStandard() : part.k == k) && !parts.contains(part)) {
        parts[part] = server->partData(chunkId, part);
      }
    }
  }
  return parts;
}

}  // namespace

std::vector<std::uint8_t> fakeReadChunk(std::span<FakeChunkserver* const> servers,
                                        std::uint64_t chunkId, unsigned k, std::size_t length) {
  return fakeAssembleChunk(gatherParts(servers, chunkId, k), k, length);
}

std::string fakeCheckStoredParity(std::span<FakeChunkserver* const> servers, std::uint64_t chunkId,
                                  unsigned k) {
  return fakeCheckParity(gatherParts(servers, chunkId, k), k);
}

void FakeChunkserver::holdWriteAcks() {
  MutexLock lock(mutex_);
  acksHeld_ = true;
  initAcksHeld_ = true;
}

void FakeChunkserver::holdDataAcks() {
  MutexLock lock(mutex_);
  acksHeld_ = true;
  initAcksHeld_ = false;
}

void FakeChunkserver::releaseWriteAcks() {
  MutexLock lock(mutex_);
  acksHeld_ = false;
  changed_.notify_all();
}

bool FakeChunkserver::waitForAckRelease(std::uint32_t writeId) {
  if (!acksHeld_) return !stopping_;
  MutexLock lock(mutex_);
  while (!stopping_ && acksHeld_ && (writeId != 0 || initAcksHeld_)) changed_.wait(lock.native());
  return !stopping_;
}
