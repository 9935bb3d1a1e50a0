// Reading, writing, truncating, syncing and exchanging file data against the
// fake master and the data-path doubles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/exceptions.h"
#include "fileservices/data_service/data_service_fixture.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/master_messages_files.h"

namespace data_service_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint64_t kMiB = 1 << 20;

// Drives the service through descriptors and then compares what the doubles and the fake master
// recorded. Each test calls startService() itself, so settings made before that call are in place
// when the service comes up; requestTimeout is also changed later, between calls. The reader
// doubles are numbered in the order of open(), so reader(0) belongs to the first descriptor a test
// opens.
class DataServiceIoTest : public DataServiceTest {
 protected:
  void SetUp() override {
    // The maximum of 4 appears below as a read-ahead that stops growing at 4 MiB and as the factor
    // 4 in the expected flush range.
    processConfiguration().readWindowMax = 4;
    processConfiguration().doubleReadAheadThreshold = 300 * kMiB;
  }

  // Uses the shared member buffer, so only the test's own thread may call it; a test that reads
  // from a second thread brings its own vector.
  std::uint64_t read(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size) {
    buffer.resize(size);
    return service->pread(descriptor, offset, size, buffer.data());
  }
  void write(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size) {
    buffer.assign(size, 'x');
    service->pwrite(descriptor, offset, size, buffer.data());
  }
  // Returns the read-ahead of each call that reached the given reader, in call order. A read
  // answered without the reader leaves no entry.
  std::vector<std::uint64_t> readAheads(std::size_t reader) {
    std::vector<std::uint64_t> result;
    for (const auto& call : doubles.reader(reader)->reads()) {
      result.push_back(call.readAhead);
    }
    return result;
  }
  std::vector<std::string> qosCalls() {
    // The list is copied under the mutex, so that matchers can work on it after the lock is gone.
    MutexLock lock(doubles.state.mutex);
    return doubles.state.qosCalls;
  }
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> result;
    for (const std::string& line : log.lines()) {
      if (line.starts_with(prefix)) {
        result.push_back(line);
      }
    }
    return result;
  }

  std::vector<std::uint8_t> buffer;
};

TEST_F(DataServiceIoTest, RangesAreCheckedBeforeAnythingElse) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  const std::uint64_t limit = DataService::kMaxFileOffset;
  std::uint8_t byte = 0;
  struct Case {
    std::function<void()> operation;
    bool refused;
  };
  // Offset and size must each stay below the limit, while their sum may equal it: limit - 1 plus 1
  // byte passes, but a size of limit at offset 0 does not. The second case offers a one-byte
  // buffer for a huge read, so it relies on the refusal coming before any data moves.
  const Case cases[] = {
      {[&] { service->pread(descriptor, limit, 1, &byte); }, true},
      {[&] { service->pread(descriptor, 0, limit, &byte); }, true},
      {[&] { service->pwrite(descriptor, limit, 1, &byte); }, true},
      {[&] { service->ftruncate(descriptor, limit); }, true},
      {[&] { service->pread(descriptor, limit - 1, 1, &byte); }, false},
  };
  for (const Case& c : cases) {
    try {
      c.operation();
      EXPECT_FALSE(c.refused);
    } catch (const VyrError& error) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(error.status(), VyrStatus::kFileTooLarge);
    }
  }
  // Only the accepted one-byte read asked for IO quota; the four refused calls stopped before
  // that, and the truncation never reached the master.
  EXPECT_THAT(qosCalls(), ElementsAre("/0/1"));
  EXPECT_EQ(count(cltoma::truncate::kType), 0u);
}

