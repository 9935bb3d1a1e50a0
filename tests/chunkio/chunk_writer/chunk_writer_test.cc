// The chunk writer with the real master client against the fake master
// (chunk locks, 1 MiB chunks) and fake chunkservers on loopback: stripes of
// every layout written and read back, partial stripes completed by reading,
// failed runs resent by the next set, layouts refused, and the lock's end.

#include "chunkio/chunk_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/connection_pool.h"
#include "chunkio/stripe_reader.h"
#include "config/configuration.h"
#include "core/exceptions.h"
#include "fileservices/cluster_chunk_io.h"
#include "master/client/master_client_fixture.h"
#include "protocol/chunkserver_messages_read.h"
#include "protocol/chunkserver_messages_write.h"
#include "support/chunkserver_client.h"
#include "support/fake_chunkserver/fake_chunkserver_set.h"
#include "support/fake_chunkserver/fake_master_chunks.h"
#include "support/random_bytes.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kInode = 7;
// 16 blocks of 65536 bytes. kChunkSizeBits must stay its base-2 logarithm, since the fake master
// and the fake chunkservers are set up with the bits.
constexpr std::uint64_t kChunkSize = 1 << 20;
constexpr std::uint32_t kChunkSizeBits = 20;
constexpr std::uint64_t kExistingChunkId = 0x4242;

// Where one write packet puts its bytes: the index of the block within the server's part, then
// offset and size inside that block.
struct WriteRecord {
  std::uint16_t blockIndex = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool operator==(const WriteRecord&) const = default;
};

std::vector<WriteRecord> writesOn(const FakeChunkserver& server) {
  std::vector<WriteRecord> writes;
  for (const FakeReceivedPacket& packet : server.received(cltocs::writeData::kType)) {
    FakePacketReader reader(std::span(packet.bytes).subspan(12));
    // The reader moves on with each read, so these two unused fields must be read to reach the
    // block index.
    reader.u64();
    reader.u32();
    WriteRecord write;
    write.blockIndex = reader.u16();
    write.offset = reader.u32();
    write.size = reader.u32();
    writes.push_back(write);
  }
  return writes;
}

// The retry test's loop compares with the text returned for no failure, so the two must change
// together.
std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no failure>";
}

class ChunkWriterTest : public master_client_test::MasterClientTest {
 protected:
  // The configuration belongs to the process and outlives a test: one test lowers writeWindow to
  // 2, and the next must start from 15 again. The chunk table, the master and its chunk size are
  // in place before start().
  ChunkWriterTest() {
    Configuration& configuration = processConfiguration();
    configuration.writeWindow = 15;
    configuration.maxChunkLockTime = 2'000'000;
    configureLoopbackChunkservers(configuration);
    configuration.checkReadCrc = true;
    chunks.attach(cluster);
    master = &cluster.addServer(fake_master::Role::kMaster, "master-uuid");
    master->setChunkSizeBits(kChunkSizeBits);
    start();
  }

  // Everything is stopped before the chunk table is detached, and `chunks`, a member of this
  // class, is destroyed before the members of the base. The connection pool is shared by the
  // process and would otherwise carry connections to this test's servers into the next one.
  ~ChunkWriterTest() override {
    stop();
    FakeMasterChunks::detach(cluster);
    ConnectionPool::instance().cleanup();
  }

  // Runs after the test body, when its writers are gone: the blocks they took from the write
  // cache's pool must be back by then, after failed and refused runs as well.
  void TearDown() override {
    EXPECT_EQ(writeCacheBlockBufferPool().acquiredBlockBufferCount(), 0u);
  }

  // Chunk 0 of the file exists with `data` laid out as EC(k)+p (k = 1:
  // copies) on `layout`; the file is as long as the data.
  void preload(const std::vector<FakeChunkserver*>& layout, unsigned k,
               const std::vector<std::uint8_t>& data) {
    if (k == 1) {
      fakePreloadCopies(layout, kExistingChunkId, 1, data);
      chunks.setChunk(kInode, 0, {kExistingChunkId, 1, fakeCopyLocations(layout)});
    } else {
      // The parity count follows from the sizes: five servers with k = 3 leave two for parity.
      fakePreloadStripes(layout, kExistingChunkId, 1, k, data);
      chunks.setChunk(kInode, 0, {kExistingChunkId, 1, fakeStripeLocations(layout, k)});
    }
    chunks.setFileLength(kInode, data.size());
  }

