/*
 * Drives a block writer against in-process fake chunkservers and checks both ends: the packets a
 * server received and the completions or failures the client side recorded. Most tests build a
 * writer over part locations, hand it to a worker as a raw pointer, post blocks to that worker and
 * wait on a recorder. They then clear the worker's connections before touching the writer from the
 * test thread or destroying it. Some tests skip the worker and feed status packets straight into
 * the writer, which makes the order of events exact. Counters are shared by the whole process, so
 * expectations compare a value taken before a step with the one after it.
 */
#include "chunkio/block_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chunkio/connection_event_worker.h"
#include "chunkio/connection_pool.h"
#include "core/exceptions.h"
#include "core/stats_registry.h"
#include "protocol/chunkserver_messages_write.h"
#include "support/failure_text.h"
#include "support/fake_chunkserver/fake_chunkserver.h"
#include "support/fake_chunkserver/fake_wire.h"
#include "write_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kChunkId = 17;
constexpr std::uint32_t kVersion = 5;
// Both limits are in microseconds, 3 and 10 seconds. They are far above what a local exchange
// takes, so a test that wants a timeout passes its own shorter limit.
constexpr std::int64_t kConnectTimeoutUs = 3'000'000;
constexpr std::int64_t kNoDataTimeoutUs = 10'000'000;

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// The fields of a received packet after its header and version word.
FakePacketReader fieldsOf(const FakeReceivedPacket& packet) {
  // The packet must hold at least 12 bytes, since subspan with an offset beyond the size is
  // undefined behaviour.
  return FakePacketReader(std::span(packet.bytes).subspan(12));
}

struct WriteHead {
  std::uint32_t writeId;
  std::uint16_t blockIndex;
  std::uint32_t offset;
  std::uint32_t size;
};

// Decodes the write packets in the order the server lists them, so index i of the result can be
// compared with the i-th block posted. The reader is sequential, so the reads must follow the wire
// order; what comes after the size stays unread.
std::vector<WriteHead> writeHeads(const FakeChunkserver& server) {
  std::vector<WriteHead> heads;
  for (const FakeReceivedPacket& packet : server.received(cltocs::writeData::kType)) {
    FakePacketReader reader = fieldsOf(packet);
    // Read only to move past the leading 64-bit field; without it the write id would be taken from
    // the wrong bytes.
    reader.u64();
    WriteHead head{};
    head.writeId = reader.u32();
    head.blockIndex = reader.u16();
    head.offset = reader.u32();
    head.size = reader.u32();
    heads.push_back(head);
  }
  return heads;
}

// Builds the status packet a chunkserver would send, for tests that call processWriteStatus
// directly. The fields after the version word take 8 + 4 + 1 = 13 bytes. Write id 0 answers the
// init and ids from 1 answer blocks; status 0 means success.
NetworkPacket writeStatus(std::uint32_t writeId, std::uint8_t status = 0,
                          std::uint64_t chunkId = kChunkId) {
  return NetworkPacket(FakePacketWriter(cstocl::writeStatus::kType, 0)
                           .u64(chunkId)
                           .u32(writeId)
                           .u8(status)
                           .finish());
}

// Locals of a test die before these members, so the pool and the recorder outlive the writers a
// test makes. The worker holds plain pointers to those writers, which is why tests clear its
// connections before a writer goes out of scope.
class BlockWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<MultiplexableBlockWriter> makeWriter(
      const std::vector<ChunkPartLocation>& locations,
      std::int64_t reuseLimitUs = MultiplexableBlockWriter::kReuseActivityLimitUs) {
    return std::make_unique<MultiplexableBlockWriter>(kChunkId, kVersion, locations, pool_,
                                                      reuseLimitUs);
  }

  // Installs the error handler before the connections, so that a failure right after the start is
  // already recorded. The worker gives up its handler with the first failure, so a test that
  // serves again needs it installed again.
  void serve(std::vector<Multiplexable*> writers, std::int64_t noDataTimeoutUs = kNoDataTimeoutUs) {
    worker_.setErrorHandler(recorder_.errorHandler());
    worker_.setConnections(std::move(writers), kConnectTimeoutUs, noDataTimeoutUs);
  }

  // Queues a write that runs on the worker's thread, where the CRC is computed too. The lambda
  // copies the shared pointer, so the block lives until the task has run, but it holds the writer
  // by reference: the writer must stay alive until the task has run or clearConnections has
  // dropped it.
  void post(MultiplexableBlockWriter& writer, std::shared_ptr<DataCacheBlock> block, int id) {
    worker_.post([this, &writer, block, id] {
      writer.writeBlock(block, block->crc(2), recorder_.completion(id));
    });
  }

  ConnectionPool pool_;
  Recorder recorder_;
  ConnectionEventWorker worker_;
};

