// One 64 KiB block of file data, and the process-wide pool of them.
//
// A `BlockBuffer` owns one buffer of `kVyrBlockSize` bytes, zero-filled when
// it is made, unless it is made for a taker that fills it itself
// (`uninitialized`). It moves but never copies; a moved-from buffer holds
// nothing (`isAllocated` is false) and is only fit to be destroyed or
// assigned to. Every `BlockBuffer` object, moved-from ones included, counts
// in "objects.BlockBuffer".
//
// Buffers start on a page and fill whole pages; their memory is
// `BlockMemory`'s, faulted in a region at a time rather than a page at a
// time at the first receive.
//
// `blockBufferPool` is shared by every thread of the process. It keeps up to
// its idle limit of released buffers for reuse (none until an owner raises
// the limit). Its buffers are neither zero-filled when made nor cleared when
// reused: whoever takes one fills it, and zeroes what it leaves unfilled
// (`DataCacheBlock` does that for every block of the data path), so every
// byte that no copy or receive filled still reads as zero.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/logger.h"
#include "core/pool.h"
#include "core/stats_countable.h"

inline constexpr std::size_t kVyrBlockSize = 65536;

class BlockBuffer : public StatsCountable<BlockBuffer> {
 public:
  static std::string statsTypeName() { return "BlockBuffer"; }

  // Allocates a zero-filled buffer.
  BlockBuffer();
  // Allocates a buffer whose bytes are left as the allocator gives them.
  static BlockBuffer uninitialized();
  BlockBuffer(BlockBuffer&&) noexcept = default;
  BlockBuffer& operator=(BlockBuffer&&) noexcept = default;

  bool isAllocated() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  static constexpr std::size_t size() { return kVyrBlockSize; }

 private:
  // Frees a buffer and counts it for `returnFreedBlockBufferMemory`.
  struct Free {
    void operator()(std::uint8_t* data) const noexcept;
  };

  explicit BlockBuffer(std::uint8_t* data) : data_(data) {}

  std::unique_ptr<std::uint8_t[], Free> data_;
};

template <>
struct PoolTraits<BlockBuffer> {
  static std::string typeName() { return BlockBuffer::statsTypeName(); }
  // The taker fills the buffer: neither a new one nor a reused one is
  // cleared here.
  static BlockBuffer make() { return BlockBuffer::uninitialized(); }
  static void prepareForReuse(BlockBuffer& /*blockBuffer*/) {}
  // Handing back an empty buffer is a broken invariant.
  static void checkReleased(const BlockBuffer& blockBuffer) {
    VYR_ASSERT(blockBuffer.isAllocated());
  }
};

// How long no buffer may have been made before the memory of freed ones goes
// back to the system: while buffers are still being made (reads whose blocks
// come and go, writes), the allocator hands the freed memory out again.
inline constexpr std::chrono::seconds kBlockBuffersSettled{5};

// Freed buffers' memory is kept for reuse; after a burst that freed many
// buffers (more than the pool keeps idle), this gives the memory of the freed
// buffers, and what the heap keeps free, back to the system. False, and
// nothing done, while fewer than 64 were freed or a buffer was made within
// `kBlockBuffersSettled` before `now`. Any thread; the data service calls it
// once the write cache has drained.
bool returnFreedBlockBufferMemory(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The process-wide pool of block buffers: idle limit 0 until an owner raises
// it, no cleanup thread. Made on first use, it lives until the process
// exits.
Pool<BlockBuffer>& blockBufferPool();
