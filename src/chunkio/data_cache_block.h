// The 64 KiB block in which all file data travels between the caches and the
// chunkservers, the CRC of block data, and the block geometry of chunks.
//
// Geometry: a chunk holds chunk size / 65536 blocks. Stripe width k is 1 for
// standard copies and k (2..21) for erasure coding; stripe s holds chunk
// blocks s * k .. s * k + k - 1, chunk block b is block b / k of data part
// b mod k, and parity part j holds the parity of stripe s as its block s. A
// block made from part block p of data part i gets block index p * k + i,
// from a parity part p * k, from a standard copy p.
//
// A `DataCacheBlock` owns one buffer (or none, once moved from) and the span
// [offsetInBlock, offsetInBlock + sizeInBlock) in use. As a `Writable` it
// sends only that span; readers address the whole buffer by chunk offset.
// It records the counting pool that accounts for its buffer and gives the
// buffer back to that pool when destroyed. Blocks move, never copy, and
// belong to one thread at a time.
//
// The pool's buffers come uncleared, and a block keeps the pool's promise:
// every byte that no copy or receive filled reads as zero. A block filled by
// `expand` has its first range copied and the rest of the buffer zeroed at
// once (nothing, when that range is the whole block), and so has one that
// takes its bytes through `copyIn` without a span; a block whose taker
// writes all 65536 bytes itself (a receive, the erasure coder) is made with
// `Fill::kWhole` and never zeroed.
//
// A block filled by `expandAndChecksum` remembers the CRC-32C of its span,
// computed while the bytes just copied are still in the processor's cache,
// so that the write to the chunkservers need not read the block from memory
// once more for it; any later copy into the block, or a span moved by hand,
// makes `crc` compute it afresh.

#pragma once

#include <cstdint>
#include <string>

#include "chunkio/block_buffer_pool.h"
#include "core/block_buffer.h"
#include "core/stats_countable.h"
#include "net/writable.h"

// The checksum of `length` bytes by the chunkservers' polynomial id: 1 is
// CRC-32, 2 is CRC-32C. Any other id throws `NotImplementedException`.
inline constexpr std::uint32_t kCrc32cPolynomialId = 2;
std::uint32_t computeCrc(const void* bytes, std::uint32_t length, std::uint32_t polynomialId);

class DataCacheBlock : public Writable, public StatsCountable<DataCacheBlock> {
 public:
  static std::string statsTypeName() { return "DataCacheBlock"; }

  // Who fills a new block's buffer: `expand`, or its taker, whole.
  enum class Fill { kByExpand, kWhole };

  // Takes a buffer from `pool` (from the process-wide buffer pool, uncounted,
  // when `pool` is null); the span is empty.
  DataCacheBlock(std::uint32_t chunkIndex, std::uint32_t blockIndex, BlockBufferPool* pool,
                 Fill fill = Fill::kByExpand);
  DataCacheBlock(DataCacheBlock&& other) noexcept;
  DataCacheBlock& operator=(DataCacheBlock&& other) noexcept;
  DataCacheBlock(const DataCacheBlock&) = delete;
  DataCacheBlock& operator=(const DataCacheBlock&) = delete;
  ~DataCacheBlock() override;

  const std::uint8_t* data() const override { return buffer.data() + offsetInBlock; }
  std::uint32_t size() const override { return sizeInBlock; }

  // Whether [offsetInBlock, offsetInBlock + sizeInBlock) can join the span
  // without leaving a gap: the span is empty, or the range touches or
  // overlaps it.
  bool canExpand(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock) const;
  // Copies `sizeInBlock` bytes of `source` to `offsetInBlock` and widens the
  // span over them; the range must pass `canExpand`.
  void expand(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock, const void* source);
  // As `expand`, then remembers the CRC-32C of the whole span.
  void expandAndChecksum(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock,
                         const void* source);
  // Copies into the buffer and leaves the span alone. The first copy into a
  // block made to be filled by `expand` zeroes the rest of its buffer.
  void copyIn(std::uint32_t offsetInBlock, std::uint32_t sizeInBlock, const void* source);
  // Hands the accounting of the buffer over to `newPool`.
  void moveToPool(BlockBufferPool& newPool);
  BlockBufferPool* pool() const { return pool_; }
  // The checksum of the span; the remembered one where it still holds.
  std::uint32_t crc(std::uint32_t polynomialId) const;

  BlockBuffer buffer;
  std::uint32_t chunkIndex;
  std::uint32_t blockIndex;
  std::uint32_t offsetInBlock = 0;
  std::uint32_t sizeInBlock = 0;

 private:
  void releaseBuffer() noexcept;

  BlockBufferPool* pool_;
  // The buffer's bytes are still as the pool gave them: the first `expand`
  // zeroes what it does not copy.
  bool unfilled_;
  // The CRC-32C of [summedOffset_, summedOffset_ + summedSize_) as
  // `expandAndChecksum` left it; a size of 0 remembers nothing.
  std::uint32_t summedOffset_ = 0;
  std::uint32_t summedSize_ = 0;
  std::uint32_t summedCrc_ = 0;
};
