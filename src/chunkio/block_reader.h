// Reads 64 KiB blocks of one part of one chunk from one chunkserver over one
// connection. The stripe reader registers it with its multiplexer and drives
// it: `requestBlocks` queues one read request for a run of part blocks, and
// every `startReceiving` lets exactly one block in. Between blocks the reader
// rests in `kFinished`, where it wants nothing from the socket, so the rest
// of the stream waits in the socket until the stripe reader asks for more.
// The last block of a request is handed over only after the chunkserver has
// confirmed the whole request with a status 0.
//
// Data goes straight from the socket into blocks of the block readers'
// counting pool; only the 36-byte readData head and the 21-byte readStatus
// pass through the small message buffer. With check-read-crc on, each block's
// CRC is checked; a mismatch is reported to the chunkserver on a second
// pooled connection before the reader fails.
//
// Every failure leaves `receiveData` and `onWritable` as an exception
// (`ConnectionException` for protocol and connection failures); the
// multiplexer names the reader in the exception it raises. A reader belongs
// to the one thread that runs its stripe reader, and must be removed from its
// multiplexer before it is destroyed. The shared objects it touches (the
// connection pool, the chunkserver registry, the counting pool, statistics)
// lock internally.

#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "chunkio/data_cache_block.h"
#include "core/clock.h"
#include "core/gauge_registry.h"
#include "core/network_address.h"
#include "core/stats_countable.h"
#include "net/apr_socket.h"
#include "net/multiplexable.h"
#include "net/packet_writer.h"
#include "protocol/chunk_part.h"

class BlockReader : public Multiplexable, public StatsCountable<BlockReader> {
 public:
  static std::string statsTypeName() { return "BlockReader"; }

  // A reader idle for longer keeps its connection out of the pool.
  static constexpr std::int64_t kReleaseIdleLimitUs = 3'000'000;
  // The CRC-mismatch notice: connecting, then sending, each within this.
  static constexpr std::int64_t kCrcNoticeTimeoutUs = 500'000;
  // The polynomial ids the reader accepts in a readData (bit 2: CRC-32C).
  static constexpr std::uint32_t kCrcPolynomialMask = 2;

  // Takes a connection from the pool: an idle one, or a new one whose
  // connect is under way. A failure to get one marks the server failed in
  // the registry and passes on.
  BlockReader(std::uint64_t chunkId, std::uint32_t chunkVersion, ChunkPart part,
              const NetworkAddress& address);
  // Counts the blocks it drops and, when still connected, the closed socket.
  ~BlockReader() override;
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Multiplexable.
  // Marks the socket connected and the server healthy again.
  void onConnected() override;
  bool wantsToRead() const override;
  void receiveData() override;
  std::int64_t timeSinceLastRead() const override { return lastRead_.elapsedUs(); }
  bool wantsToWrite() const override { return packetWriter_->hasPendingData(); }
  void onWritable() override;
  std::int64_t timeSinceLastWrite() const override { return lastWrite_.elapsedUs(); }
  AprSocket& socket() override { return socket_; }

  // Queues a read of `blockCount` part blocks from `firstBlock`; sent when
  // the multiplexer finds the socket writable. Only between blocks.
  void requestBlocks(std::uint32_t firstBlock, std::uint32_t blockCount);
  // Lets the next block in.
  void startReceiving();
  bool hasPendingBlock() const { return !pendingRequests_.empty(); }
  // The part block index that comes next.
  std::uint32_t nextPendingBlockIndex() const;
  bool hasCompleteBlock() const { return !completeBlocks_.empty(); }
  // The oldest received block; its chunk index is 0, for the caller to set.
  DataCacheBlock takeCompleteBlock();
  ChunkPart part() const { return part_; }

  // Starts over on a new connection to the same server: requests not yet
  // answered and blocks not yet taken are dropped, and the caller requests
  // again. A failure to get a connection marks the server failed and passes.
  void reconnect();
  // Hands the connection to the pool when it is connected, nothing is
  // pending and it was active within 3 s; otherwise keeps it.
  void release();

 private:
  enum State {
    kReceivingReadStatusMessage = 0,
    kReceivingReadDataMessage = 1,
    kReceivingDataBlock = 2,
    kFinished = 3,
  };

  struct PendingRequest {
    std::uint32_t nextBlock;
    std::uint32_t blocksRemaining;
    GaugeGuard pendingGuard;
  };

  static AprSocket connect(const NetworkAddress& address);
  void setState(State state);
  // Bytes of the message buffer received so far.
  std::uint32_t messageBytesIn() const;
  void checkHeader();
  void switchToReadStatus();
  void processReadDataHead();
  void processDataBlock();
  void processReadStatus();
  [[noreturn]] void failOnCrcMismatch();
  void notifyCrcMismatch();
  // The chunk block index of part block `partBlock`.
  std::uint32_t blockIndexOf(std::uint32_t partBlock) const;
  void dropEverything();

  const std::uint64_t chunkId_;
  const std::uint32_t chunkVersion_;
  const ChunkPart part_;
  const NetworkAddress address_;
  AprSocket socket_;
  State state_ = kFinished;
  Stopwatch lastRead_;
  Stopwatch lastWrite_;
  // The readData head or the readStatus being received; `messageSize_` of
  // it are expected.
  std::array<std::uint8_t, 36> message_{};
  std::uint32_t messageSize_ = 0;
  std::optional<DataCacheBlock> currentBlock_;
  std::uint8_t* writePosition_ = nullptr;
  std::uint32_t bytesLeft_ = 0;
  std::uint32_t crc_ = 0;
  std::uint32_t crcPolynomial_ = 2;
  std::unique_ptr<PacketWriter> packetWriter_;
  std::list<PendingRequest> pendingRequests_;
  std::list<DataCacheBlock> completeBlocks_;
};
