// Byte-range locks of the data service against the fake master's lock table
// and its virtual sessions, and the acknowledgements of pushed mandatory-lock
// pictures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/exceptions.h"
#include "core/request_context.h"
#include "fileservices/data_service/data_service_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/notification_messages.h"
#include "support/temp_dir.h"

namespace data_service_test {
namespace {

using fake_master::Bytes;
using fake_master::LockRange;
using fake_master::Received;
using fake_master::Writer;
using testing::ElementsAre;
using testing::IsEmpty;

// The mode 1 for a shared lock comes back as bit 1 in the flags sent to the master: kOwnFlags is
// 6, so a shared range of this client carries 7.
constexpr std::uint8_t kExclusive = 0;
constexpr std::uint8_t kShared = 1;
constexpr std::uint32_t kWaits = 0;
constexpr std::uint32_t kNonBlocking = 1;
constexpr std::uint32_t kMandatory = 1;
// Flags of this client's locks: Windows semantics, mandatory.
constexpr std::uint32_t kOwnFlags = 2 | 4;
constexpr std::uint32_t kOtherSession = 1000;

// The ranges of a 4590 request.
std::vector<LockRange> rangesOf(const Received& request) {
  // The fields must be read in exactly this order, as each read moves the position on. The three
  // skipped ones still have to be consumed to reach the count.
  fake_master::Reader r(fake_master::packetPayload(request.bytes));
  r.u32();  // message ID
  r.u32();  // inode
  r.u32();  // non-blocking
  // The count sizes the vector, and the loop then fills that many entries of flags, start and end,
  // 20 bytes each.
  std::vector<LockRange> ranges(r.u32());
  for (LockRange& range : ranges) {
    range.flags = r.u32();
    range.start = r.u64();
    range.end = r.u64();
  }
  return ranges;
}

// A 4605 push: the inode's picture, one session with its ranges.
Bytes mandatoryPush(std::uint32_t inode, std::uint64_t changeId, std::uint8_t mode,
                    std::uint32_t session, const std::vector<LockRange>& ranges) {
  Writer w;
  // The 1 after the mode is the number of sessions, and the session's own number of ranges follows
  // its id. A mode of 1 asks the client for an acknowledgement, 0 does not.
  w.u32(inode).u64(changeId).u8(mode).u32(1).u32(session).u32(
      static_cast<std::uint32_t>(ranges.size()));
  for (const LockRange& range : ranges) {
    w.u32(range.flags).u64(range.start).u64(range.end);
  }
  return fake_master::makeVersioned(matocl::mandatoryLocksChanged::kType, 0, w.bytes());
}

// Follows a range through three places: the service's calls, the table inside it, reached through
// impl().locks(), and the fake master's view. The helpers that read the table take its mutex and
// need an inode that is already known there, so tests open the file first. Other clients are
// played by virtual sessions, which lock at the master without passing through this service.
class DataServiceLocksTest : public DataServiceTest {
 protected:
  // A lock request waits up to 8 minutes, as configured by default.
  DataServiceLocksTest() { processConfiguration().fileLockTimeout = 480'000'000; }

  // Waits for a conflicting range by default, so a test calls it where the range is free or from a
  // thread of its own.
  void lock(std::uint64_t descriptor, std::uint64_t start, std::uint64_t end,
            std::uint8_t mode = kExclusive, std::uint32_t blocking = kWaits) {
    service->lockFileRange(descriptor, 0, mode, blocking, kMandatory, start, end);
  }

  // Returns the status of a failed lock, or nothing if the range was granted. Unlike lock() it
  // does not wait by default, so a conflict comes back as kWouldBlock.
  std::optional<VyrStatus> lockStatus(std::uint64_t descriptor, std::uint64_t start,
                                      std::uint64_t end, std::uint8_t mode = kExclusive,
                                      std::uint32_t blocking = kNonBlocking) {
    return vyrStatusOf([&] { lock(descriptor, start, end, mode, blocking); });
  }

  // Asked anew on each call, because the id changes when a test forces a new session.
  std::uint32_t session() { return client->getSessionId(); }