TEST_F(BlockWriterTest, WritesThroughTheLastLocationWithTheOthersAsChainAndEndsTheWrite) {
  FakeChunkserver a, b, c;
  for (FakeChunkserver* server : {&a, &b, &c}) {
    server->createPart(kChunkId, kVersion, FakeChunkPart::standard());
  }
  const ChunkPart part = ChunkPart::standard();
  auto writer = makeWriter({locationOf(a, part), locationOf(b, part), locationOf(c, part)});
  serve({writer.get()});
  std::vector<std::shared_ptr<DataCacheBlock>> blocks;
  for (int i = 0; i < 10; ++i) {
    // Index, offset, size and fill byte all depend on i, so a block that is swapped or misplaced
    // shows up. For i = 9 this is block 9, offset 900, size 1009.
    blocks.push_back(makeBlock(i, 100 * i, 1000 + i, static_cast<std::uint8_t>(i)));
    post(*writer, blocks.back(), i + 1);
  }
  ASSERT_TRUE(recorder_.waitForEvents(10));
  // From here the worker no longer uses the writer, so the test thread may call finish and reset
  // on it.
  worker_.clearConnections();
  EXPECT_TRUE(recorder_.failureTexts().empty());

  // The socket went to C; its init names A, then B.
  const std::vector<FakeReceivedPacket> inits = c.received(cltocs::writeInit::kType);
  ASSERT_EQ(inits.size(), 1u);
  FakePacketReader init = fieldsOf(inits[0]);
  EXPECT_EQ(init.u64(), kChunkId);
  EXPECT_EQ(init.u32(), kVersion);
  EXPECT_EQ(init.part(), FakeChunkPart::standard());
  // The count must be asserted before the addresses are read: with fewer than two entries the
  // reads below would run past the packet's fields.
  ASSERT_EQ(init.u32(), 2u);
  EXPECT_EQ(init.u32(), a.ip());
  EXPECT_EQ(init.u16(), a.port());
  EXPECT_EQ(init.u32(), b.ip());
  EXPECT_EQ(init.u16(), b.port());
  EXPECT_EQ(init.left(), 0u);

  const std::vector<WriteHead> heads = writeHeads(c);
  ASSERT_EQ(heads.size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    // Block ids start at 1 because 0 belongs to the init, so the block at index 0 carries id 1 and
    // the one at index 9 carries id 10.
    EXPECT_EQ(heads[i].writeId, i + 1);
    EXPECT_EQ(heads[i].blockIndex, i);
    EXPECT_EQ(heads[i].offset, 100 * i);
    EXPECT_EQ(heads[i].size, 1000 + i);
  }
  // Every server of the chain holds the data.
  for (FakeChunkserver* server : {&a, &b, &c}) {
    const std::vector<std::uint8_t> stored = server->partData(kChunkId, FakeChunkPart::standard());
    for (std::uint32_t i = 0; i < 10; ++i) {
      // A part is stored as consecutive blocks of 65536 bytes, so the span starts at block * 65536
      // + offset. For i = 9 that is 589824 + 900 = 590724, and 1009 bytes are compared from there.
      const std::size_t start = i * 65536ul + 100 * i;
      ASSERT_GE(stored.size(), start + 1000 + i);
      EXPECT_EQ(
          std::vector<std::uint8_t>(stored.begin() + start, stored.begin() + start + 1000 + i),
          spanOf(*blocks[i]))
          << i;
    }
  }

  // Taken just before finish, so the difference of one below is the socket that finish hands over
  // to the pool.
  const std::int64_t putsBefore = counter("ConnectionPool.put");
  writer->finish();
  EXPECT_TRUE(c.waitForReceived(cltocs::writeEnd::kType, 1, 10s));
  const std::vector<FakeReceivedPacket> ends = c.received(cltocs::writeEnd::kType);
  EXPECT_EQ(fieldsOf(ends.at(0)).u64(), kChunkId);
  EXPECT_EQ(counter("ConnectionPool.put"), putsBefore + 1);
  // The socket is the pool's now: destroying the writer closes nothing.
  const std::int64_t closedBefore = counter("BlockWriter.closed-sockets");
  writer.reset();
  EXPECT_EQ(counter("BlockWriter.closed-sockets"), closedBefore);
}

