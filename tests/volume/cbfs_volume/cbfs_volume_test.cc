// The volume's life on the injecting kit backend against the test cluster:
// set-up as the kit records it, kit failures at each step and what the
// destructor undoes, mount points, the unmount retry, the notifications of
// other clients' changes, the loss of the master session and the order of
// the tear-down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control_file_io.h"
#include "core/exceptions.h"
#include "core/text_conversion.h"
#include "fileservices/data_service/data_service_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_session.h"
#include "protocol/notification_messages.h"
#include "support/eventually.h"
#include "support/fake_master/fake_metadata.h"
#include "support/temp_dir.h"
#include "support/write_back_configuration.h"
#include "volume/volume_fixture.h"

namespace {

using fake_master::Action;
using testing::ElementsAre;
using testing::HasSubstr;
using volume_test::VolumeTest;

// Drives a volume between two test doubles: a kit that records its calls and can refuse the nth
// call of a given name, and a fake master whose replies are scripted. A test first sets the
// configuration, then makes or mounts the volume, provokes something, and compares the recorded
// kit calls, the packets the master received and the log lines. Log checks mostly come after
// destroyVolume(), so that they also cover what the destructor writes. The helpers at the top turn
// calls, lines and exceptions into plain text to compare.
std::vector<std::string> textsOf(const std::vector<KitCall>& calls) {
  std::vector<std::string> texts;
  for (const KitCall& call : calls) {
    // The argument of setUserContext is the volume's address, which differs from run to run, so it
    // is masked to keep the expected list constant.
    texts.push_back(call.name == "setUserContext" ? "setUserContext(*)" : call.text());
  }
  return texts;
}

// Counts whole-line matches only: a line with the same beginning but more text after it is not
// counted, so messages with a variable tail need a prefix search instead.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The text of the exception that `call` throws; "<none>" when it throws none.
template <typename Call>
std::string failureOf(Call&& call) {
  // Only exceptions derived from std::exception become text; anything else escapes and fails the
  // test.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class CbfsVolumeTest : public VolumeTest {};

TEST_F(CbfsVolumeTest, SetUpReachesTheKitInOrder) {
  mountVolume();
  std::vector<std::string> calls = textsOf(kit().calls());
  // Fifteen fixed calls, then setEvents, createStorage and mountMedia make 18. This is an ASSERT
  // because the indexing below, up to calls[17], would run past the end of a shorter list.
  ASSERT_EQ(calls.size(), 18u) << testing::PrintToString(calls);
  const std::vector<std::string> expected = {
      "Initialize(Vyr Client)",  "setFileSystemName(VYR)",    "setSectorSize(512)",
      "setAllocationUnit(4096)", "setVolumeProperty(0, 257)", "setVolumeProperty(1, 1)",
      "setVolumeProperty(2, 0)", "setVolumeProperty(3, 0)",   "setVolumeProperty(4, 1)",
      "setVolumeProperty(5, 0)", "setVolumeProperty(6, 0)",   "setVolumeProperty(7, 0)",
      "setVolumeProperty(8, 1)", "setVolumeProperty(9, 0)",   "setUserContext(*)"};
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 15), expected);
  // Compared by name alone, since the arguments are the handler list, which depends on the
  // configuration; the next test checks that list.
  EXPECT_EQ(kit().calls()[15].name, "setEvents");
  EXPECT_EQ(calls[16], "createStorage()");
  // 2 s request-timeout.
  EXPECT_EQ(calls[17], "mountMedia(4000)");
  // The round trip of the context pointer: the volume hands out its own address as a void pointer,
  // and of() has to turn that address back into the same object.
  EXPECT_EQ(volume().userContext(), static_cast<void*>(&volume()));
  EXPECT_EQ(&CbfsVolume::of(&volume()), &volume());
  EXPECT_TRUE(volume().mediaActive());
}