TEST_F(DataServiceIoTest, ReadAheadFollowsSequentialReads) {
  startService();
  std::uint64_t sequential = open(fileA, "/a.txt");
  // The ranges 0 to 1, 1 to 3, 3 to 7 and 7 to 8 MiB follow each other without a gap, so the
  // read-ahead grows from 0 over 2 to 4 MiB and stays there. The jump back to offset 100 breaks
  // the sequence and resets it to 0; the next read starts at 100 + 1 MiB, exactly where that one
  // ended, and gets 1 MiB.
  read(sequential, 0, 1 * kMiB);
  read(sequential, 1 * kMiB, 2 * kMiB);
  read(sequential, 3 * kMiB, 4 * kMiB);
  read(sequential, 7 * kMiB, 1 * kMiB);
  read(sequential, 100, 1 * kMiB);
  read(sequential, 100 + kMiB, 1);
  EXPECT_THAT(readAheads(0), ElementsAre(0, 2 * kMiB, 4 * kMiB, 4 * kMiB, 0, kMiB));

  // The second read continues the first exactly, yet gets no read-ahead, because the descriptor
  // was opened with kRandomAccess.
  std::uint64_t random = open(fileA, "/a.txt", {}, 1 | DataService::kRandomAccess);
  read(random, 0, kMiB);
  read(random, kMiB, kMiB);
  EXPECT_THAT(readAheads(1), ElementsAre(0, 0));

  // The first read of a descriptor that reads ahead queues its path once;
  // the flush check reaches as far as the read-ahead could.
  MutexLock lock(doubles.state.mutex);
  EXPECT_THAT(doubles.state.enqueuedPaths, ElementsAre("/a.txt"));
  std::string a = std::to_string(fileA);
  std::vector<std::string> checks;
  // The recorded calls are read directly from the state, as its mutex is already held here.
  for (const std::string& call : doubles.state.writeCacheCalls) {
    if (call.starts_with("flushIfReadOverlaps")) {
      checks.push_back(call);
    }
  }
  // Six sequential and two random-access reads make eight checks, one for each read. Index 6 is
  // therefore the first random-access read, whose check covers just its own 1 MiB. The check at
  // index 0 is wider, although that read itself had a read-ahead of 0.
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_EQ(checks[0], "flushIfReadOverlaps(" + a + ", 0, " +
                           std::to_string(kMiB + 2 * 4 * DataService::kFlushMargin) + ")");
  EXPECT_EQ(checks[6], "flushIfReadOverlaps(" + a + ", 0, " + std::to_string(kMiB) + ")");
  // Reads that reached the end of the file start the prefetch of what
  // follows; the random-access ones do not.
  EXPECT_EQ(doubles.state.prefetchStarts.size(), 6u);
}

TEST_F(DataServiceIoTest, ReadAheadDoublesForFastReaders) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // Gives the reader a history of 200 MiB before the first read. The three ranges below equal the
  // first three of the sequential test, so the results compare directly: the third read gets 8 MiB
  // instead of 4, which is beyond the window maximum.
  doubles.reader(0)->recordRead(200 * kMiB);
  read(descriptor, 0, 1 * kMiB);
  read(descriptor, 1 * kMiB, 2 * kMiB);
  read(descriptor, 3 * kMiB, 4 * kMiB);
  EXPECT_THAT(readAheads(0), ElementsAre(0, 2 * kMiB, 8 * kMiB));
}

TEST_F(DataServiceIoTest, ReadsFromRecentWritesSkipTheReader) {
  processConfiguration().recentWritesCacheSize = kMiB;
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  {
    MutexLock lock(doubles.state.mutex);
    doubles.state.serveFromRecentWrites = true;
  }
  // All 20 bytes are reported as read although the reader was never called, so the answer came
  // from the recent writes alone.
  EXPECT_EQ(read(descriptor, 10, 20), 20u);
  EXPECT_THAT(doubles.reader(0)->reads(), IsEmpty());
}

TEST_F(DataServiceIoTest, ReaderFailuresAreRetriedUntilTheDeadline) {
  FileServicesTimings timings = fastFileTimings();
  // A pause of 10 ms lets several attempts fit into the deadline of 200 ms set below;
  // requestTimeout counts in microseconds.
  timings.readRetryPause = 10ms;
  startService(fake_master::kDefaultVersion, timings);
  std::uint64_t descriptor = open(fileA, "/a.txt");
  processConfiguration().requestTimeout = 200'000;
  auto reader = doubles.reader(0);
  std::atomic<int> failures{0};
  reader->setReadScript([&](std::uint64_t, std::uint64_t size) -> FileReadResult {
    // Attempts 1 and 2 throw and attempt 3 succeeds, so the caller sees a normal read and the log
    // holds exactly two warnings.
    if (++failures <= 2) {
      throw Exception("chunkserver went away");
    }
    return {size, false};
  });
  EXPECT_EQ(read(descriptor, 0, 10), 10u);
  EXPECT_THAT(
      lines("[WARNING] Failed to read"),
      ElementsAre("[WARNING] Failed to read file /a.txt (attempt 1): chunkserver went away",
                  "[WARNING] Failed to read file /a.txt (attempt 2): chunkserver went away"));

  // Now no attempt succeeds, so only the deadline can end the read. The error then names the time
  // limit and the path, not the reader's last message.
  reader->setReadScript([](std::uint64_t, std::uint64_t) -> FileReadResult {
    throw Exception("chunkserver went away");
  });
  try {
    read(descriptor, 0, 10);
    FAIL() << "read";
  } catch (const DataServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "DataService::pread(1, 0, 10) failed\n"
                 "  caused by: /a.txt couldn't be read within 200 milliseconds");
  }

  // A status of the reader ends the read at once.
  std::size_t before = reader->reads().size();
  reader->setReadScript([](std::uint64_t, std::uint64_t) -> FileReadResult {
    throw VyrError(VyrStatus::kChunkLost);
  });
  // A VyrError is an answer and not a passing failure: it reaches the caller with its own type,
  // and the reader is asked just once more in total.
  EXPECT_THROW(read(descriptor, 0, 10), VyrError);
  EXPECT_EQ(reader->reads().size(), before + 1);
}

