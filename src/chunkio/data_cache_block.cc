/*
 * Holds one block of chunk data in a pooled buffer, with the single contiguous range of it that is
 * valid. Writes go through `expand`, which copies the bytes in and then widens the range. A
 * checksum taken right after a write is remembered and handed out by `crc` as long as neither the
 * bytes nor the range have changed since. The buffer goes back to the pool it is charged to when
 * the block is destroyed or assigned over.
 */
#include "chunkio/data_cache_block.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <utility>

#include "core/crc32_engine.h"
#include "core/exceptions.h"
#include "core/logger.h"

namespace {

BlockBuffer takeBuffer(BlockBufferPool* pool) {
  return pool != nullptr ? pool->acquire() : blockBufferPool().acquire();
}

}  // namespace

std::uint32_t computeCrc(const void* bytes, std::uint32_t length, std::uint32_t polynomialId) {
  // Each engine is built on the first use of its polynomial and shared by later calls; an unknown
  // id throws instead of yielding a wrong sum.
  switch (polynomialId) {
    case 1: {
      static const Crc32Engine crc32(Crc32Engine::kCrc32Polynomial);
      return crc32.compute(bytes, length);
    }
    case 2: {
      static const Crc32Engine crc32c(Crc32Engine::kCrc32cPolynomial);
      return crc32c.compute(bytes, length);
    }
    default: {
      std::ostringstream text;
      text << "CRC for polynomial specicied as "
           << "0x" << std::hex << polynomialId << " "
           << "is not implemented by this client";
      throw NotImplementedException(text.str());
    }
  }
}

DataCacheBlock::DataCacheBlock(std::uint32_t chunkIndex, std::uint32_t blockIndex,
                               BlockBufferPool* pool, Fill fill)
    : buffer(takeBuffer(pool)),
      chunkIndex(chunkIndex),
      blockIndex(blockIndex),
      pool_(pool),
      unfilled_(fill == Fill::kByExpand) {
  VYR_ASSERT(buffer.isAllocated());
}

DataCacheBlock::DataCacheBlock(DataCacheBlock&& other) noexcept
    : Writable(),
      StatsCountable<DataCacheBlock>(std::move(other)),
      buffer(std::move(other.buffer)),
      chunkIndex(other.chunkIndex),
      blockIndex(other.blockIndex),
      offsetInBlock(other.offsetInBlock),
      sizeInBlock(other.sizeInBlock),
      pool_(other.pool_),
      unfilled_(other.unfilled_),
      summedOffset_(other.summedOffset_),
      summedSize_(other.summedSize_),
      summedCrc_(other.summedCrc_) {}

DataCacheBlock& DataCacheBlock::operator=(DataCacheBlock&& other) noexcept {
  if (this != &other) {
    // Must come first: it needs the old `pool_`, which is overwritten below, to return the old
    // buffer to the right place.
    releaseBuffer();
    buffer = std::move(other.buffer);
    chunkIndex = other.chunkIndex;
    blockIndex = other.blockIndex;
    offsetInBlock = other.offsetInBlock;
    sizeInBlock = other.sizeInBlock;
    pool_ = other.pool_;
    unfilled_ = other.unfilled_;
    summedOffset_ = other.summedOffset_;
    summedSize_ = other.summedSize_;
    summedCrc_ = other.summedCrc_;
  }
  return *this;
}

DataCacheBlock::~DataCacheBlock() { releaseBuffer(); }

void DataCacheBlock::releaseBuffer() noexcept {
  if (!buffer.isAllocated()) {
    return;
  }
  if (pool_ != nullptr) {
    pool_->release(std::move(buffer));
  } else {
    // Without an explicit pool the buffer is moved into a local, whose destructor disposes of it
    // at the end of this scope.
    BlockBuffer freed(std::move(buffer));
  }
}

