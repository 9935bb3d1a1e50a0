// Opening, closing and releasing descriptors against the fake master.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/exceptions.h"
#include "fileservices/data_service/data_service_fixture.h"
#include "protocol/master_messages_files.h"
#include "support/temp_dir.h"

namespace data_service_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Opens, closes and releases descriptors against a fake master with scripted replies, and checks
// which requests reach it, how often and with which access and share pair. An open claims a pair
// for its inode, a close gives the pair up through an update sent by the maintenance pass, and the
// release of an inode's last descriptor closes the file at the master. Because part of this
// happens in the background, tests poll for what must arrive, and let maintenance passes go by
// before they assert that nothing more came. Slow, silent or refusing replies show which calls
// wait for the master and which do not.
std::string failureText(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST_F(DataServiceTest, OpenRetriesPassingRefusals) {
  startService();
  // Refuses the first two requests only; the third gets the default reply.
  master->script(cltoma::sharingOpen::kType, Action::status(VyrStatus::kChunkBusy), 2);
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // The refused attempts use up no numbers: after three requests the descriptor is still the first
  // one.
  EXPECT_EQ(descriptor, 1u);
  EXPECT_EQ(count(cltoma::sharingOpen::kType), 3u);
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("[WARNING] Failed to open")) {
      warnings.push_back(line);
    }
  }
  EXPECT_THAT(
      warnings,
      ElementsAre("[WARNING] Failed to open /a.txt, will retry (attempt 1): Chunk is busy",
                  "[WARNING] Failed to open /a.txt, will retry (attempt 2): Chunk is busy"));
}

TEST_F(DataServiceTest, OpenFailuresThatEndAtOnce) {
  struct Case {
    VyrStatus status;
    std::uint8_t mode;
  };
  // A passing refusal with the no-retry bit, and a lasting refusal.
  const Case cases[] = {{VyrStatus::kChunkBusy, 1 | DataService::kOpenNoRetry},
                        {VyrStatus::kNoSuchFileOrDirectory, 1}};
  startService();
  for (const Case& c : cases) {
    std::size_t before = count(cltoma::sharingOpen::kType);
    master->script(cltoma::sharingOpen::kType, Action::status(c.status));
    try {
      open(fileA, "/a.txt", {}, c.mode);
      ADD_FAILURE() << "opened";
    } catch (const VyrError& error) {
      // The master's own status reaches the caller, not a timeout or a general failure.
      EXPECT_EQ(error.status(), c.status);
    }
    // Exactly one more request than before: no second attempt was made.
    EXPECT_EQ(count(cltoma::sharingOpen::kType), before + 1);
  }
  EXPECT_THAT(service->describeOpenFiles(), IsEmpty());
}

TEST_F(DataServiceTest, OpenGivesUpAtTheDeadlineWithTheLastStatus) {
  // The timeout is in microseconds, so the open has one second for all its attempts.
  processConfiguration().requestTimeout = 1'000'000;
  startService();
  // Scripted far more often than the open is expected to ask, so that no attempt meets a default
  // reply and succeeds before the deadline.
  master->script(cltoma::sharingOpen::kType, Action::status(VyrStatus::kNotEnoughChunkServers),
                 1000);
  try {
    open(fileA, "/a.txt");
    FAIL() << "opened";
  } catch (const DataServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "DataService::open('/a.txt') failed\n"
                 "  caused by: timeout while trying to open /a.txt (Not enough chunk servers)");
    // Although the open ended by timeout, the exception keeps the status of the last refusal, so a
    // caller can still tell the reason.
    EXPECT_EQ(e.status(), VyrStatus::kNotEnoughChunkServers);
  }
  // Shows that the time was spent on repeated attempts and not on waiting for a single one.
  EXPECT_GE(count(cltoma::sharingOpen::kType), 3u);
}

