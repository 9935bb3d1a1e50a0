// `MultiplexableBlockWriter`: writes the blocks of one part of one chunk to
// the chain of chunkservers that hold the part, over one connection.
//
// The connection goes to the last chunkserver of the part's location list;
// the write init, sent in front of the first block, names the others (in
// the master's order) as the chain that chunkserver forwards to. Each block
// then goes as a writeData head followed by the block's used span straight
// from its buffer, under a write id counted from 1; the chunkserver
// acknowledges the init as id 0 and each block by its id, in any order, and
// the block's completion runs when its acknowledgement arrives. A block
// acknowledged before the init is held until the init is acknowledged too:
// data is never reported written on a chain that was not set up.
//
// A send worker (`ConnectionEventWorker`) polls the writer as one of its
// connections; any failure is thrown from the writer's receive or send slot
// as a `BlockWriterException` that names the part, the chunk and the server,
// and the worker drops all its writers. The stripe writer that owns the
// writer finishes it (`finish`: write end, socket back to the pool) or
// destroys it once the worker has let go of it.
//
// Threads: constructed, finished and destroyed on the owner's thread;
// `writeBlock`, the slots and the completions run on the worker's thread,
// one at a time. No lock of its own.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunkio/chunk_part_location.h"
#include "chunkio/connection_pool.h"
#include "chunkio/data_cache_block.h"
#include "core/gauge_registry.h"
#include "core/network_address.h"
#include "core/stats_countable.h"
#include "net/multiplexable.h"
#include "net/vyr_async_connection.h"
#include "protocol/chunk_part.h"
#include "protocol/network_packet.h"

class MultiplexableBlockWriter : public Multiplexable,
                                 public StatsCountable<MultiplexableBlockWriter> {
 public:
  using Completion = std::function<void()>;

  static std::string statsTypeName() { return "MultiplexableBlockWriter"; }

  // How long the write end may take to send.
  static constexpr std::int64_t kWriteEndTimeoutUs = 1'000'000;
  // A socket idle for longer is not worth keeping for reuse.
  static constexpr std::int64_t kReuseActivityLimitUs = 2'000'000;

  // `locations`: the part's locations, not empty, all of one part. Takes a
  // socket for the last one from `pool`; sends nothing yet.
  MultiplexableBlockWriter(std::uint64_t chunkId, std::uint32_t chunkVersion,
                           const std::vector<ChunkPartLocation>& locations,
                           ConnectionPool& pool = ConnectionPool::instance(),
                           std::int64_t reuseActivityLimitUs = kReuseActivityLimitUs);
  MultiplexableBlockWriter(const MultiplexableBlockWriter&) = delete;
  MultiplexableBlockWriter& operator=(const MultiplexableBlockWriter&) = delete;
  // Counts "BlockWriter.closed-sockets" when the socket is still connected;
  // pending completions are dropped without running.
  ~MultiplexableBlockWriter() override;

  // Queues `block` (a share is kept until it is sent) with the CRC-32C of
  // its used span; `completion` (may be empty) runs when the chunkserver
  // acknowledges it. The write init goes in front of the first block.
  void writeBlock(std::shared_ptr<DataCacheBlock> block, std::uint32_t crc, Completion completion);

  // Handles one received cstocl::writeStatus. Failures: BlockWriterException
  // "received malformed cstocl::writeStatus" (with the decoding failure as
  // cause), "invalid chunk ID in cstocl::writeStatus", "chunkserver reported
  // an error" (with the status), "unexpected write ID in cstocl::writeStatus".
  void processWriteStatus(const NetworkPacket& packet);

  // Ends the write once every block is acknowledged and the writer is no
  // longer served by a worker: sends the write end (only after an init,
  // within 1 s) and gives the socket back to the pool when it was active
  // recently. A timeout throws `TimeoutException`.
  void finish();

  const ChunkPart& chunkPart() const { return chunkPart_; }

  // Multiplexable.
  bool wantsToRead() const override { return !pendingWrites_.empty(); }
  void receiveData() override;
  std::int64_t timeSinceLastRead() const override { return connection_->timeSinceLastRead(); }
  bool wantsToWrite() const override { return connection_->wantsToWrite(); }
  void onWritable() override;
  std::int64_t timeSinceLastWrite() const override { return connection_->timeSinceLastWrite(); }
  AprSocket& socket() override { return connection_->socket(); }

 private:
  struct PendingWrite {
    Completion completion;
    GaugeGuard pending;
  };

  // "error encountered when writing <part> part of chunk <id> to <address>".
  std::string failureText() const;

  const std::uint64_t chunkId_;
  ChunkPart chunkPart_;
  NetworkAddress address_;
  ConnectionPool& pool_;
  const std::int64_t reuseActivityLimitUs_;
  std::unique_ptr<VyrAsyncConnection> connection_;
  std::optional<NetworkPacket> pendingWriteInit_;
  std::uint32_t nextWriteId_ = 1;
  std::map<std::uint32_t, PendingWrite> pendingWrites_;
  // Blocks acknowledged while the init is not, in the order acknowledged;
  // they still count as pending.
  std::vector<PendingWrite> heldWrites_;
};
