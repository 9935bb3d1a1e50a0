// The data service's frame: the maintenance pass, the file-change notifier,
// the list of open files, the shared operations and tear-down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/block_buffer.h"
#include "core/stats_countable.h"
#include "fileservices/data_service/data_service_fixture.h"
#include "protocol/notification_messages.h"

namespace data_service_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Collects the paths that the notifier is told. The service calls it while the test's thread
// reads, hence the mutex and the copy that paths() returns.
class Notifications {
 public:
  void add(const std::string& path) {
    MutexLock lock(mutex_);
    paths_.push_back(path);
  }
  std::vector<std::string> paths() {
    MutexLock lock(mutex_);
    return paths_;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> paths_ GUARDED_BY(mutex_);
};

// Several notes for one inode become one call, made with the path of its first open: fileA is also
// open as "/second/a.txt", but only "/a.txt" is told.
TEST_F(DataServiceTest, LengthChangesAreNotifiedOncePerOpenInode) {
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  std::uint32_t closedFile = cluster.metadata().addFile(1, "c.txt");
  // Pushes before a notifier is registered are dropped at the next pass.
  open(fileA, "/a.txt");
  impl().noteLengthChanged(fileA);
  waitForMaintenancePasses();

  Notifications notifications;
  service->registerFileChangeNotifier([&](const std::string& path) { notifications.add(path); });
  open(fileA, "/second/a.txt");
  open(fileB, "/b.txt");
  // Noted while no descriptor has this inode, which is what the end of the test depends on.
  impl().noteLengthChanged(closedFile);
  impl().noteLengthChanged(fileB);
  impl().noteLengthChanged(fileA);
  waitForMaintenancePasses();
  // The wake-up of one note may start a pass before the next note.
  EXPECT_THAT(notifications.paths(), testing::UnorderedElementsAre("/a.txt", "/b.txt"));
  // The inode not open is forgotten, not told later.
  open(closedFile, "/c.txt");
  waitForMaintenancePasses();
  EXPECT_EQ(notifications.paths().size(), 2u);
}

TEST_F(DataServiceTest, MaintenanceKeepsReadersAndConnectionsAndQos) {
  FileServicesTimings timings = fastFileTimings();
  // With a period of zero the limiter cleanup is due whenever a pass looks at it; the fixture's
  // usual hour would keep it from running here.
  timings.qosCleanupPeriod = 0ms;
  startService(fake_master::kDefaultVersion, timings);
  open(fileA, "/a.txt");
  waitForMaintenancePasses();
  EXPECT_GE(doubles.reader(0)->maintainCalls, 1);
  MutexLock lock(doubles.state.mutex);
  EXPECT_GE(doubles.state.removeIdleLimitersCalls, 2);
}

TEST_F(DataServiceTest, QosLimitersAreDroppedOnlyAfterTheCleanupPeriod) {
  startService();
  // Three passes take far less than the hour set in fastFileTimings, so the cleanup is not yet
  // due.
  waitForMaintenancePasses(3);
  MutexLock lock(doubles.state.mutex);
  EXPECT_EQ(doubles.state.removeIdleLimitersCalls, 0);
}

TEST_F(DataServiceTest, DescribeOpenFiles) {
  startService();
  EXPECT_THAT(service->describeOpenFiles(), IsEmpty());
  cluster.metadata().setNodeGroup("ssd");
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  open(fileB, "/b.txt", {}, 2);
  open(fileA, "/a.txt", {}, 1);
  std::vector<OpenFileRecord> records = service->describeOpenFiles();
  ASSERT_EQ(records.size(), 2u);
  // Descriptors are numbered from 1 in the order of opening, and the list follows them. "/b.txt"
  // comes first because it was opened first, although fileA is the older file.
  EXPECT_EQ(records[0].descriptor, 1u);
  EXPECT_EQ(records[0].inode, fileB);
  EXPECT_EQ(records[0].path, "/b.txt");
  EXPECT_EQ(records[0].mode, 2);
  EXPECT_EQ(records[0].nodeGroup, "ssd");
  EXPECT_EQ(records[0].readerStatus.fileLength, 4242u);
  EXPECT_EQ(records[1].descriptor, 2u);
  EXPECT_EQ(records[1].path, "/a.txt");
}

// A reader may take its time over its status (the object-storage reader of a
// file whose first read waits for the master). Meanwhile the master session's
// lock reports, which take the descriptors' mutex on the dispatcher, go on,
// so the master's answers still arrive, and other descriptors open.
TEST_F(DataServiceTest, AReaderAskedForItsStatusHoldsUpNeitherTheSessionNorOpens) {
  // Makes lock reports frequent, so that several fall due while the status request is being held.
  processConfiguration().locksHeldInterval = 20'000;
  startService();
  open(fileA, "/a.txt");
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> asked{false};
  doubles.reader(0)->setStatusScript([&] {
    asked = true;
    answered.wait();
  });
  auto described = std::async(std::launch::async, [&] { return service->describeOpenFiles(); });
  // Waits until the status script has been entered. Without this the other thread could finish
  // before the reader was asked, and the test would show nothing.
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  auto others = std::async(std::launch::async, [&] {
    // The count is taken after the reader has begun to wait, and two more reports are awaited, so
    // that one already on its way cannot satisfy the check alone.
    const std::size_t reports = count(cltoma::heldBsdLocks::kType);
    client->lookupPath("/a.txt");
    EXPECT_TRUE(
        master->waitFor(cltoma::heldBsdLocks::kType, reports + 2, fake_master::Duration(3000)));
    return open(fileA, "/a.txt");
  });
  // The result is only stored here, and the reader is released before anything is checked. Both
  // get() calls, and the destructors of futures from std::async, wait for their threads, so a
  // failure would otherwise hang the test.
  const bool wentOn = others.wait_for(5s) == std::future_status::ready;
  answer.set_value();
  EXPECT_TRUE(wentOn);
  EXPECT_NO_THROW(others.get());
  const std::vector<OpenFileRecord> records = described.get();
  // A second descriptor was opened during the wait but is not listed: the set of files was fixed
  // before the reader was asked for its status.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].readerStatus.fileLength, 4242u);
}

TEST_F(DataServiceTest, InvalidateReadersOfOneInode) {
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  open(fileA, "/a.txt");
  open(fileA, "/a.txt");
  open(fileB, "/b.txt");
  // Offset 0 with the size UINT64_MAX means the whole file and reaches the readers as
  // invalidate(); the 100 bytes of the next call arrive as invalidateRange(). Both descriptors of
  // fileA get each call, and an inode that is not open is ignored.
  impl().invalidateReaders(fileA, 0, UINT64_MAX);
  impl().invalidateReaders(fileA, 0, 100);
  impl().invalidateReaders(999, 0, UINT64_MAX);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(doubles.reader(i)->invalidateCalls, 1);
    EXPECT_EQ(doubles.reader(i)->invalidateRangeCalls, 1);
    EXPECT_EQ(doubles.reader(i)->lastRange, (std::pair<std::uint64_t, std::uint64_t>{0, 100}));
  }
  EXPECT_EQ(doubles.reader(2)->invalidateCalls, 0);
  EXPECT_EQ(doubles.reader(2)->invalidateRangeCalls, 0);
}

