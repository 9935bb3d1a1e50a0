/*
 * Keeps a run of consecutive blocks of one chunk, added at the back and taken from the front.
 */
#include "chunkio/stripe.h"

#include <utility>

#include "core/logger.h"

void Stripe::addBlock(DataCacheBlock block) {
  // An empty stripe takes any block; after block 7 only block 8 fits.
  if (!blocks_.empty()) {
    VYR_ASSERT(block.chunkIndex == blocks_.back().chunkIndex);
    VYR_ASSERT(block.blockIndex == blocks_.back().blockIndex + 1);
  }
  blocks_.push_back(std::move(block));
}

DataCacheBlock Stripe::takeFirstBlock() {
  VYR_ASSERT(!blocks_.empty());
  DataCacheBlock first(std::move(blocks_.front()));
  blocks_.erase(blocks_.begin());
  return first;
}

std::uint32_t Stripe::firstBlockIndex() const {
  VYR_ASSERT(!blocks_.empty());
  return blocks_.front().blockIndex;
}
