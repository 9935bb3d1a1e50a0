/*
 * Drives a RecentWritesCache with a hand-moved nanosecond clock and checks which reads it serves,
 * what range it holds and what its counters say. The fixture's write() puts the same bytes into
 * the cache and into file_, a model of the file, and read() compares what the cache returns with
 * that model. The cache starts out disabled, tracking offsets without serving reads; three hits
 * within a period enable it, after which it holds data in blocks. Counters and the buffer pool are
 * shared by the whole process, so tests compare against values taken beforehand.
 */
#include "datacache/recent_writes_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/stats_registry.h"

namespace {

constexpr std::uint64_t kBlock = 65536;
constexpr std::int64_t kMs = 1000000;

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter("RecentWritesCache." + name).value();
}

// The byte written at `offset` by write number `write`.
std::uint8_t byteOf(std::uint64_t offset, int write) {
  // The sum is cut to eight bits. offset * 7 alone repeats every 256 bytes, so a block mistaken
  // for its neighbour would go unnoticed; offset / 251 breaks that. For write 1, offset 0 gives 31
  // and offset 65536 gives 36 (458752 + 261 + 31, modulo 256).
  return static_cast<std::uint8_t>(offset * 7 + offset / 251 + write * 31);
}

// A cache on a clock the test moves, and the bytes the file should hold.
class RecentWritesCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<RecentWritesCache> make(std::uint64_t sizeBytes) {
    // The clock captures the fixture, so a cache must not outlive the test object whose now_ it
    // reads.
    return std::make_unique<RecentWritesCache>(sizeBytes, [this] { return now_; });
  }

  void write(RecentWritesCache& cache, std::uint64_t offset, std::uint64_t size) {
    // Counting first gives consecutive writes different bytes, so a stale copy left in the cache
    // after a rewrite shows up.
    ++writes_;
    std::vector<std::uint8_t> data(size);
    for (std::uint64_t i = 0; i < size; ++i) {
      data[i] = byteOf(offset + i, writes_);
    }
    // The model never shrinks here, and a gap between writes is filled with zeros.
    if (file_.size() < offset + size) {
      file_.resize(offset + size);
    }
    std::copy(data.begin(), data.end(), file_.begin() + static_cast<std::ptrdiff_t>(offset));
    cache.recordWrite(offset, size, data.data());
  }

  // Whether the cache served the read, checking the bytes when it did.
  bool read(RecentWritesCache& cache, std::uint64_t offset, std::uint64_t size) {
    // The filler makes it likely that a byte the cache left unfilled differs from the model.
    std::vector<std::uint8_t> buffer(size, 0xEE);
    if (!cache.read(offset, size, buffer.data())) {
      return false;
    }
    for (std::uint64_t i = 0; i < size; ++i) {
      if (buffer[i] != file_.at(offset + i)) {
        // One failure per read is enough, and the result is still true because the cache did
        // answer.
        ADD_FAILURE() << "byte " << offset + i << " differs";
        return true;
      }
    }
    return true;
  }

  // Three hits of a tracked window within one period enable the cache.
  void enable(RecentWritesCache& cache) {
    write(cache, 0, 1);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(read(cache, 0, 1));
    }
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(cache.isEnabled());
  }

  std::int64_t now_ = 1000 * kMs;
  int writes_ = 0;
  std::vector<std::uint8_t> file_;
};

TEST_F(RecentWritesCacheTest, ThirdHitInAPeriodEnablesAndAQuietPeriodDisables) {
  const std::int64_t enables = counter("enable-count");
  const std::int64_t disables = counter("disable-count");
  const std::int64_t disabledHits = counter("disabled.hit");
  const std::int64_t enabledHits = counter("enabled.hit");
  Counter& entries = RecentWritesCache::Entry::objectCounter();
  const std::int64_t liveEntries = entries.value();
  BlockBufferPool& pool = RecentWritesCache::blockBufferPool();
  const std::uint64_t heldBuffers = pool.acquiredBlockBufferCount();

  auto cache = make(1 << 20);
  write(*cache, 0, 3 * kBlock);
  EXPECT_FALSE(read(*cache, 0, 10));
  EXPECT_FALSE(read(*cache, kBlock, 10));
  EXPECT_FALSE(cache->isEnabled()) << "two hits do not enable";
  EXPECT_EQ(counter("enable-count"), enables);
  EXPECT_FALSE(read(*cache, 0, 3 * kBlock)) << "the enabling read itself is not served";
  EXPECT_TRUE(cache->isEnabled());
  EXPECT_EQ(counter("enable-count"), enables + 1);
  EXPECT_EQ(counter("disabled.hit"), disabledHits + 3);
  EXPECT_EQ(cache->cachedOffsetEnd(), 0u) << "enabling starts an empty window";

  // Bytes 100 to 131171 touch blocks 0, 1 and 2, hence three entries and three buffers for two
  // blocks' worth of data.
  write(*cache, 100, 2 * kBlock);
  EXPECT_EQ(cache->entryCount(), 3u);
  EXPECT_EQ(pool.acquiredBlockBufferCount(), heldBuffers + 3);
  EXPECT_EQ(entries.value(), liveEntries + 3);
  EXPECT_TRUE(read(*cache, 100, 2 * kBlock));
  EXPECT_TRUE(read(*cache, kBlock + 5, 10));
  EXPECT_EQ(counter("enabled.hit"), enabledHits + 2);

  // The period with the hits above ends; the next one has none.
  now_ += 1000 * kMs;
  // A read past the window is a miss, but it still lets the cache notice that a period is over.
  // The period ending here had hits, so the cache stays enabled.
  EXPECT_FALSE(read(*cache, 1 << 20, 1));
  EXPECT_TRUE(cache->isEnabled());
  now_ += 999 * kMs;
  EXPECT_FALSE(read(*cache, 1 << 20, 1));
  EXPECT_TRUE(cache->isEnabled()) << "the period has not ended yet";
  // Completes 1000 ms without a hit; the bound itself already counts as the end of the period.
  now_ += 1 * kMs;
  EXPECT_FALSE(read(*cache, 1 << 20, 1));
  EXPECT_FALSE(cache->isEnabled());
  EXPECT_EQ(counter("disable-count"), disables + 1);
  EXPECT_EQ(cache->cachedOffsetBegin(), 0u);
  EXPECT_EQ(cache->cachedOffsetEnd(), 0u);
  // The entries are exactly 2 s old here, an age that still serves, so it is the disabling that
  // returns the buffers and not expiry.
  EXPECT_EQ(pool.acquiredBlockBufferCount(), heldBuffers);
  EXPECT_EQ(entries.value(), liveEntries);
}

