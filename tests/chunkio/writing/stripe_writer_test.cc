/*
 * Feeds assembled stripes to a stripe writer and checks which blocks, spans and checksums reach
 * the fake chunkservers. The stripe writer makes a block writer for each usable part, spreads
 * these over workers taken from a pool and computes the parity itself; with the owner-served
 * setting it takes no worker and sends only inside serve. Completions and failures arrive through
 * the recorder shared by the fixture, and finish returns the sockets to the connection pool.
 * Unlike the block writer's own tests, nothing is cleared by hand here: finish or destruction
 * takes the block writers off their workers.
 */
#include "chunkio/stripe_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chunkio/connection_pool.h"
#include "core/stats_registry.h"
#include "protocol/chunkserver_messages_write.h"
#include "support/fake_chunkserver/fake_chunkserver.h"
#include "support/fake_chunkserver/fake_erasure_code.h"
#include "support/fake_chunkserver/fake_wire.h"
#include "write_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kChunkId = 31;
constexpr std::uint32_t kVersion = 4;
// Shared by all tests and never changed; the test that needs another setting modifies a copy.
const StripeWriter::Settings kSettings{10, 2, 1'000'000, 10'000'000};

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

struct WriteRecord {
  std::uint16_t blockIndex;
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t crc;
};

// Lists the write packets in the order of the server's record. The reads follow the wire order,
// and those whose result is dropped only move the reader forward to the next field that is kept,
// so none of them can be left out.
std::vector<WriteRecord> writesOn(const FakeChunkserver& server) {
  std::vector<WriteRecord> writes;
  for (const FakeReceivedPacket& packet : server.received(cltocs::writeData::kType)) {
    FakePacketReader reader(std::span(packet.bytes).subspan(12));
    reader.u64();
    reader.u32();
    WriteRecord write{};
    write.blockIndex = reader.u16();
    write.offset = reader.u32();
    write.size = reader.u32();
    reader.u32();
    write.crc = reader.u32();
    writes.push_back(write);
  }
  return writes;
}

// A part as it may come from the wire: width 3, data index 7.
ChunkPart unusablePart() {
  const std::uint8_t bytes[] = {0x83, 7};
  const std::uint8_t* source = bytes;
  std::uint32_t left = 2;
  ChunkPart part;
  part.deserialize(source, left);
  return part;
}

// Each stripe writer borrows from both pools and reports to the recorder, so these members must
// outlive it; as a local of its test it is destroyed first.
class StripeWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<StripeWriter> makeWriter(const std::vector<ChunkPartLocation>& locations) {
    return std::make_unique<StripeWriter>(kChunkId, kVersion, locations, recorder_.errorHandler(),
                                          kSettings, workers_, connections_);
  }

  Pool<ConnectionEventWorker> workers_{12, 3'000'000};
  ConnectionPool connections_;
  Recorder recorder_;
};

