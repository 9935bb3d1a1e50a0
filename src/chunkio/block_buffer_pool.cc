/*
 * Counts the block buffers a pool has handed out, while the buffers come from the shared
 * blockBufferPool() or a supplied allocator. The limit does not hold acquire back; it only decides
 * when a release wakes those waiting on the registered condition variable. Updates of the count go
 * through change, which takes the mutex only to set the gauge or to notify.
 */
#include "chunkio/block_buffer_pool.h"

#include <mutex>
#include <utility>

#include "core/logger.h"

BlockBufferPool::BlockBufferPool(Gauge* gauge, Allocator allocator)
    : gauge_(gauge), allocator_(std::move(allocator)) {}

BlockBuffer BlockBufferPool::acquire() {
  change(+1);
  try {
    return allocator_ ? allocator_() : blockBufferPool().acquire();
  } catch (...) {
    // Takes back the count made before the allocation, and may wake waiters just as a release
    // does.
    change(-1);
    throw;
  }
}

void BlockBufferPool::release(BlockBuffer blockBuffer) {
  VYR_ASSERT(blockBuffer.isAllocated());
  blockBufferPool().release(std::move(blockBuffer));
  // Comes after the buffer is handed back, so a woken waiter finds it already returned.
  change(-1);
}

std::uint64_t BlockBufferPool::acquiredBlockBufferCount() const {
  return acquiredBlockBufferCount_.load();
}

std::uint64_t BlockBufferPool::limit() const { return limit_.load(); }

void BlockBufferPool::setLimit(std::uint64_t blocks) { limit_.store(blocks); }

void BlockBufferPool::setConditionVariable(std::condition_variable* condition) {
  // change notifies under this mutex, so once this call returns the previous condition variable is
  // no longer used and may be destroyed.
  MutexLock lock(mutex_);
  condition_.store(condition);
}

void BlockBufferPool::change(std::int64_t delta) {
  const std::uint64_t before =
      acquiredBlockBufferCount_.fetch_add(static_cast<std::uint64_t>(delta));
  const std::uint64_t after = before + static_cast<std::uint64_t>(delta);
  const auto mib = [](std::uint64_t count) { return count * kVyrBlockSize >> 20; };
  const bool showCount = gauge_ != nullptr && mib(before) != mib(after);
  const std::uint64_t limit = limit_.load();
  // With a limit of 10, going from 10 to 9 wakes the waiters and going from 9 to 8 does not. With
  // a limit of 0 every decrease wakes them.
  const bool wake = delta < 0 && condition_.load() != nullptr &&
                    (limit == 0 || (before >= limit && after < limit));
  if (!showCount && !wake) {
    return;
  }
  MutexLock lock(mutex_);
  if (showCount) {
    // Whoever sets the gauge last sets the count as it is by then.
    gauge_->set(mib(acquiredBlockBufferCount_.load()));
  }
  // Read again under the mutex, because it may have been replaced or cleared since the check
  // above.
  if (std::condition_variable* condition = condition_.load(); wake && condition != nullptr) {
    condition->notify_all();
  }
}

void BlockBufferPool::transferOne(BlockBufferPool& from, BlockBufferPool& to) {
  if (&from == &to) {
    return;
  }
  // Raised before the other pool is lowered, so the block is briefly counted twice but never
  // missing from both.
  to.change(+1);
  from.change(-1);
}

BlockBufferPool& writeCacheBlockBufferPool() {
  static BlockBufferPool pool(&GaugeRegistry::instance().getGauge("WriteCache.occupied-cache-MiB"));
  return pool;
}

BlockBufferPool& blockReaderBlockBufferPool() {
  static BlockBufferPool pool;
  return pool;
}