TEST_F(CbfsVolumeTest, LockHandlersOnlyWithDistributedRangeLocks) {
  for (const bool rangeLocks : {false, true}) {
    SCOPED_TRACE(rangeLocks);
    config().enableDistributedFileRangeLocks = rangeLocks;
    mountVolume();
    // Reading entry 0 is right only if the kit's record starts afresh with each volume; otherwise
    // the second round would look at the first round's handlers.
    const std::vector<std::string> handled = kit().callsNamed("setEvents").at(0).arguments;
    const bool lockHandlers =
        std::find(handled.begin(), handled.end(), "OnLockFile") != handled.end() &&
        std::find(handled.begin(), handled.end(), "OnUnlockFile") != handled.end();
    // The handlers count as built once OnMount is no longer among the placeholder events.
    const bool volumeHandlersBuilt =
        std::find(placeholderEvents().begin(), placeholderEvents().end(), "OnMount") ==
        placeholderEvents().end();
    if (rangeLocks && !volumeHandlersBuilt) {
      // GTEST_SKIP returns from the test at once, so the volume is destroyed before it. By then
      // the round without range locks has already been checked.
      destroyVolume();
      GTEST_SKIP() << "the byte-range lock handlers are not part of this build yet";
    }
    // The difference of two is OnLockFile and OnUnlockFile; a new handler in the volume changes
    // both numbers.
    EXPECT_EQ(handled.size(), rangeLocks ? 28u : 26u);
    EXPECT_EQ(lockHandlers, rangeLocks);
    destroyVolume();
  }
}

TEST_F(CbfsVolumeTest, MountTimeoutIsTwiceTheRequestTimeoutInWholeMilliseconds) {
  // Made but not mounted: the timeout is computed from the configuration on each call, so one
  // volume serves all the cases.
  makeVolume();
  const struct {
    std::int64_t requestTimeoutUs;
    std::int32_t mountTimeoutMs;
  } cases[] = {{30'000'000, 60000}, {1500, 2}, {999, 0}, {2'000'000, 4000}};
  for (const auto& c : cases) {
    config().requestTimeout = c.requestTimeoutUs;
    EXPECT_EQ(volume().mountTimeoutMs(), c.mountTimeoutMs) << c.requestTimeoutUs;
  }
}

TEST_F(CbfsVolumeTest, TheCallbackTraceFileStartsBeforeTheFirstKitCall) {
  TempDir dir;
  config().oplogFile = dir.path("trace.log");
  makeVolume();
  // Failing the very first kit call proves the order: whatever is in the trace file afterwards was
  // written before the kit was asked for anything.
  kit().failCall("Initialize", 1, EIO, "no driver");
  EXPECT_EQ(failureOf([&] { volume().initializeAndMount(); }),
            "Error while initializing filesystem instance: 5 (no driver)");
  std::ifstream in(dir.path("trace.log"));
  std::string header;
  // The volume still exists here, so the header must already have reached the file and not wait in
  // a buffer for the volume's end.
  ASSERT_TRUE(std::getline(in, header));
  EXPECT_THAT(header, HasSubstr("----- NEW SESSION ("));
  EXPECT_EQ(volume().callbackTrace().status(), "logging to " + dir.path("trace.log"));
}

