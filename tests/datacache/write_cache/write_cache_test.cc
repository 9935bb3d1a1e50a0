// The write cache and its writeback workers with the real master client
// against the fake master (chunk locks, 1 MiB chunks) and fake chunkservers
// on loopback: buffering, admission, flushes, the hold-back of the last
// block, the retry rule with its loss reports, and shutdown.

#include "datacache/write_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/connection_pool.h"
#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/stats_registry.h"
#include "master/client/master_client_fixture.h"
#include "protocol/chunkserver_messages_write.h"
#include "support/chunkserver_client.h"
#include "support/eventually.h"
#include "support/fake_chunkserver/fake_chunkserver_set.h"
#include "support/fake_chunkserver/fake_master_chunks.h"
#include "support/random_bytes.h"
#include "support/write_back_configuration.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::uint32_t kInode = 7;
constexpr std::uint64_t kChunkSize = 1 << 20;
constexpr std::uint32_t kChunkSizeBits = 20;

class WriteCacheTest : public master_client_test::MasterClientTest {
 protected:
  WriteCacheTest() {
    Configuration& configuration = processConfiguration();
    configureLoopbackWriteBack(configuration);
    configureLoopbackChunkservers(configuration);
    configuration.requestTimeout = 2'000'000;
    chunks.attach(cluster);
    master = &cluster.addServer(fake_master::Role::kMaster, "master-uuid");
    master->setChunkSizeBits(kChunkSizeBits);
    start();
    layout = servers.add(2);
    chunks.setNewChunkLayout(fakeCopyLocations(layout));
  }

  ~WriteCacheTest() override {
    cache.reset();
    stop();
    FakeMasterChunks::detach(cluster);
    ConnectionPool::instance().cleanup();
  }

  void makeCache(WriteCache::Timings timings = fastTimings()) {
    cache = std::make_unique<WriteCache>(*client, std::move(timings));
  }

  static WriteCache::Timings fastTimings() {
    WriteCache::Timings timings;
    timings.retryPause = 100ms;
    timings.unexpectedFailurePause = 50ms;
    return timings;
  }

  void write(InodeWriteState* handle, std::uint64_t offset, const std::vector<std::uint8_t>& data) {
    cache->write(handle, offset, data.size(), data.data(), Timeout(2s));
  }

  // The first `length` bytes of the file as the chunkservers hold them.
  std::vector<std::uint8_t> stored(std::uint32_t inode, std::size_t length) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t index = 0; bytes.size() < length; ++index) {
      std::optional<FakeChunk> chunk = chunks.chunk(inode, index);
      std::vector<std::uint8_t> part(kChunkSize, 0);
      if (chunk) {
        part =
            fakeReadChunk(std::vector<FakeChunkserver*>{layout[0]}, chunk->chunkId, 1, kChunkSize);
      }
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    bytes.resize(length);
    return bytes;
  }

  // Read only once the workers are stopped.
  std::vector<std::string> linesWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }

  std::string failureOf(const std::function<void()>& call, VyrStatus* status = nullptr) {
    try {
      call();
    } catch (const Exception& e) {
      if (status != nullptr) *status = e.status();
      return e.what();
    }
    return "<no failure>";
  }

  // The chunk locks and ends in the order the master received them, granted
  // or not: "lock <chunk index>" and "end <chunk index>".
  std::vector<std::string> lockOrder() {
    // Big-endian, after the header, the version word and the message id.
    const auto field = [](const fake_master::Received& packet, std::size_t at, int bytes) {
      std::uint64_t value = 0;
      for (int i = 0; i < bytes; ++i) value = (value << 8) | packet.bytes.at(16 + at + i);
      return value;
    };
    std::vector<std::string> order;
    for (const fake_master::Received& packet : master->received()) {
      if (packet.type == wire::cltoma::kWriteChunk) {
        order.push_back("lock " + std::to_string(field(packet, 4, 4)));  // after the inode
      } else if (packet.type == wire::cltoma::kWriteChunkEnd) {
        const std::uint64_t chunkId = field(packet, 0, 8);
        for (std::uint32_t index = 0; index < 4; ++index) {
          std::optional<FakeChunk> chunk = chunks.chunk(kInode, index);
          if (chunk && chunk->chunkId == chunkId) order.push_back("end " + std::to_string(index));
        }
      }
    }
    return order;
  }

  // Blocks that reached the chain's last server.
  std::size_t blocksReceived() const {
    return layout[0]->received(cltocs::writeData::kType).size();
  }

  FakeMasterChunks chunks;
  FakeChunkserverSet servers{kChunkSizeBits};
  std::vector<FakeChunkserver*> layout;
  std::unique_ptr<WriteCache> cache;
};

