// `StripeWriter`: writes the stripes of one chunk to every part of one
// stripe width: the standard part for width 1, or the k data parts and the
// parity parts of an erasure-coded layout of width k.
//
// It owns one block writer per part and spreads them over send workers
// taken from the process-wide pool: at least min-send-threads-per-writeback-
// thread of them (never more than there are parts) and enough that none
// serves more than max-conn-per-send-thread writers. Data part i goes to
// worker i mod W and parity part j to worker (j + k) mod W. `writeStripe`
// computes CRC-32C and parity on the caller's thread and posts one block
// write per part to the part's worker; the stripe's completion runs, on the
// thread of the last acknowledgement, once every block of it is
// acknowledged. Blocks present without data feed the parity but are not
// sent, nor are blocks of a part without a writer. Parts that the client
// cannot use (`isUsableChunkPart`) get no writer.
//
// The first failure of a worker's writers reaches the error callback once
// and drops that worker's writers; the stripes that waited on them never
// complete, and the owner decides.
//
// Threads: the owner's thread constructs, writes stripes, finishes and
// destroys; the block writers belong to their workers' threads until
// `finish` or destruction takes them back.

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/block_writer.h"
#include "chunkio/chunk_part_location.h"
#include "chunkio/connection_event_worker.h"
#include "chunkio/connection_pool.h"
#include "chunkio/stripe_assembler.h"
#include "core/pool.h"
#include "core/stats_countable.h"

class StripeWriter : public StatsCountable<StripeWriter> {
 public:
  using ErrorCallback = std::function<void(std::exception_ptr)>;
  using Completion = std::function<void()>;

  static std::string statsTypeName() { return "StripeWriter"; }

  // What the process configuration says, by default.
  struct Settings {
    std::uint32_t maxConnPerSendThread;
    std::uint32_t minSendThreadsPerWritebackThread;
    std::int64_t csConnectTimeoutUs;
    std::int64_t csWriteTimeoutUs;

    static Settings fromProcessConfiguration();
  };

  // `locations`: every location of the chunk's parts of one width. Parity
  // blocks take their buffers from the write cache's block-buffer pool. A
  // failure to build a block writer passes on, after the workers taken went
  // back to the pool.
  StripeWriter(std::uint64_t chunkId, std::uint32_t chunkVersion,
               const std::vector<ChunkPartLocation>& locations, ErrorCallback onError,
               const Settings& settings = Settings::fromProcessConfiguration(),
               Pool<ConnectionEventWorker>& workerPool = connectionEventWorkerPool(),
               ConnectionPool& connectionPool = ConnectionPool::instance());
  StripeWriter(const StripeWriter&) = delete;
  StripeWriter& operator=(const StripeWriter&) = delete;
  // Takes the writers back from the workers, returns the workers and
  // destroys the writers; pending block writes are dropped.
  ~StripeWriter();

  // The width k.
  std::uint32_t blocksInStripe() const { return static_cast<std::uint32_t>(dataConns_.size()); }
  // The number of send workers serving this writer.
  std::size_t workerCount() const { return workers_.size(); }
  // The worker (0-based) that serves `part`, or -1 when the part has no writer.
  int workerOf(const ChunkPart& part) const;

  // `stripe` has exactly k slots.
  void writeStripe(const AssembledStripe& stripe, Completion completion);
  // Takes the writers back from the workers and ends every write (write end,
  // socket back to the pool). Every posted block must be acknowledged.
  void finish();

 private:
  struct ConnectionEntry {
    std::unique_ptr<MultiplexableBlockWriter> blockWriter;
    ConnectionEventWorker* worker = nullptr;
  };

  void post(const ConnectionEntry& entry, std::shared_ptr<DataCacheBlock> block,
            MultiplexableBlockWriter::Completion completion);
  void returnWorkers();

  Pool<ConnectionEventWorker>& workerPool_;
  std::vector<ConnectionEventWorker> workers_;
  std::vector<ConnectionEntry> dataConns_;
  std::vector<ConnectionEntry> parityConns_;
};
