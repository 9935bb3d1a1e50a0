/*
 * Checks which returned objects a pool keeps, in what order it hands them out and when it frees
 * them, then how the pooled 64 KiB block buffers own, move and give back their memory. Objects are
 * followed through live-object counters in the process-wide StatsRegistry, so the tests compare
 * each count with a baseline taken beforehand rather than with an absolute value. Most pool tests
 * release numbered widgets, let a limit, a cleanup or a shutdown act on them, and then drain the
 * pool to see which ids survived.
 */
#include "core/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/block_buffer.h"
#include "core/clock.h"
#include "core/stats_countable.h"
#include "core/stats_registry.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// The type name becomes part of the counter names read below, so the two must change together. An
// id of 0 marks a widget the pool had to make anew, which is why released widgets are numbered
// from 1.
struct Widget : StatsCountable<Widget> {
  static std::string statsTypeName() { return "PoolTestWidget"; }
  int id = 0;
};

std::int64_t counterValue(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// Live widgets and idle entries, relative to when it was made.
class Census {
 public:
  std::int64_t widgets() const { return Widget::objectCounter().value() - widgets_; }
  std::int64_t entries() const {
    return counterValue("objects.Pool<PoolTestWidget>::ItemEntry") - entries_;
  }

 private:
  // Both baselines are read at construction, so a census has to be made before the pool and
  // widgets it is meant to count.
  std::int64_t widgets_ = Widget::objectCounter().value();
  std::int64_t entries_ = counterValue("objects.Pool<PoolTestWidget>::ItemEntry");
};

void releaseNumbered(Pool<Widget>& pool, int first, int last) {
  for (int id = first; id <= last; ++id) {
    Widget widget;
    widget.id = id;
    // Moved-from widgets still count as live, but this one dies at the end of the iteration, which
    // leaves only what the pool kept in the count.
    pool.release(std::move(widget));
  }
}

// Acquires `count` widgets and returns their ids in the order handed out.
std::vector<int> drain(Pool<Widget>& pool, std::size_t count) {
  std::vector<int> ids;
  for (std::size_t i = 0; i < count; ++i) {
    // The widget isn't released again, so each acquire reaches one entry deeper, and 0 appears
    // once the idle ones are used up.
    ids.push_back(pool.acquire().id);
  }
  return ids;
}

TEST(Pool, WithoutCleanupKeepsUpToTheIdleLimitAndHandsOutTheLatestFirst) {
  struct Case {
    std::uint32_t maxIdle;
    int released;
    std::vector<int> handedOut;  // ids of the next acquires; 0 is a new widget
  };
  // With a limit of 3, widgets 1 to 3 fill the pool and 4 and 5 are dropped on release. The
  // acquires then give 3, 2, 1 and a new widget.
  const Case cases[] = {
      {0, 2, {0}},
      {3, 5, {3, 2, 1, 0}},
      {100, 101, {100, 99}},
  };
  for (const auto& c : cases) {
    Census census;
    {
      Pool<Widget> pool(c.maxIdle, 0);
      releaseNumbered(pool, 1, c.released);
      EXPECT_EQ(census.entries(), c.maxIdle) << c.maxIdle;
      EXPECT_EQ(census.widgets(), c.maxIdle) << c.maxIdle;
      EXPECT_EQ(drain(pool, c.handedOut.size()), c.handedOut) << c.maxIdle;
    }
    // The last case drains only 2 of its 100 idle widgets, so the pool's destructor has to free
    // the other 98.
    EXPECT_EQ(census.entries(), 0) << c.maxIdle;
    EXPECT_EQ(census.widgets(), 0) << c.maxIdle;
  }
}

TEST(Pool, CleanupFreesTheLongestIdleBeyondTheLimitOnceExpired) {
  struct Case {
    std::uint32_t maxIdle;
    std::vector<int> remaining;  // newest first
  };
  // Widgets 1-4 have been idle for longer than the cleanup period, 5 and 6
  // have just come back.
  const Case cases[] = {
      {1, {6, 5}},  // the trimming stops at the first widget not yet expired
      {4, {6, 5, 4, 3}},
      {6, {6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    Census census;
    // Declared before the pool because the pool's clock refers to it: the pool is destroyed first,
    // so its thread can't read a dead variable.
    std::atomic<std::int64_t> nowNs = 0;  // the cleanup thread's first pass reads it too
    // The 250'000 is in microseconds and equals the 250 ms step below. The one-minute interval
    // keeps the thread's later passes out of the way, so the explicit cleanup() does the trimming.
    Pool<Widget> pool(c.maxIdle, 250'000, 1min, [&] { return nowNs.load(); });
    releaseNumbered(pool, 1, 4);
    nowNs += std::chrono::nanoseconds(250ms).count();  // the idle limit, to the nanosecond
    releaseNumbered(pool, 5, 6);
    // Widgets 1-4 are now idle for exactly 250,000,000 ns, which already counts as expired, and 5
    // and 6 for 0 ns. With a limit of 4, the two oldest of the six go and 6, 5, 4, 3 remain.
    pool.cleanup();
    EXPECT_EQ(census.entries(), static_cast<std::int64_t>(c.remaining.size())) << c.maxIdle;
    EXPECT_EQ(drain(pool, c.remaining.size()), c.remaining) << c.maxIdle;
  }
}

TEST(Pool, CleanupThreadTrimsDownToTheIdleLimitAndNoFurther) {
  Census census;
  Pool<Widget> pool(2, 1'000, 5ms);
  releaseNumbered(pool, 1, 5);
  EXPECT_TRUE(eventually([&] { return census.entries() <= 2; }));
  // The wait above also ends if too many were freed, so the exact count is checked separately.
  EXPECT_EQ(census.entries(), 2);
  std::this_thread::sleep_for(50ms);  // several more passes
  EXPECT_EQ(census.widgets(), 2);
  EXPECT_EQ(drain(pool, 2), (std::vector<int>{5, 4}));
}

TEST(Pool, LoweredIdleLimitTakesEffectOnCleanup) {
  Census census;
  Pool<Widget> pool(0, 0);
  pool.setMaxIdle(3);
  releaseNumbered(pool, 1, 5);
  // The raised limit applies to releases at once: 1 to 3 are kept, 4 and 5 dropped.
  EXPECT_EQ(census.entries(), 3);
  pool.setMaxIdle(1);
  pool.cleanup();  // without a cleanup period every idle widget has expired
  EXPECT_EQ(census.entries(), 1);
  // Cleanup freed 1 and 2, the longest idle, so 3 comes out first and the next widget is new.
  EXPECT_EQ(drain(pool, 2), (std::vector<int>{3, 0}));
}

TEST(Pool, ShutdownStopsTheCleanupThreadAndFreesEveryIdleObject) {
  Census census;
  Pool<Widget> pool(2, 1'000, 5ms);
  releaseNumbered(pool, 1, 3);
  pool.shutdown();
  // Read without waiting, so the entries must be gone by the time shutdown() returns.
  EXPECT_EQ(census.entries(), 0);
  EXPECT_EQ(census.widgets(), 0);
  // No cleanup pass runs any more: what comes back afterwards stays.
  releaseNumbered(pool, 4, 8);
  std::this_thread::sleep_for(50ms);
  // All five stay despite the limit of 2: with a cleanup period set, a release doesn't enforce the
  // limit but leaves the excess to cleanup.
  EXPECT_EQ(census.entries(), 5);
  // A second shutdown is allowed and frees what came back after the first.
  pool.shutdown();
  EXPECT_EQ(census.widgets(), 0);
}

TEST(Pool, ItemTypeNamesForStatistics) {
  EXPECT_EQ(Pool<Widget>::ItemEntry::statsTypeName(), "Pool<PoolTestWidget>::ItemEntry");
  EXPECT_EQ(Pool<std::unique_ptr<Widget>>::ItemEntry::statsTypeName(),
            "Pool<std::unique_ptr<PoolTestWidget>>::ItemEntry");
  EXPECT_EQ(Pool<BlockBuffer>::ItemEntry::statsTypeName(), "Pool<BlockBuffer>::ItemEntry");
}

bool allZero(const BlockBuffer& buffer) {
  return std::all_of(buffer.data(), buffer.data() + BlockBuffer::size(),
                     [](std::uint8_t byte) { return byte == 0; });
}

TEST(BlockBuffer, OwnsOneZeroedBlockAndMovesIt) {
  const std::int64_t before = BlockBuffer::objectCounter().value();
  {
    BlockBuffer buffer;
    EXPECT_EQ(BlockBuffer::size(), 65536u);
    ASSERT_TRUE(buffer.isAllocated());
    EXPECT_TRUE(allZero(buffer));
    // Marking the last byte shows after the move that the block came along over its full length.
    buffer.data()[kVyrBlockSize - 1] = 0x5A;

    BlockBuffer moved(std::move(buffer));
    EXPECT_FALSE(buffer.isAllocated());  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(moved.isAllocated());
    EXPECT_EQ(moved.data()[kVyrBlockSize - 1], 0x5A);
    // Moved-from objects count as long as they exist.
    EXPECT_EQ(BlockBuffer::objectCounter().value() - before, 2);

    // A moved-from buffer can be assigned to again and then owns the block of its source.
    buffer = std::move(moved);
    EXPECT_TRUE(buffer.isAllocated());
    EXPECT_FALSE(moved.isAllocated());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_EQ(BlockBuffer::objectCounter().value() - before, 0);
}

// The pool clears nothing: its takers fill a buffer and zero what they leave
// unfilled (the data cache block's tests check that).
TEST(BlockBuffer, AReleasedBufferIsKeptUpToTheIdleLimitAndComesBackUncleared) {
  Pool<BlockBuffer> keeping(1, 0);
  struct Case {
    const char* name;
    Pool<BlockBuffer>* pool;
    std::int64_t keptIdle;
  };
  // The process-wide pool is expected to keep nothing idle, so its released buffer is freed, while
  // the local pool holds on to one.
  const Case cases[] = {{"process-wide", &blockBufferPool(), 0}, {"keeping one", &keeping, 1}};
  for (const auto& c : cases) {
    const std::int64_t entries = counterValue("objects.Pool<BlockBuffer>::ItemEntry");
    BlockBuffer first = c.pool->acquire();
    ASSERT_TRUE(first.isAllocated()) << c.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data()) % 4096, 0u) << c.name;
    std::fill(first.data(), first.data() + BlockBuffer::size(), 0xA5);
    // Noted now because `first` gives up its block in the release below.
    const std::uint8_t* address = first.data();
    c.pool->release(std::move(first));
    EXPECT_EQ(counterValue("objects.Pool<BlockBuffer>::ItemEntry") - entries, c.keptIdle) << c.name;

    BlockBuffer second = c.pool->acquire();
    // Only a kept buffer has to come back at the same address with its old bytes; a new allocation
    // may lie anywhere.
    if (c.keptIdle > 0) {
      EXPECT_EQ(second.data(), address) << c.name;
      EXPECT_EQ(second.data()[BlockBuffer::size() - 1], 0xA5) << c.name;
    }
    c.pool->release(std::move(second));
  }
}

TEST(BlockBufferDeathTest, ReleasingAnEmptyBufferIsABrokenInvariant) {
  // The statement runs in a child process, so the broken invariant ends that child and leaves this
  // process's pool untouched.
  EXPECT_DEATH(
      {
        BlockBuffer buffer;
        BlockBuffer taken(std::move(buffer));
        blockBufferPool().release(std::move(buffer));  // NOLINT(bugprone-use-after-move)
      },
      "block_buffer.h:[0-9]+ assertion failed: blockBuffer.isAllocated\\(\\)");
}

}  // namespace