  // Drives the set until it is idle.
  static void runToIdle(StripeWriterSet& set) {
    // The timeout turns a set that is stuck into a failure. ASSERT leaves just this helper, so the
    // test goes on after it; an exception from processOperations() passes through to the test.
    const Timeout timer(10s);
    while (!set.isIdle()) {
      ASSERT_FALSE(timer.expired());
      set.processOperations(100'000, timer);
    }
  }

  // The chunk's first `length` bytes as a stripe reader reads them.
  std::vector<std::uint8_t> readBack(std::uint32_t inode, std::size_t length) {
    ReadChunkAnswer answer = client->readChunk(inode, 0);
    StripeReader reader(answer.chunk.chunkId, answer.chunk.chunkVersion, answer.chunk.locations);
    // This division and the one for the stripes round up: 700'000 bytes are 11 blocks and, at
    // width 3, 4 stripes. What is read beyond `length` is cut off at the end.
    const std::uint32_t blocks = static_cast<std::uint32_t>((length + 65535) / 65536);
    const std::uint32_t width = reader.blocksInStripe();
    reader.requestStripes(0, (blocks + width - 1) / width);
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < length) {
      Stripe stripe = reader.readStripe(Timeout(5s));
      for (const DataCacheBlock& block : stripe.blocks()) {
        bytes.insert(bytes.end(), block.buffer.data(), block.buffer.data() + 65536);
      }
    }
    reader.cancel();
    bytes.resize(length);
    return bytes;
  }

  // Counts from the last clearRecords(), and includes the reads that readBack() causes.
  std::size_t readsSeen() const {
    std::size_t reads = 0;
    for (const auto& server : servers) {
      reads += server->received(cltocs::read::kType).size();
    }
    return reads;
  }

  // Reads, write inits and data (write ends of earlier writers may still
  // be on their way).
  std::size_t requestsSeen() const {
    std::size_t packets = 0;
    for (const auto& server : servers) {
      for (std::uint32_t type :
           {cltocs::read::kType, cltocs::writeInit::kType, cltocs::writeData::kType}) {
        packets += server->received(type).size();
      }
    }
    return packets;
  }

  FakeMasterChunks chunks;
  FakeChunkserverSet servers{kChunkSizeBits};
};

struct LayoutCase {
  const char* name;
  // Widths of the layouts (1: a standard copy on each of `copies` servers),
  // with their parity counts.
  std::vector<std::pair<unsigned, unsigned>> layouts;
  // Blocks in the smallest run that is whole stripes for each layout, the least common multiple of
  // the widths: 2 and 3 give 6, 1 and 3 give 3.
  std::uint32_t combined;
  std::size_t length;
};

