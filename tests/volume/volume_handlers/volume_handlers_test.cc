// Byte-range locks through the data service and the volume-wide events,
// against the fake master: what reaches the data service, what the kit gets
// back, and the callback trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fileservices/data_service.h"
#include "fileservices/lock_special_file_entry.h"
#include "kit/cb_file_info.h"
#include "kit/cbfs_connect.h"
#include "protocol/master_messages_namespace.h"
#include "volume/handler_test_support.h"

namespace {

using handler_test::HandlerTest;
using handler_test::TestHandle;

using testing::ElementsAre;
using testing::IsSupersetOf;
using testing::StartsWith;

// The largest 64-bit offset stands for the end of the file, both as a length asked for and as the
// end of a recorded range.
constexpr std::uint64_t kEndOfFile = std::numeric_limits<std::uint64_t>::max();

class VolumeHandlersTest : public HandlerTest {};

// Holds the tests that need byte-range locking switched on, with helpers that raise the kit's lock
// events and read back what the data service recorded.
class LockHandlersTest : public HandlerTest {
 protected:
  // Set in the constructor because the configuration has to be in place before a test builds the
  // volume.
  LockHandlersTest() { config().enableDistributedFileRangeLocks = true; }

  // Raises the event synchronously on the calling thread, so a lock that may wait blocks the test
  // until it is granted or times out. The kit passes both flags as integers, and failImmediately
  // is the inverse of the "blocking" shown in the trace.
  KitEventResult lock(TestHandle& handle, std::uint64_t offset, std::uint64_t length,
                      bool exclusive, bool failImmediately) {
    return kit().raise(&CBFSConnectEvents::OnLockFile, handle.file(), handle.handle(), offset,
                       length, exclusive ? 1 : 0, failImmediately ? 1 : 0);
  }
  KitEventResult unlock(TestHandle& handle, std::uint64_t offset, std::uint64_t length) {
    return kit().raise(&CBFSConnectEvents::OnUnlockFile, handle.file(), handle.handle(), offset,
                       length);
  }

