/*
 * Drives FileReader::Stream directly, with no file reader around it, against fake chunkservers. A
 * test places a chunk with layout(), asks for blocks with requestBlocks(), and takes stripes off
 * the front of what is in flight with readStripes(). After each move it compares
 * requestedBlockRange(), a half-open pair of block indices within the chunk. The order of the
 * calls matters, since each expected range follows from the requests and reads before it.
 */
#include "datacache/file_reader_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chunkio/data_cache_block.h"
#include "config/configuration.h"
#include "core/clock.h"
#include "core/stats_registry.h"
#include "support/fake_chunkserver/fake_chunkserver.h"

namespace {

using namespace std::chrono_literals;
using Range = std::pair<std::uint32_t, std::uint32_t>;

constexpr std::uint64_t kChunkId = 55;
constexpr std::uint32_t kVersion = 2;

// The counters belong to the whole process and keep what earlier tests added, so tests compare
// differences and not totals.
std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter("FileReaderVyr." + name).value();
}

class FileReaderStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    auto configuration = std::make_unique<Configuration>();
    configuration->csReadTimeout = 1'000'000;
    configuration->csHardReadTimeout = 5'000'000;
    configuration->csTcpRto = 1'000'000;
    configuration->csConnectTimeout = 1'000'000;
    setProcessConfiguration(std::move(configuration));
  }

  // The chunk stored as EC(k)+0 over k servers (k = 1: one copy).
  ChunkLocationInfo layout(unsigned k, std::uint32_t stripes) {
    // The content is the same byte throughout because these tests check ranges, not data.
    // layout(3, 8) makes 24 blocks, 8 on each of three servers.
    std::vector<std::uint8_t> data(std::size_t{stripes} * k * kVyrBlockSize, 7);
    // The plain pointers stay valid while servers_ grows, since the vector moves its unique_ptrs
    // and not the servers. Entry i is the server that holds part i.
    std::vector<FakeChunkserver*> raw;
    ChunkLocationInfo location{kChunkId, kVersion, {}};
    for (unsigned i = 0; i < k; ++i) {
      servers_.push_back(std::make_unique<FakeChunkserver>());
      raw.push_back(servers_.back().get());
      location.locations.push_back({{servers_.back()->ip(), servers_.back()->port()},
                                    k == 1 ? ChunkPart::standard()
                                           : ChunkPart::makeData(static_cast<std::uint8_t>(k),
                                                                 static_cast<std::uint8_t>(i))});
    }
    if (k == 1) {
      fakePreloadCopies(raw, kChunkId, kVersion, data);
    } else {
      fakePreloadStripes(raw, kChunkId, kVersion, k, data);
    }
    return location;
  }

  // One call takes one stripe, which is a single block for k = 1 and three blocks for k = 3. Each
  // stripe gets its own 5 seconds.
  void readStripes(FileReader::Stream& stream, int count) {
    for (int i = 0; i < count; ++i) {
      stream.stripeReader_->readStripe(Timeout(5s));
    }
  }

  std::vector<std::unique_ptr<FakeChunkserver>> servers_;
};

TEST_F(FileReaderStreamTest, AHoleHasNoStripeReaderAndNothingRequested) {
  const std::int64_t created = counter("streams.created");
  FileReader::Stream stream(4, ChunkLocationInfo{kEmptyChunkId, 0, {}});
  EXPECT_EQ(counter("streams.created") - created, 1);
  EXPECT_EQ(stream.chunkIndex, 4u);
  // A hole counts as a created stream but has a null stripeReader_, so code that goes through it
  // must check first.
  EXPECT_EQ(stream.stripeReader_, nullptr);
  EXPECT_FALSE(stream.hasBlocksRequested());
  EXPECT_FALSE(stream.hasBlockRequested(0));
  EXPECT_EQ(stream.requestedBlockRange(), Range(0, 0));
}

