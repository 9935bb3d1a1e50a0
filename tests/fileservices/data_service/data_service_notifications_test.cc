// The data service and the master session: the pushes it handles, the
// routines run around a lost, new or reclaimed session, and the reports of
// open inodes and held locks, against the fake master.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/exceptions.h"
#include "fileservices/data_service/data_service_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_session.h"
#include "protocol/notification_messages.h"

namespace data_service_test {
namespace {

using fake_master::Bytes;
using fake_master::Received;
using fake_master::Writer;
using testing::ElementsAre;
using testing::IsEmpty;

// Drives a data service against a fake master: raw packets are pushed at it, its session is
// replaced or reclaimed, and the reports it sends are compared byte by byte. Tests open files
// through the fixture, then often plant lock or sharing state straight into the service's records,
// as no master reply would leave it so exactly. From there they either push and poll with
// eventually, or call a packet builder or handler directly. Lock records are touched under
// locks().mutex() and inode records under descriptorsMutex(); the small reading helpers take these
// mutexes themselves.
constexpr fake_master::Version kVersion2129{2, 12, 9};
// The two versions stand on either side of a boundary: a 2.13.0 master is sent the held-lock
// reports, a 2.12.9 master is not.
constexpr fake_master::Version kVersion2130{2, 13, 0};

// The version is a parameter of its own so that a test can put version 1 on an otherwise correct
// payload and see it refused.
Bytes push(std::uint32_t type, const Writer& payload, std::uint32_t version = 0) {
  return fake_master::makeVersioned(type, version, payload.bytes());
}

// Inode and length together make a complete payload. The length's value is not checked by the
// tests, but leaving it out makes the packet too short, which the malformed cases use.
Bytes lengthChanged(std::uint32_t inode) {
  return push(matocl::fileLengthChanged::kType, Writer().u32(inode).u64(77));
}

// The count comes first, then five bytes for each entry: two entries give 4 + 2 * 5 = 14 bytes
// after the version.
Bytes reservedInodesErrors(std::vector<std::pair<std::uint32_t, std::uint8_t>> entries) {
  Writer w;
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (auto [inode, status] : entries) {
    w.u32(inode).u8(status);
  }
  return push(matocl::reservedInodesErrors::kType, w);
}

// Builds the packet from a copy, so the caller's bytes, such as those in a const table of cases,
// stay as they are.
NetworkPacket packetOf(const Bytes& bytes) { return NetworkPacket(Bytes(bytes)); }

Bytes bytesOf(const NetworkPacket& packet) { return packet.bytes(); }

class DataServiceNotificationsTest : public DataServiceTest {
 protected:
  // A held range of `descriptor` on `inode`, as a granted request leaves it.
  void hold(std::uint32_t inode, std::uint64_t descriptor, std::uint64_t start, std::uint64_t end,
            std::uint8_t mode = RangeLockRequest::kExclusive) {
    // The range goes straight into the inode's acquired set and the fake master hears nothing of
    // it. The inode's lock record is used without a null check, so the tests open the file before
    // they call this.
    MutexLock lock(impl().locks().mutex());
    RangeLockRequest request;
    request.descriptor = descriptor;
    request.start = start;
    request.end = end;
    request.mode = mode;
    request.kind = 1;
    impl().locks().findInode(inode)->rangeLocks().acquired.add(request, wallClockNow());
  }

  // Counts the ranges of the inode over all its descriptors; like hold, it needs the inode's lock
  // record to exist.
  std::size_t heldRanges(std::uint32_t inode) {
    MutexLock lock(impl().locks().mutex());
    return impl().locks().findInode(inode)->rangeLocks().acquired.locks().size();
  }

  // Reads the pair that one descriptor claims, as opposed to the combined pair of its inode. Only
  // the read of the pair is done under the mutex; the lookup comes before it.
  SharingInfo descriptorSharing(std::uint64_t descriptor) {
    DescriptorData& record = impl().findDescriptor(descriptor);
    MutexLock lock(impl().descriptorsMutex());
    return record.sharing;
  }

  // Reads the pair kept for the inode as a whole. The lookup is made with the mutex held, and the
  // inode must have a record.
  SharingInfo inodeSharing(std::uint32_t inode) {
    MutexLock lock(impl().descriptorsMutex());
    return impl().findInode(inode)->sharing;
  }