TEST_F(WriteCacheTest, SynchronousFlushWritesEverythingAndReportsTheLength) {
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  const std::vector<std::uint8_t> data = randomBytes(kChunkSize + 300'000, 1);
  // Out of order and mid-block, across the chunk boundary.
  write(handle, 500'000, std::vector<std::uint8_t>(data.begin() + 500'000, data.end()));
  write(handle, 0, std::vector<std::uint8_t>(data.begin(), data.begin() + 500'000));
  EXPECT_TRUE(cache->isInodeBusy(kInode));
  EXPECT_THAT(cache->getFileLengthLowerBounds(),
              ElementsAre(std::pair<std::uint32_t, std::uint64_t>{kInode, data.size()}));
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(stored(kInode, data.size()), data);
  EXPECT_EQ(chunks.fileLength(kInode), data.size());
  for (const FakeWriteEnd& end : chunks.writeEnds()) {
    EXPECT_EQ(end.inode, kInode);
    EXPECT_EQ(end.flag, std::optional<std::uint8_t>(0));
  }
  cache->releaseWriteHandle(handle);
  EXPECT_TRUE(eventually([&] { return !cache->isInodeBusy(kInode); }));
  EXPECT_TRUE(cache->getFileLengthLowerBounds().empty());
  cache->shutdown();
  EXPECT_EQ(WriteCache::getBlockBufferPool().acquiredBlockBufferCount(), 0u);
}

TEST_F(WriteCacheTest, EmptyWritesBufferNothingAndAsynchronousFlushOfNothingSetsNoFlag) {
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  cache->write(handle, 123, 0, nullptr, Timeout(0s));
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushAsynchronous));
  EXPECT_TRUE(cache->getFileLengthLowerBounds().empty());
  EXPECT_EQ(WriteCache::getBlockBufferPool().acquiredBlockBufferCount(), 0u);
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, SmallWriteWithTheHandleOpenGoesAfterTheFirstBlockTimer) {
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  const std::vector<std::uint8_t> data = randomBytes(100, 2);
  const auto start = std::chrono::steady_clock::now();
  write(handle, 0, data);
  ASSERT_TRUE(eventually([&] { return !layout[0]->received(cltocs::writeData::kType).empty(); }));
  // max-chunk-lock-time / 6.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(eventually([&] { return !cache->isInodeBusy(kInode) || chunks.fileLength(kInode); }));
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, FullBlocksGoAtOnceAndTheTailWaits) {
  processConfiguration().maxChunkLockTime = 60'000'000;  // the timer never fires here
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  const std::vector<std::uint8_t> data = randomBytes(3 * 65536 + 10, 3);
  write(handle, 0, data);
  ASSERT_TRUE(
      eventually([&] { return layout[0]->received(cltocs::writeData::kType).size() >= 3; }));
  // A tail that must stay back has no event to wait for.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(layout[0]->received(cltocs::writeData::kType).size(), 3u) << "the tail is held back";
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(layout[0]->received(cltocs::writeData::kType).size(), 4u);
  EXPECT_EQ(stored(kInode, data.size()), data);
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, ChunkLockedPastTheRetryTimeoutLosesTheDataAndReportsItOnce) {
  processConfiguration().writeRetryTimeout = 300'000;
  makeCache();
  chunks.setChunk(kInode, 0, {0x4242, 1, fakeCopyLocations(layout)});
  for (FakeChunkserver* server : layout) server->createPart(0x4242, 1, FakeChunkPart::standard());
  chunks.setHeldLock(kInode, 0, 0x999);  // another writer holds it: status 11
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/lost");
  write(handle, 0, randomBytes(1000, 4));
  VyrStatus status = VyrStatus::kOk;
  EXPECT_EQ(failureOf([&] { cache->flush(kInode, WriteCache::kFlushAsynchronous); }),
            "<no failure>");
  // The lost blocks are dropped.
  ASSERT_TRUE(eventually([&] { return cache->getFileLengthLowerBounds().empty(); }));

  EXPECT_EQ(failureOf([&] { write(handle, 0, randomBytes(10, 5)); }, &status),
            "some data was previously lost for /lost (Chunk locked)");
  EXPECT_EQ(status, VyrStatus::kChunkLocked);
  // Flushes of the client's own (a read's, a release's) leave the report to
  // the file's writer, whose next fsync or close hears of it once.
  EXPECT_EQ(failureOf([&] { cache->flush(kInode, WriteCache::kFlushSynchronous); }),
            "<no failure>");
  EXPECT_EQ(
      failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushAsynchronous); }, &status),
      "some data was lost for /lost (Chunk locked)");
  EXPECT_EQ(status, VyrStatus::kChunkLocked);
  EXPECT_EQ(failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushSynchronous); }),
            "<no failure>");

  chunks.setHeldLock(kInode, 0, 0);
  const std::vector<std::uint8_t> later = randomBytes(1000, 6);
  write(handle, 0, later);
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(stored(kInode, later.size()), later);
  cache->releaseWriteHandle(handle);
  cache->shutdown();
  EXPECT_GE(linesWith("[WARNING] Writing file /lost temporarily not possible and will be retried "
                      "(Chunk locked)")
                .size(),
            2u);
  EXPECT_THAT(
      linesWith("[ERROR] Data was permanently lost"),
      ElementsAre("[ERROR] Data was permanently lost when writing file /lost: Chunk locked"));
}

