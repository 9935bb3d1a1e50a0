#include "core/block_buffer.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<std::uint64_t> freedSinceTrim{0};

}  // namespace

BlockBuffer::BlockBuffer() : BlockBuffer(uninitialized()) {
  std::memset(data(), 0, kVyrBlockSize);
}

BlockBuffer BlockBuffer::uninitialized() {
  return BlockBuffer(static_cast<std::uint8_t*>(
      ::operator new[](kVyrBlockSize, std::align_val_t{kAlignment})));
}

void BlockBuffer::Free::operator()(std::uint8_t* data) const noexcept {
  ::operator delete[](data, std::align_val_t{kAlignment});
  freedSinceTrim.fetch_add(1, std::memory_order_relaxed);
}

bool returnFreedBlockBufferMemory() {
  // A few buffers are not worth it: the pages given back fault in again when
  // the memory is next used.
  constexpr std::uint64_t kWorthReturning = 64;
  if (freedSinceTrim.load(std::memory_order_relaxed) < kWorthReturning) {
    return false;
  }
  freedSinceTrim.store(0, std::memory_order_relaxed);
  // Every arena, and the free pages inside the heap as well as its top.
  malloc_trim(0);
  return true;
}

Pool<BlockBuffer>& blockBufferPool() {
  static Pool<BlockBuffer> pool(0, 0);
  return pool;
}