// Follows the combined pair of one inode while its descriptors come and go. Access bits are joined
// and share bits intersected, and the master is told only when the result changes.
TEST_F(DataServiceTest, SharingPairsCombineAndClosesTellTheMaster) {
  startService();
  std::uint64_t first = open(fileA, "/a.txt", {1, 3});
  std::uint64_t second = open(fileA, "/a.txt", {2, 1});
  std::uint64_t unrestricted = open(fileA, "/a.txt", {0, 7});
  auto requests = master->received(cltoma::sharingOpen::kType);
  ASSERT_EQ(requests.size(), 3u);
  // An open sends its own pair, 2 and 1, and not the combined one, whose access would be 1 | 2 =
  // 3.
  EXPECT_EQ(decodeOpenRequest(requests[1].bytes).access, 2u);
  EXPECT_EQ(decodeOpenRequest(requests[1].bytes).share, 1u);

  // The closes' updates go from the maintenance pass, soon after.
  service->close(unrestricted);
  service->close(first);
  ASSERT_TRUE(eventually([&] { return count(cltoma::updateAccess::kType) == 1; }));
  auto updates = master->received(cltoma::updateAccess::kType);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(decodeAccessUpdate(updates[0].bytes).inode, fileA);
  EXPECT_EQ(decodeAccessUpdate(updates[0].bytes).access, 2u);
  EXPECT_EQ(decodeAccessUpdate(updates[0].bytes).share, 1u);

  // A closed descriptor still counts as open until it is released.
  EXPECT_EQ(service->describeOpenFiles().size(), 3u);
  // The last claim is gone, so the pair returns to the unrestricted 0 and 7.
  service->close(second);
  ASSERT_TRUE(eventually([&] { return count(cltoma::updateAccess::kType) == 2; }));
  EXPECT_EQ(decodeAccessUpdate(master->received(cltoma::updateAccess::kType)[1].bytes).access, 0u);
  EXPECT_EQ(decodeAccessUpdate(master->received(cltoma::updateAccess::kType)[1].bytes).share, 7u);

  // Released without a close: its claim goes with it, as with a close,
  // while the file stays open at the master; closed there, nothing is left
  // to lift.
  std::uint64_t deleting = open(fileA, "/a.txt", {4, 7});
  // Three other descriptors are closed but not yet released, so the inode is still open at the
  // master and the lost claim must be sent as an update.
  service->release(deleting);
  ASSERT_TRUE(eventually([&] { return count(cltoma::updateAccess::kType) == 3; }));
  EXPECT_EQ(decodeAccessUpdate(master->received(cltoma::updateAccess::kType)[2].bytes).access, 0u);
  for (std::uint64_t descriptor : {first, second, unrestricted}) {
    service->release(descriptor);
  }
  // Now this is the inode's only descriptor. Its release closes the file at the master, and that
  // makes an update needless.
  deleting = open(fileA, "/a.txt", {4, 7});
  service->release(deleting);
  // An update would go out from a maintenance pass, so a few passes must go by before the
  // unchanged count means anything.
  waitForMaintenancePasses();
  EXPECT_EQ(count(cltoma::updateAccess::kType), 3u);
  // One close for the end of the first group of descriptors and one for the last open.
  EXPECT_EQ(count(cltoma::release::kType), 2u);
}

