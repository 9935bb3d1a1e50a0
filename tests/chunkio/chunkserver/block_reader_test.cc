/*
 * Drives a BlockReader through a Multiplexer over real sockets and checks the blocks, failure
 * texts and counters that come out. Most tests store a part in a fake chunkserver, script how its
 * replies go wrong, then request blocks and poll until one is complete or the multiplexer throws.
 * The last two tests play the server by hand, writing reply bytes to an accepted socket. A reader
 * must be in the multiplexer to make progress and has to leave it before it is destroyed.
 * Counters, configuration and logger belong to the whole process, so tests compare counter
 * differences and put the other two back in place.
 */
#include "chunkio/block_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "config/configuration.h"
#include "core/clock.h"
#include "core/exception.h"
#include "core/logger.h"
#include "core/stats_registry.h"
#include "net/listen_socket.h"
#include "net/multiplexer.h"
#include "protocol/chunkserver_messages_read.h"
#include "support/fake_chunkserver/fake_chunkserver.h"

namespace {

constexpr std::uint64_t kChunkId = 17;
constexpr std::uint32_t kVersion = 3;

// The registry outlives a single test and is not reset here, so callers note the value first and
// check the difference afterwards.
std::int64_t counter(const char* name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// Part block n of the test's part: every byte of it tells its block and place.
std::vector<std::uint8_t> partBytes(std::uint32_t blocks) {
  std::vector<std::uint8_t> bytes(std::size_t{blocks} * kVyrBlockSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The same place in the next block differs by 37, because 65536 * 11 is 0 modulo 256: byte 0
    // is 0 in block 0, 37 in block 1 and 74 in block 2. A block delivered from the wrong position
    // therefore fails the comparison.
    bytes[i] = static_cast<std::uint8_t>((i >> 16) * 37 + i * 11);
  }
  return bytes;
}

bool holdsPartBlock(const DataCacheBlock& block, const std::vector<std::uint8_t>& bytes,
                    std::uint32_t partBlock) {
  // The size is compared first, so that memcmp never reads beyond a shorter block.
  return block.size() == kVyrBlockSize &&
         std::memcmp(block.data(), bytes.data() + std::size_t{partBlock} * kVyrBlockSize,
                     kVyrBlockSize) == 0;
}

// Holds the multiplexer and the fake server that a test's readers share. Readers belong to the
// test body, while the multiplexer works with their raw pointers.
class BlockReaderTest : public testing::Test {
 protected:
  // The same part in the two forms needed, one for the reader and one for the fake server. Index 1
  // counts from zero: failure texts call this part ec_stripe_3_data_2.
  const ChunkPart kPart = ChunkPart::makeData(3, 1);
  const FakeChunkPart kFakePart = FakeChunkPart::data(3, 1);

  void SetUp() override {
    // A new configuration for each test keeps a test that switches CRC checking off from affecting
    // the next one.
    auto configuration = std::make_unique<Configuration>();
    configuration->checkReadCrc = true;
    setProcessConfiguration(std::move(configuration));
  }
  void TearDown() override {
    // Runs after the test body's locals are gone, so a buffer still counted here was leaked by a
    // reader or a block.
    EXPECT_EQ(blockReaderBlockBufferPool().acquiredBlockBufferCount(), 0u);
  }

  NetworkAddress serverAddress() const { return {server_.ip(), server_.port()}; }

  // The caller owns the reader but the multiplexer now points at it too. End with destroy(), or
  // call remove() before resetting the pointer.
  std::unique_ptr<BlockReader> makeReader(NetworkAddress address) {
    auto reader = std::make_unique<BlockReader>(kChunkId, kVersion, kPart, address);
    multiplexer_.add(reader.get());
    return reader;
  }
  std::unique_ptr<BlockReader> makeReader() { return makeReader(serverAddress()); }
  void destroy(std::unique_ptr<BlockReader>& reader) {
    // Removal comes first; the other order would leave the multiplexer with a dangling pointer.
    multiplexer_.remove(reader.get());
    reader.reset();
  }

  // Polls until the reader holds a block; "" then, else the text of the
  // failure that the multiplexer reports for the reader.
  std::string pollUntilComplete(BlockReader& reader,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Timeout timeout(limit);
    while (!reader.hasCompleteBlock()) {
      // Looked at only between polls, so the wait can exceed the limit by the length of one poll.
      if (timeout.expired()) return "<timeout>";
      try {
        multiplexer_.poll(20'000);
      } catch (const MultiplexableException& e) {
        // Tests keep one reader at a time in the multiplexer, so a failure blamed on anything else
        // is an error.
        EXPECT_EQ(e.multiplexable(), &reader);
        std::string text = e.what();
        auto cause = text.find("caused by: ");
        // Skips the 11 characters of "caused by: ", leaving just the reader's own text for exact
        // comparison. A message without that marker is returned whole.
        return cause == std::string::npos ? text : text.substr(cause + 11);
      }
    }
    return "";
  }
  std::string receiveOne(BlockReader& reader) {
    // Needed once for each block; a request for three blocks takes three calls, with
    // takeCompleteBlock() between them.
    reader.startReceiving();
    return pollUntilComplete(reader);
  }
  // The failure text of reading the first block of a request for `blocks`.
  std::string failureOfRead(std::uint32_t blocks) {
    auto reader = makeReader();
    reader->requestBlocks(0, blocks);
    std::string text;
    // Goes on block by block until one fails, so a fault scripted at block 1 shows up after block
    // 0 was read normally. The result is "" when all blocks arrive.
    for (std::uint32_t n = 0; n < blocks && text.empty(); ++n) {
      text = receiveOne(*reader);
      // Without this the block would stay complete and the next pollUntilComplete() would return
      // at once without reading anything.
      if (text.empty()) reader->takeCompleteBlock();
    }
    destroy(reader);
    return text;
  }

  Multiplexer multiplexer_{8};
  FakeChunkserver server_;
};

TEST_F(BlockReaderTest, HandsOverTheLastBlockOfARequestOnlyAfterItsStatus) {
  auto bytes = partBytes(8);
  server_.storePart(kChunkId, kVersion, kFakePart, bytes);
  auto reader = makeReader();
  std::int64_t requested = counter("BlockReader.blocks.requested");
  std::int64_t used = counter("BlockReader.blocks.used");
  reader->requestBlocks(2, 3);
  reader->requestBlocks(7, 1);  // pipelined in the same stream
  EXPECT_EQ(reader->nextPendingBlockIndex(), 2u);
  // Blocks come in request order across both requests: 2, 3 and 4 from the first, then 7 from the
  // second.
  for (std::uint32_t partBlock : {2u, 3u, 4u, 7u}) {
    SCOPED_TRACE(partBlock);
    ASSERT_EQ(receiveOne(*reader), "");
    DataCacheBlock block = reader->takeCompleteBlock();
    // The part holds every third block of the chunk, starting at 1: part block 2 is chunk block 7,
    // and part block 7 is chunk block 22.
    EXPECT_EQ(block.blockIndex, partBlock * 3 + 1);
    EXPECT_EQ(block.chunkIndex, 0u);
    EXPECT_TRUE(holdsPartBlock(block, bytes, partBlock));
    EXPECT_FALSE(reader->hasCompleteBlock());
  }
  EXPECT_FALSE(reader->hasPendingBlock());
  EXPECT_EQ(counter("BlockReader.blocks.requested") - requested, 4);
  EXPECT_EQ(counter("BlockReader.blocks.used") - used, 4);
  const auto reads = server_.received(cltocs::read::kType);
  // One message per requestBlocks() call, not one per block.
  ASSERT_EQ(reads.size(), 2u);
  destroy(reader);
}

TEST_F(BlockReaderTest, MalformedRepliesFailWithTheirTexts) {
  server_.storePart(kChunkId, kVersion, kFakePart, partBytes(3));
  struct Case {
    FakeReadMalformation malformation;
    int atBlock;
    std::string text;
  };
  const std::string data = "Malformed cstocl::readData message from chunkserver, incorrect ";
  // The expected lengths add up from the fields. Data has 4 bytes of version, 8 of chunk ID, 4
  // each of offset, size, polynomial and CRC, and 65536 of block: 65564. A status has 4 + 8 + 1 =
  // 13.
  const Case cases[] = {
      {FakeReadMalformation::kDataLength, 0,
       "wrong length of cstocl::readData message from chunkserver, (length: 65563, expected: "
       "65564)"},
      {FakeReadMalformation::kStatusLength, 0,
       "wrong length of cstocl::readStatus message from chunkserver, (length: 14, expected: 13)"},
      {FakeReadMalformation::kUnknownType, 0, "unknown message 0x4b3 sent by chunkserver"},
      {FakeReadMalformation::kDataChunkId, 1, data + "chunk ID (got: 18, expected: 17)"},
      {FakeReadMalformation::kStatusChunkId, 0,
       "Malformed cstocl::readStatus message from chunkserver, incorrect chunk ID (got: 18, "
       "expected: 17)"},
      {FakeReadMalformation::kDataSize, 0, data + "size (got: 65535, expected: 65536)"},
      {FakeReadMalformation::kDataOffset, 1, data + "readOffset (got: 131072, expected: 65536)"},
      {FakeReadMalformation::kPolynomial1, 0,
       data + "CRC polynomial (got: 0x1, expected to match: 0x2)"},
      {FakeReadMalformation::kEarlyStatus, 1,
       "cstocl::readStatus from chunkserver received too early"},
      {FakeReadMalformation::kDataInsteadOfStatus, 0,
       "Unexpected cstocl::readData message received from chunkserver while waiting for "
       "cstocl::readStatus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeConnectionScript script;
    script.read.malformation = c.malformation;
    script.read.malformAtBlock = c.atBlock;
    server_.setScript(script);
    // Three blocks let a fault at block 1 fall in the middle, and let the status cases run through
    // to the end of the read.
    EXPECT_EQ(failureOfRead(3), c.text);
  }
}

TEST_F(BlockReaderTest, AnErrorStatusInPlaceOfDataEndsTheRead) {
  // The chunkserver has no such chunk: the status comes where the first
  // block's head was expected.
  EXPECT_EQ(failureOfRead(2), "Status 'No such chunk' sent by chunkserver");
  server_.storePart(kChunkId, kVersion, kFakePart, partBytes(3));
  FakeConnectionScript script;
  script.read.errorAtBlock = 1;
  script.read.errorStatus = 22;
  server_.setScript(script);
  // Block 0 is delivered normally; the error status then takes the place of block 1's data.
  EXPECT_EQ(failureOfRead(3), "Status 'IO error' sent by chunkserver");
}

TEST_F(BlockReaderTest, PolynomialZeroFailsOnlyWhileCrcsAreChecked) {
  auto bytes = partBytes(1);
  server_.storePart(kChunkId, kVersion, kFakePart, bytes);
  FakeConnectionScript script;
  script.read.malformation = FakeReadMalformation::kPolynomial0;
  server_.setScript(script);
  EXPECT_EQ(failureOfRead(1),
            "CRC for polynomial specicied as 0x0 is not implemented by this client");

  // The script stays as it was, so only the configuration differs from the failing read above.
  processConfiguration().checkReadCrc = false;
  auto reader = makeReader();
  reader->requestBlocks(0, 1);
  ASSERT_EQ(receiveOne(*reader), "");
  EXPECT_TRUE(holdsPartBlock(reader->takeCompleteBlock(), bytes, 0));
  destroy(reader);
}

TEST_F(BlockReaderTest, AWrongCrcIsReportedOnAnotherConnection) {
  server_.storePart(kChunkId, kVersion, kFakePart, partBytes(2));
  FakeConnectionScript script;
  script.read.wrongCrcAtBlock = 1;
  server_.setScript(script);
  EXPECT_EQ(failureOfRead(2),
            "CRC mismatch when reading block of chunk #17 version 3 part ec_stripe_3_data_2");
  // The report travels on its own connection, so the read can have failed before the server has
  // received it.
  ASSERT_TRUE(server_.waitForReceived(cltocs::crcMismatch::kType, 1, std::chrono::seconds(5)));
  const auto reports = server_.crcReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].chunkId, kChunkId);
  EXPECT_EQ(reports[0].chunkVersion, kVersion);
  EXPECT_EQ(reports[0].part, kFakePart);
  const auto notices = server_.received(cltocs::crcMismatch::kType);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].connection, server_.received(cltocs::read::kType)[0].connection);
}