  // A lock as the data service keeps it: type 0 is exclusive and 1 is shared. The range is
  // half-open, so offset 20 with length 10 becomes start 20, end 30.
  struct Held {
    std::uint8_t type;
    std::uint64_t start;
    std::uint64_t end;
    bool operator==(const Held&) const = default;
  };
  // Takes a snapshot of the data service's lock entries and keeps just the acquired ones, so a
  // request that is still waiting doesn't count as held.
  std::vector<Held> held() {
    std::vector<Held> out;
    for (const LockSpecialFileEntry& entry : volume().dataService().lockSpecialFileEntries()) {
      if (entry.status == LockSpecialFileEntry::kAcquired) {
        out.push_back({entry.type, entry.start, entry.end});
      }
    }
    return out;
  }
};

// Each case locks, checks the data service's record and the trace, then unlocks. The unlock has to
// leave nothing held, otherwise a leftover range could satisfy or disturb the next case.
TEST_F(LockHandlersTest, RequestsReachTheDataServiceAsTheKitAskedThem) {
  metadata().addFile(1, "f", 1000);
  startVolume();
  TestHandle handle = openHandle(u"\\f");
  // Trace lines identify the open handle by its decimal id, so the expected text has to be built
  // at run time.
  const std::string hid = std::to_string(handle.id());

  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    bool exclusive;
    bool failImmediately;
    Held expected;
    std::string trace;
  };
  // Expected ends are offset plus length, as in 100 + 50 = 150. In the last case 500 plus the
  // maximum would wrap around to 499, so the end must saturate at the maximum instead.
  const std::vector<Case> cases = {
      {0, 10, true, true, {0, 0, 10}, "offset=0, length=10, mode=ex, blocking=no"},
      {20, 10, false, false, {1, 20, 30}, "offset=20, length=10, mode=sh, blocking=yes"},
      {100, 50, true, false, {0, 100, 150}, "offset=100, length=50, mode=ex, blocking=yes"},
      // An end past the last possible byte means up to the end of the file.
      {500,
       kEndOfFile,
       false,
       true,
       {1, 500, kEndOfFile},
       "offset=500, length=18446744073709551615, mode=sh, blocking=no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    ASSERT_TRUE(lock(handle, c.offset, c.length, c.exclusive, c.failImmediately).ok());
    EXPECT_THAT(held(), testing::Contains(c.expected));
    EXPECT_THAT(traceLines(),
                testing::Contains("lockFile(path=\\f, hid=" + hid + ", " + c.trace + ") -> OK"));
    // The unlock repeats the offset and length of the lock, so the last case also checks that an
    // unlock saturates its end in the same way.
    ASSERT_TRUE(unlock(handle, c.offset, c.length).ok());
    EXPECT_THAT(held(), testing::IsEmpty());
  }
  EXPECT_THAT(traceLines(), testing::Contains("unlockFile(path=\\f, hid=" + hid +
                                              ", offset=100, length=50) -> OK"));
}

// The first handle holds 0 to 10 exclusively throughout, and the second asks for 5 to 15, which
// overlaps in 5 to 10. Even a shared request conflicts with an exclusive holder, so the waiting
// attempt can end only by timing out.
TEST_F(LockHandlersTest, RefusalsAndEmptyRangesFailWithTheirCodes) {
  // The kit's timer is re-armed every request-timeout while a lock waits.
  config().requestTimeout = 300'000;
  // Has to stay above the request timeout, or the wait could end before the kit's timer is
  // re-armed even once.
  config().fileLockTimeout = 1'000'000;
  metadata().addFile(1, "f", 1000);
  startVolume();
  TestHandle first = openHandle(u"\\f");
  TestHandle second = openHandle(u"\\f");
  ASSERT_TRUE(lock(first, 0, 10, true, true).ok());

  // A conflict that may not wait: lock violation.
  EXPECT_EQ(lock(second, 5, 10, true, true).code, EAGAIN);
  // One that waits until file-lock-timeout: timeout, with the kit's timer
  // re-armed every request-timeout meanwhile.
  EXPECT_EQ(lock(second, 5, 10, false, false).code, ETIMEDOUT);
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_THAT(kit().timeoutResets(), testing::Not(testing::IsEmpty()));
  for (const std::int32_t reset : kit().timeoutResets()) {
    EXPECT_EQ(reset, volume().mountTimeoutMs());
  }
  // Nothing to lock or unlock.
  EXPECT_EQ(lock(second, 50, 0, true, true).code, EINVAL);
  EXPECT_EQ(unlock(first, 0, 0).code, EINVAL);
  // The start is already the maximum, so the saturated end equals it and the range is empty
  // despite its length of 1.
  EXPECT_EQ(lock(second, kEndOfFile, 1, true, true).code, EINVAL);
  // An unlock of a range not held.
  EXPECT_EQ(unlock(second, 0, 10).code, ENOLCK);
  // The refused requests left no entry behind, and the second handle's unlock of the same range
  // did not release the first handle's lock.
  EXPECT_THAT(held(), ElementsAre(Held{0, 0, 10}));

  const std::string hid = std::to_string(second.id());
  // The kit receives errno values while the trace shows the Windows codes: EAGAIN appears as 33,
  // ETIMEDOUT as 1460 and EINVAL as 87.
  EXPECT_THAT(traceLines(),
              IsSupersetOf({
                  StartsWith("lockFile(path=\\f, hid=" + hid +
                             ", offset=5, length=10, mode=ex, blocking=no) -> ERROR 33 ("),
                  StartsWith("lockFile(path=\\f, hid=" + hid +
                             ", offset=5, length=10, mode=sh, blocking=yes) -> ERROR 1460 ("),
                  StartsWith("lockFile(path=\\f, hid=" + hid +
                             ", offset=50, length=0, mode=ex, blocking=no) -> ERROR 87 ("),
              }));
}

// Lock events on a control file succeed without a handle context, which is null here, and leave no
// trace line.
TEST_F(LockHandlersTest, ControlFilesTakeNoPartInLocking) {
  startVolume();
  CBFileInfo control(u"\\.-metachanges");
  EXPECT_TRUE(kit()
                  .raise(&CBFSConnectEvents::OnLockFile, &control, nullptr, std::uint64_t{0},
                         std::uint64_t{10}, 1, 1)
                  .ok());
  EXPECT_TRUE(kit()
                  .raise(&CBFSConnectEvents::OnUnlockFile, &control, nullptr, std::uint64_t{0},
                         std::uint64_t{10})
                  .ok());
  EXPECT_THAT(traceLines(), testing::IsEmpty());
}

// The expectation is on handled rather than on an error code: the events must go unserved, not be
// answered with a failure.
TEST_F(VolumeHandlersTest, WithoutDistributedRangeLocksTheVolumeTakesNoPartInLocking) {
  config().enableDistributedFileRangeLocks = false;
  startVolume();
  CBFileInfo file(u"\\f");
  EXPECT_FALSE(kit()
                   .raise(&CBFSConnectEvents::OnLockFile, &file, nullptr, std::uint64_t{0},
                          std::uint64_t{10}, 1, 1)
                   .handled);
  EXPECT_FALSE(kit()
                   .raise(&CBFSConnectEvents::OnUnlockFile, &file, nullptr, std::uint64_t{0},
                          std::uint64_t{10})
                   .handled);
}

// ---------------------------------------------------------------------------
// The volume

TEST_F(VolumeHandlersTest, TheVolumeReportsItsIdSizeAndLabel) {
  const std::string label = "A-volume-name-of-exactly-forty-character";
  ASSERT_EQ(label.size(), 40u);
  config().volumeName = label;
  // The statistics are set in bytes but reported in sectors of 512 bytes: 2^40 / 512 = 2147483648
  // in total and 2^38 / 512 = 536870912 available.
  metadata().setStatistics(std::uint64_t{1} << 40, std::uint64_t{256} << 30);
  startVolume();

  std::uint32_t id = 0;
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnGetVolumeId, id).ok());
  EXPECT_EQ(id, 1u);

  std::int64_t total = 0;
  std::int64_t available = 0;
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnGetVolumeSize, total, available).ok());
  EXPECT_EQ(total, 2147483648);
  EXPECT_EQ(available, 536870912);

  VolumeLabel buffer;
  // The filler makes any element the handler fails to write show up in the comparison.
  buffer.fill(u'#');
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnGetVolumeLabel, buffer).ok());
  // The buffer holds 32 characters, so a 40-character name is cut to its first 32 and fills it
  // with no terminating zero.
  EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), toWide(label.substr(0, 32)));

  // Setting a label reports success to the kit but changes nothing, as the second read shows; just
  // the trace tells that it is not implemented.
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnSetVolumeLabel, u"other").ok());
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnGetVolumeLabel, buffer).ok());
  EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), toWide(label.substr(0, 32)));

  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnMount).ok());
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnUnmount).ok());
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnStorageEjected).ok());

  // ElementsAre fixes both the order and the number of lines, so an extra trace line fails too.
  // The label is traced in full, before the cut to 32 characters.
  EXPECT_THAT(traceLines(), ElementsAre("getVolumeId() -> 0x01", "getVolumeSize() -> OK",
                                        "getVolumeLabel() -> \"" + label + "\"",
                                        "setVolumeLabel(label=other) -> NOT_IMPLEMENTED",
                                        "getVolumeLabel() -> \"" + label + "\"", "mount() -> OK",
                                        "unmount() -> OK", "storageEjected() -> OK"));
}