// An access update that waits for the master holds no lock that the file's
// other descriptors need: their reads, writes, syncs and releases go on at
// once, and the update tells the pair of the descriptors left.
TEST_F(DataServiceTest, AnAccessUpdateUnderWayHoldsUpNoCallOfTheFile) {
  startService();
  std::uint64_t writer = open(fileA, "/a.txt", {3, 1}, 3);
  std::uint64_t reader = open(fileA, "/a.txt", {1, 7});
  constexpr auto kWait = 800ms;
  // The master takes the update at once but answers it 800 ms later, which keeps the update under
  // way during the calls below.
  master->script(cltoma::updateAccess::kType,
                 Action::defaultReply().after(fake_master::Duration(kWait)));
  service->close(writer);
  // Ensures that the update has reached the master before the clock starts; otherwise the calls
  // could be over before there was anything to wait for.
  ASSERT_TRUE(master->waitFor(cltoma::updateAccess::kType));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buffer(4);
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  service->pread(reader, 0, buffer.size(), buffer.data());
  // Writing through the closed descriptor works because it stays valid until it is released.
  service->pwrite(writer, 0, data.size(), data.data());
  service->fdatasync(reader, DataService::kSyncWait);
  service->release(writer);
  // Half the delay, 400 ms, leaves room for a slow machine and is still too short for a call that
  // waited for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait / 2);
  const std::vector<fake_master::Received> updates = master->received(cltoma::updateAccess::kType);
  ASSERT_EQ(updates.size(), 1u);
  // With the writer's 3 and 1 gone, the reader's own pair of 1 and 7 is left.
  EXPECT_EQ(decodeAccessUpdate(updates[0].bytes).access, 1u);
  EXPECT_EQ(decodeAccessUpdate(updates[0].bytes).share, 7u);
  service->release(reader);
}

// An open of a file that waits for the master, for its own answer or behind
// an access update under way, holds up none of the calls through the file's
// other descriptors: their reads, writes and syncs go on at once. The master
// still hears of the update before the open, and of the open with its pair.
TEST_F(DataServiceTest, AnOpenWaitingForTheMasterHoldsUpNoCallOfTheFile) {
  const struct {
    const char* name;
    std::uint32_t delayed;
  } cases[] = {{"its own answer", cltoma::sharingOpen::kType},
               {"an access update before it", cltoma::updateAccess::kType}};
  startService();
  constexpr auto kWait = 800ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t writer = open(fileA, "/a.txt", {3, 1}, 3);
    const std::uint64_t reader = open(fileA, "/a.txt", {1, 7});
    master->script(c.delayed, Action::defaultReply().after(fake_master::Duration(kWait)));
    // Only a close that changes the pair brings about an update: the combined 3 and 1 becomes the
    // reader's 1 and 7.
    if (c.delayed == cltoma::updateAccess::kType) {
      service->close(writer);
      ASSERT_TRUE(master->waitFor(c.delayed));
    }
    // Counted after the two opens above, so the wait for one more below can only be met by the
    // open in the thread.
    const std::size_t opensBefore = count(cltoma::sharingOpen::kType);
    std::uint64_t opened = 0;
    std::thread opener([&] { opened = open(fileA, "/a.txt", {2, 7}); });
    if (c.delayed == cltoma::sharingOpen::kType) {
      ASSERT_TRUE(master->waitFor(c.delayed, opensBefore + 1));
    } else {
      // Long enough for the open to reach the wait for the update.
      std::this_thread::sleep_for(100ms);
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(4);
    const std::vector<std::uint8_t> data{1, 2, 3, 4};
    service->pread(reader, 0, buffer.size(), buffer.data());
    // In the second case this descriptor is already closed, and must still take writes and syncs.
    service->pwrite(writer, 0, data.size(), data.data());
    service->fdatasync(writer, DataService::kSyncWait);
    service->pread(reader, 0, buffer.size(), buffer.data());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWait / 2);
    // Joined before the number is read, as the thread is what writes it.
    opener.join();
    ASSERT_NE(opened, 0u);

    const std::vector<fake_master::Received> all = master->received();
    std::vector<std::uint32_t> claims;
    // Keeps only the two kinds of request that tell the master about pairs, in order of arrival.
    // Reads, writes and syncs may put other requests between them.
    for (const fake_master::Received& received : all) {
      if (received.type == cltoma::updateAccess::kType ||
          received.type == cltoma::sharingOpen::kType) {
        claims.push_back(received.type);
      }
    }
    ASSERT_FALSE(claims.empty());
    EXPECT_EQ(claims.back(), cltoma::sharingOpen::kType);
    // The open carries its own access of 2, not one joined with the 1 of the reader.
    EXPECT_EQ(decodeOpenRequest(master->received(cltoma::sharingOpen::kType).back().bytes).access,
              2u);
    if (c.delayed == cltoma::updateAccess::kType) {
      ASSERT_GE(claims.size(), 2u);
      // The update must come directly before the open: sent after it, the older pair would reach
      // the master later than the newer claim.
      EXPECT_EQ(claims[claims.size() - 2], cltoma::updateAccess::kType);
    }
    for (std::uint64_t descriptor : {writer, reader, opened}) {
      service->release(descriptor);
    }
    // Lets background work left from this case finish before the next case starts on the same
    // file.
    waitForMaintenancePasses();
  }
}

