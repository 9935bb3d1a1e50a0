// Background prefetch and connect-ahead of the chunkserver-held reader: steps
// called directly, and the stripe prefetch service's workers running them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/exception.h"
#include "datacache/chunkserver/file_reader_vyr_fixture.h"
#include "datacache/stripe_prefetch_service.h"
#include "protocol/chunkserver_messages_read.h"
#include "support/eventually.h"

namespace file_reader_vyr_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr std::uint32_t kInode = 41;
constexpr std::uint32_t kReadRequest = cltocs::read::kType;
// Long enough that a step fails by time only where a test passes a shorter limit.
constexpr std::uint64_t kStepTimeoutUs = 5'000'000;

// The prefetch counters, read together to compare before and after.
struct PrefetchCounters {
  PrefetchCounters() {
    for (const char* name : {"total", "cold", "warm", "draining"}) {
      values[name] = counter(std::string("stripes.prefetched.") + name);
    }
  }
  // Takes a second snapshot and keeps only the counters that moved. An expected map therefore also
  // states that the counters it leaves out stood still.
  std::map<std::string, std::int64_t> delta() const {
    std::map<std::string, std::int64_t> changed;
    for (const auto& [name, value] : PrefetchCounters().values) {
      if (value != values.at(name)) {
        changed[name] = value - values.at(name);
      }
    }
    return changed;
  }
  std::map<std::string, std::int64_t> values;
};

using Window = std::pair<std::uint64_t, std::uint64_t>;

// The window as a half-open range of file offsets; it is empty when both ends are equal.
Window windowOf(FileReader& reader) {
  const FileReaderStatus status = reader.getStatus();
  return {status.prefetchOffset, status.prefetchOffset + status.prefetchSize};
}

class FileReaderVyrPrefetchTest : public FileReaderVyrTest {
 protected:
  // Runs after the base constructor, which sets a minimum of 1 MiB. Without the lower value a wish
  // for one block would be widened to 16, and the windows expected below would not hold.
  FileReaderVyrPrefetchTest() { processConfiguration().prefetchMinRequestSize = kBlock; }

  std::size_t readRequests() { return chunkserver().received(kReadRequest).size(); }
};

TEST_F(FileReaderVyrPrefetchTest, AWindowPastTheEndBecomesEmpty) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 0, 10).bytesRead, 10u);
  // The wish covers 2 to 3 MiB of a file of 1 MiB. The step leaves both ends of the window at the
  // file's length and returns false, which means that it fetched nothing.
  reader->prefetch(2 * kChunkSize, kChunkSize);
  const std::size_t requests = readRequests();
  EXPECT_FALSE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(windowOf(*reader), Window(kChunkSize, kChunkSize));
  EXPECT_EQ(readRequests(), requests);
}

TEST_F(FileReaderVyrPrefetchTest, AWindowOfCachedBlocksIsPassedWithoutChunkserverContact) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 0, 10).bytesRead, 10u);
  // The read of 10 bytes put the whole of block 0 in the cache, so the step only moves the
  // window's start from 0 to 65536.
  reader->prefetch(0, kBlock);
  const std::size_t requests = readRequests();
  EXPECT_FALSE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(windowOf(*reader), Window(kBlock, kBlock));
  EXPECT_EQ(readRequests(), requests);
}

TEST_F(FileReaderVyrPrefetchTest, AWindowStartingInAHoleStays) {
  addFile(kInode, 2 * kChunkSize, {0});
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 0, 10, 0, {0}).bytesRead, 10u);
  // The window reaches 100 bytes into chunk 1, which exists, yet the step does not skip ahead to
  // it: unlike cached blocks, a hole at the start leaves the window where it is.
  reader->prefetch(100, kChunkSize);
  EXPECT_FALSE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(windowOf(*reader), Window(100, 100 + kChunkSize));
  EXPECT_TRUE(chunkserver().received(kReadRequest).empty());
}

