/*
 * Checks what the reader base class provides by itself, through a subclass whose read() and
 * getStatus() return empty results. It covers how mode bits become flags, which operations are
 * harmless by default, and how recorded throughput expires during maintain().
 */
#include "datacache/file_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/clock.h"

namespace {

// The base's behaviour, seen through the least reader there is.
class BareReader : public FileReader {
 public:
  // The inode 17 and the path are fixed here because the tests compare them; the mode is the one
  // input that varies.
  BareReader(std::uint8_t mode) : FileReader("/dir/file", 17, mode, nullptr) {}

  FileReadResult read(std::uint64_t, std::uint64_t, std::uint64_t, std::uint8_t*,
                      const Timeout&) override {
    return {};
  }
  FileReaderStatus getStatus() override { return {}; }

  using FileReader::recordThroughput;
  bool cachingDisabled() const { return cachingDisabled_; }
  bool prefetchDisabled() const { return prefetchDisabled_; }
};

TEST(FileReaderTest, ModeBitsDisableCachingAndPrefetch) {
  struct Case {
    std::uint8_t mode;
    bool cachingDisabled;
    bool prefetchDisabled;
  };
  // Bit 0x08 turns off prefetch alone, while 0x10 turns off both, since nothing can be prefetched
  // without a cache. The other bits shown, such as 0x20, change neither flag.
  const Case cases[] = {
      {0x01, false, false}, {0x08, false, true}, {0x10, true, true},
      {0x03, false, false}, {0x18, true, true},  {0x20, false, false},
  };
  for (const Case& c : cases) {
    BareReader reader(c.mode);
    EXPECT_EQ(reader.cachingDisabled(), c.cachingDisabled) << int{c.mode};
    EXPECT_EQ(reader.prefetchDisabled(), c.prefetchDisabled) << int{c.mode};
  }
}

TEST(FileReaderTest, BaseOperationsDoNothingAndMaintainExpiresTheThroughput) {
  // shared_from_this(), used below, requires an object owned by a shared_ptr, so a reader on the
  // stack would not do.
  auto reader = std::make_shared<BareReader>(1);
  EXPECT_EQ(reader->inode(), 17u);
  EXPECT_EQ(reader->path(), "/dir/file");
  EXPECT_EQ(reader->throughput(), 0u);
  EXPECT_FALSE(reader->prefetchStep(1000));
  reader->prefetch(0, 1 << 20);
  reader->cancelPrefetch();
  reader->invalidate();
  reader->invalidateRange(0, 100);
  reader->connectAhead(1000);
  EXPECT_EQ(reader->shared_from_this().get(), reader.get());

  // A record made now survives upkeep; one from the past window does not.
  const std::int64_t now = steadyClockNowNs();
  reader->recordThroughput(now, 1'000'000);
  reader->maintain();
  EXPECT_EQ(reader->throughput(), 2'000'000u);

  auto stale = std::make_shared<BareReader>(1);
  stale->recordThroughput(now - 2 * FileReader::kThroughputPeriodNs, 1'000'000);
  // An outdated record still counts here. It is maintain() that removes it, so throughput() alone
  // does not check the age.
  EXPECT_EQ(stale->throughput(), 2'000'000u);
  stale->maintain();
  EXPECT_EQ(stale->throughput(), 0u);
}

}  // namespace