// The master's record of a file's access concerns no data: a close does not
// wait for the master to hear of it, nor fails for it. An update that got no
// answer goes with the inode's next change; one that the master refused is
// not sent again.
TEST_F(DataServiceTest, AClosesAccessUpdateNeitherHoldsNorFailsTheClose) {
  // In microseconds: a request without an answer is given up after 300 ms.
  processConfiguration().requestTimeout = 300'000;
  startService();
  std::uint64_t first = open(fileA, "/a.txt", {1, 3});
  std::uint64_t second = open(fileA, "/a.txt", {2, 1});
  std::uint64_t third = open(fileA, "/a.txt", {4, 7});
  // Collects the log lines about access updates afresh at each call, so it can be polled until the
  // background attempt has failed.
  const auto warnings = [&] {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
      if (line.find("access update") != std::string::npos) found.push_back(line);
    }
    return found;
  };

  // Silence instead of a refusal: the service cannot know whether the master took the update, so
  // it still owes it.
  master->script(cltoma::updateAccess::kType, Action::noReply());
  const auto start = std::chrono::steady_clock::now();
  service->close(first);
  // A close that waited for the answer would take at least the full timeout of 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  EXPECT_TRUE(warnings()[0].starts_with("[WARNING] Failed to send the access update of inode #" +
                                        std::to_string(fileA) +
                                        " to the master, will send it later: "))
      << warnings()[0];
  // The release changes nothing of the pair, and hands the owed one to the
  // maintenance pass again (once more when its first attempt met the
  // connection that the silence lost).
  service->release(first);
  ASSERT_TRUE(eventually([&] { return count(cltoma::updateAccess::kType) >= 2; }));
  auto updates = master->received(cltoma::updateAccess::kType);
  // The pair of the two descriptors left after the first: access 2 | 4 = 6 and share 1 & 7 = 1.
  // The latest update is read, as there may have been more than one attempt.
  EXPECT_EQ(decodeAccessUpdate(updates.back().bytes).access, 6u);
  EXPECT_EQ(decodeAccessUpdate(updates.back().bytes).share, 1u);

  // A refusal is the master's answer: nothing is owed after it.
  const std::size_t sent = updates.size();
  master->script(cltoma::updateAccess::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  // This close changes the pair from 6 and 1 to 4 and 7, so a new update is due, and this one is
  // refused.
  service->close(second);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  EXPECT_TRUE(
      warnings()[1].starts_with("[WARNING] The master refused the access update of inode #"))
      << warnings()[1];
  // The same step that sent the owed update again after the silence. After a refusal it must send
  // nothing, so the count stays at one more than before.
  service->release(second);
  waitForMaintenancePasses();
  EXPECT_EQ(count(cltoma::updateAccess::kType), sent + 1);
  service->release(third);
}