// A writer of an erasure coded part turns the chunk block number into a block number within its
// part by dividing by the width. With width 4, block 10 becomes 10 / 4 = 2, and block 28, the
// first of its stripe, becomes 28 / 4 = 7. Both writers share one worker here.
TEST_F(BlockWriterTest, ErasureCodedBlocksGoAsBlocksOfTheirPart) {
  FakeChunkserver dataServer, parityServer;
  dataServer.createPart(kChunkId, kVersion, FakeChunkPart::data(4, 2));
  parityServer.createPart(kChunkId, kVersion, FakeChunkPart::parity(4, 0));
  auto dataWriter = makeWriter({locationOf(dataServer, ChunkPart::makeData(4, 2))});
  auto parityWriter = makeWriter({locationOf(parityServer, ChunkPart::makeParity(4, 0))});
  serve({dataWriter.get(), parityWriter.get()});
  auto dataBlock = makeBlock(10, 0, 65536, 3);   // chunk block 10: block 2 of data part 2
  auto parityBlock = makeBlock(28, 512, 64, 9);  // parity of stripe 7
  post(*dataWriter, dataBlock, 1);
  post(*parityWriter, parityBlock, 2);
  ASSERT_TRUE(recorder_.waitForEvents(2));
  worker_.clearConnections();

  ASSERT_EQ(writeHeads(dataServer).size(), 1u);
  EXPECT_EQ(writeHeads(dataServer)[0].blockIndex, 2);
  ASSERT_EQ(writeHeads(parityServer).size(), 1u);
  EXPECT_EQ(writeHeads(parityServer)[0].blockIndex, 7);
  const auto storedData = dataServer.partData(kChunkId, FakeChunkPart::data(4, 2));
  // The write fills block 2 to its end, so the part is exactly three blocks long, although blocks
  // 0 and 1 were never written.
  ASSERT_EQ(storedData.size(), 3 * 65536u);
  EXPECT_EQ(std::vector<std::uint8_t>(storedData.begin() + 2 * 65536, storedData.end()),
            spanOf(*dataBlock));
  const auto storedParity = parityServer.partData(kChunkId, FakeChunkPart::parity(4, 0));
  // The parity span starts at offset 512 and is 64 bytes long, so it ends at 576 within block 7.
  ASSERT_GE(storedParity.size(), 7 * 65536u + 576);
  EXPECT_EQ(std::vector<std::uint8_t>(storedParity.begin() + 7 * 65536 + 512,
                                      storedParity.begin() + 7 * 65536 + 576),
            spanOf(*parityBlock));
  dataWriter->finish();
  parityWriter->finish();
}