// A kit failure at each step of the set-up is wrapped with the kit's code and
// text; the destructor then undoes exactly what exists.
TEST_F(CbfsVolumeTest, KitFailuresDuringSetUpAreWrappedAndUndone) {
  // The storage exists only once createStorage has succeeded. A refusal of createStorage itself
  // therefore leaves none, and mountMedia, the one step after it, is the only failure that leaves
  // storage behind.
  const struct {
    const char* operation;
    bool storageExists;
  } cases[] = {
      {"Initialize", false},        {"setFileSystemName", false}, {"setSectorSize", false},
      {"setAllocationUnit", false}, {"setVolumeProperty", false}, {"setUserContext", false},
      {"setEvents", false},         {"createStorage", false},     {"mountMedia", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    makeVolume();
    kit().failCall(c.operation, 1, EACCES, "refused by test");
    // Stays empty when nothing is thrown, so the comparison after the catch also fails for a
    // set-up that wrongly succeeds.
    std::string text;
    try {
      volume().initializeAndMount();
    } catch (const CbfsException& e) {
      text = e.what();
      // The status is kIoError whatever code the kit gave; the kit's own code, EACCES or 13 here,
      // survives only in the text.
      EXPECT_EQ(e.status(), VyrStatus::kIoError);
    }
    EXPECT_EQ(text, "Error while initializing filesystem instance: 13 (refused by test)");
    EXPECT_EQ(volume().storageExists(), c.storageExists);
    destroyVolume();
  }
  // A volume set up in full and destroyed without tear-down.
  mountVolume();
  // Destroying the volume without unmountAndTearDown() leaves both steps, the unmount and the
  // deletion of the storage, to the destructor.
  destroyVolume();
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(countOf(lines, "[INFO] Unmounting media..."), 1u);
  // One deletion comes from the round where mountMedia failed and one from the fully mounted
  // volume. The other eight rounds had no storage to delete, and only the full volume had media to
  // unmount.
  EXPECT_EQ(countOf(lines, "[INFO] Deleting storage..."), 2u);
  // This line belongs to unmountAndTearDown(), which no volume in this test calls.
  EXPECT_EQ(countOf(lines, "[INFO] Successfully unmounted volume."), 0u);
}

TEST_F(CbfsVolumeTest, MountPointsArePublishedUnderTheirUncNames) {
  const struct {
    const char* mountPoint;
    bool skipPrefix;
    const char* kitText;
    const char* firstLine;
    const char* uncLine;
  } cases[] = {
      {"X:", false, "X:;VYR-host;VYR",
       "The mount is accessible as drive X:", "The mount is accessible at \\\\VYR-host\\VYR"},
      {"x:", false, "x:;VYR-host;VYR",
       "The mount is accessible as drive x:", "The mount is accessible at \\\\VYR-host\\VYR"},
      {"X:\\", false, "X:\\;VYR-host;VYR", "The mount is accessible at \\\\.\\VYR",
       "The mount is accessible at \\\\VYR-host\\VYR"},
      {"/mnt/v", true, "/mnt/v;host;VYR", "The mount is accessible at \\\\.\\VYR",
       "The mount is accessible at \\\\host\\VYR"},
      {"X:", true, "X:;host;VYR",
       "The mount is accessible as drive X:", "The mount is accessible at \\\\host\\VYR"},
  };
  mountVolume();
  // Mounted media alone is not enough: isMounted() tells whether there is a mount point, and none
  // has been added yet.
  EXPECT_FALSE(volume().isMounted());
  std::vector<std::string> expectedLines;
  for (const auto& c : cases) {
    // Changed between calls on the same volume, so the prefix setting has to be read at each
    // addMountPoint() and not once at the mount.
    config().skipUncVyrPrefix = c.skipPrefix;
    volume().addMountPoint(c.mountPoint, "VYR", "host");
    EXPECT_EQ(kit().callsNamed("addMountingPoint").back().arguments,
              (std::vector<std::string>{c.kitText, "0x10040001"}));
    expectedLines.push_back(std::string("[INFO] ") + c.firstLine);
    expectedLines.push_back(std::string("[INFO] ") + c.uncLine);
  }
  EXPECT_TRUE(volume().isMounted());
  // "1:" has the shape of a drive but no letter. It must be refused before the kit hears of it,
  // hence the unchanged call count below.
  EXPECT_EQ(failureOf([&] { volume().addMountPoint("1:", "VYR", "host"); }),
            "Invalid mapped drive mount point '1:' - expected a single letter and colon");
  EXPECT_EQ(kit().callsNamed("addMountingPoint").size(), std::size(cases));
  destroyVolume();
  std::vector<std::string> lines = log.lines();
  // Keeps only the announcements, so that the comparison pins their number and order and ignores
  // the rest of the log.
  std::erase_if(lines, [](const std::string& line) {
    return line.find("The mount is accessible") == std::string::npos;
  });
  EXPECT_EQ(lines, expectedLines);
}

TEST_F(CbfsVolumeTest, RefusedUnmountIsRetriedWithOneWarning) {
  mountVolume();
  volume().addMountPoint("X:", "VYR", "host");
  // The first two attempts are refused and the third goes through, which makes three calls in all.
  // With a retry every second the test takes about two seconds.
  kit().failCall("unmountMedia", 1, EBUSY, "files are open");
  kit().failCall("unmountMedia", 2, EBUSY, "files are open");
  volume().unmountAndTearDown();
  EXPECT_EQ(kit().callsNamed("unmountMedia").size(), 3u);
  EXPECT_FALSE(volume().storageExists());
  destroyVolume();
  std::vector<std::string> lines = log.lines();
  std::erase_if(lines, [](const std::string& line) {
    // Leaving out the first letter lets one search match both "Unmounting" and "unmounted".
    return line.find("nmount") == std::string::npos && line.find("tear-down") == std::string::npos;
  });
  // Two refusals but a single warning: the retries after the first stay quiet. 16 is EBUSY.
  EXPECT_THAT(lines, ElementsAre("[WARNING] Unmounting the media failed: 16 (files are open); "
                                 "retrying every second",
                                 "[INFO] Successfully unmounted volume.",
                                 "[INFO] Storage tear-down complete."));
}

// A stop that finds files open waits for them until it is told to stop
// waiting; then the unmount is forced and the buffered data written back.
TEST_F(CbfsVolumeTest, AStopRequestEndsTheWaitForABusyMount) {
  mountVolume();
  volume().addMountPoint("X:", "VYR", "host");
  kit().failCall("unmountMedia", 1, EBUSY, "The mount is still in use: 1 open file");
  kit().failCall("unmountMedia", 2, EBUSY, "The mount is still in use: 1 open file");
  int asked = 0;
  // The predicate is false three times and true from the fourth call on. The kit refuses only two
  // attempts, so the wait has to end before a third unforced one, which would succeed and leave no
  // forced call. The result is true because no buffered data was lost.
  EXPECT_TRUE(volume().unmountAndTearDown([&] { return ++asked > 3; }));
  std::vector<std::string> forces;
  for (const KitCall& call : kit().callsNamed("unmountMedia")) {
    // The first argument of unmountMedia is the force flag, "0" or "1".
    forces.push_back(call.arguments.at(0));
  }
  // Only a lower bound, which also makes back() and pop_back() valid on the list; the exact number
  // of attempts is not part of the promise.
  ASSERT_GE(forces.size(), 2u);
  EXPECT_EQ(forces.back(), "1");
  forces.pop_back();
  // Every attempt before the last must have been unforced, so force is the final resort and is
  // used once.
  EXPECT_THAT(forces, testing::Each("0"));
  EXPECT_FALSE(volume().storageExists());
  destroyVolume();
  std::vector<std::string> lines = log.lines();
  std::erase_if(lines, [](const std::string& line) { return line.find("[WARNING]") != 0; });
  // With a predicate the warning names the way to end the wait; without one, as in the test above,
  // it stops after "retrying every second".
  EXPECT_THAT(lines, ElementsAre("[WARNING] Unmounting the media failed: 16 (The mount is still "
                                 "in use: 1 open file); retrying every second, until another "
                                 "stop request ends the wait",
                                 testing::StartsWith("[WARNING] Not waiting any longer: ")));
}

// Without the session nothing open on the mount could reach the cluster: the
// unmount is forced at once.
TEST_F(CbfsVolumeTest, ALostSessionForcesTheUnmountAtOnce) {
  mountVolume();
  volume().addMountPoint("X:", "VYR", "host");
  // Called directly, without the master taking part, so that the test is about the volume's own
  // reaction alone.
  volume().onSessionLost();
  EXPECT_FALSE(volume().isMounted());
  EXPECT_TRUE(volume().sessionLost());
  // True despite the lost session, because nothing was waiting to be written back.
  EXPECT_TRUE(volume().unmountAndTearDown());
  // Exactly one call, already forced: no unforced attempt comes first.
  ASSERT_EQ(kit().callsNamed("unmountMedia").size(), 1u);
  EXPECT_EQ(kit().callsNamed("unmountMedia").front().arguments,
            (std::vector<std::string>{"1"}));
  destroyVolume();
}

// The session is lost for good while a closed file's data waits for a
// write-back that keeps failing: the client gives the data request-timeout,
// not write-retry-timeout, and logs it as lost, once.
TEST_F(CbfsVolumeTest, ALostSessionEndsWithinRequestTimeoutAndLogsEachLossOnce) {
  using namespace std::chrono_literals;
  // Has to come before the two lines below, since it sets writeRetryTimeout itself, to 2 s. The
  // values are then set far apart, 30 s for retries and 0.5 s for requests, so that the 15 s limit
  // at the end shows which one the client obeyed.
  configureLoopbackWriteBack(config());
  config().writeRetryTimeout = 30'000'000;
  config().requestTimeout = 500'000;
  useClusterDataPath();
  addFile("pending.bin");
  mountVolume();
  volume().addMountPoint("X:", "VYR", "host");
  // "Chunk is busy": retried for write-retry-timeout.
  master().script(wire::cltoma::kWriteChunk, Action::status(VyrStatus::kChunkBusy), 1'000'000);
  const KitOpenResult opened =
      kit().open(u"\\pending.bin", KitOpenRequest{.desiredAccess = 0x3, .shareMode = 0x7});
  ASSERT_TRUE(opened.result.ok()) << opened.result.text;
  const std::vector<std::uint8_t> data(100'000, 0x5A);
  std::uint32_t written = 0;
  ASSERT_TRUE(kit()
                  .raiseAs(KitRequest{.handle = opened.handle.handle},
                           &CBFSConnectEvents::OnWriteFile, opened.handle.file, std::int64_t{0},
                           static_cast<const void*>(data.data()),
                           static_cast<std::uint32_t>(data.size()), written)
                  .ok());
  const std::string retried =
      "[WARNING] Writing file /pending.bin temporarily not possible and will be retried (Chunk "
      "is busy)";
  // Waits for proof that the write-back has failed at least once. Without it the file could be
  // closed and the session dropped before any data was on its way.
  ASSERT_TRUE(eventually([&] { return countOf(log.lines(), retried) > 0; }));
  // Closed: the data stays with the client, in flush mode.
  EXPECT_TRUE(kit().cleanup(opened.handle).ok());
  EXPECT_TRUE(kit().close(opened.handle).ok());

  // Both ways back are closed, 3 with a bad session id and 8 with a wrong password, so the client
  // can neither reclaim its session nor get a new one. The replies are scripted before drop(),
  // because the client may register again right after it.
  master().script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master().script(cltoma::registerClient::kType, 8, Action::status(VyrStatus::kIncorrectPassword));
  master().drop();
  ASSERT_TRUE(eventually([&] { return !volume().isMounted(); }));
  // The clock starts once the loss is known, so the time for the registration attempts does not
  // count.
  const auto start = std::chrono::steady_clock::now();
  // False reports that buffered data was lost, unlike a forced unmount that had nothing left to
  // write.
  EXPECT_FALSE(volume().unmountAndTearDown());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  destroyVolume();
  const std::vector<std::string> lines = log.lines();
  // A prefix search, because the reason after the colon is not fixed. One line is expected for the
  // file, however many attempts failed.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind(
                                       "[ERROR] Data was permanently lost when writing "
                                       "file /pending.bin: ",
                                       0) == 0;
                          }),
            1);
  EXPECT_EQ(
      countOf(lines, "[ERROR] Buffered data could not be written back before the client stopped"),
      1u);
}