// A write that waits for room while the file's write-back fails for good:
// the pieces it took before are lost with the rest, so it fails rather than
// answer their count as a short write, which a program would take for data
// that the cluster is going to hold.
TEST_F(WriteCacheTest, AWriteUnderWayWhenTheDataIsLostFailsThoughItTookPieces) {
  processConfiguration().writeRetryTimeout = 300'000;
  processConfiguration().writeBuffersMaxSize = 4 * 65536;
  makeCache();
  chunks.setChunk(kInode, 0, {0x4242, 1, fakeCopyLocations(layout)});
  for (FakeChunkserver* server : layout) server->createPart(0x4242, 1, FakeChunkPart::standard());
  chunks.setHeldLock(kInode, 0, 0x999);
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/lost");
  const std::vector<std::uint8_t> data = randomBytes(8 * 65536, 13);
  std::uint64_t taken = 0;
  VyrStatus status = VyrStatus::kOk;
  EXPECT_EQ(
      failureOf([&] { taken = cache->write(handle, 0, data.size(), data.data(), Timeout(5s)); },
                &status),
      "some data was previously lost for /lost (Chunk locked)")
      << "answered " << taken;
  EXPECT_EQ(status, VyrStatus::kChunkLocked);
  EXPECT_TRUE(cache->getFileLengthLowerBounds().empty());
  // The loss is still told once, to the file's next fsync or close.
  EXPECT_EQ(failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushSynchronous); }),
            "some data was lost for /lost (Chunk locked)");
  chunks.setHeldLock(kInode, 0, 0);
  cache->releaseWriteHandle(handle);
  cache->shutdown();
}

// The master took a chunk lock, or ended one, and its answer went with the
// connection: the request comes again on the reclaimed session, and the
// client writes its data whole under its own lock instead of being kept out
// by it.
TEST_F(WriteCacheTest, AnAnswerLostWithTheConnectionCostsNoData) {
  FakeConnectionScript slow;  // room to stall the master between lock and end
  slow.write.ackDelay = 200ms;
  for (FakeChunkserver* server : layout) server->setScript(slow);
  makeCache();
  std::uint32_t inode = kInode;
  for (std::uint32_t lost : {wire::cltoma::kWriteChunk, wire::cltoma::kWriteChunkEnd}) {
    SCOPED_TRACE(lost);
    ++inode;
    const std::size_t before = master->received(lost).size();
    InodeWriteState* handle = cache->createWriteHandle(inode, "/f");
    const std::vector<std::uint8_t> data = randomBytes(1000, inode);
    if (lost == wire::cltoma::kWriteChunk) master->stall(true);
    write(handle, 0, data);
    cache->flush(inode, WriteCache::kFlushAsynchronous);
    if (lost == wire::cltoma::kWriteChunkEnd) {
      // The lock was answered once data reaches the chunkservers.
      const std::size_t blocks = blocksReceived();
      ASSERT_TRUE(eventually([&] { return blocksReceived() > blocks; }));
      master->stall(true);
    }
    ASSERT_TRUE(master->waitFor(lost, before + 1));
    master->drop();
    master->stall(false);
    EXPECT_EQ(failureOf([&] { cache->flushForWriter(inode, WriteCache::kFlushSynchronous); }),
              "<no failure>");
    EXPECT_EQ(stored(inode, data.size()), data);
    EXPECT_EQ(chunks.fileLength(inode), data.size());
    EXPECT_EQ(chunks.heldLock(inode, 0), 0u);
    cache->releaseWriteHandle(handle);
  }
  cache->shutdown();
  EXPECT_THAT(linesWith("[ERROR]"), ElementsAre());
}

// A file that cannot be written back for the whole retry window would log a
// warning at every attempt, a second apart: ten a minute are logged, and
// then how many were left out.
TEST_F(WriteCacheTest, RetryWarningsAreLimitedToTenAMinute) {
  processConfiguration().writeRetryTimeout = 1'000'000;
  WriteCache::Timings timings = fastTimings();
  timings.retryPause = 10ms;
  makeCache(timings);
  chunks.setChunk(kInode, 0, {0x4242, 1, fakeCopyLocations(layout)});
  chunks.setHeldLock(kInode, 0, 0x999);
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/locked");
  write(handle, 0, randomBytes(1000, 4));
  cache->flush(kInode, WriteCache::kFlushAsynchronous);
  ASSERT_TRUE(eventually([&] { return cache->getFileLengthLowerBounds().empty(); }));
  ASSERT_GT(chunks.lockRequests().size(), 11u);
  cache->releaseWriteHandle(handle);
  cache.reset();
  EXPECT_EQ(linesWith("[WARNING] Writing file /locked temporarily not possible").size(), 10u);
  const std::vector<std::string> summaries = linesWith("[WARNING] Write-back suppressed ");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_THAT(summaries[0], testing::MatchesRegex(".* suppressed [0-9]+ similar warnings in the "
                                                  "last 1 minute"));
}

TEST_F(WriteCacheTest, RefusalThatIsNotRetryableLosesTheDataAtOnce) {
  makeCache();
  master->script(wire::cltoma::kWriteChunk, fake_master::Action::status(VyrStatus::kQuotaExceeded),
                 1);
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/refused");
  write(handle, 0, randomBytes(1000, 7));
  VyrStatus status = VyrStatus::kOk;
  EXPECT_EQ(
      failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushSynchronous); }, &status),
      "some data was lost for /refused (Quota exceeded)");
  EXPECT_EQ(status, VyrStatus::kQuotaExceeded);
  cache->releaseWriteHandle(handle);
  cache->shutdown();
  EXPECT_EQ(linesWith("[ERROR] Writing file /refused refused by the master server: ").size(), 1u);
}

