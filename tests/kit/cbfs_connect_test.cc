/*
 * Drives CBFSConnect against a backend that records its calls, and checks both what the kit
 * answers and what reaches that backend. A refused operation has to throw an errno code, and where
 * the tests look at the record it has left no call there. Settings come first, then createStorage,
 * mountMedia and addMountingPoint, and tear-down runs in reverse. Directory change notifications
 * take another path: they are queued and delivered on a separate thread, so the tests hold, wait
 * for or drain the queue before they read the results.
 */
#include "kit/cbfs_connect.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "core/captured_log.h"
#include "core/text_conversion.h"
#include "kit/kit_notifier.h"
#include "kit/kit_test_support.h"

namespace {

using vyr_test::idleEvents;
using vyr_test::KitFixture;

// The errno code that an operation throws, or 0.
std::int32_t errorOf(const std::function<void()>& operation) {
  // Only ECBFSConnectError is turned into a code; another exception leaves this function and fails
  // the calling test.
  try {
    operation();
  } catch (const ECBFSConnectError& e) {
    // Checked here so that each expected refusal also proves that the message is the system text
    // for its code.
    EXPECT_EQ(e.message(), systemErrorText(e.code()));
    return e.code();
  }
  // Reached when nothing was thrown, so an operation that is wrongly accepted shows up as 0
  // against the expected code.
  return 0;
}

TEST(CBFSConnect, SetUpAndTearDownAreRecordedOperationByOperation) {
  KitFixture f;
  CBFSConnect& kit = f.kit();
  int context = 0;
  kit.Initialize(kProductName);
  kit.setFileSystemName("VYR");
  kit.setSectorSize(512);
  kit.setAllocationUnit(4096);
  // One value per property index; the loop bound is the kit's own count, so this table has to hold
  // at least that many entries.
  const std::int64_t properties[] = {257, 1, 0, 0, 1, 0, 0, 0, 1, 0};
  for (int i = 0; i < CBFSConnect::kVolumePropertyCount; ++i) {
    kit.setVolumeProperty(i, properties[i]);
  }
  kit.setUserContext(&context);
  kit.setEvents(idleEvents(false));
  kit.createStorage();
  kit.mountMedia(60000);
  kit.addMountingPoint(u"X:;VYR-host;VYR", 0x10040001);

  EXPECT_EQ(kit.fileSystemName(), "VYR");
  EXPECT_EQ(kit.sectorSize(), 512);
  EXPECT_EQ(kit.allocationUnit(), 4096);
  EXPECT_EQ(kit.volumeProperty(0), 257);
  EXPECT_EQ(kit.volumeProperty(8), 1);
  EXPECT_EQ(kit.userContext(), &context);
  EXPECT_TRUE(kit.storageExists());
  EXPECT_TRUE(kit.mediaActive());
  EXPECT_EQ(kit.mountingPointCount(), 1);

  kit.deleteMountingPoint(0);
  kit.unmountMedia(false);
  kit.deleteStorage(false);
  EXPECT_FALSE(kit.mediaActive());
  EXPECT_FALSE(kit.storageExists());

  std::vector<std::string> calls = f.callTexts();
  // Four settings, ten volume properties, the user context and the events make 16 calls, and the
  // nine in `rest` follow. ASSERT stops the test here because the lines below index into the
  // vector.
  ASSERT_EQ(calls.size(), 25u);
  EXPECT_EQ(calls[0], "Initialize(Vyr Client)");
  EXPECT_EQ(calls[1], "setFileSystemName(VYR)");
  EXPECT_EQ(calls[2], "setSectorSize(512)");
  EXPECT_EQ(calls[3], "setAllocationUnit(4096)");
  EXPECT_EQ(calls[4], "setVolumeProperty(0, 257)");
  EXPECT_EQ(calls[13], "setVolumeProperty(9, 0)");
  // The address differs from run to run, so only the start of the text is compared; rfind from
  // position 0 can match nowhere else.
  EXPECT_EQ(calls[14].rfind("setUserContext(0x", 0), 0u);
  EXPECT_EQ(f.backend().calls()[15].name, "setEvents");
  // One argument per handler that is set: 25 without the two lock handlers.
  EXPECT_EQ(f.backend().calls()[15].arguments.size(), 25u);
  EXPECT_EQ(f.backend().calls()[15].arguments[15], "OnReadFile");
  // The test asks for mountingPointCount() once, after adding the point. The second count belongs
  // to deleteMountingPoint and the third to deleteStorage, which consult the backend before they
  // act. storageExists and mediaActive leave no entry, so the kit answers those itself.
  const std::vector<std::string> rest = {"createStorage()",
                                         "mountMedia(60000)",
                                         "addMountingPoint(X:;VYR-host;VYR, 0x10040001)",
                                         "mountingPointCount()",
                                         "mountingPointCount()",
                                         "deleteMountingPoint(0)",
                                         "unmountMedia(0)",
                                         "mountingPointCount()",
                                         "deleteStorage(0)"};
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 16, calls.end()), rest);
}