TEST_F(DataServiceTest, InodeLimitCountsInodesNotDescriptors) {
  FileServicesTimings timings = fastFileTimings();
  timings.maxOpenInodes = 2;
  startService(fake_master::kDefaultVersion, timings);
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  std::uint32_t fileC = cluster.metadata().addFile(1, "c.txt");
  open(fileA, "/a.txt");
  open(fileB, "/b.txt");
  try {
    open(fileC, "/c.txt");
    FAIL() << "opened";
  } catch (const VyrError& error) {
    EXPECT_EQ(error.status(), VyrStatus::kTooManyOpenFiles);
    EXPECT_EQ(error.message(), "");
  }
  // The third open was turned down without asking the master, which saw only the two that were
  // allowed.
  EXPECT_EQ(count(cltoma::sharingOpen::kType), 2u);
  // The file is open already, so another descriptor adds no inode and is allowed at the limit.
  // Number 3 shows that the refused open took none.
  EXPECT_EQ(open(fileA, "/a.txt"), 3u);
}

TEST_F(DataServiceTest, UnknownDescriptorsAndNumbersThatNeverComeBack) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  service->release(descriptor);
  // Numbers start at 1, so 0 is never a valid descriptor.
  EXPECT_EQ(failureText([&] { service->close(0); }),
            "DataService::close(0) failed\n  caused by: Bad file descriptor");
  // Releasing a descriptor twice is an error, reported with the operation and the number.
  EXPECT_EQ(failureText([&] { service->release(descriptor); }),
            "DataService::release(1) failed\n  caused by: Bad file descriptor");
  // The number 1 is free by now but must not come back, or a stale descriptor could reach another
  // open file.
  EXPECT_EQ(open(fileA, "/a.txt"), 2u);
}

// The last descriptor of a file released while another open of it waits for
// the master, which then refuses that open: the master still hears that this
// client closed the file, once.
TEST_F(DataServiceTest, AnOpenRefusedAfterTheLastReleaseStillClosesTheFileAtTheMaster) {
  startService();
  const std::uint64_t first = open(fileA, "/a.txt");
  // The refusal comes after 500 ms, which leaves time to release the first descriptor while the
  // second open still waits.
  master->script(cltoma::sharingOpen::kType,
                 Action::status(VyrStatus::kNoSuchFileOrDirectory)
                     .after(fake_master::Duration(std::chrono::milliseconds(500))));
  bool refused = false;
  std::thread opener([&] {
    try {
      open(fileA, "/a.txt");
    } catch (const VyrError&) {
      refused = true;
    }
  });
  // The first open counts as one request, so the second to arrive is that of the thread.
  ASSERT_TRUE(master->waitFor(cltoma::sharingOpen::kType, 2));
  service->release(first);
  // The flag is written by the thread, so it is read only after the join.
  opener.join();
  EXPECT_TRUE(refused);
  waitForMaintenancePasses();
  // Neither none, which would leave the file open at the master, nor two, one from the release and
  // one from the failed open.
  EXPECT_EQ(count(cltoma::release::kType), 1u);
  EXPECT_THAT(service->describeOpenFiles(), IsEmpty());
}

TEST_F(DataServiceTest, ReleasingTheLastDescriptorClosesTheFileAtTheMaster) {
  startService();
  std::uint64_t first = open(fileA, "/a.txt");
  std::uint64_t second = open(fileA, "/a.txt");
  service->release(first);
  EXPECT_EQ(count(cltoma::release::kType), 0u);
  service->release(second);
  // Read without polling: with nothing to write, the close has reached the master by the time the
  // last release returns.
  auto closes = master->received(cltoma::release::kType);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(inodeOfRequest(closes[0].bytes), fileA);
  EXPECT_THAT(service->describeOpenFiles(), IsEmpty());
  // No descriptor was given a write handle, so there was nothing to flush.
  EXPECT_THAT(doubles.writeCacheCalls(), IsEmpty());
}