// Three hits in all, but two fall in the first period and one in the next, so neither period
// reaches the three that enable.
TEST_F(RecentWritesCacheTest, HitsOfDifferentPeriodsDoNotAddUp) {
  auto cache = make(kBlock);
  write(*cache, 0, 100);
  EXPECT_FALSE(read(*cache, 0, 1));
  EXPECT_FALSE(read(*cache, 0, 1));
  now_ += 1000 * kMs;
  EXPECT_FALSE(read(*cache, 500, 1));  // a miss ends the period
  EXPECT_FALSE(read(*cache, 0, 1));
  EXPECT_FALSE(cache->isEnabled());
}

// Expected windows for one list of writes. A disabled cache trims its window to the exact byte
// count, while an enabled one drops whole blocks from the front. Writing 200000 bytes with room
// for 131072 gives a disabled start of 200000 - 131072 = 68928; the enabled cache touches blocks 0
// to 3 and keeps 2 and 3, so it starts at 131072.
struct WindowCase {
  const char* what;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;  // offset, size
  std::uint64_t disabledBegin;
  std::uint64_t disabledEnd;
  std::uint64_t enabledBegin;
  std::uint64_t enabledEnd;
};

// A write that touches or overlaps the window extends it; one that leaves a gap or starts before
// the window replaces it.
TEST_F(RecentWritesCacheTest, WindowFollowsTheWrites) {
  // Capacity: two blocks.
  const WindowCase cases[] = {
      {"touching", {{0, 100}, {100, 100}}, 0, 200, 0, 200},
      {"overlapping", {{0, 100}, {50, 100}}, 0, 150, 0, 150},
      {"inside", {{0, 100}, {10, 10}}, 0, 100, 0, 100},
      {"gap after the end", {{0, 100}, {150, 50}}, 150, 200, 150, 200},
      {"start before the beginning", {{100, 100}, {50, 10}}, 50, 60, 50, 60},
      {"longer than the capacity", {{0, 200000}}, 200000 - 2 * kBlock, 200000, 2 * kBlock, 200000},
      {"growing past the capacity",
       {{0, 100000}, {100000, 100000}},
       200000 - 2 * kBlock,
       200000,
       2 * kBlock,
       200000},
      {"across block boundaries",
       {{kBlock - 10, 20}, {kBlock + 10, kBlock}},
       kBlock - 10,
       2 * kBlock + 10,
       kBlock,  // a third block pushed the first out
       2 * kBlock + 10},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t disabledHits = counter("disabled.hit");
    const std::int64_t enabledHits = counter("enabled.hit");
    const std::int64_t enabledMisses = counter("enabled.miss");

    auto disabled = make(2 * kBlock);
    for (const auto& [offset, size] : c.writes) {
      write(*disabled, offset, size);
    }
    EXPECT_EQ(disabled->cachedOffsetBegin(), c.disabledBegin);
    EXPECT_EQ(disabled->cachedOffsetEnd(), c.disabledEnd);
    EXPECT_FALSE(read(*disabled, c.disabledBegin, c.disabledEnd - c.disabledBegin));
    // The second byte lies beyond the window, and a partly covered read is no hit. That leaves one
    // hit, too few to enable the cache.
    EXPECT_FALSE(read(*disabled, c.disabledEnd - 1, 2));
    EXPECT_EQ(counter("disabled.hit"), disabledHits + 1);
    EXPECT_FALSE(disabled->isEnabled());

    auto enabled = make(2 * kBlock);
    // The three hits made in here count as disabled ones, so the enabled counters taken above
    // still hold, and the disabled count had to be checked before.
    enable(*enabled);
    for (const auto& [offset, size] : c.writes) {
      write(*enabled, offset, size);
    }
    EXPECT_EQ(enabled->cachedOffsetBegin(), c.enabledBegin);
    EXPECT_EQ(enabled->cachedOffsetEnd(), c.enabledEnd);
    EXPECT_LE(enabled->entryCount(), 2u);
    EXPECT_TRUE(read(*enabled, c.enabledBegin, c.enabledEnd - c.enabledBegin));
    EXPECT_FALSE(read(*enabled, c.enabledEnd - 1, 2));
    // With a begin of 0 the subtraction would wrap around, so those cases have one miss instead of
    // two.
    if (c.enabledBegin > 0) {
      EXPECT_FALSE(read(*enabled, c.enabledBegin - 1, 1));
    }
    EXPECT_EQ(counter("enabled.hit"), enabledHits + 1);
    EXPECT_EQ(counter("enabled.miss"), enabledMisses + (c.enabledBegin > 0 ? 2 : 1));
    file_.clear();
  }
}