TEST(CBFSConnect, RefusedSettingsChangeNothingAndNeverReachTheBackend) {
  KitFixture f;
  CBFSConnect& kit = f.kit();
  struct Case {
    const char* what;
    std::function<void()> operation;
  };
  // Each value breaks one rule. 4608 is nine times 512, so being a multiple of 512 does not make a
  // sector size valid, and 1000 is not a whole number of 512-byte sectors. Properties 10 and -1
  // lie just outside the range 0 to 9.
  const Case cases[] = {
      {"name of 11 characters", [&] { kit.setFileSystemName("ABCDEFGHIJK"); }},
      {"empty name", [&] { kit.setFileSystemName(""); }},
      {"sector size 500", [&] { kit.setSectorSize(500); }},
      {"sector size 256", [&] { kit.setSectorSize(256); }},
      {"sector size 4608", [&] { kit.setSectorSize(4608); }},
      {"allocation unit 1000", [&] { kit.setAllocationUnit(1000); }},
      {"allocation unit 0", [&] { kit.setAllocationUnit(0); }},
      {"property 10", [&] { kit.setVolumeProperty(10, 1); }},
      {"property -1", [&] { kit.setVolumeProperty(-1, 1); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.operation), EINVAL) << c.what;
  }
  EXPECT_TRUE(f.backend().calls().empty());
  // The getters still give the initial values: an empty name and a sector size of 512.
  EXPECT_EQ(kit.fileSystemName(), "");
  EXPECT_EQ(kit.sectorSize(), 512);

  // Ten characters, and a name counted in characters rather than bytes.
  kit.setFileSystemName("ABCDEFGHIJ");
  // The accented letter takes two bytes in UTF-8, so this name has 11 bytes but 10 characters and
  // passes. The literal is split because B to F are hex digits, which would otherwise be read as
  // part of the \xA9 escape.
  kit.setFileSystemName(
      "\xC3\xA9"
      "BCDEFGHIJ");
  for (std::int32_t size : {512, 1024, 4096}) {
    kit.setSectorSize(size);
    EXPECT_EQ(kit.sectorSize(), size);
  }
  // The loop left the sector size at 4096. 6144 is 12 sectors of 512 but one and a half of 4096,
  // so it is refused, while 8192 is two and passes.
  EXPECT_EQ(errorOf([&] { kit.setAllocationUnit(6144); }), EINVAL);
  kit.setAllocationUnit(8192);
}

TEST(CBFSConnect, MountNeedsEveryMandatoryHandler) {
  KitFixture f;
  CBFSConnect& kit = f.kit();
  CBFSConnectEvents events = idleEvents(false);
  events.OnReadFile = nullptr;
  EXPECT_EQ(events.firstMissingMandatoryEvent(), "OnReadFile");
  // setEvents accepts an incomplete set of handlers; the check for mandatory ones waits until
  // mountMedia.
  kit.setEvents(events);
  EXPECT_EQ(errorOf([&] { kit.mountMedia(1000); }), ENODEV);  // no storage yet
  kit.createStorage();
  // Storage exists now, so the code changes from ENODEV to EINVAL: the absent storage was reported
  // ahead of the absent handler.
  EXPECT_EQ(errorOf([&] { kit.mountMedia(1000); }), EINVAL);
  EXPECT_FALSE(kit.mediaActive());
  EXPECT_TRUE(f.backend().callsNamed("mountMedia").empty());

  // Without the lock handlers, which are optional.
  kit.setEvents(idleEvents(false));
  // The handlers are complete at this point, so EINVAL can only come from the negative argument.
  EXPECT_EQ(errorOf([&] { kit.mountMedia(-1); }), EINVAL);
  kit.mountMedia(2);
  EXPECT_EQ(f.backend().callsNamed("mountMedia")[0].arguments, std::vector<std::string>{"2"});
  EXPECT_EQ(errorOf([&] { kit.mountMedia(2); }), EBUSY);
  // Handlers can be replaced after createStorage, as above, but not while media is mounted.
  EXPECT_EQ(errorOf([&] { kit.setEvents(idleEvents(true)); }), EBUSY);
  EXPECT_EQ(idleEvents(true).handledEvents().size(), 27u);
  EXPECT_EQ(idleEvents(true).handledEvents().back(), "OnUnlockFile");
}