TEST_F(DataServiceTest, ReleaseWhileTheWriteCacheIsBusyLeavesTheCloseToMaintenance) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  // Makes the write cache double report pending work for this inode, which keeps the file from
  // being closed at the master yet.
  doubles.setBusy(fileA, true);
  service->release(descriptor);
  waitForMaintenancePasses();
  EXPECT_EQ(count(cltoma::release::kType), 0u);
  // An open meanwhile finds the record kept.
  service->release(open(fileA, "/a.txt"));
  waitForMaintenancePasses();
  EXPECT_EQ(count(cltoma::release::kType), 0u);
  // No call follows this one, so the close that arrives next can only come from a maintenance
  // pass.
  doubles.setBusy(fileA, false);
  ASSERT_TRUE(master->waitFor(cltoma::release::kType));
  // Further passes must find nothing left to do; a second close would mean that the record had
  // outlived the first.
  waitForMaintenancePasses();
  EXPECT_EQ(count(cltoma::release::kType), 1u);
}

TEST_F(DataServiceTest, FailingCloseInMaintenanceIsLogged) {
  startService();
  std::uint64_t descriptor = open(fileA, "/a.txt");
  doubles.setBusy(fileA, true);
  service->release(descriptor);
  // Scripted while the inode is still busy, so that the close from the maintenance pass is sure to
  // meet the refusal. The release has returned by then and has no caller to tell, which leaves
  // only the log.
  master->script(cltoma::release::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  doubles.setBusy(fileA, false);
  ASSERT_TRUE(master->waitFor(cltoma::release::kType));
  waitForMaintenancePasses();
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged |= line == "[WARNING] Error closing inode #" + std::to_string(fileA) +
                          ": No such file or directory";
  }
  EXPECT_TRUE(logged);
  // The refused close is not sent again, though several passes have gone by since.
  EXPECT_EQ(count(cltoma::release::kType), 1u);
}

// Opens three files whose readers come from different places: one built for a plain file, one
// built for a file in object storage, and one prepared ahead and only taken over.
TEST_F(DataServiceTest, ReadersComeFromPrefetchOrAreBuiltByWhereTheDataLives) {
  startService();
  std::uint32_t stored = cluster.metadata().addFile(1, "s3.bin", 5, 0x2);
  std::uint32_t prepared = cluster.metadata().addFile(1, "p.bin");
  auto preparedReader = std::make_shared<vyr_test::RecordingFileReader>("/p.bin", prepared, 1);
  {
    MutexLock lock(doubles.state.mutex);
    doubles.state.prepared[prepared] = preparedReader;
  }
  // The odd mode value is there to show that it reaches the reader's factory unchanged.
  open(fileA, "/a.txt", {}, 0x31);
  open(stored, "/s3.bin");
  open(prepared, "/p.bin");

  MutexLock lock(doubles.state.mutex);
  // Two readers for three opens: the prepared one was used as it was.
  ASSERT_EQ(doubles.state.madeReaders.size(), 2u);
  EXPECT_EQ(doubles.state.madeReaders[0].mode, 0x31);
  EXPECT_FALSE(doubles.state.madeReaders[0].inObjectStorage);
  EXPECT_TRUE(doubles.state.madeReaders[1].inObjectStorage);
  // Only files whose reader had to be built are marked as opened.
  EXPECT_THAT(doubles.state.markedOpened, ElementsAre("/a.txt", "/s3.bin"));
  // Prefetch is asked at each open, also for the two files it has nothing for.
  ASSERT_EQ(doubles.state.takeReaderCalls.size(), 3u);
  EXPECT_EQ(doubles.state.takeReaderCalls[2].second, 7ms);
  // This test holds one reference and the service the other, so the double has given its own away
  // when the reader was taken.
  EXPECT_EQ(preparedReader.use_count(), 2);
}