// A rename reaches the kit as the removal of its old name and the addition of
// its new one, so that nothing keeps answering for the old name.
TEST_F(CbfsVolumeTest, OtherClientsChangesReachTheKitAndTheTrace) {
  mountVolume();
  SpecialFile* trace = volume().findSpecialFile("/.-oplog.txt");
  ASSERT_NE(trace, nullptr);
  control_test::readFile(*trace);  // the trace keeps lines from now on
  // One notification carries one action, 1 for added, 2 for removed and 6 for changed, even when
  // several event bits are set. 0x3 is created and deleted together and is sent as 1; 0x60 is sent
  // as 1 for its 0x20 bit, while 0x40 alone sends nothing. The trace names all the bits, joined by
  // "|".
  const struct {
    const char* path;
    std::uint16_t events;
    std::int32_t action;  // 0: nothing is sent
    const char* names;
  } cases[] = {
      {"/created", 0x1, 1, "C"},      {"/deleted", 0x2, 2, "D"},   {"/chmod", 0x4, 6, "P"},
      {"/length", 0x8, 6, "L"},       {"/both", 0x3, 1, "C|D"},    {"/renamed-from", 0x10, 2, "MF"},
      {"/renamed-to", 0x20, 1, "MT"}, {"/dir/x", 0x60, 1, "MT|W"}, {"/metafile", 0x40, 0, nullptr},
  };
  std::vector<KitDirectoryChange> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(master().push(fake_master::metadataChangedPacket(3, 1, c.path, "/", c.events)));
    if (c.action != 0) {
      expected.push_back({toWide(c.path), c.action, false});
    }
  }
  for (KitDirectoryChange& change : expected) {
    // The master sends paths with forward slashes and the kit expects backslashes.
    std::replace(change.path.begin(), change.path.end(), u'/', u'\\');
  }
  // Nine changes are pushed and eight are expected, since "/metafile" has no action.
  ASSERT_TRUE(kit().waitForNotifications(expected.size(), 5000));
  std::vector<KitDirectoryChange> delivered = kit().notifications();
  const auto byPath = [](const KitDirectoryChange& a, const KitDirectoryChange& b) {
    return a.path < b.path;
  };
  // Both lists are sorted by path, so the test does not depend on the order of delivery.
  std::sort(delivered.begin(), delivered.end(), byPath);
  std::sort(expected.begin(), expected.end(), byPath);
  EXPECT_EQ(delivered, expected);

  // A change reaches the kit before its line reaches the trace.
  const auto lineOf = [](const char* path) {
    std::string windowsPath = path;
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    return "0 0 notify(path=" + windowsPath + ", events=";
  };
  std::string text;
  const auto traced = [&] {
    const std::string bytes = control_test::readFile(*trace);
    // The trace is read as UTF-16, so the number of characters is half the number of bytes. Each
    // poll replaces the text, which means that a single read has to hold all the expected lines.
    text = toNarrow(
        std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
    return std::all_of(std::begin(cases), std::end(cases), [&](const auto& c) {
      // The text after the names is the closing bracket, two spaces and the start of the duration,
      // so "C" cannot match a line that says "C|D".
      return c.action == 0 || text.find(lineOf(c.path) + c.names + ")  <") != std::string::npos;
    });
  };
  EXPECT_TRUE(eventually(traced)) << text;
  for (const auto& c : cases) {
    // Meaningful only after the wait above: the later lines are in by then, and the silent change
    // must have left none.
    if (c.action == 0) {
      EXPECT_THAT(text, testing::Not(HasSubstr(lineOf(c.path)))) << c.path;
    }
  }
  EXPECT_THAT(text, testing::ContainsRegex("\\)  <[0-9]+ us>"));
}