// The file was closed before its write-back gave up: the loss waits, past the
// inode's write state, for the next fsync or close of the file; a chunkserver
// out of space says so.
TEST_F(WriteCacheTest, LossAfterTheLastHandleWentReachesTheNextWriterFlushOnce) {
  processConfiguration().writeRetryTimeout = 200'000;
  FakeConnectionScript full;
  for (std::uint32_t id = 0; id < 64; ++id) full.write.statusForId[id] = 21;
  for (FakeChunkserver* server : layout) server->setScript(full);
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/full");
  write(handle, 0, randomBytes(1000, 9));
  cache->flush(kInode, WriteCache::kFlushAsynchronous);
  cache->releaseWriteHandle(handle);
  ASSERT_TRUE(eventually([&] { return !cache->isInodeBusy(kInode); }));

  VyrStatus status = VyrStatus::kOk;
  EXPECT_EQ(failureOf([&] { cache->flush(kInode, WriteCache::kFlushSynchronous); }),
            "<no failure>");
  EXPECT_EQ(
      failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushAsynchronous); }, &status),
      "some data was lost for /full (No space left)");
  EXPECT_EQ(status, VyrStatus::kNoSpaceLeft);
  EXPECT_EQ(failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushSynchronous); }),
            "<no failure>");
  for (FakeChunkserver* server : layout) server->setScript({});
  cache->shutdown();
  EXPECT_THAT(
      linesWith("[ERROR] Data was permanently lost"),
      ElementsAre("[ERROR] Data was permanently lost when writing file /full: No space left"));
}

// The client stops without waiting for its files: everything buffered is
// written back until the deadline; what cannot be is lost at its next failure
// rather than retried for the whole write-retry-timeout, and that failure
// comes at once, not after the pause between two attempts.
TEST_F(WriteCacheTest, WriteBackAllWaitsUntilTheDeadlineThenGivesUpOnFailures) {
  WriteCache::Timings timings = fastTimings();
  timings.retryPause = std::chrono::minutes(10);
  makeCache(timings);
  InodeWriteState* good = cache->createWriteHandle(kInode, "/good");
  const std::vector<std::uint8_t> data = randomBytes(1000, 11);
  write(good, 0, data);
  EXPECT_TRUE(cache->writeBackAll(Timeout(2s)));
  EXPECT_EQ(stored(kInode, data.size()), data);
  cache->releaseWriteHandle(good);

  processConfiguration().writeRetryTimeout = 600'000'000;
  FakeConnectionScript full;
  for (std::uint32_t id = 0; id < 64; ++id) full.write.statusForId[id] = 21;
  for (FakeChunkserver* server : layout) server->setScript(full);
  InodeWriteState* bad = cache->createWriteHandle(kInode + 1, "/bad");
  write(bad, 0, randomBytes(1000, 12));
  cache->releaseWriteHandle(bad);
  EXPECT_FALSE(cache->writeBackAll(Timeout(300ms)));
  EXPECT_TRUE(eventually([&] { return !cache->isInodeBusy(kInode + 1); }));
  for (FakeChunkserver* server : layout) server->setScript({});
  cache->shutdown();
  EXPECT_THAT(
      linesWith("[ERROR] Data was permanently lost"),
      ElementsAre("[ERROR] Data was permanently lost when writing file /bad: No space left"));
}

TEST_F(WriteCacheTest, AdmissionTimesOutWhenTheCacheIsFull) {
  processConfiguration().writeBuffersMaxSize = 4 * 65536;
  processConfiguration().requestTimeout = 200'000;
  processConfiguration().csWriteTimeout = 300'000;
  FakeConnectionScript silent;
  silent.write.neverAckInit = true;
  for (FakeChunkserver* server : layout) server->setScript(silent);
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/full");
  const std::vector<std::uint8_t> data = randomBytes(8 * 65536, 8);
  // The pieces that found room stay, and the write answers that much; the
  // rest, written again, finds none and takes nothing.
  const std::uint64_t taken = cache->write(handle, 0, data.size(), data.data(), Timeout(200ms));
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, data.size());
  EXPECT_EQ(taken % 65536, 0u);
  EXPECT_EQ(failureOf([&] {
              cache->write(handle, taken, data.size() - taken, data.data() + taken, Timeout(200ms));
            }),
            "/full couldn't be written within 200 milliseconds");
  EXPECT_LE(WriteCache::getBlockBufferPool().acquiredBlockBufferCount(), 4u + 1u);
  for (FakeChunkserver* server : layout) server->setScript({});
  cache->releaseWriteHandle(handle);
  // The blocks in flight on the silent servers are sent again by the next run
  // once the write times out.
}