bool DataCacheBlock::canExpand(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock) const {
  // Both values are bounded before they are added, because the 32-bit sum could wrap: offset
  // 4294967295 with size 2 gives 1 and would pass the next check alone.
  VYR_ASSERT(offsetInBlock <= kVyrBlockSize && sizeInBlock <= kVyrBlockSize);
  VYR_ASSERT(offsetInBlock + sizeInBlock <= kVyrBlockSize);
  if (this->sizeInBlock == 0) {
    return true;
  }
  // Ranges that overlap or just touch can be joined; a gap cannot, as the block records one range
  // only. With bytes 100 to 199 held, a write at 200 is accepted and one at 201 refused.
  return !(this->offsetInBlock + this->sizeInBlock < offsetInBlock ||
           offsetInBlock + sizeInBlock < this->offsetInBlock);
}

void DataCacheBlock::expand(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock,
                            const void* source) {
  VYR_ASSERT(canExpand(offsetInBlock, sizeInBlock));
  copyIn(offsetInBlock, sizeInBlock, source);
  if (this->sizeInBlock == 0) {
    this->offsetInBlock = offsetInBlock;
    this->sizeInBlock = sizeInBlock;
    return;
  }
  // The new range is the union of both: holding 100 to 199 and adding 150 to 299 gives offset 100
  // and size 200.
  std::uint32_t begin = std::min(offsetInBlock, this->offsetInBlock);
  std::uint32_t end =
      std::max(offsetInBlock + sizeInBlock, this->offsetInBlock + this->sizeInBlock);
  this->offsetInBlock = begin;
  this->sizeInBlock = end - begin;
}

void DataCacheBlock::expandAndChecksum(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock,
                                       const void* source) {
  expand(offsetInBlock, sizeInBlock, source);
  // Sums the whole valid range, not just the bytes added, and records which range that was so that
  // `crc` can tell whether the sum still applies.
  summedCrc_ = computeCrc(data(), size(), kCrc32cPolynomialId);
  summedOffset_ = this->offsetInBlock;
  summedSize_ = this->sizeInBlock;
}

std::uint32_t DataCacheBlock::crc(std::uint32_t polynomialId) const {
  // A `summedSize_` of 0 means no sum is held. The range is compared too, since a sum over other
  // bounds would be wrong for the present data.
  if (polynomialId == kCrc32cPolynomialId && summedSize_ != 0 && summedSize_ == sizeInBlock &&
      summedOffset_ == offsetInBlock) {
    return summedCrc_;
  }
  return computeCrc(data(), size(), polynomialId);
}

void DataCacheBlock::copyIn(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock,
                            const void* source) {
  VYR_ASSERT(offsetInBlock <= kVyrBlockSize && sizeInBlock <= kVyrBlockSize);
  VYR_ASSERT(offsetInBlock + sizeInBlock <= kVyrBlockSize);
  // Any write voids the remembered sum, even one that overwrites bytes inside the range and leaves
  // its bounds as they were.
  summedSize_ = 0;
  std::uint8_t* bytes = buffer.data();
  // Only the first write clears what it does not cover; clearing again later would wipe valid
  // data. For offset 100 and size 50, bytes 0 to 99 and those from 150 to the block's end become
  // zero.
  if (unfilled_) {
    const std::uint32_t end = offsetInBlock + sizeInBlock;
    std::memset(bytes, 0, offsetInBlock);
    std::memset(bytes + end, 0, kVyrBlockSize - end);
    unfilled_ = false;
  }
  std::memcpy(bytes + offsetInBlock, source, sizeInBlock);
}

void DataCacheBlock::moveToPool(BlockBufferPool& newPool) {
  VYR_ASSERT(pool_ != nullptr);
  VYR_ASSERT(buffer.isAllocated());
  BlockBufferPool::transferOne(*pool_, newPool);
  // From here on `releaseBuffer` returns the buffer to the new pool, matching the transfer just
  // made between the two; the bytes themselves stay where they are.
  pool_ = &newPool;
}
