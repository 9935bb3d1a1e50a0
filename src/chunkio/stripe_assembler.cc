/*
 * Collects single blocks into stripes through one open stripe and a queue of closed ones. addBlock
 * places a block by the quotient and remainder of its index and moves a filled or interrupted
 * stripe to the queue; takeStripe drains that queue before it gives out the open stripe. count_
 * belongs to the open stripe alone, so whatever ends that stripe must set it back to zero.
 */
#include "chunkio/stripe_assembler.h"

#include <utility>

#include "core/block_buffer.h"
#include "core/logger.h"

bool AssembledStripe::hasCompletePrefix(std::uint64_t prefixLength) const {
  VYR_ASSERT(prefixLength <= blocks.size() * kVyrBlockSize);
  for (const std::shared_ptr<DataCacheBlock>& block : blocks) {
    if (prefixLength == 0) {
      break;
    }
    if (block == nullptr || block->offsetInBlock != 0) {
      return false;
    }
    if (block->sizeInBlock >= prefixLength) {
      return true;
    }
    // For a prefix of 70000 bytes a full first block leaves 4464 for the second slot. A first
    // block of only 60000 bytes fails here, since a gap follows it.
    if (block->sizeInBlock != kVyrBlockSize) {
      return false;
    }
    prefixLength -= kVyrBlockSize;
  }
  VYR_ASSERT(prefixLength == 0);
  return true;
}

std::uint64_t AssembledStripe::dataEnd() const {
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    if (*block != nullptr && (*block)->sizeInBlock > 0) {
      return (std::uint64_t{(*block)->blockIndex} << 16) + (*block)->offsetInBlock +
             (*block)->sizeInBlock;
    }
  }
  return std::uint64_t{stripeIndex} * blocks.size() * kVyrBlockSize;
}

bool AssembledStripe::isEmpty() const {
  for (const std::shared_ptr<DataCacheBlock>& block : blocks) {
    if (block != nullptr && block->sizeInBlock > 0) {
      return false;
    }
  }
  return true;
}

StripeAssembler::StripeAssembler(std::uint32_t stripeSize, std::uint32_t blocksInChunk)
    : stripeSize_(stripeSize), blocksInChunk_(blocksInChunk) {
  VYR_ASSERT(stripeSize_ > 0);
}

std::uint32_t StripeAssembler::slotsInsideChunk(std::uint32_t stripeIndex) const {
  // A chunk of 1024 blocks at width 3 has 342 stripes: stripe 341 has 1024 - 1023 = 1 slot, and a
  // stripe past the end has 0.
  const std::uint32_t stripesInChunk = (blocksInChunk_ + stripeSize_ - 1) / stripeSize_;
  if (stripeIndex + 1 < stripesInChunk) {
    return stripeSize_;
  }
  if (stripeIndex + 1 == stripesInChunk) {
    return blocksInChunk_ - stripeIndex * stripeSize_;
  }
  return 0;
}

void StripeAssembler::addBlock(std::shared_ptr<DataCacheBlock> block) {
  VYR_ASSERT(block != nullptr);
  const std::uint32_t stripeIndex = block->blockIndex / stripeSize_;
  const std::uint32_t slot = block->blockIndex % stripeSize_;
  if (currentStripe_ &&
      (currentStripe_->stripeIndex != stripeIndex || currentStripe_->blocks[slot] != nullptr)) {
    closeCurrentStripe();
  }
  if (!currentStripe_) {
    currentStripe_.emplace();
    currentStripe_->stripeIndex = stripeIndex;
    currentStripe_->blocks.resize(stripeSize_);
  }
  currentStripe_->blocks[slot] = std::move(block);
  // Equals the number of filled slots, because a block for a taken slot has closed the old stripe
  // before this point.
  ++count_;
  if (count_ == slotsInsideChunk(stripeIndex)) {
    closeCurrentStripe();
  }
}

void StripeAssembler::closeCurrentStripe() {
  if (!currentStripe_) {
    return;
  }
  finishedStripes_.push_back(std::move(*currentStripe_));
  currentStripe_.reset();
  count_ = 0;
}

AssembledStripe StripeAssembler::takeStripe() {
  VYR_ASSERT(hasAnyStripe());
  if (!finishedStripes_.empty()) {
    AssembledStripe stripe = std::move(finishedStripes_.front());
    finishedStripes_.pop_front();
    return stripe;
  }
  AssembledStripe stripe = std::move(*currentStripe_);
  currentStripe_.reset();
  count_ = 0;
  return stripe;
}