  // The received packets of one connection of the master, in order.
  std::vector<Received> onConnection(int connection) {
    std::vector<Received> packets;
    for (Received& packet : master->received()) {
      if (packet.connection == connection) {
        packets.push_back(std::move(packet));
      }
    }
    return packets;
  }

  // Maintenance passes begun so far.
  int maintenancePasses() {
    // A pass shows itself by its call to clean up connections, which the test double counts under
    // its own mutex.
    MutexLock lock(doubles.state.mutex);
    return doubles.state.cleanupConnectionsCalls;
  }
};

TEST_F(DataServiceNotificationsTest, LengthChangePushWakesTheMaintenancePass) {
  FileServicesTimings timings = fastFileTimings();
  timings.maintenancePeriod = 1h;
  startService(fake_master::kDefaultVersion, timings);
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  std::uint32_t closedFile = cluster.metadata().addFile(1, "c.txt");
  open(fileA, "/a.txt");
  // A second descriptor of the same inode under another path. One push must still lead to one call
  // of the notifier, with the path /a.txt of the first open.
  open(fileA, "/other/a.txt");
  open(fileB, "/b.txt");
  // Without a notifier the push is consumed and forgotten.
  int before = maintenancePasses();
  // If this push were kept for later, /b.txt would turn up in the paths once a notifier is
  // registered; the exact comparison at the end rules that out.
  master->push(lengthChanged(fileB));
  ASSERT_TRUE(eventually([&] { return maintenancePasses() > before; }));

  Mutex mutex;
  std::vector<std::string> paths;
  service->registerFileChangeNotifier([&](const std::string& path) {
    MutexLock lock(mutex);
    paths.push_back(path);
  });
  // This inode exists at the master but is not open here, so there is no path to report. It goes
  // ahead of the push for a.txt, so it has been taken in by the time that path arrives.
  master->push(lengthChanged(closedFile));
  master->push(lengthChanged(fileA));
  // Only the push's wake-up can run a pass within the hour.
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(mutex);
    return !paths.empty();
  }));
  // One more pushed pass: every earlier push has been dealt with.
  before = maintenancePasses();
  // The closed file serves as the last push because it wakes a pass without adding a path of its
  // own.
  master->push(lengthChanged(closedFile));
  ASSERT_TRUE(eventually([&] { return maintenancePasses() > before; }));
  MutexLock lock(mutex);
  EXPECT_THAT(paths, ElementsAre("/a.txt"));
}

// Plants one range waiter and one BSD waiter on each of two inodes, then sends each inode only one
// kind of push. A push must ready the waiters of its own kind on its own inode and leave the other
// kind alone.
TEST_F(DataServiceNotificationsTest, WaitersAreReadiedByTheirInodesPushes) {
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  std::uint64_t descriptorA = open(fileA, "/a.txt");
  open(fileB, "/b.txt");
  {
    MutexLock lock(impl().locks().mutex());
    for (std::uint32_t inode : {fileA, fileB}) {
      RangeLockRequest waiting;
      waiting.descriptor = descriptorA;
      // Starts unready, so that a true value seen later can only have come from a push.
      waiting.ready = false;
      impl().locks().findInode(inode)->rangeLocks().pending.push_back(waiting);
      BsdLock bsd;
      bsd.state = BsdLock::kWaiting;
      // Both inodes use the same descriptor number as key; the checks below look only at the first
      // entry of each inode's containers.
      impl().locks().findInode(inode)->bsdLocks().locks[descriptorA] = bsd;
    }
  }
  auto readied = [&](std::uint32_t inode) {
    MutexLock lock(impl().locks().mutex());
    InodeLocks& data = *impl().locks().findInode(inode);
    return std::make_pair(data.rangeLocks().pending.front().ready,
                          data.bsdLocks().locks.begin()->second.ready);
  };
  master->push(push(matocl::rangeLocksChanged::kType, Writer().u32(fileA)));
  master->push(push(matocl::fileUnlocked::kType, Writer().u32(fileB)));
  // No file of this test has inode 999, so this push finds no waiters to ready.
  master->push(push(matocl::rangeLocksChanged::kType, Writer().u32(999)));
  ASSERT_TRUE(eventually([&] { return readied(fileA).first && readied(fileB).second; }));
  // The crossed checks: a change of range locks must not ready the BSD waiter, nor an unlock the
  // range waiter.
  EXPECT_FALSE(readied(fileA).second);
  EXPECT_FALSE(readied(fileB).first);
  MutexLock lock(impl().locks().mutex());
  for (std::uint32_t inode : {fileA, fileB}) {
    impl().locks().findInode(inode)->bsdLocks().locks.clear();
  }
}