TEST_F(FileReaderVyrPrefetchTest, StepsReadTheWindowStripeByStripeUntilItIsExhausted) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  // Reads from the last block, so that blocks 0 and 1 are still missing from the cache when the
  // steps begin.
  ASSERT_EQ(readChecked(*reader, kChunkSize - 10, 10).bytesRead, 10u);
  reader->prefetch(0, 2 * kBlock);
  const PrefetchCounters before;
  const std::int64_t fetched = counter("blocks.fetched");
  // The first step is cold: it requests both blocks and reads one, which leaves one in flight. The
  // second is warm because its block is already on the way, and the third finds an empty window.
  EXPECT_TRUE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(windowOf(*reader), Window(kBlock, 2 * kBlock));
  EXPECT_EQ(reader->getStatus().requestedBlocks, 1);
  EXPECT_TRUE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(windowOf(*reader), Window(2 * kBlock, 2 * kBlock));
  EXPECT_FALSE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(before.delta(),
            (std::map<std::string, std::int64_t>{{"total", 2}, {"cold", 1}, {"warm", 1}}));
  EXPECT_EQ(counter("blocks.fetched") - fetched, 2);
  // The reads find what the steps fetched.
  const std::int64_t hits = counter("blocks.prefetch-hit");
  EXPECT_EQ(readChecked(*reader, 0, 2 * kBlock).bytesRead, 2 * kBlock);
  EXPECT_EQ(counter("blocks.prefetch-hit") - hits, 2);
  // One request came from the read at the end of the chunk and one from the first step; the second
  // step and the final read needed none.
  EXPECT_EQ(readRequests(), 2u);
}

TEST_F(FileReaderVyrPrefetchTest, AStreamRequestedOutsideTheWindowIsDrained) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 0, kBlock, kMiB).bytesRead, kBlock);
  // Two windows of 4 blocks were requested and the read took block 0, so blocks 1 to 7 are still
  // in flight.
  ASSERT_EQ(reader->getStatus().requestedBlocks, 7);
  reader->prefetch(14 * kBlock, kBlock);
  const PrefetchCounters before;
  // Block 14 is not among the blocks in flight. The step reads one of those first, which counts as
  // draining, and leaves both the window and the number of requests unchanged.
  EXPECT_TRUE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(before.delta(), (std::map<std::string, std::int64_t>{{"total", 1}, {"draining", 1}}));
  EXPECT_EQ(reader->getStatus().requestedBlocks, 6);
  EXPECT_EQ(windowOf(*reader), Window(14 * kBlock, 15 * kBlock));
  EXPECT_EQ(readRequests(), 1u);
}

TEST_F(FileReaderVyrPrefetchTest, PrefetchSetsTheWindowWithinTheRequestSizes) {
  processConfiguration().prefetchMinRequestSize = kMiB;
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  // The size is raised to the minimum of 1 MiB while the offset stays at 7, not rounded to a
  // block. Below, 200 MiB is cut to the maximum of 100, and a size of 0 leaves the earlier window
  // in place.
  reader->prefetch(7, 1);
  EXPECT_EQ(windowOf(*reader), Window(7, 7 + kMiB));
  reader->prefetch(0, 200 * kMiB);
  EXPECT_EQ(windowOf(*reader), Window(0, 100 * kMiB));
  reader->prefetch(kMiB, 0);
  EXPECT_EQ(windowOf(*reader), Window(0, 100 * kMiB));

  ASSERT_EQ(readChecked(*reader, kChunkSize - 10, 10).bytesRead, 10u);
  reader->prefetch(0, kMiB);
  reader->cancelPrefetch();
  EXPECT_FALSE(reader->prefetchStep(kStepTimeoutUs));
  EXPECT_EQ(readRequests(), 1u);

  // In random access mode a wish is dropped at once, so the window stays at its initial 0 to 0.
  auto random = makeReader(kInode, FileReader::kRandomAccessMode);
  random->prefetch(0, 5 * kMiB);
  EXPECT_EQ(windowOf(*random), Window(0, 0));
  EXPECT_FALSE(random->prefetchStep(kStepTimeoutUs));
}

TEST_F(FileReaderVyrPrefetchTest, WorkersReadAheadOfSequentialReads) {
  const std::uint64_t length = 6 * kChunkSize + 1234;
  addFile(kInode, length);
  StripePrefetchService service(2, kStepTimeoutUs);
  // The service is declared before the reader that gets a pointer to it, so this reference to the
  // reader is released first.
  auto reader = makeReader(kInode, 1, &service);
  const PrefetchCounters before;
  const std::int64_t hits = counter("blocks.prefetch-hit");
  constexpr std::uint64_t kReadSize = 256 * 1024;
  for (std::uint64_t offset = 0; offset < length; offset += kReadSize) {
    ASSERT_EQ(readChecked(*reader, offset, kReadSize, 2 * kMiB).bytesRead,
              std::min(kReadSize, length - offset));
  }
  // How many stripes the workers fetch before the reads get there depends on timing, so only
  // growth is checked. A counter that did not move is absent from the map and reads as 0.
  EXPECT_GT(before.delta()["total"], 0);
  EXPECT_GT(before.delta()["warm"], 0);
  EXPECT_GT(counter("blocks.prefetch-hit") - hits, 0);
}

