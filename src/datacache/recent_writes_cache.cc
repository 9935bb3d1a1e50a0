/*
 * Keeps the latest written bytes of a file as one window over a queue of blocks, or only the
 * window's offsets while disabled. recordWrite extends or restarts the window, and read counts
 * hits and copies data out if there is any. Both go through entryFor to reach a block, and both
 * drop expired blocks first. runPeriodicRule turns the hit count into enabling or disabling; it
 * runs at the start of a write and at the end of a read that returns false.
 */
#include "datacache/recent_writes_cache.h"

#include <algorithm>
#include <cstring>

#include "core/logger.h"
#include "core/stats_registry.h"

namespace {

constexpr std::uint64_t kBlockSize = kVyrBlockSize;

std::uint64_t alignDown(std::uint64_t offset) { return offset - offset % kBlockSize; }

struct RecentWritesCacheStats {
  Counter& enableCount;
  Counter& disableCount;
  Counter& dropped;
  Counter& enabledHit;
  Counter& disabledHit;
  Counter& enabledMiss;
};

const RecentWritesCacheStats& stats() {
  static const RecentWritesCacheStats stats = [] {
    StatsRegistry& registry = StatsRegistry::instance();
    return RecentWritesCacheStats{
        registry.getCounter("RecentWritesCache.enable-count"),
        registry.getCounter("RecentWritesCache.disable-count"),
        registry.getCounter("RecentWritesCache.dropped"),
        registry.getCounter("RecentWritesCache.enabled.hit"),
        registry.getCounter("RecentWritesCache.disabled.hit"),
        registry.getCounter("RecentWritesCache.enabled.miss"),
    };
  }();
  return stats;
}

}  // namespace

RecentWritesCache::Entry::Entry(std::int64_t createdNs)
    : block(0, 0, &RecentWritesCache::blockBufferPool()), createdNs(createdNs) {}

BlockBufferPool& RecentWritesCache::blockBufferPool() {
  static BlockBufferPool pool;
  return pool;
}

// The size rounds up to whole blocks: 100000 bytes give 2. clock_ is declared before
// periodStartNs_, so it is ready when the first period start is taken from it.
RecentWritesCache::RecentWritesCache(std::uint64_t sizeBytes, Clock clock)
    : maxBlocks_((sizeBytes + kBlockSize - 1) / kBlockSize),
      clock_(std::move(clock)),
      periodStartNs_(clock_()) {
  VYR_ASSERT(maxBlocks_ > 0);
}

void RecentWritesCache::runPeriodicRule() {
  if (!cache_ && hitCount_ >= kHitsToEnable) {
    stats().enableCount.increment();
    cache_.emplace();
    ++hitCount_;
    // The offsets tracked so far have no data behind them, so the window must start empty or reads
    // would count as hits on missing blocks.
    resetWindow();
  }
  const std::int64_t now = clock_();
  if (now - periodStartNs_ < kPeriodNs) {
    return;
  }
  // This test must come before the count is zeroed below, or an enabled cache would be dropped at
  // the end of every period.
  if (cache_ && hitCount_ == 0) {
    stats().disableCount.increment();
    cache_.reset();
    resetWindow();
  }
  hitCount_ = 0;
  periodStartNs_ = now;
}

