// One 64 KiB block of file data, and the process-wide pool of them.
//
// A `BlockBuffer` owns one buffer of `kVyrBlockSize` bytes, zero-filled when
// it is made. It moves but never copies; a moved-from buffer holds nothing
// (`isAllocated` is false) and is only fit to be destroyed or assigned to.
// Every `BlockBuffer` object, moved-from ones included, counts in
// "objects.BlockBuffer".
//
// `blockBufferPool` is shared by every thread of the process. It is built to
// keep no idle buffer, so a released buffer is freed and every acquire makes
// a new one; an owner may raise its idle limit, and a buffer taken from the
// idle list is zero-filled again (outside the pool lock), so every acquired
// buffer reads as zeros either way.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/logger.h"
#include "core/pool.h"
#include "core/stats_countable.h"

inline constexpr std::size_t kVyrBlockSize = 65536;

class BlockBuffer : public StatsCountable<BlockBuffer> {
 public:
  static std::string statsTypeName() { return "BlockBuffer"; }

  // Allocates a zero-filled buffer.
  BlockBuffer();
  BlockBuffer(BlockBuffer&&) noexcept = default;
  BlockBuffer& operator=(BlockBuffer&&) noexcept = default;

  bool isAllocated() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  static constexpr std::size_t size() { return kVyrBlockSize; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
};

template <>
struct PoolTraits<BlockBuffer> {
  static std::string typeName() { return BlockBuffer::statsTypeName(); }
  static BlockBuffer make() { return BlockBuffer(); }
  static void prepareForReuse(BlockBuffer& blockBuffer) {
    std::memset(blockBuffer.data(), 0, BlockBuffer::size());
  }
  // Handing back an empty buffer is a broken invariant.
  static void checkReleased(const BlockBuffer& blockBuffer) {
    VYR_ASSERT(blockBuffer.isAllocated());
  }
};

// The process-wide pool of block buffers: idle limit 0, no cleanup thread.
// Made on first use, it lives until the process exits.
Pool<BlockBuffer>& blockBufferPool();