TEST(CBFSConnect, StorageAndMountingPointsFollowTheirOrder) {
  KitFixture f;
  CBFSConnect& kit = f.kit();
  EXPECT_EQ(errorOf([&] { kit.addMountingPoint(u"/mnt/v;VYR-h;VYR", 1); }), ENODEV);
  kit.setEvents(idleEvents(true));
  kit.createStorage();
  // The values below are valid in themselves, so EBUSY comes from the state alone: name, sector
  // size, allocation unit and properties are fixed once storage exists.
  EXPECT_EQ(errorOf([&] { kit.createStorage(); }), EBUSY);
  EXPECT_EQ(errorOf([&] { kit.setSectorSize(1024); }), EBUSY);
  EXPECT_EQ(errorOf([&] { kit.setAllocationUnit(1024); }), EBUSY);
  EXPECT_EQ(errorOf([&] { kit.setFileSystemName("VYR"); }), EBUSY);
  EXPECT_EQ(errorOf([&] { kit.setVolumeProperty(0, 1); }), EBUSY);
  kit.mountMedia(1000);
  kit.addMountingPoint(u"/mnt/v;VYR-h;VYR", 1);
  EXPECT_EQ(kit.mountingPointCount(), 1);
}

TEST(CBFSConnect, DeleteStorageIsRefusedWhileAMountingPointRemains) {
  KitFixture f;
  CBFSConnect& kit = f.kit();
  f.mount(idleEvents(false));
  kit.addMountingPoint(u"/mnt/a;VYR-h;VYR", 0x10040001);
  kit.addMountingPoint(u"/mnt/b;VYR-h;VYR", 0x10040001);
  // With two points the valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(errorOf([&] { kit.deleteMountingPoint(2); }), EINVAL);
  EXPECT_EQ(errorOf([&] { kit.deleteMountingPoint(-1); }), EINVAL);
  // Indexes follow the backend's current list: once entry 0 is gone, /mnt/b moves down to index 0.
  kit.deleteMountingPoint(0);
  EXPECT_EQ(f.backend().mountingPoints(), std::vector<std::u16string>{u"/mnt/b;VYR-h;VYR"});

  EXPECT_EQ(errorOf([&] { kit.deleteStorage(false); }), EBUSY);  // media still mounted
  kit.unmountMedia(false);
  // Unmounting the media does not remove mounting points, so this second EBUSY has a different
  // cause from the first.
  EXPECT_EQ(errorOf([&] { kit.deleteStorage(false); }), EBUSY);  // mounting point left
  EXPECT_TRUE(kit.storageExists());
  EXPECT_TRUE(f.backend().callsNamed("deleteStorage").empty());

  // Gone from outside: no operation of the kit removes it.
  EXPECT_TRUE(f.backend().removeMountingPointFromOutside());
  EXPECT_FALSE(f.backend().removeMountingPointFromOutside());
  // The count is read from the backend each time rather than kept in the kit, which is why a
  // removal from outside unblocks deleteStorage.
  EXPECT_EQ(kit.mountingPointCount(), 0);
  EXPECT_EQ(f.backend().callsNamed("deleteMountingPoint").size(), 1u);
  kit.deleteStorage(false);
  EXPECT_FALSE(kit.storageExists());
  // Repeating a tear-down step neither throws nor reaches the backend, as the two counts of 1
  // below show.
  kit.unmountMedia(true);  // nothing left to do
  kit.deleteStorage(false);
  EXPECT_EQ(f.backend().callsNamed("unmountMedia").size(), 1u);
  EXPECT_EQ(f.backend().callsNamed("deleteStorage").size(), 1u);
}

TEST(CBFSConnect, NameMaskMatch) {
  struct Case {
    std::u16string name;
    std::u16string mask;
    bool matches;
  };
  // A dot in the mask can also match the end of a name without an extension: "*.*" matches "a",
  // and "a.*" matches "a" but not "ab". A trailing dot demands a name without an extension, so
  // "ab*." takes "abc" and refuses "ab.c". Case is ignored, beyond ASCII too. "?" needs exactly
  // one character, and the last case is one character stored as two UTF-16 units. "*a*b" on "aaab"
  // works when the second star takes "aa".
  const Case cases[] = {
      {u"anything.txt", u"*", true},
      {u".", u"*", true},
      {u"ax", u"?x*", true},
      {u"axe", u"?x*", true},
      {u"x", u"?x*", false},
      {u"bxe", u"?x?", true},
      {u"a", u"*.*", true},
      {u"a.b", u"*.*", true},
      {u"a", u"a.*", true},
      {u"a.txt", u"a.*", true},
      {u"ab", u"a.*", false},
      {u"abc", u"abc.", true},
      {u"ab.c", u"abc.", false},
      {u"ab.c", u"ab*.", false},
      {u"abc", u"ab*.", true},
      {u"abc", u"ABC", true},
      {u"\u00C9t\u00E9", u"\u00E9T\u00C9", true},
      {u"abc", u"a?", false},
      {u"ab", u"a?", true},
      {u"abc", u"abd", false},
      {u"abc", u"", false},
      {u"report-2026.txt", u"*-*.TXT", true},
      {u"aaab", u"*a*b", true},
      {u"aaa", u"*a*b", false},
      {u"\U0001F600", u"?", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CBFSConnect::nameMatchesMask(c.name, c.mask), c.matches)
        << toNarrow(c.name) << " / " << toNarrow(c.mask);
  }
}

