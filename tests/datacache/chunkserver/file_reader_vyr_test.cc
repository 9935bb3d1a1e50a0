/*
 * Drives the chunk-backed file reader against a fake master and fake chunkservers, checking both
 * what a read returns and how the data was obtained. A typical test registers a file, makes a
 * reader for it, reads, then compares status fields, counters and the requests the fakes recorded.
 * Counters are judged by their difference from a value taken earlier in the same test. Blocks are
 * 64 KiB and a chunk holds 16 of them, 1 MiB, which the expected numbers depend on. Expiry is
 * tested by advancing the clock and then calling maintain(), while the tests of waiting and
 * concurrency use real threads and real delays.
 */
#include "datacache/file_reader_vyr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/read_references.h"
#include "datacache/chunkserver/file_reader_vyr_fixture.h"
#include "protocol/chunkserver_messages_read.h"
#include "protocol/master_messages_chunks.h"
#include "support/eventually.h"

namespace file_reader_vyr_test {
namespace {

using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// The number shows up again in expected values: log lines name the file as /file21, and its chunk
// ids are 21001, 21002 and so on.
constexpr std::uint32_t kInode = 21;
constexpr std::uint32_t kReadRequest = cltocs::read::kType;

// The length arrives with the answer for chunk 0, so even a file without chunks costs one master
// request.
TEST_F(FileReaderVyrTest, AnEmptyFileAsksTheMasterOnceAndReadsNothing) {
  addFile(kInode, 0);
  auto reader = makeReader(kInode);
  const FileReadResult result = readChecked(*reader, 0, 4096);
  EXPECT_EQ(result.bytesRead, 0u);
  EXPECT_TRUE(result.endOfFile);
  EXPECT_EQ(masterRequests(), 1u);
  EXPECT_EQ(chunks.readChunkRequests().front(), std::make_pair(kInode, 0u));
  EXPECT_EQ(reader->getStatus().fileLength, 0u);
}

// One reader serves all rows, so later rows run with the length, blocks and locations that earlier
// rows left behind.
TEST_F(FileReaderVyrTest, ReadsAtPastAndAcrossTheEnd) {
  const std::uint64_t length = kChunkSize + 100'000;
  addFile(kInode, length);
  auto reader = makeReader(kInode);
  struct Case {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t bytesRead;
    bool endOfFile;
  };
  // The rows fit one rule: endOfFile is set when offset + size reaches the length. A read of
  // exactly the whole file therefore reports it although no byte is missing, while the empty read
  // at 12 does not. The row at kChunkSize - 5 takes five bytes from each of two chunks.
  for (const Case& c :
       {Case{0, 1000, 1000, false}, Case{length - 10, 100, 10, true}, Case{length, 10, 0, true},
        Case{length + 5 * kChunkSize, 10, 0, true}, Case{kChunkSize - 5, 10, 10, false},
        Case{0, length, length, true}, Case{12, 0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
    const FileReadResult result = readChecked(*reader, c.offset, c.size);
    EXPECT_EQ(result.bytesRead, c.bytesRead);
    EXPECT_EQ(result.endOfFile, c.endOfFile);
  }
  EXPECT_EQ(reader->getStatus().fileLength, length);
}

TEST_F(FileReaderVyrTest, AHoleReadsAsZerosWithoutChunkserverAndInvalidationAsksAgain) {
  addFile(kInode, 2 * kChunkSize, {0});
  auto reader = makeReader(kInode);
  EXPECT_EQ(readChecked(*reader, 1000, 3 * kBlock, 0, {0}).bytesRead, 3 * kBlock);
  EXPECT_EQ(readChecked(*reader, 5 * kBlock, 100, 0, {0}).bytesRead, 100u);
  EXPECT_TRUE(chunkserver().received(kReadRequest).empty());
  // The first read learned the length and the hole in one request.
  EXPECT_EQ(masterRequests(), 1u);
  // Ten bytes come from the hole and ten from chunk 1, whose location is not known yet, which
  // accounts for the second master request. The check for no chunkserver traffic has to stand
  // before this read, since chunk 1 has data.
  EXPECT_EQ(readChecked(*reader, kChunkSize - 10, 20, 0, {0}).bytesRead, 20u);
  EXPECT_EQ(masterRequests(), 2u);

  // Ten bytes inside chunk 0 are enough to forget what was learned about that chunk, so the next
  // read of it asks the master for index 0 again, although the hole had no cached bytes to drop.
  reader->invalidateRange(100, 10);
  EXPECT_EQ(readChecked(*reader, 0, 10, 0, {0}).bytesRead, 10u);
  EXPECT_EQ(masterRequests(), 3u);
  EXPECT_EQ(chunks.readChunkRequests().back(), std::make_pair(kInode, 0u));
  // Offsets from 2^60 on name no data.
  reader->invalidateRange(std::uint64_t{1} << 60, 10);
  EXPECT_EQ(readChecked(*reader, 0, 10, 0, {0}).bytesRead, 10u);
  EXPECT_EQ(masterRequests(), 3u);
}

// A block stays cached while part of it is unread and leaves with its last byte. The 16 reads of
// 4096 bytes cover one 64 KiB block: the first misses and fetches, the other 15 hit.
TEST_F(FileReaderVyrTest, SmallReadsOfOneBlockFetchItOnceAndItLeavesUsed) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  const std::int64_t hits = counter("blocks.prefetch-hit");
  const std::int64_t misses = counter("blocks.prefetch-miss");
  const std::int64_t fetched = counter("blocks.fetched");
  const std::int64_t used = counter("blocks.used");
  for (std::uint64_t offset = 0; offset < kBlock; offset += 4096) {
    EXPECT_EQ(readChecked(*reader, offset, 4096).bytesRead, 4096u);
    // The last step has offset + 4096 equal to kBlock, so the block has been read to its end and
    // the ready count falls to zero.
    EXPECT_EQ(reader->getStatus().readyBlocks, offset + 4096 < kBlock ? 1u : 0u);
  }
  EXPECT_EQ(counter("blocks.prefetch-hit") - hits, 15);
  EXPECT_EQ(counter("blocks.prefetch-miss") - misses, 1);
  EXPECT_EQ(counter("blocks.fetched") - fetched, 1);
  EXPECT_EQ(counter("blocks.used") - used, 1);
  EXPECT_EQ(chunkserver().received(kReadRequest).size(), 1u);
}

// Under ReadReferences the whole blocks of a read, holes among them, are
// handed over instead of copied, and those of the cache leave it as read;
// the pieces around them are copied as always.
TEST_F(FileReaderVyrTest, WholeBlocksGoByReferenceWhereTheCallerTakesThem) {
  addFile(kInode, 2 * kChunkSize, {1});
  auto reader = makeReader(kInode);
  const std::int64_t used = counter("blocks.used");
  // The read starts 100 bytes before a block border and spans 4 blocks + 300 bytes. That gives a
  // head of 100 copied bytes, two whole data blocks, two whole hole blocks and a tail of 300 - 100
  // = 200 bytes in the hole.
  const std::uint64_t offset = kChunkSize - 2 * kBlock - 100;
  const std::uint64_t size = 4 * kBlock + 300;
  // The filler marks bytes that nobody wrote. The buffer still holding 0xEE at a span's offset
  // proves that the block was handed over and not copied as well.
  std::vector<std::uint8_t> buffer(size, 0xEE);
  {
    ReadReferences::Scope scope(buffer.data(), buffer.size());
    ASSERT_EQ(
        reader->read(offset, size, 0, buffer.data(), Timeout(std::chrono::seconds(5))).bytesRead,
        size);
    const std::vector<ReadReferences::Span>& spans = scope.references().spans();
    // Two data blocks before the chunk's end, then two blocks of the hole.
    ASSERT_EQ(spans.size(), 4u);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const ReadReferences::Span& span = spans[i];
      EXPECT_EQ(span.offset, 100 + i * kBlock);
      EXPECT_EQ(span.size, kBlock);
      // Data spans carry an owner for the cached block behind them. Hole spans have none, as their
      // zeros belong to no cached block.
      EXPECT_EQ(span.owner == nullptr, i >= 2) << i;
      // A step of 4099 does not divide the block size, so the samples drift against 4 KiB borders
      // instead of hitting the same position in each page.
      for (std::uint64_t at = 0; at < kBlock; at += 4099) {
        const std::uint64_t fileOffset = offset + span.offset + at;
        EXPECT_EQ(span.data[at], fileOffset < kChunkSize ? patternByte(fileOffset) : 0);
      }
      EXPECT_EQ(buffer[span.offset], 0xEE) << "copied where a reference was taken";
    }
    EXPECT_EQ(buffer[0], patternByte(offset));
    EXPECT_EQ(buffer[size - 1], 0);
    // The block read in part stays; the two handed over left as used.
    EXPECT_EQ(reader->getStatus().readyBlocks, 1u);
    EXPECT_EQ(counter("blocks.used") - used, 2);

    // The spans stand in for the buffer's bytes until copied in.
    scope.references().materialize();
    EXPECT_TRUE(scope.references().empty());
  }
  for (std::uint64_t i = 0; i < size; ++i) {
    const std::uint64_t at = offset + i;
    ASSERT_EQ(buffer[i], at < kChunkSize ? patternByte(at) : 0) << "offset " << at;
  }
}

// Read-ahead is requested in windows of stripes, here 4 blocks each. The stream is topped up by
// one window as reads drain it, so that a sequential reader keeps finding data under way without a
// new stream.
TEST_F(FileReaderVyrTest, ReadAheadKeepsOneToTwoWindowsInFlightOnOneStream) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  EXPECT_EQ(readChecked(*reader, 0, kBlock, 4 * kMiB).bytesRead, kBlock);
  FileReaderStatus status = reader->getStatus();
  // Two windows of 4 stripes were requested and one was read.
  EXPECT_EQ(status.requestedBlocks, 7);
  EXPECT_EQ(status.streamCount, 1u);
  EXPECT_EQ(status.prefetchOffset, kBlock);
  // The caller asked for 4 MiB of read-ahead, but the range is cut where the file ends: 16 blocks
  // less the one already read leaves 15.
  EXPECT_EQ(status.prefetchSize, kChunkSize - kBlock);
  for (std::uint64_t offset = kBlock; offset < kChunkSize; offset += kBlock) {
    EXPECT_EQ(readChecked(*reader, offset, kBlock, 4 * kMiB).bytesRead, kBlock);
  }
  EXPECT_EQ(reader->getStatus().requestedBlocks, 0);
  // One initial request and continuations of one window each.
  std::vector<std::uint32_t> counts;
  for (const FakeReceivedPacket& packet : chunkserver().received(kReadRequest)) {
    // The read size, before the CRC polynomial mask that ends the packet.
    const std::size_t at = packet.bytes.size() - 8;
    counts.push_back((std::uint32_t{packet.bytes.at(at)} << 24) |
                     (std::uint32_t{packet.bytes.at(at + 1)} << 16) |
                     (std::uint32_t{packet.bytes.at(at + 2)} << 8) | packet.bytes.at(at + 3));
  }
  // The sizes add up to 8 + 4 + 4 = 16 blocks, exactly the chunk, so nothing was requested twice
  // or past the end.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{8 * kBlock, 4 * kBlock, 4 * kBlock}));
}

// A stream belongs to one chunk, so even 200 bytes across a border need two of them: 100 bytes
// from chunk 0 and 100 from chunk 1.
TEST_F(FileReaderVyrTest, AReadOverTwoChunksUsesTwoStreams) {
  addFile(kInode, 3 * kChunkSize);
  auto reader = makeReader(kInode);
  const std::int64_t created = counter("streams.created");
  EXPECT_EQ(readChecked(*reader, kChunkSize - 100, 200).bytesRead, 200u);
  EXPECT_EQ(counter("streams.created") - created, 2);
  // The idle stream of the first chunk made way for the second one.
  EXPECT_EQ(reader->getStatus().streamCount, 1u);
  // Both streams ran over the same connection. The first one had nothing outstanding when it
  // ended, so its connection could serve the second.
  EXPECT_EQ(chunkserver().connectionsAccepted(), 1);
}

// With room for a single stream, opening one for chunk 1 has to push out the stream of chunk 0
// even though it still has stripes on the way. Its outstanding requests go with it, hence the
// final count of zero.
TEST_F(FileReaderVyrTest, StreamsBeyondTheLimitAreDroppedLeastRecentlyUsedFirst) {
  processConfiguration().maxStreamsPerDescriptor = 1;
  addFile(kInode, 2 * kChunkSize);
  auto reader = makeReader(kInode);
  const std::int64_t dropped = counter("streams.dropped");
  // The read-ahead leaves stripes outstanding, so the stream stays busy.
  EXPECT_EQ(readChecked(*reader, 0, 100, kMiB).bytesRead, 100u);
  EXPECT_GT(reader->getStatus().requestedBlocks, 0);
  EXPECT_EQ(readChecked(*reader, kChunkSize, 100).bytesRead, 100u);
  EXPECT_EQ(counter("streams.dropped") - dropped, 1);
  const FileReaderStatus status = reader->getStatus();
  EXPECT_EQ(status.streamCount, 1u);
  EXPECT_EQ(status.requestedBlocks, 0);
}

// A failed attempt is retried inside the same read() call, so the caller sees nothing but success
// or, once its own timeout has passed, an exception. Each retry asks the master again, because the
// failed location was forgotten.
TEST_F(FileReaderVyrTest, UnresponsiveChunkserversAreRetriedUntilTheDeadline) {
  processConfiguration().csHardReadTimeout = 200'000;
  addFile(kInode, kChunkSize);
  FakeConnectionScript stall;
  stall.read.stallAtBlock = 0;
  // The script is chosen by connection number. Connections 0 and 1 stall before the first block
  // and the third one behaves, which makes two failures and three master requests.
  chunkserver().setScriptForConnection(0, stall);
  chunkserver().setScriptForConnection(1, stall);
  auto reader = makeReader(kInode);
  const std::int64_t failed = counter("stripes.failed");
  EXPECT_EQ(readChecked(*reader, 5, 100).bytesRead, 100u);
  EXPECT_EQ(counter("stripes.failed") - failed, 2);
  // Each failed attempt forgot the location: the master was asked again.
  EXPECT_EQ(masterRequests(), 3u);
  // Other messages may be logged as well, so just the lines naming this file are compared: one
  // warning per failed attempt and one note on the recovery.
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    if (line.find("/file21") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], MatchesRegex("\\[WARNING\\] Could not read data from /file21 at offset 5 "
                                     "\\(attempt 1; will retry\\): reading aborted .*"));
  EXPECT_THAT(lines[1], HasSubstr("at offset 5 (attempt 2; will retry): "));
  EXPECT_EQ(lines[2], "[INFO] Recovered from errors when reading /file21 at offset 5");

