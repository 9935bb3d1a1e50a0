#include "chunkio/block_buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "chunkio/data_cache_block.h"
#include "core/gauge_registry.h"
#include "support/eventually.h"

namespace {

// The value a gauge holds now: with an interval of 1 us, the last completed
// interval ends with it once a moment has passed.
std::uint64_t gaugeValue(const std::string& name) {
  GaugeRegistry::instance().setInterval(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const auto& [gaugeName, stats] : GaugeRegistry::instance().snapshot()) {
    if (gaugeName == name) return stats.last;
  }
  ADD_FAILURE() << "no gauge " << name;
  return 0;
}

TEST(BlockBufferPoolTest, CountsAndShowsWholeMibInTheGauge) {
  Gauge& gauge = GaugeRegistry::instance().getGauge("test.pool-MiB");
  BlockBufferPool pool(&gauge);
  std::vector<BlockBuffer> held;
  for (int i = 0; i < 15; ++i) held.push_back(pool.acquire());
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 15u);
  EXPECT_EQ(gaugeValue("test.pool-MiB"), 0u);  // 15 blocks are 960 KiB
  held.push_back(pool.acquire());
  EXPECT_EQ(gaugeValue("test.pool-MiB"), 1u);
  held.push_back(pool.acquire());
  EXPECT_EQ(gaugeValue("test.pool-MiB"), 1u);
  pool.release(std::move(held.back()));
  held.pop_back();
  pool.release(std::move(held.back()));
  held.pop_back();
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 15u);
  EXPECT_EQ(gaugeValue("test.pool-MiB"), 0u);
  for (auto& buffer : held) pool.release(std::move(buffer));
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
}

TEST(BlockBufferPoolTest, TheLimitRefusesNothing) {
  BlockBufferPool pool;
  pool.setLimit(1);
  BlockBuffer first = pool.acquire();
  BlockBuffer second = pool.acquire();
  EXPECT_TRUE(second.isAllocated());
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 2u);
  EXPECT_EQ(pool.limit(), 1u);
  pool.release(std::move(first));
  pool.release(std::move(second));
}

TEST(BlockBufferPoolTest, AReleaseWakesWaitersOnlyWhileTheConditionIsSet) {
  BlockBufferPool pool;
  std::condition_variable condition;
  std::mutex mutex;
  std::atomic<int> wakeUps{0};
  std::atomic<bool> waiting{false};
  bool stop = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    waiting = true;
    while (!stop) {
      condition.wait(lock);
      ++wakeUps;
    }
  });
  while (!waiting) std::this_thread::yield();
  // Holding the mutex, the waiter is certainly inside its wait.
  auto releaseOne = [&] {
    BlockBuffer buffer = pool.acquire();
    std::lock_guard lock(mutex);
    pool.release(std::move(buffer));
  };
  auto waitForWakeUps = [&](int n) {
    eventually([&] { return wakeUps >= n; });
    return wakeUps.load();
  };

  pool.setConditionVariable(&condition);
  releaseOne();
  EXPECT_EQ(waitForWakeUps(1), 1);

  pool.setConditionVariable(nullptr);
  releaseOne();
  // A wake-up that must not come has no event to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wakeUps, 1);

  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  condition.notify_all();
  waiter.join();
}

// With a limit, only the release that brings the count below it wakes the
// waiters: above the limit nobody can be admitted yet, below it nobody waits.
TEST(BlockBufferPoolTest, WithALimitOnlyTheReleaseBelowItWakes) {
  BlockBufferPool pool;
  pool.setLimit(2);
  std::condition_variable condition;
  std::mutex mutex;
  int wakeUps = 0;
  bool waiting = false;
  bool stop = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    while (!stop) {
      waiting = true;
      condition.wait(lock);
      waiting = false;
      ++wakeUps;
    }
  });
  pool.setConditionVariable(&condition);
  std::vector<BlockBuffer> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool.acquire());
  // Released while the waiter is certainly inside its wait: count after each.
  for (std::uint64_t expectedWakeUps : {0, 0, 1, 1}) {
    for (int i = 0; i < 5000; ++i) {
      std::lock_guard lock(mutex);
      if (waiting) break;
    }
    {
      std::lock_guard lock(mutex);
      pool.release(std::move(held.back()));
    }
    held.pop_back();
    // The count is exact, none included: wake-ups that may or may not come
    // have no event to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mutex);
    EXPECT_EQ(wakeUps, static_cast<int>(expectedWakeUps)) << pool.acquiredBlockBufferCount();
  }
  pool.setConditionVariable(nullptr);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  condition.notify_all();
  waiter.join();
}