TEST_F(ChunkWriterTest, WrittenStripesReadBackOnEveryLayout) {
  const LayoutCase cases[] = {
      {"two copies", {{1, 0}, {1, 0}}, 1, kChunkSize},
      {"EC(3)+2, 16 blocks", {{3, 2}}, 3, kChunkSize},
      {"copy and EC(3)", {{1, 0}, {3, 1}}, 3, 700'000},
      {"EC(2) and EC(3)", {{2, 1}, {3, 1}}, 6, 1'000'001},
  };
  // Each case writes to a file of its own, so its chunk is created with the layout set for that
  // case.
  std::uint32_t inode = kInode;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeChunkLocation> layout;
    std::vector<std::pair<unsigned, std::vector<FakeChunkserver*>>> widths;
    for (auto [k, parity] : c.layouts) {
      std::vector<FakeChunkserver*> added = servers.add(k == 1 ? 1 : k + parity);
      std::vector<FakeChunkLocation> locations =
          k == 1 ? fakeCopyLocations(added) : fakeStripeLocations(added, k);
      layout.insert(layout.end(), locations.begin(), locations.end());
      widths.emplace_back(k, added);
    }
    chunks.setNewChunkLayout(layout);
    ++inode;

    // Appended in runs of whole stripes, as the write cache hands them, the
    // tail by the finishing run.
    const std::vector<std::uint8_t> data = randomBytes(c.length, inode);
    auto writer = std::make_shared<ChunkWriter>(*client, inode, 0, 0, 1);
    EXPECT_EQ(writer->combinedStripeSize(), c.combined);
    // Six blocks are a multiple of the combined sizes 1, 3 and 6, so each piece but the last
    // consists of whole stripes. 700'000 bytes make pieces of 393'216 and 306'784.
    const std::size_t piece = 6 * 65536;
    for (std::size_t offset = 0; offset < data.size(); offset += piece) {
      const std::size_t size = std::min<std::size_t>(piece, data.size() - offset);
      writer->addData(offset, size, data.data() + offset);
      StripeWriterSet set = writer->init();
      // The set becomes idle even when the last piece ends inside a stripe; that tail stays with
      // the writer until it is finishing.
      runToIdle(set);
    }
    writer->markFinishing();
    {
      StripeWriterSet set = writer->init();
      runToIdle(set);
    }
    EXPECT_TRUE(writer->shouldUnlock());
    EXPECT_EQ(writer->blocksInFlightCount(), 0);
    EXPECT_EQ(writer->unlockChunk(1), c.length);
    EXPECT_EQ(readsSeen(), 0u) << "appends never read";

    std::vector<FakeWriteEnd> ends = chunks.writeEnds();
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().inode, inode);
    EXPECT_EQ(ends.back().lockId, writer->lockId());
    // If the two numbers were equal, the comparisons above could not notice them swapped.
    EXPECT_NE(ends.back().inode, ends.back().lockId);
    EXPECT_EQ(ends.back().fileLength, c.length);
    EXPECT_EQ(ends.back().status, wire::status::kOk);

    // Every layout holds the data on its own.
    const std::uint64_t chunkId = chunks.chunk(inode, 0)->chunkId;
    // Looks into the servers of one layout at a time. readBack() alone could hide a layout with
    // bad data, because it can read the chunk from another one.
    for (auto& [k, layoutServers] : widths) {
      EXPECT_EQ(fakeReadChunk(layoutServers, chunkId, k, c.length), data) << "width " << k;
      if (k > 1) {
        EXPECT_EQ(fakeCheckStoredParity(layoutServers, chunkId, k), "");
      }
    }
    EXPECT_EQ(readBack(inode, c.length), data);
    // readBack() has just caused reads, and the next case expects readsSeen() to be 0.
    for (const auto& server : servers) server->clearRecords();
  }
}

}  // namespace