TEST_F(DataServiceIoTest, AReadPausingBetweenAttemptsLetsTheInodeGo) {
  FileServicesTimings timings = fastFileTimings();
  timings.readRetryPause = 1s;
  startService(fake_master::kDefaultVersion, timings);
  std::uint64_t reading = open(fileA, "/a.txt");
  std::uint64_t writing = open(fileA, "/a.txt", {}, 2);
  // Ten seconds keep the deadline well away from the retry pause of one second, so the read can
  // still succeed at its fifth attempt.
  processConfiguration().requestTimeout = 10'000'000;
  std::atomic<int> attempts{0};
  std::promise<void> pausing;
  doubles.reader(0)->setReadScript([&](std::uint64_t, std::uint64_t size) -> FileReadResult {
    const int attempt = ++attempts;
    // The promise can be fulfilled only once, so the test is for exactly the fourth attempt. It is
    // set while the read is still inside its reader; the write may have to wait for that attempt
    // to end, but not for the pause after it.
    if (attempt == 4) {
      pausing.set_value();  // the pause follows this failure
    }
    if (attempt <= 4) {
      throw Exception("chunkserver went away");
    }
    return {size, false};
  });
  std::thread readThread([&] {
    std::vector<std::uint8_t> bytes(10);
    EXPECT_EQ(service->pread(reading, 0, 10, bytes.data()), 10u);
  });
  pausing.get_future().wait();
  write(writing, 0, 5);
  // Still four attempts means that the write returned before the pause was over. Had the read kept
  // the inode during the pause, the fifth attempt would have come first.
  EXPECT_EQ(attempts, 4) << "the write waited for the read's pause";
  readThread.join();
  EXPECT_EQ(attempts, 5);
  // What was written during the pause is flushed before the next attempt.
  const std::vector<std::string> calls = doubles.writeCacheCalls();
  ASSERT_FALSE(calls.empty());
  // With 0 as the search position rfind matches only at the start of the string. The last recorded
  // call must be the check before attempt 5, which comes after the write.
  EXPECT_EQ(calls.back().rfind("flushIfReadOverlaps(" + std::to_string(fileA) + ", 0, ", 0), 0u)
      << calls.back();
  service->release(reading);
  service->release(writing);
}

// Reads of one file, through two descriptors or one, do not wait for each
// other.
TEST_F(DataServiceIoTest, ReadsOfOneFileRunSideBySide) {
  startService();
  const std::uint64_t first = open(fileA, "/a.txt");
  const std::uint64_t second = open(fileA, "/a.txt");
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  // The first read stays in its reader until the others are done.
  doubles.reader(0)->setReadScript([&](std::uint64_t, std::uint64_t size) -> FileReadResult {
    // Only the first call is held; the later read through the same descriptor also lands in this
    // script and must pass, so the counter tells them apart.
    if (++reads == 1) {
      inside.set_value();
      released.wait();
    }
    return {size, false};
  });
  doubles.reader(1)->setReadScript([](std::uint64_t, std::uint64_t size) -> FileReadResult {
    return {size, false};
  });
  std::thread held([&] {
    std::vector<std::uint8_t> bytes(10);
    EXPECT_EQ(service->pread(first, 0, 10, bytes.data()), 10u);
  });
  inside.get_future().wait();
  std::vector<std::future<std::uint64_t>> others;
  // One read goes through the other descriptor and one through the descriptor that is being held.
  // Both ask for bytes 5 to 10, which lie inside the held range 0 to 10.
  for (const std::uint64_t descriptor : {second, first}) {
    others.push_back(std::async(std::launch::async, [this, descriptor] {
      std::vector<std::uint8_t> bytes(5);
      return service->pread(descriptor, 5, 5, bytes.data());
    }));
    // The bounded wait turns a blocked read into a reported failure. The held read is released
    // afterwards in either case, so the futures and the thread can finish.
    EXPECT_EQ(others.back().wait_for(10s), std::future_status::ready)
        << "a read of descriptor " << descriptor << " waited for the held one";
  }
  release.set_value();
  for (auto& other : others) {
    EXPECT_EQ(other.get(), 5u);
  }
  held.join();
  service->release(first);
  service->release(second);
}