TEST(BlockBufferPoolTest, AFailedAllocationLeavesTheCountAndGaugeUnchanged) {
  Gauge& gauge = GaugeRegistry::instance().getGauge("test.failing-MiB");
  bool fail = false;
  BlockBufferPool pool(&gauge, [&] {
    if (fail) throw std::bad_alloc();
    return BlockBuffer();
  });
  std::vector<BlockBuffer> held;
  for (int i = 0; i < 16; ++i) held.push_back(pool.acquire());
  fail = true;
  EXPECT_THROW(pool.acquire(), std::bad_alloc);
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 16u);
  EXPECT_EQ(gaugeValue("test.failing-MiB"), 1u);
  for (auto& buffer : held) pool.release(std::move(buffer));
}

TEST(BlockBufferPoolTest, BlocksMovingBothWaysAtOnceNeverDeadlockAndCountsBalance) {
  BlockBufferPool left;
  BlockBufferPool right;
  constexpr int kBlocks = 64;
  std::vector<DataCacheBlock> leftBlocks;
  std::vector<DataCacheBlock> rightBlocks;
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    leftBlocks.emplace_back(0, i, &left);
    rightBlocks.emplace_back(0, i, &right);
  }
  auto shuttle = [](std::vector<DataCacheBlock>& blocks, BlockBufferPool& from,
                    BlockBufferPool& to) {
    for (int round = 0; round < 200; ++round) {
      for (auto& block : blocks) block.moveToPool(round % 2 == 0 ? to : from);
    }
  };
  std::thread a([&] { shuttle(leftBlocks, left, right); });
  std::thread b([&] { shuttle(rightBlocks, right, left); });
  a.join();
  b.join();
  // 200 rounds bring every block back where it started.
  EXPECT_EQ(left.acquiredBlockBufferCount(), kBlocks);
  EXPECT_EQ(right.acquiredBlockBufferCount(), kBlocks);
  leftBlocks.front().moveToPool(right);
  EXPECT_EQ(left.acquiredBlockBufferCount(), kBlocks - 1);
  EXPECT_EQ(right.acquiredBlockBufferCount(), kBlocks + 1);
  leftBlocks.clear();
  rightBlocks.clear();
  EXPECT_EQ(left.acquiredBlockBufferCount(), 0u);
  EXPECT_EQ(right.acquiredBlockBufferCount(), 0u);
}

TEST(BlockBufferPoolTest, DestroyingAWriteCacheBlockLowersItsGaugeAndWakesWriters) {
  BlockBufferPool& pool = writeCacheBlockBufferPool();
  std::condition_variable condition;
  std::mutex mutex;
  bool released = false;
  pool.setConditionVariable(&condition);
  std::vector<DataCacheBlock> blocks;
  for (std::uint32_t i = 0; i < 32; ++i) blocks.emplace_back(0, i, &pool);
  EXPECT_EQ(gaugeValue("WriteCache.occupied-cache-MiB"), 2u);

  std::thread writer([&] {
    std::unique_lock lock(mutex);
    condition.wait(lock, [&] { return pool.acquiredBlockBufferCount() < 32; });
    released = true;
  });
  {
    // The write cache releases under its own mutex, so no wake-up is lost.
    std::lock_guard lock(mutex);
    blocks.pop_back();
  }
  writer.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(gaugeValue("WriteCache.occupied-cache-MiB"), 1u);
  pool.setConditionVariable(nullptr);
  blocks.clear();
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
  EXPECT_EQ(gaugeValue("WriteCache.occupied-cache-MiB"), 0u);
}

TEST(BlockBufferPoolTest, BlockReadersPoolIsSeparateAndUnlimited) {
  EXPECT_NE(&blockReaderBlockBufferPool(), &writeCacheBlockBufferPool());
  EXPECT_EQ(blockReaderBlockBufferPool().limit(), 0u);
  DataCacheBlock block(0, 0, &blockReaderBlockBufferPool());
  EXPECT_EQ(blockReaderBlockBufferPool().acquiredBlockBufferCount(), 1u);
  EXPECT_EQ(writeCacheBlockBufferPool().acquiredBlockBufferCount(), 0u);
}

// Random reads make and free buffers all the time as their blocks come and
// go: memory given back then faults in again at the next receive, sixteen
// pages to a buffer. It goes back only once no buffer was made for a while.
TEST(BlockBufferPoolTest, FreedMemoryGoesBackOnlyOnceNoBufferIsMadeForAWhile) {
  std::vector<BlockBuffer> buffers;
  for (int i = 0; i < 100; ++i) {
    buffers.push_back(BlockBuffer::uninitialized());
  }
  buffers.clear();
  const auto madeNow = std::chrono::steady_clock::now();
  EXPECT_FALSE(returnFreedBlockBufferMemory(madeNow));
  EXPECT_FALSE(returnFreedBlockBufferMemory(madeNow + kBlockBuffersSettled / 2));
  EXPECT_TRUE(returnFreedBlockBufferMemory(madeNow + kBlockBuffersSettled));
  // Nothing was freed since.
  EXPECT_FALSE(returnFreedBlockBufferMemory(madeNow + 2 * kBlockBuffersSettled));
}

}  // namespace