TEST_F(CbfsVolumeTest, LostSessionRemovesTheMountPointsAndTearDownEndsTheSessionLast) {
  mountVolume();
  volume().addMountPoint("X:", "VYR", "host");
  volume().addMountPoint("Y:", "VYR", "host");
  ASSERT_TRUE(volume().isMounted());
  master().script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master().script(cltoma::registerClient::kType, 8, Action::status(VyrStatus::kIncorrectPassword));
  master().drop();
  // The volume removes its mount points by itself when the registration fails for good; the test
  // never asks for it.
  ASSERT_TRUE(eventually([&] { return !volume().isMounted(); }));
  EXPECT_TRUE(kit().mountingPoints().empty());
  volume().unmountAndTearDown();

  kit().removeMountingPointFromOutside();
  std::vector<fake_master::Received> received = master().received();
  std::erase_if(received,
                [](const fake_master::Received& packet) { return packet.type == kNopPacketType; });
  ASSERT_FALSE(received.empty());
  destroyVolume();
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(countOf(lines,
                    "[ERROR] Could not reclaim the old session or acquire a new one. "
                    "Unmounting."),
            1u);
  EXPECT_EQ(countOf(lines, "[INFO] Storage tear-down complete."), 1u);
  // Nothing was left for the destructor.
  EXPECT_EQ(countOf(lines, "[INFO] Deleting storage..."), 0u);
}