// The open inodes go out in one of two forms. The plain one is type 499 with a bare list of
// inodes; the other is type 4499 with a version, a count and an access and share pair for each
// inode. The master's version and the service's past use of restrictions decide between them.
TEST_F(DataServiceNotificationsTest, OpenInodesReportForms) {
  startService();
  const VyrVersion v2120{2, 12, 0};
  const VyrVersion v2121{2, 12, 1};
  // The header alone: type 0x01F3 = 499 and length 0, as the plain form has neither version nor
  // count.
  const Bytes empty499{0, 0, 0x01, 0xF3, 0, 0, 0, 0};
  EXPECT_EQ(bytesOf(impl().buildOpenInodesPacket(v2121)), empty499);

  // Inodes 5 and 7 open; a.txt is inode 2.
  for (std::uint32_t inode = 3; inode <= 7; ++inode) {
    // Pins the inode numbers, since the expected packets below spell them out as bytes.
    ASSERT_EQ(cluster.metadata().addFile(1, "f" + std::to_string(inode)), inode);
  }
  // Opened in descending order, yet the report must list 5 before 7.
  open(7, "/f7");
  open(5, "/f5");
  const Bytes twoInodes{0, 0, 0x01, 0xF3, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 7};
  EXPECT_EQ(bytesOf(impl().buildOpenInodesPacket(v2121)), twoInodes);
  // The master session's periodic call gives the same (it skips a pass
  // while another thread holds an inode's lock, so ask until it builds one).
  std::optional<NetworkPacket> periodic;
  ASSERT_TRUE(eventually([&] {
    periodic = impl().buildSharingRestrictionsPacket(v2121);
    return periodic.has_value();
  }));
  EXPECT_EQ(bytesOf(*periodic), twoInodes);

  // Once restrictions were used, masters that know them get the pairs; a
  // record made under an older master gives up its pair.
  std::uint64_t restricted = open(5, "/f5", SharingInfo{1, 1});
  {
    MutexLock lock(impl().descriptorsMutex());
    // Plants a pair of 3 and 0 on a record stamped 2.12.0. The report must give 0 and 7 for it
    // instead, so the stamp outweighs the stored pair.
    impl().findInode(7)->masterVersion = v2120;
    impl().findInode(7)->sharing = SharingInfo{3, 0};
  }
  // The version passed in counts as well: a 2.12.0 master gets the plain list even after
  // restrictions were used.
  EXPECT_EQ(bytesOf(impl().buildOpenInodesPacket(v2120)), twoInodes);
  // Type 0x1193 = 4499. The length of 32 is 4 for the version, 4 for the count and 12 for each of
  // the two inodes.
  EXPECT_EQ(bytesOf(impl().buildOpenInodesPacket(v2121)),
            (Bytes{0, 0, 0x11, 0x93, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 2,  //
                   0, 0, 0,    5,    0, 0, 0, 1,  0, 0, 0, 1,              //
                   0, 0, 0,    7,    0, 0, 0, 0,  0, 0, 0, 7}));
  // And keep them for the service's life, also with nothing left open.
  service->release(restricted);
  for (const OpenFileRecord& record : service->describeOpenFiles()) {
    service->release(record.descriptor);
  }
  // The inode records may outlast the releases, so the test waits until both are gone before it
  // expects an empty report.
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(impl().descriptorsMutex());
    return impl().findInode(5) == nullptr && impl().findInode(7) == nullptr;
  }));
  EXPECT_EQ(bytesOf(impl().buildOpenInodesPacket(v2121)),
            (Bytes{0, 0, 0x11, 0x93, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytesOf(impl().buildOpenInodesPacket(v2120)), empty499);
}

// Checks the bytes of both held-lock reports, with nothing held, with one reportable range, and
// while a lock change is under way.
TEST_F(DataServiceNotificationsTest, LockReportForms) {
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  const Bytes noBsdLocks{0, 0, 0x11, 0xDF, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes noRanges{0, 0, 0x11, 0xF3, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  // With nothing held there is still a packet, with version 0 and count 0. An empty optional has
  // another meaning, tested further down.
  EXPECT_EQ(bytesOf(*impl().locks().buildBsdLocksPacket()), noBsdLocks);
  EXPECT_EQ(bytesOf(*impl().locks().buildRangeLocksPacket()), noRanges);

  std::uint64_t descriptorA = open(fileA, "/a.txt");
  std::uint64_t descriptorB = open(fileB, "/b.txt");
  hold(fileA, descriptorA, 16, 32, RangeLockRequest::kShared);
  hold(fileB, descriptorB, 0, 1);
  {
    // A record made under a master without lock reports is left out.
    MutexLock lock(impl().locks().mutex());
    impl().locks().findInode(fileB)->masterVersion = VyrVersion{2, 12, 9};
  }
  // The length of 36 is 4 for the version, 4 for the count, 8 for the inode and its number of
  // ranges, and 20 for the range. The range of b.txt is held too but must not appear.
  EXPECT_EQ(bytesOf(*impl().locks().buildRangeLocksPacket()),
            (Bytes{0, 0, 0x11, 0xF3, 0, 0, 0, 36,     // header
                   0, 0, 0,    0,                     // version
                   0, 0, 0,    1,                     // one inode
                   0, 0, 0,    2,    0, 0, 0, 1,      // inode 2, one range
                   0, 0, 0,    7,                     // shared, windows, mandatory
                   0, 0, 0,    0,    0, 0, 0, 16,     // start
                   0, 0, 0,    0,    0, 0, 0, 32}));  // end

  // Nothing at all while any inode's lock change is under way.
  {
    MutexLock lock(impl().locks().mutex());
    // One inode with a change under way is enough to stop a report. For the ranges it is b.txt,
    // whose record the report would leave out anyway, so the flag counts even there.
    impl().locks().findInode(fileB)->rangeLocks().updating = true;
    impl().locks().findInode(fileA)->bsdLocks().updating = true;
  }
  EXPECT_FALSE(impl().locks().buildRangeLocksPacket().has_value());
  EXPECT_FALSE(impl().locks().buildBsdLocksPacket().has_value());
  MutexLock lock(impl().locks().mutex());
  // Takes back the planted flags and ranges, so that the fixture does not tear the service down
  // with a change seemingly under way.
  for (std::uint32_t inode : {fileA, fileB}) {
    impl().locks().findInode(inode)->rangeLocks().updating = false;
    impl().locks().findInode(inode)->bsdLocks().updating = false;
    impl().locks().findInode(inode)->rangeLocks().acquired.clear();
  }
}

TEST_F(DataServiceNotificationsTest, LockReportsReachMastersFrom2130) {
  // The intervals are in microseconds, so each report is due every 30 ms and several arrive within
  // the waits below.
  processConfiguration().closedFilesInterval = 30'000;
  processConfiguration().locksHeldInterval = 30'000;
  startService(kVersion2130);
  ASSERT_TRUE(master->waitFor(cltoma::reservedInodesLegacy::kType, 3));
  EXPECT_TRUE(master->waitFor(cltoma::heldBsdLocks::kType, 2));
  EXPECT_TRUE(master->waitFor(cltoma::heldRangeLocks::kType, 2));
  // No file is open, so each BSD lock report must be the empty form.
  for (const Received& report : master->received(cltoma::heldBsdLocks::kType)) {
    EXPECT_EQ(report.bytes, (Bytes{0, 0, 0x11, 0xDF, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  // No open asked for restrictions, so the form with pairs must not have been used.
  EXPECT_THAT(master->received(cltoma::reservedInodes::kType), IsEmpty());
}

TEST_F(DataServiceNotificationsTest, NoLockReportsBelow2130) {
  processConfiguration().closedFilesInterval = 30'000;
  processConfiguration().locksHeldInterval = 30'000;
  startService(kVersion2129);
  // The open inodes report serves as the clock: lock reports run at the same interval, so after
  // five of these some would have come if they were sent at all.
  ASSERT_TRUE(master->waitFor(cltoma::reservedInodesLegacy::kType, 5));
  EXPECT_EQ(count(cltoma::heldBsdLocks::kType), 0u);
  EXPECT_EQ(count(cltoma::heldRangeLocks::kType), 0u);
}

TEST_F(DataServiceNotificationsTest, BusyInodeLocksHoldTheOpenInodesReportBack) {
  processConfiguration().closedFilesInterval = 20'000;
  startService();
  ASSERT_TRUE(master->waitFor(cltoma::reservedInodesLegacy::kType, 1));
  // The file is not even open: a lock held on this inode alone holds back the report for the whole
  // service.
  impl().inodeLocks().lock(fileA);
  // A report built before the lock was taken may still be under way.
  roundTrip();
  // Counted after the round trip, so a report that was already on its way is not mistaken for a
  // new one.
  const std::size_t before = count(cltoma::reservedInodesLegacy::kType);
  // Report periods (20 ms) that would send one if they were to.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(cltoma::reservedInodesLegacy::kType), before);
  // The direct call is held back in the same way, even for a master that knows the pairs.
  EXPECT_FALSE(impl().buildSharingRestrictionsPacket(VyrVersion{5, 13, 1}).has_value());
  impl().inodeLocks().unlock(fileA);
  EXPECT_TRUE(master->waitFor(cltoma::reservedInodesLegacy::kType, before + 1));
}

// Sets a reclaimed session against a new one. After a reclaim the held ranges and the remote
// mandatory locks stay; after a new session both are gone, the lost ranges are logged by path, and
// the open inodes are reported first.
TEST_F(DataServiceNotificationsTest, NewSessionReportsOpenInodesAndDropsLocks) {
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  std::uint32_t fileC = cluster.metadata().addFile(1, "c.txt");
  std::uint64_t descriptorA = open(fileA, "/a.txt");
  open(fileB, "/b.txt");
  // The ranges on b.txt's inode belong to this descriptor, so the log must name /b2.txt and not
  // /b.txt.
  std::uint64_t descriptorB2 = open(fileB, "/b2.txt");
  open(fileC, "/c.txt");
  hold(fileA, descriptorA, 0, 10);
  hold(fileB, descriptorB2, 0, 10);
  // A second range of the same descriptor, which must not put its path into the log twice.
  hold(fileB, descriptorB2, 20, 30);
  {
    MutexLock lock(impl().locks().mutex());
    impl().locks().findInode(fileC)->remoteMandatoryLocks[1000] = {{0, 5, kLockedRangeMandatory}};
  }

  // A reclaim keeps everything.
  forceReclaim();
  EXPECT_EQ(heldRanges(fileA), 1u);
  {
    MutexLock lock(impl().locks().mutex());
    EXPECT_EQ(impl().locks().findInode(fileC)->remoteMandatoryLocks.size(), 1u);
  }

  forceNewSession();
  // Read after the new session is there, so it is the number of the latest connection and leaves
  // the packets of earlier ones out of the check.
  const int connection = master->connectionCount();
  ASSERT_TRUE(eventually([&] {
    std::vector<Received> packets = onConnection(connection);
    return std::any_of(packets.begin(), packets.end(), [](const Received& p) {
      return p.type == cltoma::reservedInodesLegacy::kType;
    });
  }));
  // The report follows the registration before any request of the session.
  std::vector<Received> packets = onConnection(connection);
  auto login = std::find_if(packets.begin(), packets.end(), [](const Received& p) {
    return p.type == cltoma::registerClient::kType;
  });
  ASSERT_NE(login, packets.end());
  ASSERT_NE(login + 1, packets.end());
  EXPECT_EQ((login + 1)->type, 499u);
  // The length of 12 is three inodes of 4 bytes: 2, 3 and 4. Inode 3 has two descriptors but is
  // listed once.
  EXPECT_EQ((login + 1)->bytes,
            (Bytes{0, 0, 0x01, 0xF3, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}));

  // Read without polling, so the ranges must be gone by the time the report has reached the
  // master.
  EXPECT_EQ(heldRanges(fileA), 0u);
  EXPECT_EQ(heldRanges(fileB), 0u);
  {
    MutexLock lock(impl().locks().mutex());
    EXPECT_TRUE(impl().locks().findInode(fileC)->remoteMandatoryLocks.empty());
  }
  std::vector<std::string> lines = stopAndReadLog();
  // One log entry covers all the files. It does not list /c.txt, which had only a remote mandatory
  // lock and no held range.
  EXPECT_EQ(countLines(lines, "[INFO] Range locks for the following files"), 1u);
  EXPECT_TRUE(hasEntry(lines,
                       "[INFO] Range locks for the following files were forcibly dropped: "
                       "\n\t/a.txt\n\t/b2.txt\n"))
      << logText(lines);
}

TEST_F(DataServiceNotificationsTest, ReclaimSendsEveryReportAtOnce) {
  startService(kVersion2130);
  // Reports may already have gone out at the start, so the waits below ask for one more than were
  // counted here.
  const std::size_t reports = count(cltoma::reservedInodesLegacy::kType);
  const std::size_t lockReports = count(cltoma::heldRangeLocks::kType);
  forceReclaim();
  // The periods are 10 s: only the reclaim can have sent them.
  EXPECT_TRUE(master->waitFor(cltoma::reservedInodesLegacy::kType, reports + 1));
  EXPECT_TRUE(master->waitFor(cltoma::heldBsdLocks::kType, 1));
  EXPECT_TRUE(master->waitFor(cltoma::heldRangeLocks::kType, lockReports + 1));
}

// Two descriptors share the inode named with status 63, and a second inode is named with status 3.
// Only the first inode and its descriptors lose their pairs.
TEST_F(DataServiceNotificationsTest, SharingViolationsDropTheRestrictionsOfTheirInodes) {
  startService();
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  std::uint64_t first = open(fileA, "/a.txt", SharingInfo{1, 1});
  std::uint64_t second = open(fileA, "/again/a.txt", SharingInfo{2, 3});
  std::uint64_t other = open(fileB, "/b.txt", SharingInfo{1, 1});
  const std::size_t requests = master->received().size();
  master->push(reservedInodesErrors({{fileA, 63}, {fileB, 3}}));
  // The inode's pair starts as 1 | 2 = 3 and 1 & 3 = 1. Once it is unrestricted, both descriptors
  // must be as well, so they are read without polling.
  ASSERT_TRUE(eventually([&] { return inodeSharing(fileA) == kUnrestrictedSharing; }));
  EXPECT_EQ(descriptorSharing(first), kUnrestrictedSharing);
  EXPECT_EQ(descriptorSharing(second), kUnrestrictedSharing);
  EXPECT_EQ(descriptorSharing(other), (SharingInfo{1, 1}));
  EXPECT_EQ(inodeSharing(fileB), (SharingInfo{1, 1}));
  std::vector<std::string> lines = stopAndReadLog();
  // One warning for each descriptor that lost its pair, each with the path it was opened under;
  // none for b.txt.
  EXPECT_EQ(countLines(lines, "[WARNING] Sharing restrictions"), 2u);
  EXPECT_TRUE(
      hasLine(lines, "[WARNING] Sharing restrictions for file /a.txt were forcibly dropped"));
  EXPECT_TRUE(
      hasLine(lines, "[WARNING] Sharing restrictions for file /again/a.txt were forcibly dropped"));
  // Nothing was told to the master but the end of the session.
  std::vector<Received> after = master->received();
  for (std::size_t i = requests; i < after.size(); ++i) {
    EXPECT_THAT((std::vector<std::uint32_t>{0, cltoma::registerClient::kType}),
                testing::Contains(after[i].type));
  }
}

// Hands damaged packets directly to the handlers, so that the exception reaches the test. The
// packets name a.txt, which has an unready waiter and a restricted pair, so a handler that acted
// before it had checked the whole packet would leave a trace in the final checks.
TEST_F(DataServiceNotificationsTest, MalformedPushesChangeNothing) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt", SharingInfo{1, 1});
  {
    MutexLock lock(impl().locks().mutex());
    RangeLockRequest waiting;
    waiting.descriptor = descriptor;
    waiting.ready = false;
    impl().locks().findInode(fileA)->rangeLocks().pending.push_back(waiting);
  }
  // Adds one byte after a complete payload: all the fields can be read, and only the check for the
  // end of the buffer can refuse the packet.
  auto withTrailingByte = [](Writer w) {
    w.u8(0);
    return w;
  };
  struct Case {
    std::string name;
    std::function<void(const NetworkPacket&)> handler;
    Bytes packet;
    std::string text;
  };
  DataService::Impl& target = impl();
  FileLockService& locks = impl().locks();
  const std::vector<Case> cases = {
      {"wrong type", [&](const NetworkPacket& p) { locks.handleRangeLocksChanged(p); },
       push(matocl::fileUnlocked::kType, Writer().u32(fileA)),
       "unexpected packet type #4574 while trying to deserialize matocl::rangeLocksChanged "
       "(#4592)"},
      {"version 1", [&](const NetworkPacket& p) { locks.handleRangeLocksChanged(p); },
       push(matocl::rangeLocksChanged::kType, Writer().u32(fileA), 1),
       "expected packet version 0, got 1"},
      {"trailing byte", [&](const NetworkPacket& p) { locks.handleRangeLocksChanged(p); },
       push(matocl::rangeLocksChanged::kType, withTrailingByte(Writer().u32(fileA))),
       "buffer longer than expected"},
      {"short", [&](const NetworkPacket& p) { target.handleFileLengthChanged(p); },
       push(matocl::fileLengthChanged::kType, Writer().u32(fileA)),
       "can't deserialize, unexpected end of buffer"},
      {"sharing, trailing byte",
       [&](const NetworkPacket& p) { target.handleReservedInodesErrors(p); },
       push(matocl::reservedInodesErrors::kType,
            withTrailingByte(Writer().u32(1).u32(fileA).u8(63))),
       "buffer longer than expected"},
      {"sharing, version 1", [&](const NetworkPacket& p) { target.handleReservedInodesErrors(p); },
       push(matocl::reservedInodesErrors::kType, Writer().u32(1).u32(fileA).u8(63), 1),
       "expected packet version 0, got 1"},
      {"confirmation mode 3",
       [&](const NetworkPacket& p) { locks.handleMandatoryLocksChanged(p, "master-uuid"); },
       push(matocl::mandatoryLocksChanged::kType, Writer().u32(fileA).u64(5).u8(3).u32(0)),
       "Bad ConfirmationMode value = 3"},
      {"unlocked, wrong type", [&](const NetworkPacket& p) { locks.handleFileUnlocked(p); },
       push(matocl::rangeLocksChanged::kType, Writer().u32(fileA)),
       "unexpected packet type #4592 while trying to deserialize matocl::fileUnlocked (#4574)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.handler(packetOf(c.packet));
      // Records the failure without leaving the test, so the remaining cases still run and the
      // planted waiter is still cleared.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      // Only the start is compared, so the text of an exception may go on after it.
      EXPECT_THAT(e.what(), testing::StartsWith(c.text));
    }
  }
  {
    MutexLock lock(impl().locks().mutex());
    InodeLocks& data = *impl().locks().findInode(fileA);
    EXPECT_FALSE(data.rangeLocks().pending.front().ready);
    data.rangeLocks().pending.clear();
  }
  // Two of the cases carried status 63 for this inode, which would have dropped the pair had the
  // entry been applied before the packet was refused.
  EXPECT_EQ(inodeSharing(fileA), (SharingInfo{1, 1}));
}

TEST_F(DataServiceNotificationsTest, NothingIsCalledAfterTearDown) {
  processConfiguration().closedFilesInterval = 20'000;
  startService();
  open(fileA, "/a.txt", SharingInfo{1, 1});
  // The restricted open makes the reports take the form with pairs. Waiting for one shows that the
  // periodic report was running before the service goes away.
  ASSERT_TRUE(master->waitFor(cltoma::reservedInodes::kType, 1));
  service.reset();
  // Reports still queued or being written may still arrive.
  roundTrip();
  // Both forms are added up, as a late report of either kind would mean that the service was still
  // being called.
  const std::size_t reports =
      count(cltoma::reservedInodesLegacy::kType) + count(cltoma::reservedInodes::kType);
  // One push of each of the five kinds that the tests in this file deal with, sent when the
  // service no longer exists to handle them.
  for (const Bytes& packet :
       {lengthChanged(fileA), push(matocl::fileUnlocked::kType, Writer().u32(fileA)),
        push(matocl::rangeLocksChanged::kType, Writer().u32(fileA)),
        push(matocl::mandatoryLocksChanged::kType, Writer().u32(fileA).u64(1).u8(1).u32(0)),
        reservedInodesErrors({{fileA, 63}})}) {
    master->push(packet);
  }
  forceNewSession();
  forceReclaim();
  // Report periods and reclaim routines that would call if they were to.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(cltoma::reservedInodesLegacy::kType) + count(cltoma::reservedInodes::kType),
            reports);
  // An acknowledgement would mean that the push of mandatory locks still found a handler.
  EXPECT_EQ(count(cltoma::acknowledgeRemoteMandatoryLocks::kType), 0u);
}

}  // namespace
}  // namespace data_service_test