TEST_F(FileReaderStreamTest, OneToTwoWindowsStayInFlight) {
  FileReader::Stream stream(0, layout(1, 32));
  const std::int64_t total = counter("enqueued-requests.total");
  const std::int64_t initial = counter("enqueued-requests.initial");
  const std::int64_t continuation = counter("enqueued-requests.continuation");

  stream.requestBlocks(5, 30, 4);  // two windows from block 5
  EXPECT_EQ(stream.requestedBlockRange(), Range(5, 13));
  stream.requestBlocks(5, 30, 4);  // more than a window in flight
  EXPECT_EQ(stream.requestedBlockRange(), Range(5, 13));
  // Takes blocks 5 to 8 and leaves 9 to 12, exactly one window, which is few enough for the next
  // call to add four more, up to 17.
  readStripes(stream, 4);
  stream.requestBlocks(9, 30, 4);  // one window left: one more
  EXPECT_EQ(stream.requestedBlockRange(), Range(9, 17));
  // Leaves blocks 15 and 16. A full window more would end at 21, so the limit of 19 cuts it to two
  // blocks.
  readStripes(stream, 6);
  stream.requestBlocks(15, 19, 4);  // up to the end of the range only
  EXPECT_EQ(stream.requestedBlockRange(), Range(15, 19));
  readStripes(stream, 1);
  stream.requestBlocks(16, 19, 4);  // the range is requested to its end
  EXPECT_EQ(stream.requestedBlockRange(), Range(16, 19));
  stream.requestBlocks(16, 30, 0);  // window 0 adds nothing
  EXPECT_EQ(stream.requestedBlockRange(), Range(16, 19));
  // The three requests are 5 to 13 as the initial one, then 13 to 17 and 17 to 19 as
  // continuations; the other calls so far sent nothing.
  EXPECT_EQ(counter("enqueued-requests.total") - total, 3);
  EXPECT_EQ(counter("enqueued-requests.initial") - initial, 1);
  EXPECT_EQ(counter("enqueued-requests.continuation") - continuation, 2);
  readStripes(stream, 3);
  EXPECT_FALSE(stream.hasBlocksRequested());

  stream.requestBlocks(20, 30, 0);  // window 0 from nothing: one stripe
  EXPECT_EQ(stream.requestedBlockRange(), Range(20, 21));
  readStripes(stream, 1);
  stream.requestBlocks(21, 23, 4);  // a short range: what it needs
  EXPECT_EQ(stream.requestedBlockRange(), Range(21, 23));
  readStripes(stream, 2);
  stream.stripeReader_->cancel();
}

TEST_F(FileReaderStreamTest, WideStripesCountInBlocksOfTheChunk) {
  FileReader::Stream stream(1, layout(3, 8));
  EXPECT_FALSE(stream.hasBlocksRequested());
  // The window counts stripes, not blocks. Block 7 lies in stripe 2, which starts at block 6, and
  // two windows of two stripes end before block 18, short of the limit of 20.
  stream.requestBlocks(7, 20, 2);  // stripes 2 to 5: blocks 6 to 17
  EXPECT_TRUE(stream.hasBlocksRequested());
  EXPECT_EQ(stream.requestedBlockRange(), Range(6, 18));
  EXPECT_FALSE(stream.hasBlockRequested(5));
  EXPECT_TRUE(stream.hasBlockRequested(6));
  EXPECT_TRUE(stream.hasBlockRequested(17));
  EXPECT_FALSE(stream.hasBlockRequested(18));
  readStripes(stream, 4);
}

TEST_F(FileReaderStreamTest, AContinuationMustIncludeTheBlockAsked) {
  FileReader::Stream stream(0, layout(1, 8));
  // Two windows of one block put blocks 0 and 1 in flight. Going on from there for block 5 would
  // skip blocks 2 to 4, so the stream asserts instead.
  stream.requestBlocks(0, 8, 1);
  EXPECT_DEATH(stream.requestBlocks(5, 8, 1),
               "assertion failed: hasBlockRequested\\(blockIndex\\)");
}

}  // namespace