TEST_F(DataServiceTest, DisableMtimeUpdatesGoesToTheWriteCache) {
  startService();
  service->disableMtimeUpdatesOnWriteback(12);
  EXPECT_THAT(doubles.writeCacheCalls(), ElementsAre("disableMtimeUpdatesOnWriteback(12)"));
  service->createQosSpecialFile();
  MutexLock lock(doubles.state.mutex);
  EXPECT_EQ(doubles.state.qosFilesMade, 1);
}

TEST_F(DataServiceTest, TearDownGivesHandlesBackAndDestroysTheDataPathInReverse) {
  startService();
  std::uint64_t first = open(fileA, "/a.txt");
  std::uint64_t second = open(fileA, "/b.txt");
  // These handles do not come from createWriteHandle, so liveHandles starts at 0 and the -2 below
  // shows that each was given back once.
  impl().findDescriptor(first).setWriteStateHandle(
      std::make_unique<vyr_test::RecordingHandle>(fileA));
  impl().findDescriptor(second).setWriteStateHandle(
      std::make_unique<vyr_test::RecordingHandle>(fileA));
  {
    MutexLock lock(doubles.state.mutex);
    // Makes both releases throw, to check that tear-down logs the first failure and still goes on
    // to the second handle and the data path.
    doubles.state.failReleaseHandle = true;
  }
  auto reader = doubles.reader(0);
  service.reset();
  EXPECT_EQ(reader->cancelPrefetchCalls, 1);
  std::vector<std::string> infos;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("[INFO] Exception while releasing")) {
      infos.push_back(line);
    }
  }
  EXPECT_THAT(infos, ElementsAre("[INFO] Exception while releasing handle 1 to /a.txt: can't "
                                 "release handles during shutdown",
                                 "[INFO] Exception while releasing handle 2 to /b.txt: can't "
                                 "release handles during shutdown"));
  MutexLock lock(doubles.state.mutex);
  EXPECT_EQ(doubles.state.liveHandles, -2);
  EXPECT_THAT(doubles.state.destroyed,
              ElementsAre("chunk prefetch", "qos", "write cache", "readers", "chunk io"));
}

TEST_F(DataServiceTest, IdleBlockBuffersAreKeptUpToTheResidualMemory) {
  // The pool outlives single tests, so it is emptied first; buffers left idle by earlier tests
  // would distort the count.
  blockBufferPool().setMaxIdle(0);
  blockBufferPool().cleanup();
  // Room for three whole blocks: 196708 / 65536 is 3, and the 100 bytes left over do not pay for a
  // fourth.
  processConfiguration().residualMemorySize = 3 * 65536 + 100;
  startService();
  Counter& live = StatsRegistry::instance().getCounter("objects.BlockBuffer");
  std::vector<BlockBuffer> buffers;
  for (int i = 0; i < 5; ++i) {
    buffers.push_back(blockBufferPool().acquire());
  }
  // Taken while all five buffers are in use, as the base for the comparison below.
  std::int64_t held = live.value();
  for (BlockBuffer& buffer : buffers) {
    blockBufferPool().release(std::move(buffer));
  }
  // The vector still holds five moved-from objects. They are destroyed before the counter is read,
  // so that the drop of 2 reflects only the buffers the pool did not keep.
  buffers.clear();
  // Three of the five stay idle in the pool.
  EXPECT_EQ(live.value(), held - 2);
  // Empties the shared pool again, so that later tests do not inherit this limit or its three idle
  // buffers.
  blockBufferPool().setMaxIdle(0);
  blockBufferPool().cleanup();
}

}  // namespace
}  // namespace data_service_test
