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
// Served by its owner (`Settings::ownerServesOnePart`, for a width with a
// single part: a chain of standard copies): no send worker is taken. Block
// writes go into the part's connection on the owner's thread, and only
// `serve` sends them and handles the acknowledgements, on that thread, with
// the same connect and no-data limits as a worker; the first failure reaches
// the error callback once from `serve` and nothing is sent afterwards. The
// owner saves the hand-over to a worker and back for every block and the
// worker's wake-ups for every chunk.
//
// Threads: the owner's thread constructs, writes stripes, serves, finishes
// and destroys; the block writers belong to their workers' threads until
// `finish` or destruction takes them back (to the owner's thread alone when
// it serves them).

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
#include "net/multiplexer.h"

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
    // A width with one part is served by the owner's thread (`serve`).
    bool ownerServesOnePart = false;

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
  // The number of send workers serving this writer (none when the owner
  // serves it).
  std::size_t workerCount() const { return workers_.size(); }
  bool servedByOwner() const { return ownerServed_ != nullptr; }
  // The worker (0-based) that serves `part`, or -1 when the part has no writer.
  int workerOf(const ChunkPart& part) const;

  // `stripe` has exactly k slots.
  void writeStripe(const AssembledStripe& stripe, Completion completion);
  // When served by the owner: sends what is queued and handles what the
  // chunkserver answers, polling for up to `waitUs` (at least once) until
  // `done` says so after a poll. A failure goes to the error callback.
  void serve(std::int64_t waitUs, const std::function<bool()>& done);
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
  // Unregisters the owner-served writer; a failure to do so goes to the error
  // callback (once).
  void stopServing();
  void reportFailure(std::exception_ptr failure);

  Pool<ConnectionEventWorker>& workerPool_;
  ErrorCallback onError_;
  // The multiplexer of an owner-served writer, else null; after a failure
  // it serves nothing more.
  std::unique_ptr<Multiplexer> ownerServed_;
  bool failed_ = false;
  std::vector<ConnectionEventWorker> workers_;
  std::vector<ConnectionEntry> dataConns_;
  std::vector<ConnectionEntry> parityConns_;
};
