#include "chunkio/block_buffer_pool.h"

#include <mutex>
#include <utility>

#include "core/logger.h"

BlockBufferPool::BlockBufferPool(Gauge* gauge, Allocator allocator)
    : gauge_(gauge), allocator_(std::move(allocator)) {}

BlockBuffer BlockBufferPool::acquire() {
  {
    MutexLock lock(mutex_);
    setCount(acquiredBlockBufferCount_ + 1);
  }
  try {
    return allocator_ ? allocator_() : blockBufferPool().acquire();
  } catch (...) {
    MutexLock lock(mutex_);
    setCount(acquiredBlockBufferCount_ - 1);
    throw;
  }
}

void BlockBufferPool::release(BlockBuffer blockBuffer) {
  VYR_ASSERT(blockBuffer.isAllocated());
  blockBufferPool().release(std::move(blockBuffer));
  MutexLock lock(mutex_);
  setCount(acquiredBlockBufferCount_ - 1);
  if (condition_ != nullptr) {
    condition_->notify_all();
  }
}

std::uint64_t BlockBufferPool::acquiredBlockBufferCount() const {
  MutexLock lock(mutex_);
  return acquiredBlockBufferCount_;
}

std::uint64_t BlockBufferPool::limit() const {
  MutexLock lock(mutex_);
  return limit_;
}

void BlockBufferPool::setLimit(std::uint64_t blocks) {
  MutexLock lock(mutex_);
  limit_ = blocks;
}

void BlockBufferPool::setConditionVariable(std::condition_variable* condition) {
  MutexLock lock(mutex_);
  condition_ = condition;
}

void BlockBufferPool::setCount(std::uint64_t count) {
  acquiredBlockBufferCount_ = count;
  if (gauge_ != nullptr) {
    gauge_->set(count * kVyrBlockSize >> 20);
  }
}

// std::lock takes both mutexes all or nothing, which the analysis cannot
// follow; the adopting locks then release them in every case.
void BlockBufferPool::transferOne(BlockBufferPool& from,
                                  BlockBufferPool& to) NO_THREAD_SAFETY_ANALYSIS {
  if (&from == &to) {
    return;
  }
  std::lock(from.mutex_, to.mutex_);
  MutexLock fromLock(from.mutex_, std::adopt_lock);
  MutexLock toLock(to.mutex_, std::adopt_lock);
  to.setCount(to.acquiredBlockBufferCount_ + 1);
  from.setCount(from.acquiredBlockBufferCount_ - 1);
  if (from.condition_ != nullptr) {
    from.condition_->notify_all();
  }
}

BlockBufferPool& writeCacheBlockBufferPool() {
  static BlockBufferPool pool(&GaugeRegistry::instance().getGauge("WriteCache.occupied-cache-MiB"));
  return pool;
}

BlockBufferPool& blockReaderBlockBufferPool() {
  static BlockBufferPool pool;
  return pool;
}
