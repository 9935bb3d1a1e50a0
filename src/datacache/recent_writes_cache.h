// Bytes of one file written moments ago, kept so that an application that
// writes a region and reads it back is served from memory instead of forcing
// the write cache to flush and a read from the chunkservers.
//
// The cache holds one contiguous window [cachedOffsetBegin_,
// cachedOffsetEnd_) of the most recently written bytes, at most the capacity
// long. It copies data only while reads actually hit the window: disabled, it
// tracks the window's offsets alone and counts the reads that fall inside
// it; the third such hit within one period enables it, and a period without
// hits disables it again and frees the data. Enabled, every 64 KiB block of
// the window is an entry that lives at most 2 s.
//
// Each inode state of the write cache owns at most one. It has no lock: every
// call runs under the write cache's mutex. Time is the monotonic clock in
// nanoseconds, injectable for tests.

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/data_cache_block.h"
#include "core/clock.h"
#include "core/stats_countable.h"

class RecentWritesCache : public StatsCountable<RecentWritesCache> {
 public:
  static std::string statsTypeName() { return "RecentWritesCache"; }

  // Monotonic time in nanoseconds.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int64_t kPeriodNs = 1000000000;
  // Entries older than this (strictly) are dropped.
  static constexpr std::int64_t kEntryLifetimeNs = 2000000000;
  // Hits within one period that enable a disabled cache.
  static constexpr std::uint32_t kHitsToEnable = 3;

  // One aligned 64 KiB block of the window and when it was made.
  struct Entry : StatsCountable<Entry> {
    static std::string statsTypeName() { return "RecentWritesCache::Entry"; }

    explicit Entry(std::int64_t createdNs);

    DataCacheBlock block;
    std::int64_t createdNs;
  };

  // A disabled cache with an empty window, holding at most `sizeBytes`
  // (recent-writes-cache-size, not 0) rounded up to whole 64 KiB blocks.
  explicit RecentWritesCache(std::uint64_t sizeBytes, Clock clock = steadyClockNowNs);
  RecentWritesCache(const RecentWritesCache&) = delete;
  RecentWritesCache& operator=(const RecentWritesCache&) = delete;

  // Records bytes about to be buffered by the write cache; of a write longer
  // than the capacity only its last capacity bytes.
  void recordWrite(std::uint64_t offset, std::uint64_t size, const std::uint8_t* data);
  // Copies [offset, offset + size) to `destination` when the cache is
  // enabled and holds all of it; returns whether it did.
  bool read(std::uint64_t offset, std::uint64_t size, std::uint8_t* destination);
  // Drops the entries older than 2 s from the front of the window.
  void dropExpired();
  // Forgets the window and its data; an enabled cache stays enabled.
  void clear();

  bool isEnabled() const { return cache_.has_value(); }
  std::uint64_t cachedOffsetBegin() const { return cachedOffsetBegin_; }
  std::uint64_t cachedOffsetEnd() const { return cachedOffsetEnd_; }
  std::size_t entryCount() const { return cache_ ? cache_->size() : 0; }

  // The counting pool of every recent-writes cache's buffers: no limit, no
  // gauge, made on first use.
  static BlockBufferPool& blockBufferPool();

 private:
  void runPeriodicRule();
  // The entry of the block holding `offset`, appended when `offset` is the
  // window's end at a block boundary; drops the first entry when the window
  // grows past the capacity.
  Entry& entryFor(std::uint64_t offset);
  void resetWindow() {
    cachedOffsetBegin_ = 0;
    cachedOffsetEnd_ = 0;
  }
  void dropFirstEntry();

  std::uint64_t maxBlocks_;
  std::optional<std::deque<Entry>> cache_;
  std::uint64_t cachedOffsetBegin_ = 0;
  std::uint64_t cachedOffsetEnd_ = 0;
  std::uint32_t hitCount_ = 0;
  Clock clock_;
  std::int64_t periodStartNs_;
};
