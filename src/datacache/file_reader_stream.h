// A read stream of the chunkserver-held reader: one sequential reader of one
// chunk, a `StripeReader` over the chunk's parts, or nothing for a chunk that
// does not exist (a hole, chunk id `kEmptyChunkId`), whose bytes read as
// zeros. The stream keeps between one and two read windows of stripes in
// flight, so the chunkservers stream ahead of the reads.
//
// Owned by its file reader and used under the reader's lock or, while
// `fetching`, by the one thread that fetches for it.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "chunkio/stripe_reader.h"
#include "core/stats_countable.h"
#include "datacache/file_reader.h"
#include "protocol/master_messages_chunks.h"

// The chunk id the master reports for a chunk that does not exist.
inline constexpr std::uint64_t kEmptyChunkId = 0;

class FileReader::Stream : public StatsCountable<FileReader::Stream> {
 public:
  static std::string statsTypeName() { return "FileReader::Stream"; }

  // A stream of chunk `chunkIndex` at `location`; builds the stripe reader
  // (which may throw) unless the chunk is a hole.
  Stream(std::uint32_t chunkIndex, const ChunkLocationInfo& location);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Some stripes are requested and not yet read; false for a hole.
  bool hasBlocksRequested() const;
  // Chunk block `blockIndex` lies in a requested stripe; false for a hole.
  bool hasBlockRequested(std::uint32_t blockIndex) const;
  // The requested stripes as chunk blocks [begin, end); [0, 0) for a hole.
  std::pair<std::uint32_t, std::uint32_t> requestedBlockRange() const;
  // Makes sure the stripes of blocks [blockIndex, blockRangeEnd) get
  // requested: with nothing outstanding, from the stripe of `blockIndex`
  // up to two windows (one stripe for window 0); with stripes outstanding
  // (which must include `blockIndex`), one more window once no more than a
  // window is left in flight.
  void requestBlocks(std::uint32_t blockIndex, std::uint32_t blockRangeEnd, std::uint32_t window);

  const std::uint32_t chunkIndex;
  const std::uint64_t chunkId;
  std::unique_ptr<StripeReader> stripeReader_;
  // A thread reads a stripe from it with the reader's lock let go: no other
  // thread uses or drops it meanwhile, and the others learn what it brings
  // from `fetchingBlocks`, the requested blocks [begin, end) when it began.
  bool fetching = false;
  std::pair<std::uint32_t, std::uint32_t> fetchingBlocks{0, 0};
};