TEST(CBFSConnect, NotificationsFromAHandlerArriveLaterInOrder) {
  KitFixture f;
  CBFSConnectEvents events = idleEvents(false);
  events.OnWriteFile = [](CBFSConnect* sender, CBFileInfo* file, std::int64_t, const void*,
                          std::uint32_t bytesToWrite, std::uint32_t& bytesWritten) {
    sender->notifyDirectoryChange(file->get_FileName(), CBFSConnect::kDirectoryChangeModified,
                                  true);
    sender->notifyDirectoryChange(u"\\", CBFSConnect::kDirectoryChangeAdded, false);
    bytesWritten = bytesToWrite;
  };
  f.mount(events);
  InjectingKitBackend& backend = f.backend();
  // Has to come before the handler runs; otherwise a quick delivery could make the check for an
  // empty result below fail.
  backend.holdNotifications();

  CBFileInfo file(u"\\.-log");
  std::uint32_t written = 0;
  char data[3] = {};
  ASSERT_TRUE(backend.raise(&CBFSConnectEvents::OnWriteFile, &file, 0, data, 3u, written).ok());
  EXPECT_EQ(written, 3u);
  f.kit().notifyDirectoryChange(u"\\b", CBFSConnect::kDirectoryChangeRemoved, false);
  // Three changes are queued by now, two from the handler and one from the test, yet none may
  // arrive while the backend holds them.
  EXPECT_FALSE(backend.waitForNotifications(1, 20));

  backend.releaseNotifications();
  ASSERT_TRUE(backend.waitForNotifications(3, 10000));
  const std::vector<KitDirectoryChange> expected = {
      {u"\\.-log", 6, true}, {u"\\", 1, false}, {u"\\b", 2, false}};
  EXPECT_EQ(backend.notifications(), expected);
  // Delivery must not run on the thread that called notifyDirectoryChange.
  for (std::thread::id thread : backend.notificationThreads()) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

TEST(CBFSConnect, DeleteStorageDeliversWhatIsQueuedFirst) {
  KitFixture f;
  f.kit().notifyDirectoryChange(u"\\before", 6, false);  // no storage: dropped
  f.mount(idleEvents(false));
  for (int i = 0; i < 100; ++i) {
    f.kit().notifyDirectoryChange(u"\\f" + toWide(std::to_string(i)), 6, false);
  }
  f.kit().unmountMedia(false);
  f.kit().deleteStorage(false);
  // Read without waiting: deleteStorage must not return before the queue is empty, so all 100
  // changes are already here.
  std::vector<KitDirectoryChange> delivered = f.backend().notifications();
  ASSERT_EQ(delivered.size(), 100u);
  EXPECT_EQ(delivered.front().path, u"\\f0");
  EXPECT_EQ(delivered.back().path, u"\\f99");
  // Storage is gone again, so this change is dropped and the total stays at 100.
  f.kit().notifyDirectoryChange(u"\\after", 6, false);
  EXPECT_EQ(f.backend().notifications().size(), 100u);
}

TEST(KitNotifier, AFailedDeliveryIsLoggedAndTheNextFollows) {
  vyr_test::CapturedLog log;
  std::vector<std::u16string> delivered;
  {
    // The inner block matters: the notifier's destructor delivers what is still queued and ends
    // the delivery, so `delivered` and the log can be read afterwards without a lock.
    KitNotifier notifier([&](const KitDirectoryChange& change) {
      if (change.path == u"\\bad") {
        // The exception must not end delivery, or the change queued behind this one would be lost.
        throw ECBFSConnectError(ENOENT);
      }
      delivered.push_back(change.path);
    });
    notifier.enqueue({u"\\bad", 6, false});
    notifier.enqueue({u"\\good", 6, false});
  }
  EXPECT_EQ(delivered, std::vector<std::u16string>{u"\\good"});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[WARNING] Directory change notification for \\bad failed: No such file or "
                "directory"});
}

}  // namespace