TEST_F(BlockWriterTest, AcknowledgementsCompleteTheirBlocksInTheOrderTheyArrive) {
  FakeChunkserver server;
  server.createPart(kChunkId, kVersion, FakeChunkPart::standard());
  {
    // Matched by id, one by one, as the packets come.
    auto writer = makeWriter({locationOf(server, ChunkPart::standard())});
    for (int i = 1; i <= 3; ++i) {
      writer->writeBlock(makeBlock(i, 0, 10, 1), 0, recorder_.completion(i));
    }
    // The init's status, id 0, comes first, so each later status completes its block at once and
    // the events follow the order 3, 1, 2. No worker serves this writer; the calls run on the test
    // thread and the result needs no waiting.
    for (std::uint32_t id : {0u, 3u, 1u, 2u}) {
      writer->processWriteStatus(writeStatus(id));
    }
    EXPECT_EQ(recorder_.events(), (std::vector<int>{3, 1, 2}));
    // The init and all three blocks are answered, so the writer expects nothing more from the
    // server.
    EXPECT_FALSE(writer->wantsToRead());
  }
  {
    // The same over the wire: a chunkserver that answers in reverse.
    Recorder recorder;
    FakeConnectionScript script;
    // The server answers writes in groups of three, last one first, so ids 1, 2, 3 are
    // acknowledged as 3, 2, 1.
    script.write.reverseAckGroup = 3;
    server.setScript(script);
    auto writer = makeWriter({locationOf(server, ChunkPart::standard())});
    worker_.setConnections({writer.get()}, kConnectTimeoutUs, kNoDataTimeoutUs);
    // One task, so that the three go out together as one group.
    worker_.post([&writer, &recorder] {
      for (int i = 1; i <= 3; ++i) {
        auto block = makeBlock(i, 0, 10, 1);
        writer->writeBlock(block, block->crc(2), recorder.completion(i));
      }
    });
    ASSERT_TRUE(recorder.waitForEvents(3));
    worker_.clearConnections();
    EXPECT_EQ(recorder.events(), (std::vector<int>{3, 2, 1}));
    writer->finish();
  }
}