  std::uint64_t read(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size) {
    buffer.resize(size);
    return service->pread(descriptor, offset, size, buffer.data());
  }
  void write(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size) {
    buffer.assign(size, 'x');
    service->pwrite(descriptor, offset, size, buffer.data());
  }

  // The inode's held ranges as (start, end), and whether anything waits or
  // is being settled.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held(std::uint32_t inode) {
    MutexLock guard(impl().locks().mutex());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const RangeLockRequest& range :
         impl().locks().findInode(inode)->rangeLocks().acquired.locks()) {
      ranges.emplace_back(range.start, range.end);
    }
    return ranges;
  }
  // After a failed or timed-out request both parts must hold: a leftover pending entry or update
  // mark would stand in the way of later requests.
  bool idle(std::uint32_t inode) {
    MutexLock guard(impl().locks().mutex());
    const RangeLocks& rangeLocks = impl().locks().findInode(inode)->rangeLocks();
    return rangeLocks.pending.empty() && !rangeLocks.updating;
  }

  // The acknowledgements (inode, change) the master received.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> acknowledgements() {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
    for (const Received& packet :
         master->received(cltoma::acknowledgeRemoteMandatoryLocks::kType)) {
      fake_master::Reader r(fake_master::packetPayload(packet.bytes));
      // The inode is read in a statement of its own, because the order in which function arguments
      // are evaluated is not fixed and the two reads could otherwise swap.
      const std::uint32_t inode = r.u32();
      result.emplace_back(inode, r.u64());
    }
    return result;
  }

  // The acknowledgements once everything before now has had its effect: the
  // pushes handled (a request answered behind them), a pass of the
  // acknowledgement thread run here, and what it sent received (a request
  // answered behind that).
  std::vector<std::pair<std::uint32_t, std::uint64_t>> settledAcknowledgements() {
    client->lookupPath("/a.txt");
    impl().locks().acknowledgeRemoteMandatoryLocks();
    client->lookupPath("/a.txt");
    return acknowledgements();
  }

  std::vector<std::uint8_t> buffer;
};

TEST_F(DataServiceLocksTest, BlockingRequestWaitsForAnotherClientsRelease) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  std::uint64_t other = open(fileA, "/other/a.txt");
  cluster.metadata().virtualLock(kOtherSession, fileA, {{0, 0, 100}});

  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    // Set in the thread that makes the request; the id reappears as ownerPid in the listing below.
    RequestContext::current().originator = 4242;
    lock(descriptor, 10, 20);
    granted = true;
  });
  // Once the master lists this session as a waiter, the request has been refused for now and is
  // pending here. Without this wait the checks below could run before the request was made.
  ASSERT_TRUE(eventually([&] { return cluster.metadata().waiters(fileA).count(session()) != 0; }));
  EXPECT_FALSE(granted);
  // The waiting request is listed as pending.
  std::vector<LockSpecialFileEntry> entries = service->lockSpecialFileEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/a.txt");
  EXPECT_EQ(entries[0].status, 0u);
  EXPECT_EQ(entries[0].ownerPid, 4242);
  EXPECT_EQ(entries[0].start, 10u);
  // The time of acquisition stays zero while the request waits; it is filled in with the grant.
  EXPECT_EQ(entries[0].acquired.seconds, 0);

  cluster.metadata().virtualUnlock(kOtherSession, fileA);
  waiter.join();
  EXPECT_TRUE(granted);
  // The first request met the other session's range 0 to 100. The release does not grant anything
  // by itself: the client asks a second time, and that request succeeds.
  EXPECT_EQ(count(cltoma::updateRangeLocks::kType), 2u);
  EXPECT_THAT(cluster.metadata().locks(session(), fileA),
              ElementsAre(LockRange{kOwnFlags, 10, 20}));
  entries = service->lockSpecialFileEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, LockSpecialFileEntry::kAcquired);
  EXPECT_NE(entries[0].acquired.seconds, 0);

  // A conflict with a range held here fails at once, without the master.
  EXPECT_EQ(lockStatus(other, 15, 25), VyrStatus::kWouldBlock);
  EXPECT_EQ(count(cltoma::updateRangeLocks::kType), 2u);
  // The master refuses a non-blocking request that another client blocks.
  cluster.metadata().virtualLock(kOtherSession, fileA, {{0, 50, 60}});
  // The range 55 to 56 is free in this client's own table, so the master has to be asked and the
  // count rises to 3.
  EXPECT_EQ(lockStatus(other, 55, 56), VyrStatus::kWouldBlock);
  EXPECT_EQ(count(cltoma::updateRangeLocks::kType), 3u);
  EXPECT_TRUE(idle(fileA));
  EXPECT_THAT(held(fileA), ElementsAre(std::make_pair(10u, 20u)));
}