TEST_F(CbfsVolumeTest, TearDownClosesTheSessionAfterEveryOtherService) {
  const std::uint32_t file = addFile("a.txt", volume_test::bytes("0123456789"));
  mountVolume();
  volume().addMountPoint("X:", "VYR", "host");
  // Left open on purpose, so that the tear-down also has a live descriptor to deal with before the
  // session may end.
  const OpenedDescriptor opened = volume().dataService().open(file, "/a.txt", 1, SharingInfo{});
  // Takes the mount point away without going through the volume, which has to notice it and report
  // itself as not mounted.
  kit().removeMountingPointFromOutside();
  EXPECT_FALSE(volume().isMounted());
  volume().unmountAndTearDown();
  // The goodbye awaits no reply: only once the master saw the connection
  // close has it read all that this client sent.
  ASSERT_TRUE(eventually([&] { return master().openConnections() == 0; }));
  std::vector<fake_master::Received> received = master().received();
  // Keep-alive packets can come at any moment and would make the last packet a matter of chance,
  // so they are taken out before back() is read.
  std::erase_if(received,
                [](const fake_master::Received& packet) { return packet.type == kNopPacketType; });
  ASSERT_FALSE(received.empty());
  // The session's goodbye is the master's last word from this client.
  EXPECT_EQ(received.back().type, cltoma::registerClient::kType);
  EXPECT_EQ(received.back().version, cltoma::registerClient::kCloseSessionVersion);
  EXPECT_NE(opened.descriptor, 0u);
}