// A read queues the reader for the workers only where a step would fetch
// something: random reads would otherwise wake a worker each, to take the
// reader's lock and give up. With no workers the queue keeps what it got.
TEST_F(FileReaderVyrPrefetchTest, AReadQueuesPrefetchWorkOnlyWhereAStepWouldFetch) {
  constexpr std::uint64_t kSmall = 4096;
  struct Read {
    std::uint64_t offset;
    std::uint64_t readAhead;
  };
  const struct {
    const char* what;
    std::vector<Read> reads;
    bool queued;
  } cases[] = {
      {"no read-ahead", {{0, 0}}, false},
      {"a window of blocks not read yet", {{0, 2 * kBlock}}, true},
      {"a window of cached blocks", {{kBlock, 0}, {0, kBlock}}, false},
      // An earlier read in block 2 marks block 3 as where the program reads
      // on its own.
      {"a window that ends where an earlier read went on",
       {{2 * kBlock + 100, 0}, {kBlock + 100, 2 * kBlock}},
       false},
      {"a window past the end of the file", {{3 * kChunkSize - kSmall, kBlock}}, false},
  };
  addFile(kInode, 3 * kChunkSize);
  for (const auto& c : cases) {
    // The service and the reader are new for each case, so a reference left in one queue cannot
    // count for the next case.
    StripePrefetchService service(0, kStepTimeoutUs);
    auto reader = makeReader(kInode, 1, &service);
    for (const Read& read : c.reads) {
      ASSERT_EQ(readChecked(*reader, read.offset, kSmall, read.readAhead).bytesRead, kSmall)
          << c.what;
    }
    // The test holds one reference, so a second one means that the service has the reader in its
    // queue.
    EXPECT_EQ(reader.use_count() > 1, c.queued) << c.what;
    // What a worker's step would have done: fetch a stripe, or give up
    // without asking a chunkserver.
    const std::size_t requests = readRequests();
    // The test stands in for the worker: the step must return true exactly where the read queued
    // the reader.
    EXPECT_EQ(reader->prefetchStep(kStepTimeoutUs), c.queued) << c.what;
    if (!c.queued) {
      EXPECT_EQ(readRequests(), requests) << c.what;
    }
  }
}

// Random reads side by side: a read that ends while another one's fetch is
// under way leaves that fetch to its own read and queues no step, which would
// only wake a worker to wait for the fetch and give up.
TEST_F(FileReaderVyrPrefetchTest, AReadQueuesNoStepForAnotherReadsFetch) {
  addFile(kInode, 2 * kChunkSize);
  StripePrefetchService service(0, kStepTimeoutUs);
  auto reader = makeReader(kInode, 1, &service);
  // A block of chunk 1 in the cache, with most of it not read yet.
  ASSERT_EQ(readChecked(*reader, kChunkSize, 4096).bytesRead, 4096u);
  ASSERT_EQ(reader.use_count(), 1);
  FakeConnectionScript slow;
  // The delay keeps the fetch of chunk 0 open long enough for the other read to begin and end
  // meanwhile.
  slow.read.firstByteDelay = std::chrono::milliseconds(500);
  chunkserver().setScript(slow);
  const std::size_t requests = readRequests();
  auto fetching = std::async(std::launch::async, [&] { return readChecked(*reader, 0, 4096); });
  // Goes on only when the chunkserver has the request; otherwise the second read could finish
  // before the fetch began.
  ASSERT_TRUE(eventually([&] { return readRequests() > requests; }));
  // Offset 8192 lies in the block of chunk 1 that the first read cached, so this read can end
  // without waiting for the slow server.
  ASSERT_EQ(readChecked(*reader, kChunkSize + 8192, 4096).bytesRead, 4096u);
  // Proves that the two reads did overlap, without which the reference count below would say
  // nothing.
  EXPECT_NE(fetching.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(reader.use_count(), 1) << "queued for a step while another read fetched";
  EXPECT_EQ(fetching.get().bytesRead, 4096u);
  EXPECT_EQ(reader.use_count(), 1);
}

// A read that reaches a chunk whose location a step is asking the master for
// waits for that answer: the chunk is asked for once and read through one
// stream, the one the step built.
TEST_F(FileReaderVyrPrefetchTest, AReadOfAChunkWhoseLocationAStepAsksForWaitsForTheAnswer) {
  addFile(kInode, 2 * kChunkSize);
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 0, 10).bytesRead, 10u);
  reader->prefetch(kChunkSize, kBlock);
  const auto locationRequests = [&] { return master->received(cltoma::readChunk::kType).size(); };
  const std::size_t asked = locationRequests();
  const std::int64_t streams = counter("streams.created");
  // The late answer holds the step at the master while the read below arrives at the same chunk.
  master->script(cltoma::readChunk::kType, fake_master::Action::defaultReply().after(300ms));
  auto step = std::async(std::launch::async, [&] { return reader->prefetchStep(kStepTimeoutUs); });
  ASSERT_TRUE(eventually([&] { return locationRequests() > asked; }));
  EXPECT_EQ(readChecked(*reader, kChunkSize, 100).bytesRead, 100u);
  // Waits for the step to end before the counters are compared, and rethrows an exception it may
  // have ended with.
  step.get();
  EXPECT_EQ(locationRequests(), asked + 1);
  EXPECT_EQ(counter("streams.created") - streams, 1);
  // Chunk 0's idle stream made way for it.
  EXPECT_EQ(reader->getStatus().streamCount, 1u);
}