TEST_F(DataServiceLocksTest, UnlockTellsTheMasterWhatRemains) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // Two equal shared locks of one descriptor are both held and have to be released one by one.
  lock(descriptor, 0, 10, kShared);
  lock(descriptor, 0, 10, kShared);
  lock(descriptor, 20, 30);
  // An exclusive request conflicts even with shared ranges of the same descriptor. The refusal
  // comes from the table here, so no request is sent.
  EXPECT_EQ(lockStatus(descriptor, 0, 5), VyrStatus::kWouldBlock);
  // Windows semantics: an unlock names a held range exactly.
  EXPECT_EQ(vyrStatusOf([&] { service->unlockFileRange(descriptor, 0, 0, 5); }),
            VyrStatus::kNoSuchLock);
  service->unlockFileRange(descriptor, 0, 0, 10);
  std::vector<Received> requests = master->received(cltoma::updateRangeLocks::kType);
  // Three grants and one successful unlock make four requests; the refused lock and the unmatched
  // unlock sent none. The fourth still lists 0 to 10 once, because only one of its two shared
  // locks was released.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(rangesOf(requests[3]),
              ElementsAre(LockRange{kOwnFlags | 1, 0, 10}, LockRange{kOwnFlags, 20, 30}));
  service->unlockFileRange(descriptor, 0, 0, 10);
  service->unlockFileRange(descriptor, 0, 20, 30);
  requests = master->received(cltoma::updateRangeLocks::kType);
  ASSERT_EQ(requests.size(), 6u);
  // When nothing is left, an empty list is still sent, since that is how the master learns that
  // the last range is gone.
  EXPECT_THAT(rangesOf(requests[5]), IsEmpty());
  // The request ends with a range count of zero; each range would have added 20 bytes to the 28.
  EXPECT_EQ(requests[5].bytes.size(), 8u + 4 + 4 + 4 + 4 + 4);
  EXPECT_THAT(cluster.metadata().locks(session(), fileA), IsEmpty());

  // Release drops what the descriptor still holds, at the master too.
  lock(descriptor, 40, 50);
  service->release(descriptor);
  // The lock is request 7, and the release of the descriptor sends request 8 without an explicit
  // unlock.
  EXPECT_EQ(count(cltoma::updateRangeLocks::kType), 8u);
  EXPECT_THAT(cluster.metadata().locks(session(), fileA), IsEmpty());
}

TEST_F(DataServiceLocksTest, OlderMastersKeepNoLocks) {
  startService(fake_master::Version{2, 12, 9});
  std::uint64_t descriptor = open(fileA, "/a.txt");
  std::uint64_t other = open(fileA, "/other/a.txt");
  lock(descriptor, 0, 10);
  // Conflicts between descriptors of this client are still found in its own table, even though
  // this master is never asked.
  EXPECT_EQ(lockStatus(other, 5, 6), VyrStatus::kWouldBlock);
  service->unlockFileRange(descriptor, 0, 0, 10);
  // This call would wait on a conflict; it returns at once because the unlock freed the range that
  // contains 5 to 6.
  lock(other, 5, 6);
  EXPECT_EQ(count(cltoma::updateRangeLocks::kType), 0u);
  EXPECT_THAT(held(fileA), ElementsAre(std::make_pair(5u, 6u)));
}

