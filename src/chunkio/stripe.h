// A run of consecutive blocks of one chunk that is read or written together.
// Blocks are held by value and moved in and out, never copied. A stripe
// belongs to one thread at a time.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chunkio/data_cache_block.h"
#include "core/stats_countable.h"

class Stripe : public StatsCountable<Stripe> {
 public:
  static std::string statsTypeName() { return "Stripe"; }

  Stripe() = default;
  Stripe(Stripe&&) noexcept = default;
  Stripe& operator=(Stripe&&) noexcept = default;

  // Room for the widest stripe, so that adding blocks never moves them.
  void reserve(std::size_t blocks) { blocks_.reserve(blocks); }
  // The block must follow the last one: same chunk, next block index.
  void addBlock(DataCacheBlock block);
  DataCacheBlock takeFirstBlock();
  std::uint32_t firstBlockIndex() const;

  bool empty() const { return blocks_.empty(); }
  std::size_t size() const { return blocks_.size(); }
  std::vector<DataCacheBlock>& blocks() { return blocks_; }
  const std::vector<DataCacheBlock>& blocks() const { return blocks_; }

 private:
  std::vector<DataCacheBlock> blocks_;
};