TEST_F(BlockWriterTest, BlocksAcknowledgedBeforeTheInitCompleteOnlyWithTheInit) {
  FakeChunkserver server;
  server.createPart(kChunkId, kVersion, FakeChunkPart::standard());
  const ChunkPartLocation location = locationOf(server, ChunkPart::standard());
  {
    auto writer = makeWriter({location});
    writer->writeBlock(makeBlock(0, 0, 10, 1), 0, recorder_.completion(1));
    writer->writeBlock(makeBlock(1, 0, 10, 1), 0, recorder_.completion(2));
    // Both blocks are acknowledged while the init is still open. The writer remembers them without
    // running their completions, because data counts as written only once the server has accepted
    // the init.
    writer->processWriteStatus(writeStatus(2));
    writer->processWriteStatus(writeStatus(1));
    EXPECT_TRUE(recorder_.events().empty());
    // No block is waiting for a status any more, yet the init is, so the writer must still ask to
    // be polled for reading.
    EXPECT_TRUE(writer->wantsToRead());
    writer->processWriteStatus(writeStatus(0));
    // The init's status releases the held completions in the order their acknowledgements came, 2
    // then 1, not in the order of writing.
    EXPECT_EQ(recorder_.events(), (std::vector<int>{2, 1}));
    EXPECT_FALSE(writer->wantsToRead());
  }
  {
    // A failed init: the held blocks never count as written.
    Recorder recorder;
    auto writer = makeWriter({location});
    writer->writeBlock(makeBlock(0, 0, 10, 1), 0, recorder.completion(1));
    writer->processWriteStatus(writeStatus(1));
    // A refused init surfaces as an exception from processWriteStatus itself; when a worker serves
    // the writer, the worker turns it into a call of the error handler.
    EXPECT_EQ(exceptionText([&] { writer->processWriteStatus(writeStatus(0, 22)); }),
              "chunkserver reported an error (IO error)");
    EXPECT_TRUE(recorder.events().empty());
  }
  {
    // Over the wire: the init answered after both blocks; finishing is sound.
    FakeConnectionScript script;
    script.write.initAckAfterDataAcks = 2;
    server.setScript(script);
    Recorder recorder;
    auto writer = makeWriter({location});
    worker_.setConnections({writer.get()}, kConnectTimeoutUs, kNoDataTimeoutUs);
    for (int i = 1; i <= 2; ++i) {
      auto block = makeBlock(i, 0, 10, 1);
      // The block is captured by value because the loop variable is gone by the time the worker
      // runs the task; the writer and the recorder outlive it, as clearConnections comes before
      // the end of this scope.
      worker_.post([&writer, &recorder, block, i] {
        writer->writeBlock(block, block->crc(2), recorder.completion(i));
      });
    }
    ASSERT_TRUE(recorder.waitForEvents(2));
    worker_.clearConnections();
    writer->finish();
    // The writer had something in flight, so finish ends the write with a packet, even though the
    // init was answered last.
    EXPECT_TRUE(server.waitForReceived(cltocs::writeEnd::kType, 1, 10s));
  }
  {
    // An init never answered ends in the no-data limit.
    FakeConnectionScript script;
    script.write.neverAckInit = true;
    server.setScript(script);
    auto writer = makeWriter({location});
    // 200'000 microseconds is the 200 milliseconds the failure text reports. The shared recorder
    // is used here, so its events still hold 2 and 1 from the first scope; the write posted below
    // must not add to them.
    serve({writer.get()}, 200'000);
    post(*writer, makeBlock(0, 0, 10, 1), 1);
    ASSERT_TRUE(recorder_.waitForFailures(1));
    worker_.clearConnections();
    EXPECT_EQ(recorder_.failureTexts(),
              std::vector<std::string>{"no data received from " + addressText(server) +
                                       " within 200 milliseconds"});
    EXPECT_EQ(recorder_.events(), (std::vector<int>{2, 1}));  // only those of the first writer
  }
}

// Each row bends one answer of the fake server and names the innermost cause and the status the
// failure must carry. An error status sent by the server is passed on as it is, an unknown number
// becomes kUnknownStatus, and a packet that breaks the protocol counts as an IO error. The lambdas
// capture nothing, which lets them convert to plain function pointers.
TEST_F(BlockWriterTest, RefusedAcknowledgementsFailTheWriterWithItsIdentity) {
  const struct {
    const char* what;
    void (*script)(FakeWriteScript&);
    std::string cause;
    VyrStatus status;
  } cases[] = {
      {"wrong chunk id", [](FakeWriteScript& s) { s.wrongChunkIdFor = 1; },
       "invalid chunk ID in cstocl::writeStatus", VyrStatus::kIoError},
      {"error status", [](FakeWriteScript& s) { s.statusForId[1] = wire::status::kCrcError; },
       "chunkserver reported an error (CRC error)", VyrStatus::kCrcError},
      {"status beyond the table", [](FakeWriteScript& s) { s.statusForId[1] = 74; },
       "chunkserver reported an error (Unknown Vyr Status)", VyrStatus::kUnknownStatus},
      {"error status for the init",
       [](FakeWriteScript& s) { s.statusForId[0] = wire::status::kWrongChunkVersion; },
       "chunkserver reported an error (Wrong chunk version)", VyrStatus::kWrongChunkVersion},
      {"unknown id", [](FakeWriteScript& s) { s.unknownIdFor = 1; },
       "unexpected write ID in cstocl::writeStatus", VyrStatus::kIoError},
      {"14-byte payload", [](FakeWriteScript& s) { s.longStatusFor = 1; },
       "received malformed cstocl::writeStatus\n  caused by: buffer longer than expected",
       VyrStatus::kIoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChunkserver server;
    server.createPart(kChunkId, kVersion, FakeChunkPart::data(3, 1));
    FakeConnectionScript script;
    c.script(script.write);
    server.setScript(script);
    Recorder recorder;
    auto writer = makeWriter({locationOf(server, ChunkPart::makeData(3, 1))});
    // Set anew in every round, since the worker drops its handler once it has reported a failure.
    worker_.setErrorHandler(recorder.errorHandler());
    worker_.setConnections({writer.get()}, kConnectTimeoutUs, kNoDataTimeoutUs);
    auto block = makeBlock(1, 0, 10, 1);
    worker_.post([&writer, &recorder, block] {
      writer->writeBlock(block, block->crc(2), recorder.completion(1));
    });
    ASSERT_TRUE(recorder.waitForFailures(1));
    worker_.clearConnections();
    const std::string address = addressText(server);
    // The text grows outwards from the cause: the inner layer names part, chunk and address, the
    // outer one says the failure came while receiving. Part names count from 1, so makeData(3, 1)
    // reads as data_2.
    EXPECT_EQ(recorder.failureTexts(),
              std::vector<std::string>{"error while receiving data from " + address +
                                       "\n  caused by: error encountered when writing"
                                       " ec_stripe_3_data_2 part of chunk 17 to " +
                                       address + "\n  caused by: " + c.cause});
    // Wrapping adds text but keeps the status: a CRC error reported by the server is still
    // kCrcError after two layers.
    EXPECT_EQ(statusOfException(recorder.firstFailure()), c.status);
    EXPECT_TRUE(recorder.events().empty());
    // A failed writer never reaches finish, so its socket must be closed with it and not go back
    // to the pool, where another writer would inherit a broken exchange.
    const std::int64_t closedBefore = counter("BlockWriter.closed-sockets");
    writer.reset();
    EXPECT_EQ(counter("BlockWriter.closed-sockets"), closedBefore + 1);
  }
}

TEST_F(BlockWriterTest, AWriterThatNeverWroteSendsNoWriteEndAndKeepsOnlyARecentSocket) {
  FakeChunkserver server;
  const NetworkAddress address{server.ip(), server.port()};
  const ChunkPartLocation location = locationOf(server, ChunkPart::standard());
  // The first round uses the default reuse limit, the second 20'000 microseconds, which is 20 ms.
  // The braces around 20'000 give both elements one type, as the list needs.
  for (const std::int64_t reuseLimitUs :
       {MultiplexableBlockWriter::kReuseActivityLimitUs, std::int64_t{20'000}}) {
    SCOPED_TRACE(reuseLimitUs);
    // A connected socket waits in the pool, so the writer starts connected.
    AprSocket socket;
    socket.connect(address, 1'000'000);
    pool_.put(std::move(socket));
    auto writer = makeWriter({location}, reuseLimitUs);
    // Without a connected socket the rest would prove nothing: finish would have no socket to keep
    // or to close.
    ASSERT_TRUE(writer->socket().isConnected());
    std::this_thread::sleep_for(50ms);  // beyond the shortened limit only
    // Read after the test's own put above, so that only the put made by finish is counted.
    const std::int64_t putsBefore = counter("ConnectionPool.put");
    const std::int64_t closedBefore = counter("BlockWriter.closed-sockets");
    writer->finish();
    writer.reset();
    // After a 50 ms pause the default limit still holds: one put, no close. With the 20 ms limit
    // the socket counts as stale: no put, one close. Together the two expectations make sure the
    // socket is never both pooled and closed.
    const bool kept = reuseLimitUs == MultiplexableBlockWriter::kReuseActivityLimitUs;
    EXPECT_EQ(counter("ConnectionPool.put"), putsBefore + (kept ? 1 : 0));
    EXPECT_EQ(counter("BlockWriter.closed-sockets"), closedBefore + (kept ? 0 : 1));
  }
  // Packets that must not come have no event to wait for.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.received(cltocs::writeEnd::kType).empty());
  EXPECT_TRUE(server.received(cltocs::writeInit::kType).empty());
}

TEST(BlockWriterDeathTest, ChainOfAnotherPartIsABrokenInvariant) {
  // The threadsafe style runs the death test by starting the test binary again instead of
  // continuing in a bare fork, which matters in a process that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeChunkserver a, b;
  // A chain passes the same bytes from server to server, so all its locations must name one part.
  // Data parts 0 and 1 of width 3 hold different bytes, and the constructor stops the process
  // before anything is sent.
  EXPECT_DEATH(MultiplexableBlockWriter(kChunkId, kVersion,
                                        {locationOf(a, ChunkPart::makeData(3, 0)),
                                         locationOf(b, ChunkPart::makeData(3, 1))}),
               "assertion failed: chunkPartLocation.chunkPart == chunkPart_");
}

}  // namespace