TEST_F(DataServiceLocksTest, WaitingPastTheDeadlinesFails) {
  // Both limits are in microseconds: the reset period seen below is 200 ms and the whole wait may
  // take one second.
  processConfiguration().requestTimeout = 200'000;
  processConfiguration().fileLockTimeout = 1'000'000;
  startService();
  std::uint64_t holder = open(fileA, "/a.txt");
  std::uint64_t waiter = open(fileA, "/other/a.txt");
  std::atomic<int> resets{0};
  service->registerFileChangeNotifier([&] { ++resets; });
  lock(holder, 0, 10);
  Stopwatch stopwatch;
  // The ranges 0 to 10 and 5 to 15 overlap within this client, so the request waits here and never
  // gets to the master.
  EXPECT_EQ(lockStatus(waiter, 5, 15, kExclusive, kWaits), VyrStatus::kTimeout);
  // The bound lies 50 ms under the full second, to leave room for how the wait is measured.
  EXPECT_GE(stopwatch.elapsedUs(), 950'000);
  // One reset at each 200 ms passed before the second: 4, give or take one.
  EXPECT_GE(resets.load(), 3);
  EXPECT_LE(resets.load(), 5);
  EXPECT_TRUE(idle(fileA));
  // An empty or wrapped range is refused before it is queued.
  EXPECT_EQ(lockStatus(waiter, 20, 20), VyrStatus::kInvalidArgument);
  EXPECT_EQ(lockStatus(waiter, 20, 10), VyrStatus::kInvalidArgument);
  // Only the holder's lock was sent to the master.
  EXPECT_EQ(count(cltoma::updateRangeLocks::kType), 1u);
}

TEST_F(DataServiceLocksTest, GrantsOfOneInodeAreSettledOneAtATime) {
  startService();
  constexpr int kThreads = 4;
  constexpr int kRanges = 6;
  std::vector<std::uint64_t> descriptors;
  for (int t = 0; t < kThreads; ++t) {
    descriptors.push_back(open(fileA, "/a.txt"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRanges; ++i) {
        // No two ranges overlap: thread 2 in round 3, for instance, locks 2030 to 2035. No thread
        // waits for a conflict, and they compete only for their turn at the inode.
        const std::uint64_t start = t * 1000 + i * 10;
        lock(descriptors[t], start, start + 5);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<Received> requests = master->received(cltoma::updateRangeLocks::kType);
  ASSERT_EQ(requests.size(), std::size_t{kThreads * kRanges});
  std::vector<LockRange> previous;
  // A request carries all the ranges the inode holds, so request n must list n ranges, among them
  // all of request n - 1. Two grants settled at the same time would each miss the other's range
  // and break this chain.
  for (const Received& request : requests) {
    std::vector<LockRange> ranges = rangesOf(request);
    EXPECT_EQ(ranges.size(), previous.size() + 1);
    for (const LockRange& range : previous) {
      EXPECT_THAT(ranges, testing::Contains(range));
    }
    previous = ranges;
  }

  // A failing grant leaves nothing behind.
  master->script(cltoma::updateRangeLocks::kType,
                 Action::status(VyrStatus::kNoSuchFileOrDirectory));
  // The range is free here, so the scripted status of the master is what fails the lock. The 24
  // earlier ranges must survive it.
  EXPECT_EQ(lockStatus(descriptors[0], 5000, 5001), VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_TRUE(idle(fileA));
  EXPECT_EQ(held(fileA).size(), std::size_t{kThreads * kRanges});
}

TEST_F(DataServiceLocksTest, NewSessionDropsRangesAndRetriesWaiters) {
  TempDir directory;
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  std::uint64_t descriptorA = open(fileA, "/a.txt");
  std::uint64_t descriptorB = open(fileB, "/b.txt");
  // This range does not conflict with anyone. It shows that a new session drops all that was held,
  // not only what was in dispute.
  lock(descriptorA, 200, 210);
  lock(descriptorB, 0, 1);
  cluster.metadata().virtualLock(kOtherSession, fileA, {{0, 0, 100}});
  std::atomic<bool> granted{false};
  std::optional<VyrStatus> failure;  // written before `granted`
  std::thread waiter([&] {
    failure = vyrStatusOf([&] { lock(descriptorA, 0, 10); });
    granted = true;
  });
  // The waiter has to be known to the master under the old session before that session is
  // replaced; otherwise nothing would have to be asked again.
  ASSERT_TRUE(eventually([&] { return cluster.metadata().waiters(fileA).count(session()) != 0; }));
  const std::uint32_t oldSession = session();

  forceNewSession();
  // The waiter asked again as the new session and waits for its release.
  ASSERT_TRUE(eventually([&] { return cluster.metadata().waiters(fileA).count(session()) != 0; }));
  EXPECT_NE(session(), oldSession);
  // The other session still holds 0 to 100, so the repeated request must wait as well. The message
  // shows the status if the call ended early.
  EXPECT_FALSE(granted) << testing::PrintToString(failure);
  EXPECT_THAT(held(fileA), IsEmpty());
  EXPECT_THAT(held(fileB), IsEmpty());
  cluster.metadata().virtualUnlock(kOtherSession, fileA);
  waiter.join();
  EXPECT_EQ(failure, std::nullopt);
  // Only the waiter's range is held now. The dropped 200 to 210 did not come back; its owner would
  // have to lock it again.
  EXPECT_THAT(held(fileA), ElementsAre(std::make_pair(0u, 10u)));

  // The log is started when files are already open, and stopped before the file is read.
  replayLog.start(directory.path("replay.log"));
  EXPECT_EQ(lockStatus(descriptorA, 30, 30), VyrStatus::kInvalidArgument);
  replayLog.stop();
  std::ifstream in(directory.path("replay.log"));
  // The open descriptors come first.
  std::string line;
  // Keeps only the last line, which belongs to the refused lock.
  for (std::string next; std::getline(in, next);) {
    line = next;
  }
  // A refused call is logged too, with its status. The values mode=0 and blockingMode=1 are the
  // defaults of lockStatus().
  EXPECT_THAT(line, testing::EndsWith("lockFileRange(descriptor=1, owner=0, mode=0, "
                                      "blockingMode=1, start=30, end=30) -> ERROR status=6"));

  // One entry names both files, although only a.txt had a waiter.
  std::vector<std::string> lines = stopAndReadLog();
  EXPECT_TRUE(hasEntry(lines,
                       "[INFO] Range locks for the following files were forcibly dropped: "
                       "\n\t/a.txt\n\t/b.txt\n"))
      << logText(lines);
}

TEST_F(DataServiceLocksTest, ListLocksShowsOwnRangesWithTheirProcesses) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // The virtual session also opens the file, which makes it the second entry of listOpenFiles()
  // below.
  cluster.metadata().virtualOpen(kOtherSession, fileA);
  cluster.metadata().virtualLock(kOtherSession, fileA, {{1, 500, 600}});
  RequestContext::current().originator = 4242;
  lock(descriptor, 0, 10);
  RequestContext::current().originator = 77;
  lock(descriptor, 20, 30, kShared);
  // The originator stays set for later requests of this thread, so it is cleared before the
  // listing.
  RequestContext::current().originator = 0;

  // The ranges of all sessions are listed, but the process is known only for this client's own:
  // the entry of the other session has 0 in its place.
  std::vector<LockListEntry> entries = service->listLocks("/a.txt");
  EXPECT_THAT(entries, testing::UnorderedElementsAre(
                           LockListEntry{fileA, "/a.txt", kOtherSession, 0, 500, 600, 1},
                           LockListEntry{fileA, "/a.txt", session(), 4242, 0, 10, kOwnFlags},
                           LockListEntry{fileA, "/a.txt", session(), 77, 20, 30, kOwnFlags | 1}));
  std::vector<OpenFileListEntry> openFiles = service->listOpenFiles("/a.txt");
  EXPECT_EQ(openFiles.size(), 2u);
  // The master's status passes unchanged.
  EXPECT_EQ(vyrStatusOf([&] { service->listLocks("/missing"); }),
            VyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(DataServiceLocksTest, AFailedFlushIsRaisedAfterTheMasterWasTold) {
  processConfiguration().enableDistributedFileRangeLocks = true;
  processConfiguration().synchronizeFilesWithLockedRange = true;
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  lock(descriptor, 0, 10);
  // The grant dropped all that the file's readers held: programs lock a few
  // bytes and read the whole file under them.
  EXPECT_EQ(doubles.reader(0)->invalidateCalls, 1);
  {
    MutexLock guard(doubles.state.mutex);
    // Set only after the lock was granted, so that the flush of the unlock is the one that fails.
    doubles.state.failSynchronousFlush = true;
  }
  try {
    service->unlockFileRange(descriptor, 0, 0, 10);
    FAIL() << "unlocked";
  } catch (const DataServiceException& e) {
    EXPECT_EQ(std::string(e.what()),
              "DataService::unlockFileRange(1) failed\n  caused by: file couldn't be flushed "
              "within 30s");
  }
  // The unlock throws, yet it is complete: the master got its second request, the range is gone
  // here and nothing is left in progress. The caller learns that the data was not flushed, not
  // that the lock is still held.
  EXPECT_EQ(count(cltoma::updateRangeLocks::kType), 2u);
  EXPECT_THAT(held(fileA), IsEmpty());
  EXPECT_TRUE(idle(fileA));
  EXPECT_THAT(doubles.writeCacheCalls(), testing::Contains("flush(2, 0)"));
}

// ---------------------------------------------------------------------------
// Mandatory-lock pictures

class MandatoryLocksTest : public DataServiceLocksTest {
 protected:
  // Set in the constructor, so the values are there before a test starts the service and a single
  // test can still change them.
  MandatoryLocksTest() {
    processConfiguration().obeyMandatoryRangeLocks = true;
    processConfiguration().synchronizeFilesWithLockedRange = true;
  }

  static FileServicesTimings timings() {
    FileServicesTimings t = fastFileTimings();
    // The background pass of the acknowledgements runs every 50 ms, which lets the eventually()
    // checks succeed soon after a conflict has ended.
    t.acknowledgementPeriod = 50ms;
    return t;
  }
};

TEST_F(MandatoryLocksTest, AcknowledgementWaitsForTheWriteItConflictsWith) {
  startService(fake_master::kDefaultVersion, timings());
  std::uint64_t descriptor = open(fileA, "/a.txt");
  {
    // Stands for a write of bytes 0 to 100 that is still running; it ends when the guard leaves
    // this block.
    FileLockService::IoGuard write = impl().locks().registerIo(fileA, descriptor, 0, 100, true);
    master->push(mandatoryPush(fileA, 5, 1, kOtherSession, {{4 | 1, 50, 60}}));
    master->push(mandatoryPush(fileA, 6, 1, kOtherSession, {{4, 90, 95}}));
    // Both pushes must have been taken in before the check for silence means anything. Each
    // picture has a range inside 0 to 100, and the first conflicts with the write even though it
    // is shared.
    ASSERT_TRUE(eventually([&] { return impl().locks().pendingAcknowledgementCount() == 2; }));
    EXPECT_THAT(settledAcknowledgements(), IsEmpty());
  }
  ASSERT_TRUE(eventually([&] { return !acknowledgements().empty(); }));
  // The acknowledgement leaves the queue only after it was sent.
  EXPECT_TRUE(eventually([&] { return impl().locks().pendingAcknowledgementCount() == 0; }));
  // Two changes were waiting but one acknowledgement goes out, for the latest change 6; change 5
  // is not sent separately.
  EXPECT_THAT(settledAcknowledgements(), ElementsAre(std::make_pair(fileA, 6u)));
  // The picture now refuses this client's writes into it.
  EXPECT_EQ(vyrStatusOf([&] { write(descriptor, 92, 1); }), VyrStatus::kMandatoryLockViolation);
  EXPECT_NO_THROW(write(descriptor, 0, 10));
}

TEST_F(MandatoryLocksTest, PushesOfAFormerMasterAreDropped) {
  startService(fake_master::kDefaultVersion, timings());
  open(fileA, "/a.txt");
  const Bytes packet = mandatoryPush(fileA, 3, 1, kOtherSession, {});
  // Handed over directly, because the connection would deliver the push under the name of the
  // current master. Without ranges nothing could delay its acknowledgement, so the foreign name is
  // the reason that none is sent.
  impl().locks().handleMandatoryLocksChanged(NetworkPacket(Bytes(packet)), "former-master");
  ASSERT_TRUE(eventually([&] { return impl().locks().pendingAcknowledgementCount() == 0; }));
  EXPECT_THAT(settledAcknowledgements(), IsEmpty());
  // Mode 0 asks for nothing.
  master->push(mandatoryPush(fileA, 4, 0, kOtherSession, {}));
  // The push is certain to have been handled by now, so the empty list is not just a matter of
  // being early.
  EXPECT_THAT(settledAcknowledgements(), IsEmpty());
}

TEST_F(MandatoryLocksTest, AFailedClearingIsRetried) {
  startService(fake_master::kDefaultVersion, timings());
  open(fileA, "/a.txt");
  {
    MutexLock guard(doubles.state.mutex);
    // Set before the push, so that the first attempt to clear the inode already fails.
    doubles.state.failSynchronousFlush = true;
  }
  master->push(mandatoryPush(fileA, 7, 1, kOtherSession, {}));
  // Counts the flushes of inode 2, which is a.txt; each attempt at clearing begins a new one.
  auto flushes = [&] {
    std::vector<std::string> calls = doubles.writeCacheCalls();
    return std::count(calls.begin(), calls.end(), "flush(2, 0)");
  };
  // A second flush proves that the failure left the acknowledgement in the queue. None may go out
  // meanwhile, as the master would take the data as written.
  ASSERT_TRUE(eventually([&] { return flushes() >= 2; }));
  EXPECT_THAT(acknowledgements(), IsEmpty());
  {
    MutexLock guard(doubles.state.mutex);
    doubles.state.failSynchronousFlush = false;
  }
  ASSERT_TRUE(eventually([&] { return !acknowledgements().empty(); }));
  // The change is acknowledged once, however many attempts it took.
  EXPECT_THAT(acknowledgements(), ElementsAre(std::make_pair(fileA, 7u)));
  EXPECT_GE(doubles.reader(0)->invalidateCalls, 1);
  std::vector<std::string> lines = stopAndReadLog();
  EXPECT_TRUE(hasLine(lines,
                      "[WARNING] Exception while clearing background operations for inode #2: "
                      "file couldn't be flushed within 30s"));
}

TEST_F(MandatoryLocksTest, WithoutObeyingEveryIoPassesAndAcknowledgementsGoOut) {
  // Overrides the fixture's setting and has to come before the service starts.
  processConfiguration().obeyMandatoryRangeLocks = false;
  startService(fake_master::kDefaultVersion, timings());
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // This write stays registered until the test ends. With the setting on, it would hold back the
  // acknowledgement of the overlapping range 0 to 100.
  FileLockService::IoGuard writing = impl().locks().registerIo(fileA, descriptor, 0, 100, true);
  master->push(mandatoryPush(fileA, 2, 1, kOtherSession, {{4, 0, 100}}));
  ASSERT_TRUE(eventually([&] { return !acknowledgements().empty(); }));
  EXPECT_NO_THROW(write(descriptor, 0, 10));
  EXPECT_NO_THROW(read(descriptor, 0, 10));
  // No flush was made for the push, though synchronizeFilesWithLockedRange is still set.
  EXPECT_THAT(doubles.writeCacheCalls(), testing::Not(testing::Contains("flush(2, 0)")));
}

TEST_F(MandatoryLocksTest, AnotherSessionsMandatoryRangeRefusesWrites) {
  startService(fake_master::kDefaultVersion, timings());
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // Makes the master ask for confirmation of the change it pushes next, so the acknowledgement can
  // serve as a signal below.
  cluster.metadata().setConfirmationMode(1);
  cluster.metadata().virtualSetMandatory(kOtherSession, fileA, {{4, 0, 100}});
  // Once the acknowledgement is out, the picture is in force here; a write made earlier could
  // still slip through.
  ASSERT_TRUE(eventually([&] { return !acknowledgements().empty(); }));
  EXPECT_EQ(vyrStatusOf([&] { write(descriptor, 10, 5); }), VyrStatus::kMandatoryLockViolation);
  // The write begins at 100, the exclusive end of the range, and so passes.
  EXPECT_NO_THROW(write(descriptor, 100, 5));
}

}  // namespace
}  // namespace data_service_test
