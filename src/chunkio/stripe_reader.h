// Reads the stripes of one chunk, one after the other, from the chunkservers
// that hold its parts, on the caller's thread.
//
// The reader picks one location per part a stripe needs, drives one
// `BlockReader` per chosen location over a multiplexer of its own and returns
// each stripe as 64 KiB blocks in chunk order. When a chunkserver is slow it
// starts extra reads ("SwiftRead" of the spare locations, duplicates of slow
// readers, reconnects of hanging connects), each new connection rationed by
// the process-wide `ConnectionLimiter`; data parts that do not arrive are
// rebuilt from parity. At the end of every stripe exactly the readers that
// delivered it remain, so the fastest servers serve the next stripe.
//
// Calling order: construct, `requestStripes`, optionally `prefetch`, then
// `readStripe` once per requested stripe (more stripes may be requested at
// the end of the range between reads), `cancel`, destroy. After a failed
// `readStripe` the reader is only destroyed.
//
// One thread at a time; the caller locks when it shares a reader. The
// connection pool, the chunkserver registry, the limiter and the block
// readers' counting pool are shared and lock internally.

#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunkio/block_reader.h"
#include "chunkio/chunk_part_location.h"
#include "chunkio/connection_limiter.h"
#include "chunkio/stripe.h"
#include "core/clock.h"
#include "core/stats_countable.h"
#include "net/multiplexer.h"

class StripeReader : public StatsCountable<StripeReader> {
 public:
  static std::string statsTypeName() { return "StripeReader"; }

  // Room in the poll set: every part of the widest stripe, its spares and
  // duplicates.
  static constexpr std::uint32_t kMultiplexerCapacity = 128;

  // Plans the read and creates (without sending anything) one block reader
  // per chosen location. Throws `StripeReaderException` "cannot read chunk -
  // not enough parts available" when no stripe width can be read, and what a
  // block reader throws when it gets no connection. `limiter` rations the
  // extra connections; the process-wide one unless a test gives its own.
  StripeReader(std::uint64_t chunkId, std::uint32_t chunkVersion,
               std::vector<ChunkPartLocation> locations,
               ConnectionLimiter& limiter = ConnectionLimiter::instance());
  StripeReader(const StripeReader&) = delete;
  StripeReader& operator=(const StripeReader&) = delete;
  ~StripeReader();

  // Requests stripes [firstStripeIndex, firstStripeIndex + count) from every
  // block reader; while stripes are outstanding, the new range must follow
  // the requested one.
  void requestStripes(std::uint32_t firstStripeIndex, std::uint32_t count);
  // The next requested stripe. Throws `ChunkserversUnresponsiveException`
  // when no block came within cs-hard-read-timeout, `TimeoutException` at
  // `deadline`, `StripeReaderException` when too few parts remain.
  Stripe readStripe(const Timeout& deadline);
  // Lets every block reader connect and send its requests without consuming
  // data, so that the chunkservers stream into the sockets before the first
  // read. Throws `Exception` "failed to prefetch data for chunk #<id>" when
  // that is not done at `deadline`.
  void prefetch(const Timeout& deadline);
  // Gives idle connections back to the pool and drops every block reader;
  // afterwards the reader may only be destroyed.
  void cancel();

  bool hasReaderIdleOver1s() const { return hasReaderIdleOver(1'000'000); }
  bool hasReaderIdleOver3s() const { return hasReaderIdleOver(3'000'000); }

  std::uint32_t blocksInStripe() const { return blocksInStripe_; }
  // The requested stripes not yet returned: [begin, end).
  std::uint32_t requestedStripeIndexBegin() const { return requestedStripeIndexBegin_; }
  std::uint32_t requestedStripeIndexEnd() const { return requestedStripeIndexEnd_; }

 private:
  enum class BlockState { kAvailable = 0, kFetching = 1, kFetched = 2, kFailed = 3 };

  // The connect recovery of a reader within one stripe.
  enum ConnectRecovery { kNotRecovered = 0, kReconnectedOnce = 1, kGivenUp = 2 };

  struct ReaderEntry {
    ChunkPartLocation location;
    std::unique_ptr<BlockReader> reader;
    int connectRecovery = kNotRecovered;
    bool delivered = false;
    // Failed during this stripe: out of the multiplexer, dropped at its end.
    bool failed = false;
  };

  struct BlockInfo {
    BlockState state = BlockState::kAvailable;
    std::uint32_t readers = 0;
    std::optional<DataCacheBlock> block;
  };

  struct StripeRead;

  bool hasReaderIdleOver(std::int64_t us) const;
  // Creates a reader for `location` that asks for the requested range and
  // starts receiving; appended to the readers and the multiplexer.
  ReaderEntry& addRunningReader(const ChunkPartLocation& location);
  void requestRange(BlockReader& reader) const;
  // A reader that failed during the stripe; throws when too few parts remain.
  void onReaderFailure(StripeRead& read, ReaderEntry& entry, const std::exception_ptr& failure);
  void swiftRead(StripeRead& read);
  void duplicateSlowReaders(StripeRead& read);
  void recoverConnect(StripeRead& read, ReaderEntry& entry);
  // Drops the readers that did not deliver and returns their locations to
  // the spares.
  void keepDeliveringReaders();
  Stripe assemble(StripeRead& read, std::uint32_t stripeIndex);
  std::string unresponsiveServers(const StripeRead& read) const;
  ReaderEntry& entryOf(const Multiplexable* object);

  const std::uint64_t chunkId_;
  const std::uint32_t chunkVersion_;
  std::vector<ChunkPartLocation> locations_;
  std::uint32_t blocksInStripe_ = 0;
  std::uint32_t requestedStripeIndexBegin_ = 0;
  std::uint32_t requestedStripeIndexEnd_ = 0;
  std::list<ReaderEntry> blockReaders_;
  Multiplexer multiplexer_{kMultiplexerCapacity};
  std::map<ChunkPart, std::list<ChunkPartLocation>> spareLocations_;

  ConnectionLimiter& limiter_;
  // The cs-* settings, in microseconds.
  const std::int64_t readTimeoutUs_;
  const std::int64_t hardReadTimeoutUs_;
  const std::int64_t tcpRtoUs_;
  const std::int64_t connectTimeoutUs_;
};