TEST_F(DataServiceIoTest, QosFailuresNameTheFile) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  {
    MutexLock lock(doubles.state.mutex);
    // The double's own message says only that a group limit shrank. The service has to add the
    // path and the operation, since the caller otherwise could not tell which file was meant.
    doubles.state.failQos = true;
  }
  std::uint8_t byte = 0;
  try {
    service->pwrite(descriptor, 5, 1, &byte);
    FAIL() << "written";
  } catch (const DataServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "DataService::pwrite(1, 5, 1) failed\n"
                 "  caused by: failed while waiting for IO assignment for writing file /a.txt\n"
                 "  caused by: group limit shrank");
  }
}

TEST_F(DataServiceIoTest, WritesInvalidateAroundThemAndWriteThroughFlushes) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  std::uint64_t through = open(fileA, "/a.txt", {}, 2 | DataService::kWriteThrough);
  auto reader = doubles.reader(0);
  write(descriptor, 100, 10);
  // The range is an offset and a size. It extends kFlushMargin to both sides of the write but is
  // cut at the start of the file: 100 minus the margin becomes 0, and the size is counted from
  // there as 110 plus the margin.
  EXPECT_EQ(reader->lastRange,
            (std::pair<std::uint64_t, std::uint64_t>{0, 110 + DataService::kFlushMargin}));
  write(descriptor, 2'000'000, 10);
  // Far enough into the file nothing is cut: the start is 2,000,000 - kFlushMargin = 623,744, and
  // the size is the 10 bytes plus a margin on each side.
  EXPECT_EQ(reader->lastRange,
            (std::pair<std::uint64_t, std::uint64_t>{623'744, 10 + 2 * DataService::kFlushMargin}));
  write(through, 0, 5);
  std::string a = std::to_string(fileA);
  // Each descriptor gets its write handle at its first write and not at open(): the second handle
  // appears after the writes of the first descriptor, although both were opened before. Only the
  // write-through descriptor flushes after its write.
  EXPECT_THAT(doubles.writeCacheCalls(),
              ElementsAre("createWriteHandle(" + a + ", /a.txt)", "write(" + a + ", 100, 10)",
                          "write(" + a + ", 2000000, 10)", "createWriteHandle(" + a + ", /a.txt)",
                          "write(" + a + ", 0, 5)", "flush(" + a + ", 0)"));
  EXPECT_FALSE(service->fdatasync(descriptor, 1));
  service->release(descriptor);
  service->release(through);
}

TEST_F(DataServiceIoTest, TruncateWithALockZeroesTheCutPartThenEndsTheTruncation) {
  startService();
  cluster.metadata().setTruncateLockId(42);
  std::uint32_t big = cluster.metadata().addFile(1, "big", 70 * kMiB);
  std::uint64_t descriptor = open(big, "/big");
  // 66 MiB + 100 lies in the second chunk of 64 MiB; 4 MiB - 100 are cut.
  const std::uint64_t length = 66 * kMiB + 100;
  service->ftruncate(descriptor, length);
  {
    MutexLock lock(doubles.state.mutex);
    // The lock id 42 from the master goes into the chunk writer. The offset is counted within
    // chunk 1: 66 MiB + 100 - 64 MiB = 2 MiB + 100. The zeros cover kFlushMargin bytes from the
    // new end on, not the whole cut.
    EXPECT_THAT(doubles.state.chunkWriterCalls,
                ElementsAre("make(" + std::to_string(big) + ", 1, 42, false)",
                            "addData(" + std::to_string(2 * kMiB + 100) + ", " +
                                std::to_string(DataService::kFlushMargin) + ", zeros)",
                            "markFinishing", "init", "processOperations", "closeSet"));
  }
  auto ends = master->received(cltoma::truncateEnd::kType);
  // The truncation is ended exactly once, with the same lock id under which the zeros were
  // written.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(decodeTruncateEndRequest(ends[0].bytes).inode, big);
  EXPECT_EQ(decodeTruncateEndRequest(ends[0].bytes).lockId, 42u);
  EXPECT_THAT(doubles.writeCacheCalls(), ElementsAre("flushForTruncate(" + std::to_string(big) +
                                                     ", " + std::to_string(length) + ")"));
}

TEST_F(DataServiceIoTest, TruncateTimesOutWhenTheFlushTakesTheTime) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // The time limit of 50 ms covers the flush as well. The flush takes 80 ms, so the call gives up
  // before it sends a truncation, and the file keeps its length at the master.
  processConfiguration().requestTimeout = 50'000;
  {
    MutexLock lock(doubles.state.mutex);
    doubles.state.truncateFlushTime = 80ms;
  }
  try {
    service->ftruncate(descriptor, 0);
    FAIL() << "truncated";
  } catch (const DataServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "DataService::ftruncate(1, 0) failed\n"
                 "  caused by: timeout while trying to truncate file: flush took longer than "
                 "expected");
  }
  EXPECT_EQ(count(cltoma::truncate::kType), 0u);
}

