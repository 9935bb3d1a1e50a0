#include "core/block_buffer.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <new>

#include "core/block_memory.h"

static_assert(BlockMemory::kPieceBytes == kVyrBlockSize);

namespace {

std::atomic<std::uint64_t> freedSinceTrim{0};
// When a buffer was last made, in the steady clock's ticks.
std::atomic<std::chrono::steady_clock::rep> lastMade{0};

}  // namespace

BlockBuffer::BlockBuffer() : BlockBuffer(uninitialized()) {
  std::memset(data(), 0, kVyrBlockSize);
}

BlockBuffer BlockBuffer::uninitialized() {
  lastMade.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                 std::memory_order_relaxed);
  return BlockBuffer(BlockMemory::instance().take());
}

void BlockBuffer::Free::operator()(std::uint8_t* data) const noexcept {
  BlockMemory::instance().giveBack(data);
  freedSinceTrim.fetch_add(1, std::memory_order_relaxed);
}

bool returnFreedBlockBufferMemory(std::chrono::steady_clock::time_point now) {
  // A few buffers are not worth it, nor is memory that buffers made lately
  // are about to use again: the pages given back fault in anew when the
  // memory is next used, sixteen to a buffer.
  constexpr std::uint64_t kWorthReturning = 64;
  if (freedSinceTrim.load(std::memory_order_relaxed) < kWorthReturning) {
    return false;
  }
  const std::chrono::steady_clock::time_point made{
      std::chrono::steady_clock::duration{lastMade.load(std::memory_order_relaxed)}};
  if (now - made < kBlockBuffersSettled) {
    return false;
  }
  freedSinceTrim.store(0, std::memory_order_relaxed);
  BlockMemory::instance().returnFree();
  // What else was freed meanwhile: every arena, and the free pages inside the
  // heap as well as its top.
  malloc_trim(0);
  return true;
}

Pool<BlockBuffer>& blockBufferPool() {
  static Pool<BlockBuffer> pool(0, 0);
  return pool;
}