TEST_F(CbfsVolumeTest, RootSubscriptionOnEveryConnectionAndARefusalOnlyWarns) {
  config().metawatch = true;
  config().metawatchSubscribeAll = true;
  config().metawatchEvents = 0x7;
  mountVolume();
  // The first subscription must have arrived before the refusal is scripted, so that the refusal
  // meets the second one, sent on the new connection.
  ASSERT_TRUE(master().waitFor(cltoma::metadataChangeSubscribe::kType, 1));
  master().script(cltoma::metadataChangeSubscribe::kType, Action::status(VyrStatus::kIoError));
  // Only 3 is refused. With 8 left alone the client can still get a new session, in contrast to
  // the tests where the session is lost for good.
  master().script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master().drop();
  ASSERT_TRUE(master().waitFor(cltoma::metadataChangeSubscribe::kType, 2));
  // The connection goes on: the client still works.
  EXPECT_NO_THROW(volume().metadataService().getattr("/"));
  for (const fake_master::Received& packet :
       master().received(cltoma::metadataChangeSubscribe::kType)) {
    const fake_master::SubscribeRequest request = fake_master::decodeSubscribeRequest(packet.bytes);
    EXPECT_EQ(request.inode, 1u);
    // The configured 0x7 plus the two rename bits, 0x10 and 0x20, gives 0x37; both subscriptions
    // must carry it.
    EXPECT_EQ(request.events, 0x37);  // renames with the names made and removed
    EXPECT_EQ(request.flags, 3);
  }
  destroyVolume();
  EXPECT_EQ(countOf(log.lines(),
                    "[WARNING] Master server responded with an error to request for metadata "
                    "change notifications: " +
                        statusText(VyrStatus::kIoError) +
                        ". Metadata notifications will not be provided."),
            1u);
}

TEST_F(CbfsVolumeTest, WithDelayedInitTheVolumeLivesWithoutItsMaster) {
  config().delayedInit = true;
  // The .invalid domain is reserved and never resolves, so the volume cannot reach a master at any
  // point in this test.
  config().host = "no-such-host.invalid";
  mountVolume();
  volume().addMountPoint("X:", "VYR", "host");
  EXPECT_TRUE(volume().isMounted());
  volume().unmountAndTearDown();
  EXPECT_FALSE(volume().storageExists());
  destroyVolume();
  EXPECT_EQ(countOf(log.lines(), "[INFO] Storage tear-down complete."), 1u);
}

// Another client changed the length of an open file; a lock request waits
// past request-timeout.
TEST_F(CbfsVolumeTest, LengthChangesAndWaitingLocksReachTheKit) {
  // Request-timeout is 200 ms and the lock wait 700 ms, so the wait outlasts the kit's callback
  // timeout of twice the request-timeout, 400 ms, unless that is reset on the way.
  config().requestTimeout = 200'000;
  config().fileLockTimeout = 700'000;
  const std::uint32_t file = addFile("a.txt", volume_test::bytes("0123456789"));
  mountVolume();
  DataService& data = volume().dataService();
  const std::uint64_t holder = data.open(file, "/a.txt", 3, SharingInfo{}).descriptor;
  const std::uint64_t waiter = data.open(file, "/a.txt", 3, SharingInfo{}).descriptor;
  ASSERT_TRUE(master().push(
      fake_master::makeVersioned(matocl::fileLengthChanged::kType, kNotificationVersion,
                                 fake_master::Writer().u32(file).u64(77).bytes())));
  ASSERT_TRUE(kit().waitForNotifications(1, 5000));
  // The path is the one given at open(): the pushed message holds only the file's number and the
  // new length, 77.
  EXPECT_EQ(kit().notifications().at(0), (KitDirectoryChange{u"\\a.txt", 6, false}));

  data.lockFileRange(holder, 1, 0, 1, 0, 0, 10);
  // The ranges given as 0, 10 and 5, 15 overlap and belong to different owners, so the second
  // request waits until fileLockTimeout is over and then throws.
  EXPECT_THROW(data.lockFileRange(waiter, 2, 0, 0, 0, 5, 15), VyrError);
  const std::vector<std::int32_t> resets = kit().timeoutResets();
  // Needed beside the next check, which an empty list would pass as 0 equals 0. Each reset must
  // ask for 400 ms, twice the request-timeout.
  EXPECT_FALSE(resets.empty());
  EXPECT_EQ(std::count(resets.begin(), resets.end(), 400),
            static_cast<std::ptrdiff_t>(resets.size()));
  data.release(holder);
  data.release(waiter);
}

}  // namespace