namespace {

TEST_F(ChunkWriterTest, OverwriteInsideAnEcStripeReadsItAndSendsOnlyTheSpan) {
  std::vector<FakeChunkserver*> layout = servers.add(5);
  const std::vector<std::uint8_t> original = randomBytes(kChunkSize, 1);
  preload(layout, 3, original);
  auto writer = std::make_shared<ChunkWriter>(*client, kInode, 0, 0, 0);

  // Block 4: stripe 1, data part 1.
  const std::uint64_t offset = 4 * 65536 + 1000;
  const std::vector<std::uint8_t> patch = randomBytes(4096, 9);
  writer->addData(offset, patch.size(), patch.data());
  writer->markFinishing();
  {
    StripeWriterSet set = writer->init();
    // One pass that does not wait gets the stripe going but cannot complete it, since its data has
    // to be read first.
    set.processOperations(0, Timeout(10s));
    EXPECT_FALSE(set.isIdle());
    runToIdle(set);
  }
  EXPECT_EQ(writer->unlockChunk(0), kChunkSize);

  EXPECT_EQ(readsSeen(), 3u) << "one read of the stripe's three data parts";
  // Stripe 1 is block 1 of each part. A parity byte depends on the data bytes at the same position
  // in their blocks, so both parity servers get the same 4096-byte range at 1000, while data parts
  // 0 and 2 do not change and get nothing.
  const std::vector<WriteRecord> span{{1, 1000, 4096}};
  EXPECT_TRUE(writesOn(*layout[0]).empty());
  EXPECT_EQ(writesOn(*layout[1]), span);
  EXPECT_TRUE(writesOn(*layout[2]).empty());
  EXPECT_EQ(writesOn(*layout[3]), span);
  EXPECT_EQ(writesOn(*layout[4]), span);
  std::vector<std::uint8_t> expected = original;
  std::copy(patch.begin(), patch.end(), expected.begin() + offset);
  EXPECT_EQ(fakeReadChunk(layout, kExistingChunkId, 3, kChunkSize), expected);
  EXPECT_EQ(fakeCheckStoredParity(layout, kExistingChunkId, 3), "");
}

TEST_F(ChunkWriterTest, CopiesNeverReadWhateverTheBlocksCover) {
  std::vector<FakeChunkserver*> layout = servers.add(2);
  const std::vector<std::uint8_t> original = randomBytes(kChunkSize, 2);
  preload(layout, 1, original);
  auto writer = std::make_shared<ChunkWriter>(*client, kInode, 0, 0, 0);
  const std::vector<std::uint8_t> patch = randomBytes(100, 3);
  // Byte 70'000 is byte 4464 of block 1, so the write starts and ends inside a block. Copies have
  // no parity to compute, so the old bytes around it are not needed.
  writer->addData(70'000, patch.size(), patch.data());
  writer->markFinishing();
  {
    StripeWriterSet set = writer->init();
    runToIdle(set);
  }
  EXPECT_EQ(readsSeen(), 0u);
  std::vector<std::uint8_t> expected = original;
  std::copy(patch.begin(), patch.end(), expected.begin() + 70'000);
  for (FakeChunkserver* server : layout) {
    // Each server is read alone, as each copy must hold the whole chunk.
    EXPECT_EQ(fakeReadChunk(std::vector<FakeChunkserver*>{server}, kExistingChunkId, 1, kChunkSize),
              expected);
  }
}

TEST_F(ChunkWriterTest, FailedRunRethrowsItsErrorAndTheNextSetResendsTheStripes) {
  struct Case {
    const char* name;
    FakeWriteScript script;
  };
  Case cases[2];
  // Two ways to fail at the same server, an error status for one write and a lost connection. The
  // checks are shared, since the writer has to recover from both in the same way.
  cases[0].name = "status 22";
  cases[0].script.statusForId[2] = 22;
  cases[1].name = "dropped connection";
  cases[1].script.dropAtData = 1;
  std::uint32_t inode = kInode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeChunkserver*> layout = servers.add(4);
    chunks.setNewChunkLayout(fakeStripeLocations(layout, 3));
    FakeConnectionScript script;
    script.write = c.script;
    // The script is for this server's first connection alone, so the resend over a later one meets
    // a server that works.
    layout[1]->setScriptForConnection(0, script);
    ++inode;

    // Two whole stripes and 500 bytes of a third, so the run that fails and the resend include a
    // partial stripe.
    const std::vector<std::uint8_t> data = randomBytes(6 * 65536 + 500, inode);
    auto writer = std::make_shared<ChunkWriter>(*client, inode, 0, 0, 0);
    writer->addData(0, data.size(), data.data());
    writer->markFinishing();
    {
      StripeWriterSet set = writer->init();
      const Timeout timer(10s);
      std::string failure;
      while (failure.empty() && !timer.expired()) {
        // The error shows up in some later pass, so the set is driven until a call throws; the
        // text for no failure is turned back into an empty string to keep the loop going.
        failure = failureText([&] { set.processOperations(100'000, timer); });
        if (failure == "<no failure>") failure.clear();
      }
      ASSERT_FALSE(failure.empty());
      // A failed set does not recover: further calls throw the same error, it does not become
      // idle, and the unfinished stripes stay with the writer for the next set.
      EXPECT_EQ(failureText([&] { set.processOperations(0, timer); }), failure);
      EXPECT_EQ(failureText([&] { set.processOperations(0, timer); }), failure);
      EXPECT_FALSE(set.isIdle());
      EXPECT_TRUE(writer->hasPendingWork());
    }
    // The failed set has ended with its scope. The writer drops its lock state and locks the chunk
    // again; the next init() then builds a set from the stripes still pending, without another
    // addData().
    writer->clearLocked();
    writer->lockChunk(0);
    {
      StripeWriterSet set = writer->init();
      runToIdle(set);
    }
    EXPECT_EQ(writer->blocksInFlightCount(), 0);
    EXPECT_EQ(writer->unlockChunk(0), data.size());
    const std::uint64_t chunkId = chunks.chunk(inode, 0)->chunkId;
    EXPECT_EQ(fakeReadChunk(layout, chunkId, 3, data.size()), data);
    EXPECT_EQ(fakeCheckStoredParity(layout, chunkId, 3), "");
  }
}

TEST_F(ChunkWriterTest, ReLockWithAWidthTheStripesDoNotFitIsRefused) {
  std::vector<FakeChunkserver*> layout = servers.add(4);
  chunks.setNewChunkLayout(fakeStripeLocations(layout, 3));
  FakeConnectionScript silent;
  // Without an answer to its init this server keeps the stripe from completing, so the three
  // blocks are still unfinished when the chunk is locked again.
  silent.write.neverAckInit = true;
  layout[0]->setScript(silent);
  auto writer = std::make_shared<ChunkWriter>(*client, kInode, 0, 0, 0);
  const std::vector<std::uint8_t> data = randomBytes(3 * 65536, 4);
  writer->addData(0, data.size(), data.data());
  {
    StripeWriterSet set = writer->init();
    set.processOperations(0, Timeout(1s));
    EXPECT_TRUE(writer->hasBlocksInFlight(0, 2));
  }
  // Five servers for width 4 and one parity. The pending stripe has 3 blocks, which do not fill a
  // stripe of 4.
  std::vector<FakeChunkserver*> wider = servers.add(5);
  chunks.setLayoutOnNextLock(kInode, 0,
                             {chunks.chunk(kInode, 0)->chunkId, 1, fakeStripeLocations(wider, 4)});
  writer->clearLocked();
  writer->lockChunk(0);
  // Locking again succeeds and leaves the stripe size at 3 while the old stripe is pending; the
  // mismatch comes out in init().
  EXPECT_EQ(writer->combinedStripeSize(), 3u);
  EXPECT_EQ(failureText([&] { writer->init(); }),
            "unexpected new chunk part ec_stripe_4_data_1 appeared when retrying writing chunk "
            "with combined stripe size 3");
}

TEST_F(ChunkWriterTest, LayoutsThatCannotHoldTheDataAreRefusedUntilAFullOneComes) {
  // The layout that both cases get with their second lock, once the first has been refused.
  std::vector<FakeChunkserver*> full = servers.add(4);
  const struct {
    const char* name;
    std::vector<FakeChunkLocation> layout;
  } cases[] = {
      {"no location", {}},
      {"one data part of EC(3)", {FakeChunkLocation::on(*full[0], FakeChunkPart::data(3, 0))}},
  };
  std::uint32_t inode = kInode;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    chunks.setNewChunkLayout(c.layout);
    // Construction succeeds and creates the chunk even with a layout that cannot be used, so its
    // id can be looked up; the refusal comes from init().
    auto writer = std::make_shared<ChunkWriter>(*client, inode, 0, 0, 0);
    const std::uint64_t chunkId = chunks.chunk(inode, 0)->chunkId;
    EXPECT_EQ(failureText([&] { writer->init(); }),
              "cannot write chunk #" + std::to_string(chunkId) + " - not enough parts available");
    // The refusal comes before anything is sent, also to the one server that the second case does
    // name.
    EXPECT_EQ(requestsSeen(), 0u);

    chunks.setLayoutOnNextLock(inode, 0, {chunkId, 1, fakeStripeLocations(full, 3)});
    // The same writer goes on: after a new lock with enough parts it takes data and finishes as
    // usual, so a refusal does not spoil it.
    writer->clearLocked();
    writer->lockChunk(0);
    const std::vector<std::uint8_t> data = randomBytes(100'000, inode);
    writer->addData(0, data.size(), data.data());
    writer->markFinishing();
    {
      StripeWriterSet set = writer->init();
      runToIdle(set);
    }
    EXPECT_EQ(writer->unlockChunk(0), data.size());
    EXPECT_EQ(fakeReadChunk(full, chunkId, 3, data.size()), data);
    // Both cases use these servers, and the second would find this write in its check that
    // requestsSeen() is 0.
    for (FakeChunkserver* server : full) server->clearRecords();
  }
}

TEST_F(ChunkWriterTest, UnlockAfterNothingReportsZeroAndReturnsTheLengthAtLock) {
  std::vector<FakeChunkserver*> layout = servers.add(1);
  preload(layout, 1, randomBytes(500'000, 5));
  auto writer = std::make_shared<ChunkWriter>(*client, kInode, 0, 0, 0);
  EXPECT_FALSE(writer->shouldUnlock()) << "neither finishing nor locked for long";
  // Nothing was written, so the result is the file length known from the lock.
  EXPECT_EQ(writer->unlockChunk(0), 500'000u);
  std::vector<FakeWriteEnd> ends = chunks.writeEnds();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].chunkId, kExistingChunkId);
  EXPECT_EQ(ends[0].inode, kInode);
  EXPECT_EQ(ends[0].lockId, writer->lockId());
  // The master is told 0 and not the 500'000 that the caller gets: this writer wrote nothing that
  // could lengthen the file.
  EXPECT_EQ(ends[0].fileLength, 0u);
  writer->markFinishing();
  EXPECT_TRUE(writer->shouldUnlock());
}

TEST_F(ChunkWriterTest, WindowAndWaitingStripesHoldFurtherBlocksBack) {
  // Set before the writer is made; the constructor of the next test's fixture puts it back to 15.
  processConfiguration().writeWindow = 2;
  std::vector<FakeChunkserver*> layout = servers.add(1);
  chunks.setNewChunkLayout(fakeCopyLocations(layout));
  FakeConnectionScript silent;
  // With no answer from the server, blocks once started stay in flight, so the counts below change
  // through the test's own steps alone.
  silent.write.neverAckInit = true;
  layout[0]->setScript(silent);
  auto writer = std::make_shared<ChunkWriter>(*client, kInode, 0, 0, 0);
  const std::vector<std::uint8_t> data = randomBytes(2 * 65536, 6);
  const Timeout timer(1s);
  StripeWriterSet set = writer->init();
  EXPECT_TRUE(writer->canAcceptBlocks());
  // With copies one block is a complete stripe. Against the window of 2 the steps are: one
  // waiting, room left; one in flight, room left; one in flight and one waiting, full; two in
  // flight, full.
  writer->addData(0, 65536, data.data());
  EXPECT_TRUE(writer->canAcceptBlocks()) << "a complete stripe takes one place of the window";
  set.processOperations(0, timer);
  EXPECT_TRUE(writer->canAcceptBlocks());
  // Both ends of the range are included: (0, 0) asks about block 0 alone.
  EXPECT_TRUE(writer->hasBlocksInFlight(0, 0));
  EXPECT_FALSE(writer->hasBlocksInFlight(1, 5));
  writer->addData(65536, 65536, data.data() + 65536);
  EXPECT_FALSE(writer->canAcceptBlocks()) << "a complete stripe not yet started fills the window";
  set.processOperations(0, timer);
  EXPECT_FALSE(writer->canAcceptBlocks()) << "the window is full";
  EXPECT_EQ(writer->blocksInFlightCount(), 2);
  EXPECT_FALSE(set.madeProgress());
  EXPECT_FALSE(writer->shouldUnlock());
}

TEST_F(ChunkWriterTest, SecondPartialWriteToAStripeInFlightWaitsForIt) {
  std::vector<FakeChunkserver*> layout = servers.add(4);
  const std::vector<std::uint8_t> original = randomBytes(kChunkSize, 7);
  preload(layout, 3, original);
  FakeConnectionScript slow;
  // This server holds block 4, which is part 1 of stripe 1. Its late answers keep the first write
  // in flight while the second is added.
  slow.write.ackDelay = 300ms;
  layout[1]->setScript(slow);
  auto writer = std::make_shared<ChunkWriter>(*client, kInode, 0, 0, 0);
  // Marked before there is data, so that the partial stripes below are started without waiting for
  // more.
  writer->markFinishing();
  const std::vector<std::uint8_t> first = randomBytes(100, 8);
  const std::vector<std::uint8_t> second = randomBytes(100, 9);
  const Timeout timer(10s);

  StripeWriterSet set = writer->init();
  writer->addData(4 * 65536 + 100, first.size(), first.data());
  set.processOperations(0, timer);
  EXPECT_EQ(readsSeen(), 3u);
  // Bytes 300 to 399 of the block whose bytes 100 to 199 are in flight. A read of the stripe now
  // could miss the first write, and parity computed from it would not match the data.
  writer->addData(4 * 65536 + 300, second.size(), second.data());
  set.processOperations(0, timer);
  EXPECT_EQ(readsSeen(), 3u) << "the second read waits for the first stripe";
  EXPECT_FALSE(writer->canAcceptBlocks());
  EXPECT_TRUE(writer->hasPendingWork());
  EXPECT_TRUE(writer->hasBlocksInFlight(4, 4));
  runToIdle(set);
  // Three data parts for each of the two writes: the second reads the stripe anew, after the first
  // is through.
  EXPECT_EQ(readsSeen(), 6u);

  std::vector<std::uint8_t> expected = original;
  std::copy(first.begin(), first.end(), expected.begin() + 4 * 65536 + 100);
  std::copy(second.begin(), second.end(), expected.begin() + 4 * 65536 + 300);
  EXPECT_EQ(fakeReadChunk(layout, kExistingChunkId, 3, kChunkSize), expected);
  EXPECT_EQ(fakeCheckStoredParity(layout, kExistingChunkId, 3), "");
}

}  // namespace

namespace {

// The data service's truncation drives the writer through this seam: one
// writer per attempt under the truncation's lock, never unlocked.
TEST_F(ChunkWriterTest, ClusterChunkIoZeroesTheCutTailUnderTheTruncationLock) {
  std::vector<FakeChunkserver*> layout = servers.add(4);
  const std::vector<std::uint8_t> original = randomBytes(kChunkSize, 10);
  preload(layout, 3, original);
  const std::uint32_t truncationLock = 0x777;
  // The master already holds this lock for the chunk, and the writer is handed its id to work
  // under it.
  chunks.setHeldLock(kInode, 0, truncationLock);
  ClusterChunkIo io(*client);

  std::unique_ptr<DataPathChunkWriter> writer =
      io.makeChunkWriter(kInode, 0, truncationLock, false);
  const std::vector<std::uint8_t> zeros(200'000, 0);
  // Bytes 300'000 to 499'999 begin in block 4 and end in block 7. At width 3 these are stripes 1
  // and 2, neither of them covered in full, so the bytes around the range must survive and the
  // parity must still match.
  writer->addData(300'000, static_cast<std::uint32_t>(zeros.size()), zeros.data());
  writer->markFinishing();
  writer->init();
  const Timeout timer(10s);
  // The loop also ends when the time is up, so idleness is checked once more after it.
  while (!timer.expired() && !writer->isIdle()) {
    writer->processOperations(timer.remainingUs(), timer);
  }
  EXPECT_TRUE(writer->isIdle());
  // Ends the set and then the writer without unlockChunk(). The checks below rely on it: no write
  // end has reached the master, and the lock is still held under the truncation's id.
  writer->closeSet();
  writer.reset();

  std::vector<std::uint8_t> expected = original;
  std::fill(expected.begin() + 300'000, expected.begin() + 500'000, 0);
  EXPECT_EQ(fakeReadChunk(layout, kExistingChunkId, 3, kChunkSize), expected);
  EXPECT_EQ(fakeCheckStoredParity(layout, kExistingChunkId, 3), "");
  EXPECT_TRUE(chunks.writeEnds().empty());
  EXPECT_EQ(chunks.heldLock(kInode, 0), truncationLock);
  ASSERT_FALSE(chunks.lockRequests().empty());
  EXPECT_EQ(chunks.lockRequests().back().lockId, truncationLock);

  // A lock the master does not know fails the attempt's construction.
  EXPECT_NE(master_client_test::vyrStatusOf(
                [&] { io.makeChunkWriter(kInode, 0, truncationLock + 1, false); }),
            std::nullopt);
}

}  // namespace