TEST_F(FileReaderVyrPrefetchTest, AFailedStepDropsTheStreamAndTheWish) {
  addFile(kInode, kChunkSize);
  FakeConnectionScript stall;
  stall.read.stallAtBlock = 1;
  chunkserver().setScript(stall);
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 0, 10).bytesRead, 10u);
  reader->prefetch(kBlock, kMiB);
  const std::int64_t failed = counter("stripes.failed");
  // The limit of 200 ms keeps the test short, as the stalled server would hold the step until its
  // time runs out.
  EXPECT_THROW(reader->prefetchStep(200'000), TimeoutException);
  EXPECT_EQ(counter("stripes.failed") - failed, 1);
  EXPECT_EQ(reader->getStatus().streamCount, 0u);
  // The window went with the stream, so the next step returns false at once instead of running
  // into the same stall again.
  EXPECT_FALSE(reader->prefetchStep(kStepTimeoutUs));
}

TEST_F(FileReaderVyrPrefetchTest, ConnectAheadPreparesTheFirstRead) {
  addFile(kInode, 0);
  auto empty = makeReader(kInode);
  // Connecting ahead still learns the length of an empty file but has no chunk to build a stream
  // for. A file that starts with a hole behaves alike below, although its chunk 1 exists.
  empty->connectAhead(1'000'000);
  EXPECT_EQ(empty->getStatus().fileLength, 0u);
  EXPECT_EQ(empty->getStatus().streamCount, 0u);

  addFile(kInode + 1, 2 * kChunkSize, {0});
  auto hole = makeReader(kInode + 1);
  hole->connectAhead(1'000'000);
  EXPECT_EQ(hole->getStatus().fileLength, 2 * kChunkSize);
  EXPECT_EQ(hole->getStatus().streamCount, 0u);
  EXPECT_TRUE(chunkserver().received(kReadRequest).empty());

  addFile(kInode + 2, kChunkSize + 5);
  auto ready = makeReader(kInode + 2);
  const std::size_t asked = masterRequests();
  ready->connectAhead(1'000'000);
  EXPECT_EQ(masterRequests(), asked + 1);
  EXPECT_EQ(ready->getStatus().requestedBlocks, 8);  // two windows of 4
  // The request may reach the server after connectAhead() has returned, hence the wait.
  ASSERT_TRUE(chunkserver().waitForReceived(kReadRequest, 1, 5000ms));
  // The three blocks are among the eight already requested, so the read adds no request to the
  // chunkserver or the master.
  EXPECT_EQ(readChecked(*ready, 0, 3 * kBlock).bytesRead, 3 * kBlock);
  EXPECT_EQ(readRequests(), 1u);
  EXPECT_EQ(masterRequests(), asked + 1);
}

TEST_F(FileReaderVyrPrefetchTest, ConnectAheadFailsWhenTheConnectsDoNotComplete) {
  // Declared before the reader, so it outlives the reader's attempts to connect to it.
  FakeChunkserver hanging;
  hanging.setConnectMode(FakeConnectMode::kHang);
  addFile(kInode, kChunkSize, {}, {&hanging});
  auto reader = makeReader(kInode);
  try {
    reader->connectAhead(100'000);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // addFile() numbers chunk 0 of inode 41 as 41001. Only the start of the message is compared,
    // which leaves the cause after it open.
    EXPECT_THAT(e.what(), StartsWith("failed to prefetch data for chunk #" +
                                     std::to_string(1000 * kInode + 1)));
  }
}

}  // namespace
}  // namespace file_reader_vyr_test