  // Past the deadline the failure reaches the caller.
  FakeChunkserver stalling;
  stalling.setScript(stall);
  addFile(kInode + 1, kChunkSize, {}, {&stalling});
  auto stalled = makeReader(kInode + 1);
  std::vector<std::uint8_t> buffer(100);
  EXPECT_THROW(stalled->read(0, 100, 0, buffer.data(), Timeout(std::chrono::milliseconds(500))),
               Exception);
  // The baseline was taken before the first read, which contributed two failures. At least two
  // more must come from the stalled file, showing that it was retried before the 500 ms ran out.
  EXPECT_GE(counter("stripes.failed") - failed, 4);
}

// Cached data is tied to the length known when it was requested. Growth makes data across the old
// end unusable but leaves earlier blocks valid; shrinking discards everything.
TEST_F(FileReaderVyrTest, AGrownFileDropsWhatLayPastTheOldEndAndAShrunkOneEverything) {
  addFile(kInode, 100'000);
  auto reader = makeReader(kInode);
  EXPECT_EQ(readChecked(*reader, 0, 10, kMiB).bytesRead, 10u);
  FileReaderStatus status = reader->getStatus();
  EXPECT_EQ(status.readyBlocks, 1u);
  // 100'000 bytes are block 0 and 34'464 bytes of block 1. The read-ahead stops at that end, so a
  // single block remains outstanding.
  EXPECT_EQ(status.requestedBlocks, 1);  // block 1, across the old end

  // Offset 250'000 lies past the length the reader knows, which makes it learn the new length
  // instead of reporting the end of the file.
  addFile(kInode, 300'000);
  EXPECT_EQ(readChecked(*reader, 250'000, 10).bytesRead, 10u);
  status = reader->getStatus();
  EXPECT_EQ(status.fileLength, 300'000u);
  // Block 0 stays; the stream that had block 1 requested went.
  const std::int64_t hits = counter("blocks.prefetch-hit");
  EXPECT_EQ(readChecked(*reader, 20, 10).bytesRead, 10u);
  EXPECT_EQ(counter("blocks.prefetch-hit") - hits, 1);

  chunks.setFileLength(kInode, 50'000);
  // Again an offset past the known length, now 300'000, is what brings the reader to notice the
  // change. A read within the known length is not what this step tests.
  EXPECT_EQ(readChecked(*reader, 400'000, 10).bytesRead, 0u);
  status = reader->getStatus();
  EXPECT_EQ(status.fileLength, 50'000u);
  EXPECT_EQ(status.streamCount, 0u);
  EXPECT_EQ(status.readyBlocks, 0u);
}

// The window is derived from recent throughput: it grows with the amount read and returns to its
// minimum of 4 when the record expires.
TEST_F(FileReaderVyrTest, TheReadWindowFollowsTheThroughputAndFallsBackOnceItExpires) {
  // Holes only: large reads without chunkservers.
  addFile(kInode, 80 * kMiB, [] {
    // One entry per 1 MiB chunk makes the whole 80 MiB file a hole.
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < 80; ++i) all.push_back(i);
    return all;
  }());
  auto reader = makeReader(kInode);
  std::vector<std::uint32_t> windows;
  // A lone read of S bytes measures 2 S per second.
  for (const std::uint64_t size :
       {std::uint64_t{0}, 5 * kMiB, 15 * kMiB, 25 * kMiB, 50 * kMiB, 75 * kMiB}) {
    // Two seconds are enough for the previous read to leave the measurement, so each size is
    // judged alone. Without the step the throughputs would add up.
    advanceClock(2s);
    std::vector<std::uint8_t> buffer(size);
    reader->read(0, size, 0, buffer.data(), Timeout(std::chrono::seconds(20)));
    windows.push_back(reader->getStatus().readWindow);
  }
  // For example, 25 MiB counts as 50 MiB per second and gives 8, and 50 MiB counts as 100 and
  // gives 13.
  EXPECT_THAT(windows, ElementsAre(4, 4, 6, 8, 13, 16));
  advanceClock(1s);
  reader->maintain();
  EXPECT_EQ(reader->getStatus().readWindow, 16u);  // still inside the throughput window
  advanceClock(1s);
  reader->maintain();
  EXPECT_EQ(reader->getStatus().readWindow, 4u);
  // A value of zero shows that this maintenance pass really ran its cleanup and restarted the
  // interval.
  EXPECT_EQ(reader->getStatus().sinceCleanup, 0);
}

TEST_F(FileReaderVyrTest, ReadWindowFormula) {
  struct Case {
    std::uint64_t mibPerSecond;
    std::uint32_t window;
  };
  // The rows fit 3 plus a tenth of the MiB per second, held between 4 and 16. So 100 gives 13, 150
  // would give 18 and is cut to 16, and 0 would give 3 and is raised to 4.
  for (const Case& c : {Case{0, 4}, Case{10, 4}, Case{30, 6}, Case{50, 8}, Case{100, 13},
                        Case{150, 16}, Case{1000, 16}}) {
    EXPECT_EQ(FileReaderVyr::readWindowFor(c.mibPerSecond * kMiB), c.window) << c.mibPerSecond;
  }
}

// When two reads want the same block, the later one waits for the fetch already running instead of
// starting its own. Such a wait still counts as a miss, since the data was not there when the read
// arrived.
TEST_F(FileReaderVyrTest, AReadWaitingForAnotherFetchFindsTheBlockAsAMiss) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 3 * kBlock, 10).bytesRead, 10u);  // learns the length
  FakeConnectionScript slow;
  // The delay is set after the read that learns the length, so that read stays quick. 400 ms
  // leaves time to look at the reader while the fetch is pending.
  slow.read.firstByteDelay = 400ms;
  chunkserver().setScript(slow);
  const std::int64_t hits = counter("blocks.prefetch-hit");
  const std::int64_t misses = counter("blocks.prefetch-miss");
  const std::int64_t fetched = counter("blocks.fetched");

  // The future is declared after the reader and so is destroyed before it. Should an assertion end
  // the test early, its destructor waits for the read while the reader still exists.
  auto first = std::async(std::launch::async, [&] { return readChecked(*reader, 0, 100); });
  ASSERT_TRUE(chunkserver().waitForReceived(kReadRequest, 2, 5000ms));
  // The fetch runs with the lock released: the status shows it, and the
  // maintenance pass leaves the reader alone.
  EXPECT_EQ(reader->getStatus().requestedBlocks, -1);
  advanceClock(1s);
  reader->maintain();
  // The value counts nanoseconds. It still includes the full second the clock was advanced by, so
  // the skipped pass did not reset it.
  EXPECT_GE(reader->getStatus().sinceCleanup, 1'000'000'000);

  // A wait that outlives its deadline fails.
  std::vector<std::uint8_t> buffer(100);
  try {
    // 50 ms is well below the 400 ms delay, so this read gives up while the fetch is still
    // running. The fetch itself goes on and serves the next read.
    reader->read(10, 100, 0, buffer.data(), Timeout(std::chrono::milliseconds(50)));
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutException& e) {
    EXPECT_THAT(e.what(), MatchesRegex("timeout while waiting for read/prefetch to complete "
                                       "\\([0-9]+ milliseconds?\\)"));
  }
  EXPECT_EQ(readChecked(*reader, 200, 100).bytesRead, 100u);
  EXPECT_EQ(first.get().bytesRead, 100u);
  EXPECT_EQ(counter("blocks.fetched") - fetched, 1);
  EXPECT_EQ(counter("blocks.prefetch-hit") - hits, 0);
  // The three misses are the read that fetched, the one that timed out and the one that waited
  // successfully. They share a single fetched block.
  EXPECT_EQ(counter("blocks.prefetch-miss") - misses, 3);
  reader->maintain();
  EXPECT_EQ(reader->getStatus().sinceCleanup, 0);
}

// Reads of different chunks fetch side by side: the second asks its
// chunkserver while the first still waits for its answer.
TEST_F(FileReaderVyrTest, ReadsOfDifferentChunksFetchSideBySide) {
  addFile(kInode, 2 * kChunkSize);
  auto reader = makeReader(kInode);
  ASSERT_EQ(readChecked(*reader, 3 * kBlock, 10).bytesRead, 10u);  // learns the length
  // The read that learned the length already asked for chunk 0. Without skipping the packets up to
  // here, askedFor(0) would be true at once.
  const std::size_t before = chunkserver().received(kReadRequest).size();
  // Whether a read request for chunk `index` came after `before`.
  auto askedFor = [&](std::uint32_t index) {
    const auto packets = chunkserver().received(kReadRequest);
    return std::any_of(packets.begin() + static_cast<std::ptrdiff_t>(before), packets.end(),
                       [&](const FakeReceivedPacket& packet) {
                         FakePacketReader fields{std::span(packet.bytes).subspan(8)};
                         fields.u32();
                         // For inode 21, chunk 0 has the id 21001 and chunk 1 has 21002. The id is
                         // the 64-bit field after the 32-bit one that is read and thrown away.
                         return fields.u64() == 1000 * std::uint64_t{kInode} + index + 1;
                       });
  };
  FakeConnectionScript slow;
  slow.read.firstByteDelay = 2s;
  chunkserver().setScript(slow);

  auto first = std::async(std::launch::async, [&] { return readChecked(*reader, 0, 100); });
  ASSERT_TRUE(eventually([&] { return askedFor(0); }));
  auto second =
      std::async(std::launch::async, [&] { return readChecked(*reader, kChunkSize, 100); });
  ASSERT_TRUE(eventually([&] { return askedFor(1); }));
  // The first answer is held back for 2 s. If it were ready by now, the second request could have
  // been sent after it, and the test would prove nothing about overlap.
  EXPECT_NE(first.wait_for(0s), std::future_status::ready)
      << "the second read asked only once the first had its answer";
  EXPECT_EQ(first.get().bytesRead, 100u);
  EXPECT_EQ(second.get().bytesRead, 100u);
}

// Reads of one reader run side by side (the kernel's read-ahead, threads
// sharing a descriptor): each copies from blocks that another read may finish
// and discard, or an invalidation may drop, at the same time.
TEST_F(FileReaderVyrTest, ConcurrentReadsAndInvalidationsShareTheCachedBlocks) {
  addFile(kInode, 4 * kChunkSize);
  auto reader = makeReader(kInode);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass) {
        // Starting points 512 bytes apart make the threads overlap in the same blocks without
        // reading identical ranges. The stride of 28'672 bytes jumps over data, and the condition
        // keeps each read wholly inside the file, so 4096 bytes are always expected.
        for (std::uint64_t offset = t * 512; offset + 4096 <= 4 * kChunkSize; offset += 4096 * 7) {
          // A failing ASSERT returns from this lambda, ending one thread's work; the joins below
          // still complete.
          ASSERT_EQ(readChecked(*reader, offset, 4096, kMiB).bytesRead, 4096u);
        }
      }
    });
  }
  std::thread invalidations([&] {
    for (int i = 0; i < 20; ++i) {
      reader->invalidateRange(std::uint64_t(i) * kBlock * 11, kBlock);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& thread : readers) {
    thread.join();
  }
  invalidations.join();
}

// In this mode cached data must not outlive the read that brought it. The rest of a block stays
// until the next read begins and is then thrown away, even if that read wants the same block.
TEST_F(FileReaderVyrTest, WithoutCachingEveryReadDiscardsCachedBlocksAndBusyStreams) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode, FileReader::kDirectReadMode);
  const std::int64_t used = counter("blocks.used");
  EXPECT_EQ(readChecked(*reader, 0, 10, kMiB).bytesRead, 10u);
  FileReaderStatus status = reader->getStatus();
  EXPECT_FALSE(status.cachingEnabled);
  EXPECT_FALSE(status.prefetchEnabled);
  EXPECT_EQ(status.readyBlocks, 1u);
  // The read asked for 1 MiB of read-ahead, which the mode suppresses.
  EXPECT_EQ(status.prefetchSize, 0u);
  EXPECT_EQ(readChecked(*reader, 20, 10).bytesRead, 10u);
  // The partly read block went and was fetched again.
  EXPECT_EQ(counter("blocks.used") - used, 1);
  EXPECT_EQ(chunkserver().received(kReadRequest).size(), 2u);
}

// Blocks and locations age separately: a partly read block is gone after 2 s, while the chunk's
// location lasts for 10 s.
TEST_F(FileReaderVyrTest, CleanupDropsStaleBlocksAndExpiredLocations) {
  addFile(kInode, 2 * kChunkSize);
  auto reader = makeReader(kInode);
  EXPECT_EQ(readChecked(*reader, 0, 10).bytesRead, 10u);
  EXPECT_EQ(reader->getStatus().readyBlocks, 1u);
  const std::int64_t unused = counter("blocks.unused");
  const std::int64_t used = counter("blocks.used");
  advanceClock(1s);
  reader->maintain();
  EXPECT_EQ(reader->getStatus().readyBlocks, 1u);
  advanceClock(1s);
  reader->maintain();
  EXPECT_EQ(reader->getStatus().readyBlocks, 0u);
  // The dropped block had delivered ten bytes, so it counts as used although most of it was never
  // read.
  EXPECT_EQ(counter("blocks.used") - used, 1);
  EXPECT_EQ(counter("blocks.unused") - unused, 0);

  // Locations stay cached for 10 s: a new stream of chunk 0 needs no
  // master request, one of chunk 1 after the expiry does.
  EXPECT_EQ(readChecked(*reader, kChunkSize, 10).bytesRead, 10u);
  EXPECT_EQ(masterRequests(), 2u);
  // Block 0 was dropped and block 2 was never fetched, so this needs the chunkserver, yet the
  // location of chunk 0 from the first read is still valid.
  EXPECT_EQ(readChecked(*reader, 2 * kBlock, 10).bytesRead, 10u);
  EXPECT_EQ(masterRequests(), 2u);
  advanceClock(10s);
  reader->maintain();
  EXPECT_EQ(readChecked(*reader, kChunkSize + 3 * kBlock, 10).bytesRead, 10u);
  EXPECT_EQ(masterRequests(), 3u);
  EXPECT_EQ(chunks.readChunkRequests().back(), std::make_pair(kInode, 1u));
}

TEST_F(FileReaderVyrTest, AnErasureCodedFileReadsWhole) {
  std::vector<std::unique_ptr<FakeChunkserver>> servers;
  std::vector<FakeChunkserver*> raw;
  for (int i = 0; i < 6; ++i) {
    servers.push_back(std::make_unique<FakeChunkserver>());
    raw.push_back(servers.back().get());
  }
  // This is 1'245'201 bytes: a full chunk and a second one that ends 17 bytes into its fourth
  // block, so short final stripes are covered too.
  const std::uint64_t length = kChunkSize + 3 * kBlock + 17;
  chunks.setFileLength(kInode, length);
  for (std::uint32_t index = 0; index < 2; ++index) {
    const std::uint64_t begin = index * kChunkSize;
    std::vector<std::uint8_t> data(std::min(kChunkSize, length - begin));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = patternByte(begin + i);
    fakePreloadStripes(raw, 500 + index, kVersion, 4, data);
    chunks.setChunk(kInode, index, FakeChunk{500 + index, kVersion, fakeStripeLocations(raw, 4)});
  }
  auto reader = makeReader(kInode);
  // Five reads cover the file. The one at 900'000 crosses the chunk border at 1'048'576, and the
  // last returns the remaining 45'201 bytes.
  for (std::uint64_t offset = 0; offset < length; offset += 300'000) {
    EXPECT_EQ(readChecked(*reader, offset, 300'000, 2 * kMiB).bytesRead,
              std::min<std::uint64_t>(300'000, length - offset));
  }
}

// The scripted failure answers one request. The second read succeeds on the same reader, so an
// error must not be remembered or leave the reader locked.
TEST_F(FileReaderVyrTest, MasterFailuresPropagateAndLeaveTheReaderUsable) {
  addFile(kInode, kChunkSize);
  auto reader = makeReader(kInode);
  master->script(cltoma::readChunk::kType,
                 fake_master::Action::status(VyrStatus::kNoSuchFileOrDirectory));
  std::vector<std::uint8_t> buffer(10);
  EXPECT_ANY_THROW(reader->read(0, 10, 0, buffer.data(), Timeout(std::chrono::seconds(5))));
  EXPECT_EQ(readChecked(*reader, 0, 10).bytesRead, 10u);
}

}  // namespace
}  // namespace file_reader_vyr_test
