// Grouping the blocks that the write cache hands to a chunk writer, in any
// order, into stripes of the chunk writer's combined stripe width N.
//
// `AssembledStripe` is the stripe record that travels from the assembler
// through the chunk writer to the stripe writers: its index at its own width
// and one slot per block, slot i holding chunk block stripeIndex * N + i or
// nothing. It shares its blocks with whoever else holds them.
//
// `StripeAssembler` keeps one stripe open and closes it when a block belongs
// to another stripe, when the block's slot is taken already (a block written
// twice lands in two stripes of one index, the older first) or when every
// slot of the stripe that lies inside the chunk is filled. Closed stripes
// wait, oldest first, until the chunk writer takes them.
//
// Threads: used only by the thread that drives its chunk writer.

#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "chunkio/data_cache_block.h"

struct AssembledStripe {
  std::uint32_t stripeIndex = 0;
  std::vector<std::shared_ptr<DataCacheBlock>> blocks;

  std::uint32_t blockCount() const { return static_cast<std::uint32_t>(blocks.size()); }
  // Whether the stripe's first `prefixLength` bytes are all present: full
  // blocks from the first slot on, then one that starts at 0 and reaches far
  // enough. `prefixLength` must not exceed the stripe's bytes.
  bool hasCompletePrefix(std::uint64_t prefixLength) const;
  // The chunk offset where the stripe's data ends: the end of the span of
  // the last slot holding data, or the stripe's start when none does.
  std::uint64_t dataEnd() const;
  // No slot holds a block with data.
  bool isEmpty() const;
};

class StripeAssembler {
 public:
  // `stripeSize`: N; `blocksInChunk`: chunk size / 65536.
  StripeAssembler(std::uint32_t stripeSize, std::uint32_t blocksInChunk);

  void addBlock(std::shared_ptr<DataCacheBlock> block);
  // Queues the open stripe, if any, as finished.
  void closeCurrentStripe();
  bool hasAnyStripe() const { return !finishedStripes_.empty() || currentStripe_.has_value(); }
  bool hasCompleteStripe() const { return !finishedStripes_.empty(); }
  std::size_t completeStripeCount() const { return finishedStripes_.size(); }
  // The oldest finished stripe, else the open one, which is then closed.
  AssembledStripe takeStripe();

 private:
  // The slots of the open stripe that lie inside the chunk.
  std::uint32_t slotsInsideChunk(std::uint32_t stripeIndex) const;

  const std::uint32_t stripeSize_;
  const std::uint32_t blocksInChunk_;
  std::list<AssembledStripe> finishedStripes_;
  std::optional<AssembledStripe> currentStripe_;
  std::uint32_t count_ = 0;
};