TEST_F(VolumeHandlersTest, AShortLabelIsPaddedWithZeros) {
  config().volumeName = "VYR";
  startVolume();
  VolumeLabel buffer;
  buffer.fill(u'#');
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnGetVolumeLabel, buffer).ok());
  // Value initialisation zeroes the array, so comparing whole buffers also checks that all 29
  // elements after the name were overwritten with zeros.
  VolumeLabel expected{};
  expected[0] = u'V';
  expected[1] = u'Y';
  expected[2] = u'R';
  EXPECT_EQ(buffer, expected);
}

TEST_F(VolumeHandlersTest, AVolumeSizeThatCannotBeHadLeavesTheOutputsAlone) {
  startVolume();
  // Scripted after the volume has started, so that no request made during start-up can use up the
  // refusal.
  master().script(cltoma::fsStats::kType,
                  fake_master::Action::status(VyrStatus::kPermissionDenied));
  // A size of -1 is never valid, so finding it afterwards shows that the handler wrote neither
  // output before failing.
  std::int64_t total = -1;
  std::int64_t available = -1;
  // The statistics reply carries no status: the refusal is a failed request.
  EXPECT_EQ(kit().raise(&CBFSConnectEvents::OnGetVolumeSize, total, available).code,
            kEventInternalError);
  EXPECT_EQ(total, -1);
  EXPECT_EQ(available, -1);
}

}  // namespace