TEST_F(DataServiceTest, AFailedReaderLeavesNoRecordAndNoClose) {
  startService();
  {
    MutexLock lock(doubles.state.mutex);
    doubles.state.failMakeReader = true;
  }
  EXPECT_EQ(failureText([&] { open(fileA, "/a.txt"); }),
            "DataService::open('/a.txt') failed\n"
            "  caused by: could not retrieve AWS access credentials");
  // A close could also be left to maintenance, so passes must go by before its absence proves
  // something.
  waitForMaintenancePasses();
  EXPECT_THAT(service->describeOpenFiles(), IsEmpty());
  EXPECT_EQ(count(cltoma::release::kType), 0u);
  {
    MutexLock lock(doubles.state.mutex);
    doubles.state.failMakeReader = false;
  }
  // The number taken by the failed open is not handed out again.
  EXPECT_EQ(open(fileA, "/a.txt"), 2u);
}

TEST_F(DataServiceTest, ReleasingAWrittenMetadataFileFlushesAndBroadcasts) {
  startService();
  std::uint32_t metadataFile = cluster.metadata().addFile(1, "._a.txt");
  std::uint64_t written = open(metadataFile, "/._a.txt");
  std::uint64_t read = open(metadataFile, "/._a.txt");
  std::uint64_t plain = open(fileA, "/a.txt");
  // A write handle makes a descriptor count as written. One goes to the metadata file and one to a
  // plain file; the third descriptor gets none.
  impl().findDescriptor(written).setWriteStateHandle(
      std::make_unique<vyr_test::RecordingHandle>(metadataFile));
  impl().findDescriptor(plain).setWriteStateHandle(
      std::make_unique<vyr_test::RecordingHandle>(fileA));

  // Released first and without a handle, so this metadata descriptor must cause neither a flush
  // nor a broadcast.
  service->release(read);
  service->release(plain);
  service->release(written);
  std::string a = std::to_string(fileA);
  std::string m = std::to_string(metadataFile);
  // The plain file is flushed once and its handle released. The metadata file goes through the
  // same two steps and is then flushed a second time, before the change is broadcast.
  EXPECT_THAT(
      doubles.writeCacheCalls(),
      ElementsAre("flush(" + a + ", 1)", "releaseWriteHandle(" + a + ")", "flush(" + m + ", 1)",
                  "releaseWriteHandle(" + m + ")", "flush(" + m + ", 0)"));
  ASSERT_TRUE(master->waitFor(cltoma::broadcastMetadataChange::kType));
  auto broadcasts = master->received(cltoma::broadcastMetadataChange::kType);
  // One broadcast for three releases: it takes a metadata file and a descriptor that was written.
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(decodeMetadataBroadcast(broadcasts[0].bytes).inode, metadataFile);
  EXPECT_EQ(decodeMetadataBroadcast(broadcasts[0].bytes).events, 0x40);
}

TEST_F(DataServiceTest, MetadataFileFailuresAtReleaseAreLoggedOnly) {
  // Broadcasts need 2.14.4; closes and sharing opens are older.
  startService({2, 14, 3});
  std::uint32_t metadataFile = cluster.metadata().addFile(1, "._a.txt");
  std::uint64_t descriptor = open(metadataFile, "/dir/._a.txt");
  impl()
      .findDescriptor(descriptor)
      .setWriteStateHandle(std::make_unique<vyr_test::RecordingHandle>(metadataFile));
  {
    MutexLock lock(doubles.state.mutex);
    // With this the flush fails as well, so both steps that are special to metadata files go wrong
    // in one release.
    doubles.state.failSynchronousFlush = true;
  }
  // Must not throw: the descriptor is given up whatever happens to the flush and the broadcast.
  service->release(descriptor);
  // The master is too old for the request, so it fails on the client's side and nothing is sent.
  EXPECT_EQ(count(cltoma::broadcastMetadataChange::kType), 0u);
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("[WARNING] Failed to")) {
      warnings.push_back(line);
    }
  }
  // Two warnings show that the failed flush did not keep the broadcast from being tried.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "[WARNING] Failed to flush data for metadata file /dir/._a.txt when releasing its "
            "descriptor: file couldn't be flushed within 30s");
  EXPECT_TRUE(warnings[1].starts_with(
      "[WARNING] Failed to notify master server about a change to the metadata file "
      "/dir/._a.txt: MasterClient::broadcastMetadataChange failed"))
      << warnings[1];
  // The file is still closed at the master, in spite of both failures.
  EXPECT_EQ(count(cltoma::release::kType), 1u);
}

