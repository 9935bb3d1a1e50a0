// "/.-locks" and "/.-open-files" over a data service of the fake cluster.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "control/control_file_io.h"
#include "control/locks_file.h"
#include "control/open_files_file.h"
#include "fileservices/data_service/data_service_fixture.h"

namespace {

using control_test::readFile;
using control_test::writeFile;
using data_service_test::DataServiceTest;

// The request time gets 250000 microseconds so that the listing must show ".250"; a time cut to
// whole seconds would fail the text checks.
RangeLockRequest rangeLock(std::uint64_t descriptor, std::uint64_t start, std::uint64_t end,
                           std::uint8_t mode, std::uint64_t pid, std::uint32_t requestedSeconds,
                           std::uint32_t acquiredSeconds) {
  RangeLockRequest request;
  request.descriptor = descriptor;
  request.start = start;
  request.end = end;
  request.mode = mode;
  request.pid = pid;
  request.requestedTime = {requestedSeconds, 250000};
  request.acquiredTime = {acquiredSeconds, 0};
  return request;
}

class ControlFilesOverDataService : public DataServiceTest {
 protected:
  ControlFilesOverDataService() {
    // The listing prints calendar times, which the test compares as fixed text. Pinning the zone
    // makes them the same on any machine, and tzset() makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~ControlFilesOverDataService() override {
    // Later tests in the same process would otherwise inherit the zone.
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ControlFilesOverDataService, LocksAreListedByInodeHeldBeforeWaiting) {
  startService();
  LocksSpecialFile file(service.get());
  // Without locks the text is the header alone, so its first newline is also its last character.
  EXPECT_EQ(readFile(file).find('\n'), readFile(file).size() - 1);

  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  const std::uint64_t b = open(fileB, "/b.txt");
  const std::uint64_t a = open(fileA, "/a.txt");
  {
    MutexLock lock(impl().locks().mutex());
    RangeLocks& locksOfA = impl().locks().findInode(fileA)->rangeLocks();
    // The waiting request is put in before the held one, so the order in the listing cannot come
    // from the order of insertion.
    locksOfA.pending.push_back(
        rangeLock(a, 0, 10, RangeLockRequest::kExclusive, 31, 1781481602, 0));
    // An end of UINT64_MAX is printed as "EOF", which gives "100:EOF" below.
    locksOfA.acquired.add(
        rangeLock(a, 100, UINT64_MAX, RangeLockRequest::kShared, 30, 1781481600, 1781481601),
        {1781481600, 250000});
    // No times are given for this lock, so its row shows the epoch, 1970-01-01, in both time
    // columns.
    impl().locks().findInode(fileB)->bsdLocks().locks[b] =
        BsdLock{BsdLock::kShared, BsdLock::kHeld};
  }
  const std::vector<LockSpecialFileEntry> entries = service->lockSpecialFileEntries();
  ASSERT_EQ(entries.size(), 3u);
  // Entries are sorted by inode, and the test does not assume which file got the lower number.
  // With b.txt first the order is b, a held, a waiting; otherwise it is a held, a waiting, b.
  const bool bFirst = fileB < fileA;
  const LockSpecialFileEntry& whole = entries[bFirst ? 0 : 2];
  EXPECT_EQ(whole.path, "/b.txt");
  // A lock on the whole file has no range, which shows as an equal start and end.
  EXPECT_EQ(whole.start, whole.end);
  EXPECT_EQ(entries[bFirst ? 1 : 0].start, 100u);
  // Status 0 marks the waiting request, which follows the held one of the same inode.
  EXPECT_EQ(entries[bFirst ? 2 : 1].status, 0u);

  const std::string text = readFile(file);
  EXPECT_NE(text.find("sh      FLOCK        acquired  1970-01-01 00:00:00.000  "
                      "1970-01-01 00:00:00.000  /b.txt"),
            std::string::npos)
      << text;
  // The held set stamps the time a range entered it.
  EXPECT_NE(text.find("30      sh      100:EOF      acquired  2026-06-15 00:00:00.250  20"),
            std::string::npos)
      << text;
  // A request not yet granted shows "-" for the acquired time, although the field holds zero.
  EXPECT_NE(text.find("31      excl    0:10         pending   2026-06-15 00:00:02.250  "
                      "-                        /a.txt"),
            std::string::npos)
      << text;
  // Read-only: a write fails and the text stays.
  EXPECT_EQ(writeFile(file, "x"), "status 39");
  EXPECT_EQ(readFile(file), text);

  // The locks were put in place behind the service's back: they go the same
  // way, before the descriptors are released.
  MutexLock lock(impl().locks().mutex());
  impl().locks().findInode(fileA)->rangeLocks().pending.clear();
  impl().locks().findInode(fileA)->rangeLocks().acquired.clear();
  impl().locks().findInode(fileB)->bsdLocks().locks.clear();
}

TEST_F(ControlFilesOverDataService, OpenFilesShowEveryDescriptor) {
  startService();
  OpenFilesSpecialFile file(service.get());
  const std::string header = readFile(file);
  EXPECT_EQ(header.find("descriptor  inode"), 0u);
  EXPECT_EQ(header.find('\n'), header.size() - 1);

  open(fileA, "/a.txt", {}, 0x31);
  open(fileA, "/a.txt", {}, 0x0B);
  const std::string text = readFile(file);
  // The leading newline ties the match to the start of a row. Descriptor 1 is padded to the 12
  // characters of its column, so the inode follows directly.
  EXPECT_NE(text.find("\n1           " + std::to_string(fileA)), std::string::npos) << text;
  EXPECT_NE(text.find("R|dio-RW"), std::string::npos) << text;
  EXPECT_NE(text.find("RW|rnd"), std::string::npos) << text;
  EXPECT_NE(text.find("4242 B"), std::string::npos) << text;
}

}  // namespace