TEST_F(StripeWriterTest, SpreadsPartsOverWorkers) {
  FakeChunkserver server;
  const struct {
    unsigned k;
    unsigned parity;
    std::size_t workers;
  } cases[] = {{1, 0, 1}, {3, 0, 2}, {21, 4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    std::vector<ChunkPartLocation> locations;
    if (c.k == 1) {
      locations.push_back(locationOf(server, ChunkPart::standard()));
    }
    // Width 1 is the standard part added above, so the condition on k keeps this loop from adding
    // a data part as well.
    for (unsigned i = 0; c.k > 1 && i < c.k; ++i) {
      locations.push_back(locationOf(server, ChunkPart::makeData(c.k, i)));
    }
    for (unsigned j = 0; j < c.parity; ++j) {
      locations.push_back(locationOf(server, ChunkPart::makeParity(c.k, j)));
    }
    EXPECT_EQ(makeWriter(locations)->workerCount(), c.workers);
  }

  // EC(3)+2, listed in any order: data i on worker i mod 2, parity j on
  // (j + 3) mod 2. A part the client cannot use gets no writer.
  auto writer = makeWriter(
      {locationOf(server, ChunkPart::makeParity(3, 1)),
       locationOf(server, ChunkPart::makeData(3, 2)), locationOf(server, ChunkPart::makeData(3, 0)),
       locationOf(server, ChunkPart::makeParity(3, 0)),
       locationOf(server, ChunkPart::makeData(3, 1)), locationOf(server, unusablePart())});
  EXPECT_EQ(writer->workerCount(), 2u);
  EXPECT_EQ(writer->workerOf(ChunkPart::makeData(3, 0)), 0);
  EXPECT_EQ(writer->workerOf(ChunkPart::makeData(3, 1)), 1);
  EXPECT_EQ(writer->workerOf(ChunkPart::makeData(3, 2)), 0);
  EXPECT_EQ(writer->workerOf(ChunkPart::makeParity(3, 0)), 1);
  EXPECT_EQ(writer->workerOf(ChunkPart::makeParity(3, 1)), 0);
  // The part is left out without an error, and -1 tells that no worker serves it.
  EXPECT_EQ(writer->workerOf(unusablePart()), -1);
}

TEST_F(StripeWriterTest, WidthOneSendsTheUsedSpanWithItsCrc) {
  FakeChunkserver server;
  server.createPart(kChunkId, kVersion, FakeChunkPart::standard());
  auto writer = makeWriter({locationOf(server, ChunkPart::standard())});
  auto block = makeBlock(5, 100, 100, 7);
  // With width 1 the stripe number and the block number are the same, 5 here.
  writer->writeStripe(AssembledStripe{5, {block}}, recorder_.completion(1));
  ASSERT_TRUE(recorder_.waitForEvents(1));
  const std::int64_t putsBefore = counter("ConnectionPool.put");
  writer->finish();
  EXPECT_EQ(counter("ConnectionPool.put"), putsBefore + 1);
  ASSERT_EQ(writesOn(server).size(), 1u);
  const WriteRecord write = writesOn(server)[0];
  EXPECT_EQ(write.blockIndex, 5);
  EXPECT_EQ(write.offset, 100u);
  EXPECT_EQ(write.size, 100u);
  // The checksum covers the 100 changed bytes, offsets 100 to 199 of the block, and not the whole
  // block of 65536.
  EXPECT_EQ(write.crc, fakeCrc32c(block->data(), 100));
  EXPECT_TRUE(server.waitForReceived(cltocs::writeEnd::kType, 1, 10s));
}

TEST_F(StripeWriterTest, ErasureCodedStripeSendsChangedDataAndParityOverTheirUnion) {
  std::vector<std::unique_ptr<FakeChunkserver>> servers;
  std::vector<FakeChunkserver*> raw;
  std::vector<ChunkPartLocation> locations;
  for (unsigned slot = 0; slot < 5; ++slot) {
    servers.push_back(std::make_unique<FakeChunkserver>());
    raw.push_back(servers.back().get());
    // Slots 0 to 2 are the data parts and slots 3 and 4 are parity 0 and 1. Every part has its own
    // server, so the packets of one part can be read off one server.
    const bool parity = slot >= 3;
    const FakeChunkPart fakePart =
        parity ? FakeChunkPart::parity(3, slot - 3) : FakeChunkPart::data(3, slot);
    servers.back()->createPart(kChunkId, kVersion, fakePart);
    locations.push_back(locationOf(*servers.back(), parity ? ChunkPart::makeParity(3, slot - 3)
                                                           : ChunkPart::makeData(3, slot)));
  }
  auto writer = makeWriter(locations);

  // Stripe 2: only slot 1 (chunk block 7) holds data; the absent slots count
  // as zeros in the parity.
  writer->writeStripe(AssembledStripe{2, {nullptr, makeBlock(7, 4096, 4096, 1), nullptr}},
                      recorder_.completion(1));
  // Stripe 4: two changed spans; parity covers their union.
  writer->writeStripe(
      AssembledStripe{4, {makeBlock(12, 0, 10, 2), nullptr, makeBlock(14, 60000, 5536, 3)}},
      recorder_.completion(2));
  ASSERT_TRUE(recorder_.waitForEvents(2));
  const std::int64_t putsBefore = counter("ConnectionPool.put");
  writer->finish();
  // One socket for each of the five parts, data and parity alike.
  EXPECT_EQ(counter("ConnectionPool.put"), putsBefore + 5);
  EXPECT_TRUE(recorder_.failureTexts().empty());

  ASSERT_EQ(writesOn(*servers[0]).size(), 1u);  // stripe 4 only
  ASSERT_EQ(writesOn(*servers[1]).size(), 1u);  // stripe 2 only
  ASSERT_EQ(writesOn(*servers[2]).size(), 1u);  // stripe 4 only
  // Stripe 2 is block 2 of every part, since each part holds one block of each stripe.
  EXPECT_EQ(writesOn(*servers[1])[0].blockIndex, 2);
  for (unsigned parity = 3; parity < 5; ++parity) {
    SCOPED_TRACE(parity);
    const std::vector<WriteRecord> writes = writesOn(*servers[parity]);
    ASSERT_EQ(writes.size(), 2u);
    // Both parity servers get one write for each stripe, in the order the stripes were given,
    // although no parity was passed in. The span of stripe 2 is simply that of its only changed
    // block.
    EXPECT_EQ(writes[0].blockIndex, 2);
    EXPECT_EQ(writes[0].offset, 4096u);
    EXPECT_EQ(writes[0].size, 4096u);
    EXPECT_EQ(writes[1].blockIndex, 4);
    EXPECT_EQ(writes[1].offset, 0u);
    EXPECT_EQ(writes[1].size, 65536u);
    EXPECT_TRUE(servers[parity]->waitForReceived(cltocs::writeEnd::kType, 1, 10s));
  }
  // Recomputes the parity from what the servers stored; an empty text means it matches. The raw
  // pointers must be in slot order, data before parity, for this to compare the right parts.
  EXPECT_EQ(fakeCheckStoredParity(raw, kChunkId, 3), "");
}

TEST_F(StripeWriterTest, ABlockWriterFailureReachesTheErrorCallbackOnce) {
  FakeChunkserver server;
  server.createPart(kChunkId, kVersion, FakeChunkPart::standard());
  FakeConnectionScript script;
  // Refuses the first block only. The second stripe is handed over as well, to show that it
  // neither completes nor causes a second report.
  script.write.statusForId[1] = 22;
  server.setScript(script);
  auto writer = makeWriter({locationOf(server, ChunkPart::standard())});
  writer->writeStripe(AssembledStripe{0, {makeBlock(0, 0, 10, 1)}}, recorder_.completion(1));
  writer->writeStripe(AssembledStripe{1, {makeBlock(1, 0, 10, 1)}}, recorder_.completion(2));
  ASSERT_TRUE(recorder_.waitForFailures(1));
  // Read after the failure was reported: the socket is still open at that point and is closed when
  // the stripe writer destroys its block writer.
  const std::int64_t closedBefore = counter("BlockWriter.closed-sockets");
  writer.reset();
  EXPECT_EQ(counter("BlockWriter.closed-sockets"), closedBefore + 1);
  EXPECT_EQ(recorder_.failureTexts().size(), 1u);
  EXPECT_TRUE(recorder_.events().empty());
}

// A chain of copies served by its owner's thread takes no worker: nothing
// leaves before the owner serves, a block completes within a serve, and a
// chunkserver's refusal reaches the error callback once, from a serve,
// after which nothing more is sent.
TEST_F(StripeWriterTest, AWriterServedByItsOwnerSendsAndFailsOnlyInServe) {
  FakeChunkserver server;
  server.createPart(kChunkId, kVersion, FakeChunkPart::standard());
  FakeConnectionScript script;
  // The first block has write id 1 and succeeds, the second has id 2 and is refused, so one
  // connection shows both outcomes.
  script.write.statusForId[2] = 22;
  server.setScript(script);
  StripeWriter::Settings settings = kSettings;
  settings.ownerServesOnePart = true;
  auto writer = std::make_unique<StripeWriter>(
      kChunkId, kVersion, std::vector{locationOf(server, ChunkPart::standard())},
      recorder_.errorHandler(), settings, workers_, connections_);
  // With no worker involved, completions and the error callback run on the thread that calls
  // serve.
  EXPECT_EQ(writer->workerCount(), 0u);
  auto block = makeBlock(0, 0, 100, 7);
  writer->writeStripe(AssembledStripe{0, {block}}, recorder_.completion(1));
  EXPECT_FALSE(recorder_.waitForEvents(1, 100ms)) << "sent only when served";
  EXPECT_TRUE(writesOn(server).empty());
  // The condition ends the serve as soon as the block has completed; the first argument only
  // bounds how long it may take.
  writer->serve(10'000'000, [&] { return !recorder_.events().empty(); });
  EXPECT_EQ(recorder_.events(), std::vector<int>{1});
  ASSERT_EQ(writesOn(server).size(), 1u);
  EXPECT_EQ(writesOn(server)[0].crc, fakeCrc32c(block->data(), 100));

  writer->writeStripe(AssembledStripe{1, {makeBlock(1, 0, 10, 1)}}, recorder_.completion(2));
  // The refusal is not thrown out of serve. It goes to the error callback, which is what the stop
  // condition watches.
  writer->serve(10'000'000, [&] { return !recorder_.failureTexts().empty(); });
  EXPECT_EQ(recorder_.failureTexts().size(), 1u);
  writer->writeStripe(AssembledStripe{2, {makeBlock(2, 0, 10, 1)}}, recorder_.completion(3));
  // The condition stays false, so the serve uses up its whole limit and gives the third block
  // every chance to be sent.
  writer->serve(100'000, [] { return false; });
  EXPECT_EQ(recorder_.failureTexts().size(), 1u) << "reported once";
  // The two are the completed block and the refused one; the third was accepted by writeStripe but
  // never left.
  EXPECT_EQ(writesOn(server).size(), 2u) << "nothing sent after the failure";
  EXPECT_EQ(recorder_.events(), std::vector<int>{1});
}

}  // namespace

namespace {

// If one part cannot be started, the constructor throws, so no stripe writer exists whose
// destructor could clean up. The block writers made so far must be destroyed and the workers
// returned all the same, or each failed attempt would leave threads behind.
TEST_F(StripeWriterTest, AFailedConstructionGivesTheWorkersBack) {
  FakeChunkserver server;
  const std::int64_t workersBefore = ConnectionEventWorker::objectCounter().value();
  const std::int64_t writersBefore = MultiplexableBlockWriter::objectCounter().value();
  // The broadcast address takes no connection: starting one fails at once.
  const ChunkPartLocation nowhere{NetworkAddress{0xFFFFFFFF, 9422}, ChunkPart::makeData(2, 1)};
  // The first location works and comes before the bad one, so there is something to undo when the
  // second fails.
  EXPECT_THROW(makeWriter({locationOf(server, ChunkPart::makeData(2, 0)), nowhere}), Exception);
  EXPECT_EQ(MultiplexableBlockWriter::objectCounter().value(), writersBefore);
  // Both workers are idle in the pool: the next writer takes them again.
  EXPECT_EQ(ConnectionEventWorker::objectCounter().value(), workersBefore + 2);
  const std::int64_t entries = counter("objects.Pool<ConnectionEventWorker>::ItemEntry");
  auto writer = makeWriter({locationOf(server, ChunkPart::makeData(2, 0))});
  // One part needs one worker, and it comes out of the pool's idle entries, which therefore drop
  // by exactly one.
  EXPECT_EQ(counter("objects.Pool<ConnectionEventWorker>::ItemEntry"), entries - 1);
}

}  // namespace