TEST_F(BlockReaderTest, AHangingNotifierIsLoggedAndTheReadStillFails) {
  std::ostringstream log;
  std::unique_ptr<LevelAwareLogger> capturing =
      std::make_unique<LevelAwareLogger>(log, kDebug, false);
  // The swap parks the previous logger in `capturing` until the end. Keep to EXPECT in this test:
  // an ASSERT that returned early would leave the global slot with a logger writing to the
  // destroyed `log`.
  std::swap(loggerSlot(), capturing);
  server_.storePart(kChunkId, kVersion, kFakePart, partBytes(1));
  FakeConnectionScript script;
  script.read.wrongCrcAtBlock = 0;
  // Time to make connects hang between the request and its answer.
  script.read.firstByteDelay = std::chrono::milliseconds(300);
  server_.setScript(script);
  auto reader = makeReader();
  reader->requestBlocks(0, 1);
  reader->startReceiving();
  // Connected and the request sent; only then do new connects hang.
  for (int i = 0; i < 250 && server_.received(cltocs::read::kType).empty(); ++i)
    multiplexer_.poll(20'000);
  server_.setConnectMode(FakeConnectMode::kHang);
  std::string address = formatAddress(serverAddress());
  // The caller sees the same text as when the notification succeeds; its failure appears only in
  // the log.
  EXPECT_EQ(pollUntilComplete(*reader),
            "CRC mismatch when reading block of chunk #17 version 3 part ec_stripe_3_data_2");
  EXPECT_NE(log.str().find("[WARNING] Failed to notify chunkserver " + address +
                           " about CRC mismatch in chunk #17: cannot connect with " + address),
            std::string::npos)
      << log.str();
  EXPECT_TRUE(server_.crcReports().empty());
  destroy(reader);
  std::swap(loggerSlot(), capturing);
}

TEST_F(BlockReaderTest, ReleaseGivesAnIdleConnectionToThePool) {
  server_.storePart(kChunkId, kVersion, kFakePart, partBytes(2));
  std::int64_t closed = counter("BlockReader.closed-sockets");
  auto reader = makeReader();
  reader->requestBlocks(0, 1);
  ASSERT_EQ(receiveOne(*reader), "");
  reader->takeCompleteBlock();
  // Must precede release(), which gives away the socket that the multiplexer would be polling.
  multiplexer_.remove(reader.get());
  reader->release();
  reader.reset();
  EXPECT_EQ(counter("BlockReader.closed-sockets"), closed);

  // The next reader for the server reuses the connection.
  auto again = makeReader();
  again->requestBlocks(1, 1);
  ASSERT_EQ(receiveOne(*again), "");
  again->takeCompleteBlock();
  // Still one connection after two readers, which proves that the second took the first one's from
  // the pool.
  EXPECT_EQ(server_.connectionsAccepted(), 1);

  // With a request pending the connection is kept, and closed at the end.
  again->requestBlocks(0, 1);
  again->release();
  EXPECT_TRUE(again->socket().isConnected());
  destroy(again);
  EXPECT_EQ(counter("BlockReader.closed-sockets") - closed, 1);
}

TEST_F(BlockReaderTest, ReconnectDropsWhatIsPendingAndWorksAgain) {
  auto bytes = partBytes(4);
  server_.storePart(kChunkId, kVersion, kFakePart, bytes);
  std::int64_t notFetched = counter("BlockReader.blocks.not-fetched");
  std::int64_t dropped = counter("BlockReader.blocks.dropped");
  auto reader = makeReader();
  reader->requestBlocks(0, 4);
  ASSERT_EQ(receiveOne(*reader), "");
  // The reader stays out of the multiplexer while reconnect() exchanges its connection, and is
  // added again afterwards.
  multiplexer_.remove(reader.get());
  reader->reconnect();
  multiplexer_.add(reader.get());
  // Of four requested blocks, one was complete but never taken, which counts as dropped; the other
  // three had not arrived.
  EXPECT_EQ(counter("BlockReader.blocks.not-fetched") - notFetched, 3);
  EXPECT_EQ(counter("BlockReader.blocks.dropped") - dropped, 1);
  EXPECT_FALSE(reader->hasPendingBlock());
  EXPECT_FALSE(reader->hasCompleteBlock());

  reader->requestBlocks(3, 1);
  ASSERT_EQ(receiveOne(*reader), "");
  EXPECT_TRUE(holdsPartBlock(reader->takeCompleteBlock(), bytes, 3));
  EXPECT_EQ(server_.connectionsAccepted(), 2);
  destroy(reader);
}

TEST_F(BlockReaderTest, DestructionCountsWhatWasLeft) {
  server_.storePart(kChunkId, kVersion, kFakePart, partBytes(4));
  std::int64_t notFetched = counter("BlockReader.blocks.not-fetched");
  std::int64_t dropped = counter("BlockReader.blocks.dropped");
  std::int64_t fetched = counter("BlockReader.blocks.fetched");
  auto reader = makeReader();
  reader->requestBlocks(0, 4);
  ASSERT_EQ(receiveOne(*reader), "");
  reader->takeCompleteBlock();
  ASSERT_EQ(receiveOne(*reader), "");
  destroy(reader);
  // The four blocks split into one taken, one complete but untaken, and two never received.
  // Fetched covers the first two, dropped only the second.
  EXPECT_EQ(counter("BlockReader.blocks.fetched") - fetched, 2);
  EXPECT_EQ(counter("BlockReader.blocks.dropped") - dropped, 1);
  EXPECT_EQ(counter("BlockReader.blocks.not-fetched") - notFetched, 2);
}

// A chunkserver played byte by byte from the test, for answers the fake
// chunkserver never gives.
class ScriptedChunkserverTest : public BlockReaderTest {
 protected:
  std::unique_ptr<AprSocket> acceptReader(BlockReader& reader) {
    std::unique_ptr<AprSocket> peer;
    for (int i = 0; i < 250 && peer == nullptr; ++i) {
      // Both ends run on this thread, so the reader gets a turn to connect between attempts to
      // accept. If nobody connects, the result is null and callers must check it before use.
      multiplexer_.poll(1000);
      peer = listener_.accept(20'000);
    }
    EXPECT_NE(peer, nullptr);
    static_cast<void>(reader);
    return peer;
  }
  static void send(AprSocket& peer, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Fails after a bounded wait instead of hanging. The ASSERT leaves only this helper, not the
      // test. The reader is not polled meanwhile, so what is sent has to fit into the socket
      // buffers.
      ASSERT_TRUE(peer.pollForWrite(5'000'000));
      sent += peer.write(bytes.data() + sent, static_cast<std::uint32_t>(bytes.size() - sent));
    }
  }
  static std::vector<std::uint8_t> readData(std::uint32_t version, std::uint32_t partBlock,
                                            const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t* block = bytes.data() + std::size_t{partBlock} * kVyrBlockSize;
    // A correct reply apart from the version, which the caller picks. The offset is in bytes
    // within the part, so part block 2 gives 131072; the 2 is the polynomial the reader expects,
    // followed by the CRC of the block.
    return FakePacketWriter(cstocl::readData::kType, version)
        .u64(kChunkId)
        .u32(partBlock * kFakeBlockSize)
        .u32(kFakeBlockSize)
        .u32(2)
        .u32(fakeCrc32c(block, kFakeBlockSize))
        .bytes(block, kFakeBlockSize)
        .finish();
  }
  static std::vector<std::uint8_t> readStatus(std::uint8_t status) {
    return FakePacketWriter(cstocl::readStatus::kType, 0).u64(kChunkId).u8(status).finish();
  }

  // Port 0 lets the system choose a free port; boundAddress() tells the reader which one.
  ListenSocketTCP listener_{"127.0.0.1", 0};
};

TEST_F(ScriptedChunkserverTest, TheLastBlockWaitsForTheStatus) {
  auto bytes = partBytes(3);
  auto reader = makeReader(listener_.boundAddress());
  reader->requestBlocks(0, 3);
  auto peer = acceptReader(*reader);
  ASSERT_NE(peer, nullptr);
  // All data is sent up front and the status held back, so the status is the one thing the third
  // block can be waiting for.
  for (std::uint32_t n = 0; n < 3; ++n) send(*peer, readData(1, n, bytes));
  ASSERT_EQ(receiveOne(*reader), "");
  reader->takeCompleteBlock();
  ASSERT_EQ(receiveOne(*reader), "");
  reader->takeCompleteBlock();
  reader->startReceiving();
  EXPECT_EQ(pollUntilComplete(*reader, std::chrono::milliseconds(200)), "<timeout>");
  EXPECT_TRUE(reader->hasPendingBlock());
  send(*peer, readStatus(0));
  // Polls without another startReceiving(), because the receive begun before the timeout is still
  // under way.
  ASSERT_EQ(pollUntilComplete(*reader), "");
  EXPECT_TRUE(holdsPartBlock(reader->takeCompleteBlock(), bytes, 2));
  EXPECT_FALSE(reader->hasPendingBlock());
  destroy(reader);
}

TEST_F(ScriptedChunkserverTest, AReadDataOfAnotherVersionIsRefused) {
  auto bytes = partBytes(1);
  auto reader = makeReader(listener_.boundAddress());
  reader->requestBlocks(0, 1);
  auto peer = acceptReader(*reader);
  ASSERT_NE(peer, nullptr);
  // Chunk ID, offset, size and CRC are all correct here, leaving version 2 as the sole reason for
  // refusal.
  send(*peer, readData(2, 0, bytes));
  EXPECT_EQ(receiveOne(*reader), "expected packet version 1, got 2");
  destroy(reader);
}

}  // namespace