TEST_F(DataServiceIoTest, TruncateRetriesPassingRefusals) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // The first two requests are answered with a busy chunk and the third goes through, which makes
  // three requests and two warnings.
  master->script(cltoma::truncate::kType, Action::status(VyrStatus::kChunkBusy), 2);
  service->ftruncate(descriptor, 3);
  EXPECT_EQ(count(cltoma::truncate::kType), 3u);
  EXPECT_THAT(
      lines("[WARNING] Failed to truncate"),
      ElementsAre("[WARNING] Failed to truncate file, will retry (attempt 1): Chunk is busy",
                  "[WARNING] Failed to truncate file, will retry (attempt 2): Chunk is busy"));
  master->script(cltoma::truncate::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  // This status does not pass with time, so it is raised as it is instead of being retried.
  EXPECT_THROW(service->ftruncate(descriptor, 3), VyrError);
}

TEST_F(DataServiceIoTest, ExchangeData) {
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt", 20);
  // Exchanging a file with itself returns early, with neither a flush nor a request.
  service->exchangeData("/a.txt", "/a.txt");
  EXPECT_EQ(count(cltoma::exchangeData::kType), 0u);
  EXPECT_THAT(doubles.writeCacheCalls(), IsEmpty());

  // Two exchanges in opposite order at once both finish.
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      service->exchangeData("/b.txt", "/a.txt");
    }
  });
  for (int i = 0; i < 20; ++i) {
    service->exchangeData("/a.txt", "/b.txt");
  }
  other.join();
  EXPECT_EQ(count(cltoma::exchangeData::kType), 40u);
  // Forty exchanges are an even number, so b.txt ends with the 20 bytes it started with.
  EXPECT_EQ(cluster.metadata().node(fileB)->length, 20u);
}

TEST_F(DataServiceIoTest, MandatoryLocksOfOtherSessionsRefuseReadsAndWrites) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // Counts the operations registered on the inode. It takes the mutex of the lock table and also
  // runs inside the reader script, so a read must not hold that mutex while its reader works.
  auto ongoing = [&] {
    MutexLock lock(impl().locks().mutex());
    return impl().locks().findInode(fileA)->ongoingIo.size();
  };
  {
    MutexLock lock(impl().locks().mutex());
    impl().locks().findInode(fileA)->remoteMandatoryLocks[999] = {
        {0, 100, kLockedRangeShared | kLockedRangeMandatory}};
  }
  std::size_t duringRead = 0;
  doubles.reader(0)->setReadScript([&](std::uint64_t, std::uint64_t size) -> FileReadResult {
    duringRead = ongoing();
    return {size, false};
  });
  // The foreign range is shared, so reads inside it pass. The read is registered while its reader
  // runs and gone once it returns.
  EXPECT_EQ(read(descriptor, 0, 10), 10u);
  EXPECT_EQ(duringRead, 1u);
  EXPECT_EQ(ongoing(), 0u);
  try {
    write(descriptor, 50, 10);
    FAIL() << "written";
  } catch (const VyrError& error) {
    EXPECT_EQ(error.status(), VyrStatus::kMandatoryLockViolation);
  }
  // The refused write left no registration behind.
  EXPECT_EQ(ongoing(), 0u);
  // The end of a range is exclusive: a write that starts at 100 does not touch 0 to 100.
  write(descriptor, 100, 10);
  EXPECT_EQ(ongoing(), 0u);
  MutexLock lock(doubles.state.mutex);
  // The read and the last write asked for quota; the refused write was turned away before that.
  EXPECT_EQ(doubles.state.qosCalls.size(), 2u);
}

TEST_F(DataServiceIoTest, LowerBoundsComeFromTheWriteCache) {
  startService();
  // Nothing was opened or written here, so the pair can only be the one the write cache double
  // supplies.
  EXPECT_THAT(service->getFileLengthLowerBounds(),
              ElementsAre(std::pair<std::uint32_t, std::uint64_t>{7, 100}));
}

}  // namespace
}  // namespace data_service_test
