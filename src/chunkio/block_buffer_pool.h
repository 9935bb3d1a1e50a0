// Counting of the 64 KiB block buffers held by one group of users.
//
// A `BlockBufferPool` does not keep buffers: they come from and go back to
// the process-wide `blockBufferPool()`. It keeps the tally of buffers its
// users hold, so that the write cache can bound the memory of buffered file
// data. Its limit is only read by the write cache's admission; the pool
// itself never refuses a buffer. With a gauge, the gauge shows the count in
// MiB (rounded down) after every change; with a condition variable, a release
// that brings the count below the limit wakes all of its waiters (every
// release does while no limit is set): nobody waits for a buffer while the
// count is below the limit.
//
// Instances: the write cache's (`writeCacheBlockBufferPool`, gauge
// "WriteCache.occupied-cache-MiB", limit and condition variable set by the
// write cache), the recent-writes cache's and the block readers'
// (`blockReaderBlockBufferPool`, neither gauge nor condition variable).
//
// Threads: any thread may acquire and release. The count and the limit are
// atomic, read and changed without a lock. `mutex_` guards the condition
// variable and orders the gauge's updates; it is the innermost lock of the
// data path: the write cache takes it while holding its own mutex, never the
// other way round, and while holding it the pool only sets its gauge and
// broadcasts.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "core/block_buffer.h"
#include "core/gauge_registry.h"
#include "core/mutex.h"

class BlockBufferPool {
 public:
  // Takes a fresh buffer; tests replace it to make allocation fail.
  using Allocator = std::function<BlockBuffer()>;

  explicit BlockBufferPool(Gauge* gauge = nullptr, Allocator allocator = {});
  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;

  // Counts the buffer first, then takes it outside the mutex. When taking it
  // fails, the count and the gauge are taken back before the failure passes
  // on, so the tally never holds a buffer nobody has.
  BlockBuffer acquire() EXCLUDES(mutex_);
  // Frees the buffer, then uncounts it and wakes the waiters.
  void release(BlockBuffer blockBuffer) EXCLUDES(mutex_);

  std::uint64_t acquiredBlockBufferCount() const EXCLUDES(mutex_);
  std::uint64_t limit() const EXCLUDES(mutex_);
  void setLimit(std::uint64_t blocks) EXCLUDES(mutex_);
  // Null stops the wake-ups (the write cache clears it when it shuts down).
  void setConditionVariable(std::condition_variable* condition) EXCLUDES(mutex_);

  // Moves the accounting of one buffer from `from` to `to` (counted in `to`
  // first). Nothing happens when both are the same pool.
  static void transferOne(BlockBufferPool& from, BlockBufferPool& to);

 private:
  // Adds `delta` (+1 or -1) to the count; shows the new count in the gauge
  // when its whole MiB changed, and after a decrease wakes the waiters as
  // the class comment says.
  void change(std::int64_t delta) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::atomic<std::uint64_t> acquiredBlockBufferCount_{0};
  std::atomic<std::uint64_t> limit_{0};
  // Read without the mutex only to skip taking it when no variable is set.
  std::atomic<std::condition_variable*> condition_{nullptr};
  Gauge* const gauge_;
  const Allocator allocator_;
};

// The write cache's instance, made on first use: count 0, limit 0, no
// condition variable, gauge "WriteCache.occupied-cache-MiB". The write
// cache's `getBlockBufferPool` returns this same object; chunk I/O, which
// sits below the write cache, reaches it here.
BlockBufferPool& writeCacheBlockBufferPool();

// The block readers' instance, made on first use: no limit, gauge or
// condition variable. Stripe reads take their blocks from it.
BlockBufferPool& blockReaderBlockBufferPool();