TEST_F(WriteCacheTest, AWorkerThatThrowsLogsRetriesAndShutdownCompletes) {
  WriteCache::Timings timings = fastTimings();
  auto throws = std::make_shared<std::atomic<int>>(1);
  timings.beforeWriteBack = [throws](std::uint32_t) {
    if (throws->fetch_sub(1) > 0) throw std::runtime_error("out of luck");
  };
  makeCache(timings);
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  const std::vector<std::uint8_t> data = randomBytes(70'000, 9);
  write(handle, 0, data);
  cache->releaseWriteHandle(handle);
  cache->shutdown();
  EXPECT_THAT(linesWith("[ERROR] Unexpected"),
              ElementsAre("[ERROR] Unexpected exception in WritebackWorker thread: out of luck"));
  EXPECT_EQ(stored(kInode, data.size()), data);
  EXPECT_EQ(WriteCache::getBlockBufferPool().acquiredBlockBufferCount(), 0u);
}

TEST_F(WriteCacheTest, ShutdownWritesBufferedDataBackAndRefusesNewWrites) {
  processConfiguration().maxChunkLockTime = 60'000'000;
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  const std::vector<std::uint8_t> data = randomBytes(1000, 10);
  write(handle, 0, data);
  cache->shutdown();
  EXPECT_EQ(stored(kInode, data.size()), data);
  EXPECT_EQ(WriteCache::getBlockBufferPool().acquiredBlockBufferCount(), 0u);
  EXPECT_EQ(failureOf([&] { write(handle, 0, data); }), "can't write new data during shutdown");
  EXPECT_EQ(failureOf([&] { cache->createWriteHandle(kInode, "/f"); }),
            "can't create a write handle for /f during shutdown");
  EXPECT_EQ(failureOf([&] { cache->releaseWriteHandle(handle); }),
            "can't release handles during shutdown");
}

TEST_F(WriteCacheTest, ReadsOverlappingBufferedDataFlushFirst) {
  processConfiguration().maxChunkLockTime = 60'000'000;
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  const std::vector<std::uint8_t> data = randomBytes(100, 11);
  const std::uint64_t margin = WriteCache::kReadOverlapMargin;
  write(handle, 5 * margin, data);
  const std::int64_t before =
      StatsRegistry::instance().getCounter("WriteCache.flushes-forced-by-read").value();
  // Known length 0: any read forces a flush while the inode has a state.
  cache->flushIfReadOverlaps(kInode, 0, 10);
  EXPECT_FALSE(cache->isInodeBusy(kInode) && cache->flush(kInode, WriteCache::kFlushAsynchronous));
  EXPECT_EQ(StatsRegistry::instance().getCounter("WriteCache.flushes-forced-by-read").value(),
            before + 1);
  EXPECT_EQ(stored(kInode, 5 * margin + 100), [&] {
    std::vector<std::uint8_t> expected(5 * margin + 100, 0);
    std::copy(data.begin(), data.end(), expected.begin() + 5 * margin);
    return expected;
  }());
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, PiecesLandInTheirBlocksAcrossChunksAndApartSpans) {
  processConfiguration().maxChunkLockTime = 60'000'000;
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  std::vector<std::uint8_t> expected(kChunkSize + 70'000, 0);
  const auto put = [&](std::uint64_t offset, std::size_t size, unsigned seed) {
    const std::vector<std::uint8_t> bytes = randomBytes(size, seed);
    write(handle, offset, bytes);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
  };
  put(kChunkSize - 1000, 3000, 1);  // mid-block into the next chunk
  put(100, 100, 2);
  put(1000, 100, 3);  // apart from the span of block 0: a second block 0
  put(150, 900, 4);   // joins the newer block 0
  cache->write(handle, 0, 0, nullptr, Timeout(0s));
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(stored(kInode, kChunkSize + 2000),
            std::vector<std::uint8_t>(expected.begin(), expected.begin() + kChunkSize + 2000));
  EXPECT_EQ(chunks.fileLength(kInode), kChunkSize + 2000);
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, ALongWriterIsUnlockedAndLockedAgainAfterTheLockTime) {
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  std::vector<std::uint8_t> expected(4 * 65536, 0);
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const std::vector<std::uint8_t> block = randomBytes(65536, i);
    write(handle, (i % 4) * 65536, block);
    std::copy(block.begin(), block.end(), expected.begin() + (i % 4) * 65536);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(chunks.writeEnds().size(), 1u) << "unlocked while the writes went on";
  EXPECT_GE(chunks.lockRequests().size(), 2u);
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(stored(kInode, expected.size()), expected);
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, AChunkserverOutageIsRetriedUntilItEnds) {
  makeCache();
  for (FakeChunkserver* server : layout) server->setConnectMode(FakeConnectMode::kRefuse);
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  const std::vector<std::uint8_t> data = randomBytes(70'000, 12);
  write(handle, 0, data);
  cache->flush(kInode, WriteCache::kFlushAsynchronous);
  // The outage lasts a while, long enough for attempts to fail.
  std::this_thread::sleep_for(300ms);
  for (FakeChunkserver* server : layout) server->setConnectMode(FakeConnectMode::kAccept);
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(stored(kInode, data.size()), data);
  cache->releaseWriteHandle(handle);
  cache->shutdown();
  EXPECT_FALSE(
      linesWith("[WARNING] Attempt to write file /f failed and will be retried: ").empty());
}

TEST_F(WriteCacheTest, MemoryStaysWithinTheLimitPlusOneBlockPerWriter) {
  constexpr unsigned kWriters = 4;
  processConfiguration().writeBuffersMaxSize = 16 * 65536;
  FakeConnectionScript slow;
  slow.write.ackDelay = 2ms;
  for (FakeChunkserver* server : layout) server->setScript(slow);
  makeCache();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> highest{0};
  std::thread watcher([&] {
    while (!done) {
      const std::uint64_t count = WriteCache::getBlockBufferPool().acquiredBlockBufferCount();
      if (count > highest) highest = count;
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> writers;
  std::vector<std::vector<std::uint8_t>> contents(kWriters);
  for (unsigned w = 0; w < kWriters; ++w) {
    contents[w] = randomBytes(40 * 65536, 20 + w);
    writers.emplace_back([&, w] {
      InodeWriteState* handle = cache->createWriteHandle(kInode + 1 + w, "/f" + std::to_string(w));
      for (std::size_t offset = 0; offset < contents[w].size(); offset += 100'000) {
        const std::size_t size = std::min<std::size_t>(100'000, contents[w].size() - offset);
        cache->write(handle, offset, size, contents[w].data() + offset, Timeout(20s));
      }
      cache->flush(kInode + 1 + w, WriteCache::kFlushSynchronous);
      cache->releaseWriteHandle(handle);
    });
  }
  for (std::thread& writer : writers) writer.join();
  done = true;
  watcher.join();
  EXPECT_LE(highest.load(), 16u + kWriters);
  for (unsigned w = 0; w < kWriters; ++w) {
    EXPECT_EQ(stored(kInode + 1 + w, contents[w].size()), contents[w]) << "file " << w;
  }
}

TEST_F(WriteCacheTest, TheWindowHoldsSmallWritesButLetsALargeOneThrough) {
  processConfiguration().writeBuffersInodeSizeSoftLimit = 2 * 65536;
  processConfiguration().requestTimeout = 100'000;
  processConfiguration().csWriteTimeout = 300'000;
  FakeConnectionScript silent;
  silent.write.neverAckInit = true;
  for (FakeChunkserver* server : layout) server->setScript(silent);
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/w");
  const std::vector<std::uint8_t> big = randomBytes(3 * 65536, 13);
  write(handle, 0, randomBytes(65536, 14));
  // One block held: below twice the request.
  cache->write(handle, 65536, big.size(), big.data(), Timeout(100ms));
  // Four blocks held: a small write waits for the window.
  const std::vector<std::uint8_t> small = randomBytes(100, 15);
  EXPECT_EQ(failureOf([&] {
              cache->write(handle, 4 * 65536, small.size(), small.data(), Timeout(100ms));
            }),
            "/w couldn't be written within 100 milliseconds");
  for (FakeChunkserver* server : layout) server->setScript({});
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, ReadsFlushOnlyWhenBufferedBlocksLieWithinTheMargin) {
  processConfiguration().maxChunkLockTime = 60'000'000;
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  cache->flushForTruncate(kInode, 100 * kChunkSize);  // the known length
  const std::uint64_t margin = WriteCache::kReadOverlapMargin;
  const std::uint64_t at = 10 * kChunkSize;
  write(handle, at, randomBytes(100, 16));
  Counter& forced = StatsRegistry::instance().getCounter("WriteCache.flushes-forced-by-read");
  const struct {
    std::uint64_t offset;
    bool flushes;
  } reads[] = {
      {0, false},
      {at + 100 + margin + 65536, false},  // starts in the block after
      {at - margin - 20, false},           // ends in the block before
      {at + 100 + margin, true},           // starts in the written block
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.offset);
    const std::int64_t before = forced.value();
    cache->flushIfReadOverlaps(kInode, read.offset, 10);
    EXPECT_EQ(forced.value() - before, read.flushes ? 1 : 0);
    // A flush writes the block back and ends the chunk's lock.
    EXPECT_EQ(cache->getFileLengthLowerBounds().empty(), read.flushes);
  }
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, ReadsOverlappingBlocksInFlightFlushFirst) {
  processConfiguration().maxChunkLockTime = 60'000'000;
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/f");
  cache->flushForTruncate(kInode, 100 * kChunkSize);  // the known length
  for (FakeChunkserver* server : layout) server->holdDataAcks();
  const std::uint64_t at = 10 * kChunkSize;
  // Two full blocks go at once; with their acknowledgements held they stay
  // in flight in the chunk writer, out of the buffered list.
  write(handle, at, randomBytes(2 * 65536, 17));
  // The head of the chain has both.
  ASSERT_TRUE(eventually([&] {
    return layout[0]->received(cltocs::writeData::kType).size() >= 2 ||
           layout[1]->received(cltocs::writeData::kType).size() >= 2;
  }));
  Counter& forced = StatsRegistry::instance().getCounter("WriteCache.flushes-forced-by-read");
  const std::int64_t before = forced.value();
  cache->flushIfReadOverlaps(kInode, at + 3 * 65536 + WriteCache::kReadOverlapMargin, 10);
  EXPECT_EQ(forced.value(), before) << "a read beyond the margin";
  std::thread reader([&] { cache->flushIfReadOverlaps(kInode, at + 65536, 10); });
  ASSERT_TRUE(eventually([&] { return forced.value() == before + 1; }));
  for (FakeChunkserver* server : layout) server->releaseWriteAcks();
  reader.join();
  EXPECT_TRUE(cache->getFileLengthLowerBounds().empty());
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, WritesWaitWhileTooManyInodesAreBeingFlushed) {
  processConfiguration().writeBuffersMaxFlushedInodes = 1;
  processConfiguration().requestTimeout = 150'000;
  makeCache();
  for (FakeChunkserver* server : layout) server->holdWriteAcks();
  InodeWriteState* flushed = cache->createWriteHandle(kInode, "/flushed");
  InodeWriteState* other = cache->createWriteHandle(kInode + 1, "/other");
  write(flushed, 0, randomBytes(100, 18));
  EXPECT_TRUE(cache->flush(kInode, WriteCache::kFlushAsynchronous));
  const std::vector<std::uint8_t> data = randomBytes(100, 19);
  EXPECT_EQ(failureOf([&] { cache->write(other, 0, data.size(), data.data(), Timeout(150ms)); }),
            "/other couldn't be written within 150 milliseconds");
  // Once the flush ends, writes are let in again.
  for (FakeChunkserver* server : layout) server->releaseWriteAcks();
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  cache->write(other, 0, data.size(), data.data(), Timeout(2s));
  cache->releaseWriteHandle(flushed);
  cache->releaseWriteHandle(other);
}

TEST_F(WriteCacheTest, DisablingMtimeUpdatesWaitsForAChunkLockUnderWay) {
  processConfiguration().maxChunkLockTime = 60'000'000;
  makeCache();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/m");
  // The master takes its time to lock the chunk: the first time longer than
  // the wait allows, the second time less.
  master->script(wire::cltoma::kWriteChunk,
                 fake_master::Action::defaultReply().after(fake_master::Duration(800)), 1);
  write(handle, 0, randomBytes(65536, 20));
  ASSERT_TRUE(master->waitFor(wire::cltoma::kWriteChunk));
  processConfiguration().requestTimeout = 100'000;
  EXPECT_EQ(failureOf([&] { cache->disableMtimeUpdatesOnWriteback(kInode); }),
            "timeout while waiting for chunk lock/unlock operation to finish (100 milliseconds "
            "elapsed)");
  ASSERT_TRUE(eventually([&] { return !layout[0]->received(cltocs::writeData::kType).empty(); }));

  processConfiguration().requestTimeout = 2'000'000;
  ASSERT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  master->script(wire::cltoma::kWriteChunk,
                 fake_master::Action::defaultReply().after(fake_master::Duration(300)), 1);
  write(handle, 65536, randomBytes(65536, 21));
  ASSERT_TRUE(master->waitFor(wire::cltoma::kWriteChunk, 2));
  const auto start = std::chrono::steady_clock::now();
  cache->disableMtimeUpdatesOnWriteback(kInode);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "returned before the lock";
  cache->releaseWriteHandle(handle);
}

TEST_F(WriteCacheTest, AStalledChunkserverOpensTheWindow) {
  processConfiguration().writeBuffersInodeSizeSoftLimit = 2 * 65536;
  processConfiguration().csWriteStallThreshold = 200'000;
  processConfiguration().requestTimeout = 5'000'000;
  processConfiguration().csWriteTimeout = 10'000'000;
  makeCache();
  for (FakeChunkserver* server : layout) server->holdWriteAcks();
  InodeWriteState* handle = cache->createWriteHandle(kInode, "/s");
  write(handle, 0, randomBytes(65536, 22));
  write(handle, 65536, randomBytes(3 * 65536, 23));
  // Four blocks held, twice the soft limit: a small write waits until the
  // writeback has made no progress for the stall threshold, which opens
  // the window to the whole cache.
  const std::vector<std::uint8_t> small = randomBytes(100, 24);
  const auto start = std::chrono::steady_clock::now();
  cache->write(handle, 4 * 65536, small.size(), small.data(), Timeout(5s));
  // The threshold counts from the writeback's last progress, a little
  // before the write began.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  for (FakeChunkserver* server : layout) server->releaseWriteAcks();
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  cache->releaseWriteHandle(handle);
}

// Chunks of one file side by side: the last ten blocks of chunk 0 and the
// first five of chunk 1, all full, so that chunk 0 has everything sent while
// its acknowledgements are held and chunk 1 may follow in the same window.
class WriteCachePipelineTest : public WriteCacheTest {
 protected:
  static constexpr std::uint64_t kStart = kChunkSize - 10 * 65536;

  WriteCachePipelineTest() {
    makeCache();
    // On the server the client writes to: its acknowledgements wait for the
    // chain's, and the chain's server, which would stop reading while its
    // own acknowledgement waits, keeps taking the blocks.
    layout.back()->holdDataAcks();
    handle = cache->createWriteHandle(kInode, "/p");
  }

  ~WriteCachePipelineTest() override {
    for (FakeChunkserver* server : layout) server->releaseWriteAcks();
    if (handle != nullptr) cache->releaseWriteHandle(handle);
  }

  // The file's first `length` bytes as they should read.
  std::vector<std::uint8_t> expected(std::size_t length) const {
    std::vector<std::uint8_t> bytes(length, 0);
    if (length > kStart) {
      std::copy_n(data.begin(), std::min(length - kStart, data.size()), bytes.begin() + kStart);
    }
    return bytes;
  }

  void releaseAcks() {
    for (FakeChunkserver* server : layout) server->releaseWriteAcks();
  }

  InodeWriteState* handle = nullptr;
  const std::vector<std::uint8_t> data = randomBytes(15 * 65536, 30);
};

TEST_F(WriteCachePipelineTest, TheNextChunkIsLockedAndWrittenWhileTheLastBlocksOfOneDrain) {
  write(handle, kStart, data);
  // Within the one write window: ten stripes of chunk 0 and five of chunk 1.
  ASSERT_TRUE(eventually([&] { return blocksReceived() == 15; }));
  EXPECT_THAT(lockOrder(), ElementsAre("lock 0", "lock 1")) << "chunk 0 not yet ended";
  releaseAcks();
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(stored(kInode, kStart + data.size()), expected(kStart + data.size()));
  EXPECT_EQ(chunks.fileLength(kInode), kStart + data.size());
  EXPECT_THAT(lockOrder(), ElementsAre("lock 0", "lock 1", "end 0", "end 1"));
  EXPECT_EQ(blocksReceived(), 15u) << "nothing sent twice";
}

// A failure of the earlier chunk while the next one is written still fails
// the flush that waits for both.
TEST_F(WriteCachePipelineTest, ARefusedEndOfTheEarlierChunkFailsTheFlush) {
  write(handle, kStart, data);
  ASSERT_TRUE(eventually([&] { return blocksReceived() == 15; }));
  master->script(wire::cltoma::kWriteChunkEnd,
                 fake_master::Action::status(VyrStatus::kQuotaExceeded), 1);
  releaseAcks();
  EXPECT_EQ(failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushSynchronous); }),
            "some data was lost for /p (Quota exceeded)");
  const std::vector<std::string> order = lockOrder();
  ASSERT_GE(order.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 3),
              ElementsAre("lock 0", "lock 1", "end 0"));
}

// The lock of the next chunk is refused while chunk 0 drains: chunk 0 is
// still written whole and ended before the refusal loses the rest.
TEST_F(WriteCachePipelineTest, ARefusedLockOfTheNextChunkLetsTheEarlierOneEndFirst) {
  const std::vector<std::uint8_t> head(data.begin(), data.begin() + 10 * 65536);
  write(handle, kStart, head);
  ASSERT_TRUE(eventually([&] { return blocksReceived() == 10; }));
  master->script(wire::cltoma::kWriteChunk, fake_master::Action::status(VyrStatus::kQuotaExceeded),
                 1);
  write(handle, kChunkSize, std::vector<std::uint8_t>(data.begin() + 10 * 65536, data.end()));
  ASSERT_TRUE(master->waitFor(wire::cltoma::kWriteChunk, 2));
  EXPECT_THAT(lockOrder(), ElementsAre("lock 0", "lock 1"))
      << "chunk 0 still waits for its acknowledgements";
  releaseAcks();
  EXPECT_EQ(failureOf([&] { cache->flushForWriter(kInode, WriteCache::kFlushSynchronous); }),
            "some data was lost for /p (Quota exceeded)");
  EXPECT_EQ(stored(kInode, kChunkSize), expected(kChunkSize));
  EXPECT_EQ(chunks.fileLength(kInode), kChunkSize);
  EXPECT_THAT(lockOrder(), ElementsAre("lock 0", "lock 1", "end 0"));
}

// The chunkservers stop answering while both chunks are in flight: the run
// times out, the retry writes chunk 0 again and ends it, then chunk 1.
TEST_F(WriteCachePipelineTest, AnInterruptedPipelineLosesNothing) {
  processConfiguration().csWriteTimeout = 300'000;
  write(handle, kStart, data);
  // At least: in a slow run (a sanitizer's) the time-out may come, and the
  // retry send blocks again, before a look sees the first 15.
  ASSERT_TRUE(eventually([&] { return blocksReceived() >= 15; }));
  // The retry locks chunk 0 again before anything else.
  ASSERT_TRUE(eventually([&] { return chunks.lockRequests().size() >= 3; }));
  releaseAcks();
  EXPECT_FALSE(cache->flush(kInode, WriteCache::kFlushSynchronous));
  EXPECT_EQ(stored(kInode, kStart + data.size()), expected(kStart + data.size()));
  EXPECT_EQ(chunks.fileLength(kInode), kStart + data.size());
  std::vector<std::string> ends;
  std::vector<std::string> locks;
  for (const std::string& step : lockOrder()) {
    (step.rfind("end", 0) == 0 ? ends : locks).push_back(step);
  }
  EXPECT_THAT(ends, ElementsAre("end 0", "end 1"));
  EXPECT_THAT(std::vector<std::string>(locks.begin(), locks.begin() + 3),
              ElementsAre("lock 0", "lock 1", "lock 0"));
}

}  // namespace