TEST_F(RecentWritesCacheTest, EntriesExpireAfterTwoSecondsStrictly) {
  auto cache = make(1 << 20);
  enable(*cache);
  const std::int64_t start = now_;
  now_ = start + 500 * kMs;
  write(*cache, 0, 100);  // first entry made at start + 0.5 s
  now_ = start + 1000 * kMs;
  // Covers bytes 100 to 65635: the first part joins block 0, whose entry keeps its earlier time,
  // and the last 100 bytes make block 1.
  write(*cache, 100, kBlock);  // second entry made at start + 1 s
  ASSERT_EQ(cache->entryCount(), 2u);
  now_ = start + 1500 * kMs;
  EXPECT_TRUE(read(*cache, 0, 10));  // a hit in this period keeps it enabled

  now_ = start + 2500 * kMs;
  EXPECT_TRUE(read(*cache, 0, 10)) << "exactly 2 s old still serves";
  EXPECT_EQ(cache->entryCount(), 2u);
  now_ += 1;
  EXPECT_FALSE(read(*cache, 0, 10)) << "1 ns older is dropped";
  EXPECT_TRUE(cache->isEnabled());
  EXPECT_EQ(cache->entryCount(), 1u);
  EXPECT_EQ(cache->cachedOffsetBegin(), kBlock);
  EXPECT_EQ(cache->cachedOffsetEnd(), kBlock + 100);
  EXPECT_TRUE(read(*cache, kBlock, 100));

  // The workers' pass drops the rest once it is old enough.
  now_ = start + 3000 * kMs;
  // Block 1 was made at start + 1 s and is exactly 2 s old, so this pass must leave it.
  cache->dropExpired();
  EXPECT_EQ(cache->entryCount(), 1u);
  now_ += 1;
  cache->dropExpired();
  EXPECT_EQ(cache->entryCount(), 0u);
  EXPECT_EQ(cache->cachedOffsetBegin(), 0u);
  EXPECT_EQ(cache->cachedOffsetEnd(), 0u);
  // Losing the last entry resets the window but not the mode.
  EXPECT_TRUE(cache->isEnabled());
}

TEST_F(RecentWritesCacheTest, ClearKeepsTheCacheEnabled) {
  const std::int64_t dropped = counter("dropped");
  auto cache = make(1 << 20);
  write(*cache, 0, 100);
  cache->clear();
  EXPECT_EQ(cache->cachedOffsetEnd(), 0u);
  EXPECT_EQ(counter("dropped"), dropped) << "a disabled cache holds no entries";

  enable(*cache);
  cache->clear();
  EXPECT_EQ(counter("dropped"), dropped) << "nothing held yet";
  write(*cache, 0, 100);
  cache->clear();
  EXPECT_EQ(counter("dropped"), dropped + 1);
  EXPECT_TRUE(cache->isEnabled());
  EXPECT_EQ(cache->entryCount(), 0u);
  EXPECT_FALSE(read(*cache, 0, 10));
  write(*cache, 0, 100);
  EXPECT_TRUE(read(*cache, 0, 100));
}

TEST_F(RecentWritesCacheTest, CapacityIsRoundedUpToWholeBlocks) {
  // One byte becomes one block, so of the 196608 bytes written just the last 65536 stay in the
  // window.
  auto cache = make(1);
  write(*cache, 0, 3 * kBlock);
  EXPECT_EQ(cache->cachedOffsetBegin(), 2 * kBlock);
  EXPECT_EQ(cache->cachedOffsetEnd(), 3 * kBlock);
}

// EXPECT_DEATH runs the constructor in a child process. GoogleTest runs suites whose name ends in
// DeathTest first, ahead of tests that may start threads.
TEST(RecentWritesCacheDeathTest, ZeroSizeIsABrokenInvariant) {
  EXPECT_DEATH(RecentWritesCache(0), "assertion failed: maxBlocks_ > 0");
}

}  // namespace