void RecentWritesCache::recordWrite(std::uint64_t offset, std::uint64_t size,
                                    const std::uint8_t* data) {
  runPeriodicRule();
  const std::uint64_t capacity = maxBlocks_ * kBlockSize;
  if (size >= capacity) {
    const std::uint64_t skipped = size - capacity;
    offset += skipped;
    data += skipped;
    size = capacity;
  }
  if (cache_) {
    dropExpired();
  }
  // A write may start inside the window or exactly at its end. Anywhere else it would leave a gap
  // or lie before the first block, so the window starts over.
  if (offset < cachedOffsetBegin_ || offset > cachedOffsetEnd_) {
    resetWindow();
    if (cache_) {
      cache_->clear();
    }
  }
  if (cache_) {
    const std::uint64_t end = offset + size;
    for (std::uint64_t position = offset; position < end;) {
      // Pieces stop at block boundaries: 2000 bytes at 65000 become 536 bytes in one block and
      // 1464 in the next.
      const std::uint64_t pieceEnd = std::min(end, alignDown(position) + kBlockSize);
      Entry& entry = entryFor(position);
      entry.block.copyIn(static_cast<std::uint32_t>(position % kBlockSize),
                         static_cast<std::uint32_t>(pieceEnd - position), data + (position - offset));
      // Raising the end after each piece lets entryFor accept the next one, which starts there.
      // The maximum keeps an overwrite inside the window from shortening it.
      cachedOffsetEnd_ = std::max(cachedOffsetEnd_, pieceEnd);
      position = pieceEnd;
    }
    return;
  }
  std::uint64_t newEnd = offset + size;
  if (cachedOffsetBegin_ == cachedOffsetEnd_) {
    cachedOffsetBegin_ = offset;
  } else {
    newEnd = std::max(newEnd, cachedOffsetEnd_);
  }
  cachedOffsetEnd_ = newEnd;
  // With a capacity of 65536, window [0, 65536) and 1000 bytes written at its end give [1000,
  // 66536).
  if (cachedOffsetEnd_ - cachedOffsetBegin_ > capacity) {
    cachedOffsetBegin_ = cachedOffsetEnd_ - capacity;
  }
}

bool RecentWritesCache::read(std::uint64_t offset, std::uint64_t size, std::uint8_t* destination) {
  if (cache_) {
    dropExpired();
  }
  if (offset >= cachedOffsetBegin_ && offset + size <= cachedOffsetEnd_) {
    ++hitCount_;
    if (cache_) {
      const std::uint64_t end = offset + size;
      for (std::uint64_t position = offset; position < end;) {
        const std::uint64_t pieceEnd = std::min(end, alignDown(position) + kBlockSize);
        Entry& entry = entryFor(position);
        std::memcpy(destination + (position - offset),
                    entry.block.buffer.data() + position % kBlockSize, pieceEnd - position);
        position = pieceEnd;
      }
      stats().enabledHit.increment();
      return true;
    }
    stats().disabledHit.increment();
  } else if (cache_) {
    stats().enabledMiss.increment();
  }
  // The hit that enables the cache still returns false, since no bytes were kept for it.
  runPeriodicRule();
  return false;
}

RecentWritesCache::Entry& RecentWritesCache::entryFor(std::uint64_t offset) {
  VYR_ASSERT(cache_ != std::nullopt);
  if (cachedOffsetBegin_ == cachedOffsetEnd_) {
    VYR_ASSERT(cache_->empty());
    cachedOffsetBegin_ = offset;
    cachedOffsetEnd_ = offset;
    return cache_->emplace_back(clock_());
  }
  VYR_ASSERT(offset >= cachedOffsetBegin_);
  VYR_ASSERT(offset <= cachedOffsetEnd_);
  // Counted from the start of the first block, as the window may begin in its middle: with a begin
  // of 70000, offset 140000 is in block 1.
  std::uint64_t blockIndex = (offset - alignDown(cachedOffsetBegin_)) / kBlockSize;
  VYR_ASSERT(blockIndex <= cache_->size());
  if (blockIndex == cache_->size()) {
    Entry& entry = cache_->emplace_back(clock_());
    VYR_ASSERT(entry.block.buffer.isAllocated());
  }
  if (cache_->size() > maxBlocks_) {
    dropFirstEntry();
    VYR_ASSERT(cachedOffsetBegin_ <= cachedOffsetEnd_);
    // The entries moved down by one.
    --blockIndex;
  }
  return (*cache_)[blockIndex];
}

void RecentWritesCache::dropFirstEntry() {
  cache_->pop_front();
  // Can pass the window's end when the last entry goes, which is why dropExpired resets an emptied
  // window.
  cachedOffsetBegin_ = alignDown(cachedOffsetBegin_) + kBlockSize;
}

void RecentWritesCache::dropExpired() {
  if (!cache_) {
    return;
  }
  const std::int64_t now = clock_();
  // Blocks are appended in time order and an overwrite does not renew createdNs, so the front is
  // the oldest and the loop can stop at the first one young enough.
  while (!cache_->empty() && now - cache_->front().createdNs > kEntryLifetimeNs) {
    dropFirstEntry();
  }
  if (cache_->empty()) {
    resetWindow();
  }
}

void RecentWritesCache::clear() {
  resetWindow();
  if (cache_ && !cache_->empty()) {
    stats().dropped.increment();
    cache_->clear();
  }
}