TEST_F(DataServiceTest, RecordsOfOldMastersGiveUpTheirPairs) {
  startService({2, 12, 0});
  std::uint64_t first = open(fileA, "/a.txt", {1, 3});
  open(fileA, "/a.txt", {2, 1});
  // A 2.12.0 master gets the older open request, which has no room for a pair.
  EXPECT_EQ(count(cltoma::open::kType), 2u);
  EXPECT_EQ(count(cltoma::sharingOpen::kType), 0u);
  // The combined pair stays unrestricted, so a close has nothing to tell.
  service->close(first);
  EXPECT_EQ(count(cltoma::updateAccess::kType), 0u);

  // The master is upgraded while the record lives: its opens still ask for
  // nothing, while a new record asks for its pair.
  master->setVersion(fake_master::kDefaultVersion);
  master->drop();
  EXPECT_TRUE(eventually([&] { return client->getMasterVersion() >= VyrVersion{2, 12, 1}; }));
  ASSERT_EQ(client->getMasterVersion(), (VyrVersion{5, 13, 1}));
  std::uint32_t fileB = cluster.metadata().addFile(1, "b.txt");
  // The record of a.txt dates from the old master, so this open asks for 0 and 7 in place of 2 and
  // 1. The record of b.txt is new and sends the pair as given.
  open(fileA, "/a.txt", {2, 1});
  open(fileB, "/b.txt", {2, 1});
  auto requests = master->received(cltoma::sharingOpen::kType);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(decodeOpenRequest(requests[0].bytes).access, 0u);
  EXPECT_EQ(decodeOpenRequest(requests[0].bytes).share, 7u);
  EXPECT_EQ(decodeOpenRequest(requests[1].bytes).access, 2u);
  EXPECT_EQ(decodeOpenRequest(requests[1].bytes).share, 1u);
}

TEST_F(DataServiceTest, ReplayLogRecordsOpensClosesAndReleases) {
  TempDir directory;
  startService();
  std::uint64_t first = open(fileA, "/a.txt", {1, 3}, 3);
  std::uint64_t second = open(fileA, "/a b.txt", {}, 1);
  // Started when two descriptors are already open. The log must begin with an open line for each
  // of them, or a replay would not know the descriptors used later.
  replayLog.start(directory.path("replay.log"));
  service->close(first);
  // The number was never given out. The failed call is logged too, as an exception without a
  // status.
  EXPECT_THROW(service->close(99), DataServiceException);
  master->script(cltoma::sharingOpen::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  EXPECT_THROW(open(fileA, "/a.txt"), VyrError);
  service->release(second);
  // Stopped before the file is read, so that the lines are complete.
  replayLog.stop();

  std::ifstream in(directory.path("replay.log"));
  std::vector<std::string> bodies;
  for (std::string line; std::getline(in, line);) {
    // Drops what stands before the first colon and space of a line, so that only the call and its
    // result are compared.
    bodies.push_back(line.substr(line.find(": ") + 2));
  }
  // Opens from before the start are written without their pair, while one made during the log
  // shows access 0 and share 7. The blank in the path becomes %20, and the refused open gives
  // status 3 in place of a descriptor.
  EXPECT_THAT(bodies, ElementsAre("open(path=/a.txt, mode=3) -> descriptor=1",
                                  "open(path=/a%20b.txt, mode=1) -> descriptor=2",
                                  "close(descriptor=1) -> OK", "close(descriptor=99) -> EXCEPTION",
                                  "open(path=/a.txt, mode=1, accessMask=0, shareMode=7) -> ERROR "
                                  "status=3",
                                  "release(descriptor=2) -> OK"));
}

}  // namespace
}  // namespace data_service_test
