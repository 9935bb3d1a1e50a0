// The client core assembled over the fake cluster: the services work
// together, and the tear-down ends the session as its very last word.

#include "volume/client_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "control/benchmark_file.h"
#include "control/control_file_io.h"
#include "control/devzero_file.h"
#include "control/locks_file.h"
#include "control/nonexistent_file.h"
#include "control/usage_stats_file.h"
#include "core/exceptions.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/program_data_path.h"
#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_session.h"
#include "protocol/notification_messages.h"
#include "support/eventually.h"
#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/fake_metadata.h"
#include "support/fake_master/wire.h"
#include "support/fake_tool/fake_tool_client.h"
#include "support/loopback_client.h"

namespace {

using fake_master::FakeCluster;
using fake_master::FakeServer;
using fake_master::Role;

// Runs the client core against a fake cluster with one master, with test doubles in place of the
// data path except in one test. The fixture fills the process-wide configuration, and each test
// builds its core after that, so settings have to be changed before the core is constructed. The
// usual order is construction, initializeSession(), use of the services, shutdown() and
// destruction. What the core did is then read from the master's received packets, from the control
// files or from the doubles.
class ClientCoreTest : public testing::Test {
 protected:
  ClientCoreTest() {
    // Comes first, because the last line of the constructor writes into this configuration, and
    // replaces whatever an earlier test left there.
    setProcessConfiguration(std::make_unique<Configuration>());
    cluster.setNopInterval(fake_master::Duration(0));
    master = &cluster.addServer(Role::kMaster, "master-uuid");
    configureLoopbackVolumeClient(processConfiguration(), cluster.advertiser().port());
  }

  FakeCluster cluster;
  // Points into the cluster, which owns the server; it is valid as long as the fixture lives.
  FakeServer* master = nullptr;
  // Outlives each core, since the cores are local to the test bodies while this belongs to the
  // fixture.
  vyr_test::DataPathDoubles doubles;
};

TEST_F(ClientCoreTest, ServicesWorkTogetherAndTheSessionEndsLast) {
  const std::uint32_t file = cluster.metadata().addFile(1, "a.txt", 10);
  {
    ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
    core.masterClient().initializeSession();
    EXPECT_EQ(core.metadataService().getattr("/a.txt").inode, file);
    const OpenedDescriptor opened = core.dataService().open(file, "/a.txt", 1, SharingInfo{});
    std::vector<std::uint8_t> buffer(10);
    core.dataService().pread(opened.descriptor, 0, 10, buffer.data());
    core.dataService().release(opened.descriptor);
    // Opening, reading ten bytes and releasing must get by with a single reader.
    EXPECT_EQ(doubles.readersMade(), 1u);
    core.shutdown();
  }
  // The goodbye awaits no reply: only once the master saw the connection
  // close has it read all that the core sent.
  ASSERT_TRUE(eventually([&] { return master->openConnections() == 0; }));
  std::vector<fake_master::Received> received = master->received();
  std::erase_if(received,
                [](const fake_master::Received& packet) { return packet.type == kNopPacketType; });
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().type, cltoma::registerClient::kType);
  EXPECT_EQ(received.back().version, cltoma::registerClient::kCloseSessionVersion);
}

TEST_F(ClientCoreTest, ChangesPushedDuringTheTearDownAreIgnored) {
  const std::uint32_t file = cluster.metadata().addFile(1, "a.txt", 10);
  // Shared between the test and the pusher thread, hence atomic, like the counter below.
  std::atomic<bool> done{false};
  std::atomic<int> pushed{0};
  // Declared outside the inner scope, so that the thread goes on pushing after the core is
  // destroyed.
  std::thread pusher;
  {
    ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
    core.masterClient().initializeSession();
    core.metadataService().getattr("/a.txt");
    const OpenedDescriptor opened = core.dataService().open(file, "/a.txt", 1, SharingInfo{});
    core.dataService().release(opened.descriptor);
    // Other clients' changes keep coming while every service goes, and
    // after: each lands on a handler that is still there or on none.
    pusher = std::thread([&] {
      while (!done) {
        master->push(fake_master::metadataChangedPacket(3, file, "/a.txt", "/", 0x08));
        master->push(fake_master::makeVersioned(matocl::fileLengthChanged::kType,
                                                kNotificationVersion,
                                                fake_master::Writer().u32(file).u64(77).bytes()));
        ++pushed;
        // A pause between pushes, as other clients' changes come: the point
        // is a steady stream, not one that fills the connection's buffers.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // The stream is under way, and the file's release has reached the
    // master, before the services go.
    EXPECT_TRUE(eventually(
        [&] { return pushed >= 20 && !master->received(cltoma::release::kType).empty(); }));
    core.shutdown();
  }
  // Set before join(), or the loop would not end. The ASSERT checks come only after the join,
  // because leaving the test with a running std::thread would terminate the whole program.
  done = true;
  pusher.join();
  ASSERT_TRUE(eventually([&] { return master->openConnections() == 0; }));
  std::vector<fake_master::Received> received = master->received();
  std::erase_if(received,
                [](const fake_master::Received& packet) { return packet.type == kNopPacketType; });
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().type, cltoma::registerClient::kType);
}

TEST_F(ClientCoreTest, ProgramDataPathStartsServesAndStops) {
  processConfiguration().stripePrefetchThreads = 1;
  processConfiguration().csHardReadTimeout = 1'000'000;
  processConfiguration().prefetchPatterns = "//";
  processConfiguration().prefetchFiles = 1;
  // An empty file, only opened and released, so the real data path is started and stopped without
  // having to fetch data.
  const std::uint32_t file = cluster.metadata().addFile(1, "a.txt", 0);
  {
    ClientCore core([] {}, makeProgramDataPathFactory(), master_session_test::fastTimings());
    // Present with the program's data path; the list of control files in the next test, which uses
    // the doubles, does not name it.
    EXPECT_NE(core.findSpecialFile("/.-qos"), nullptr);
    core.masterClient().initializeSession();
    EXPECT_EQ(core.metadataService().getattr("/a.txt").inode, file);
    const OpenedDescriptor opened = core.dataService().open(file, "/a.txt", 1, SharingInfo{});
    core.dataService().release(opened.descriptor);
    core.shutdown();
  }
  EXPECT_FALSE(master->received(cltoma::registerClient::kType).empty());
}

TEST_F(ClientCoreTest, ControlFilesAreFoundByTheirExactPath) {
  // No session is opened here: the control files are there as soon as the core is constructed.
  ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
  for (const char* path :
       {"/.-stats", "/.-watch", "/.-replayctl", "/.-master-connections", "/.-metachanges",
        "/.-locks", "/.-open-files", "/.-params", "/.-performance-monitor", "/.-log", "/.-logctl",
        "/.-execlogctl", "/.-devzero", "/.-benchmark"}) {
    EXPECT_NE(core.findSpecialFile(path), nullptr) << path;
  }
  // Near misses in case, slash direction, missing slash and trailing slash must all fail, since
  // the lookup is by exact text. "/.-oplog.txt" is found through the volume, not through the core
  // alone.
  for (const char* path : {"/.-STATS", "\\.-stats", ".-stats", "/.-stats/", "/.-oplog.txt", "/"}) {
    EXPECT_EQ(core.findSpecialFile(path), nullptr) << path;
  }
  EXPECT_NE(dynamic_cast<LocksSpecialFile*>(core.findSpecialFile("/.-locks")), nullptr);

  // A later registration replaces the file stored under the path.
  auto replacement = std::make_unique<NonexistentSpecialFile>();
  // Taken before the move, as the core owns the file afterwards and the test needs the address to
  // compare.
  SpecialFile* const replacementFile = replacement.get();
  core.registerSpecialFile("/.-stats", std::move(replacement));
  EXPECT_EQ(core.findSpecialFile("/.-stats"), replacementFile);
  core.shutdown();
}

TEST_F(ClientCoreTest, BenchmarkRunsReportToItsFileAndEndWithTheShutdown) {
  cluster.metadata().addFile(1, "empty", 0);
  ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
  core.masterClient().initializeSession();
  EXPECT_NE(dynamic_cast<DevZeroSpecialFile*>(core.findSpecialFile("/.-devzero")), nullptr);
  SpecialFile* benchmark = core.findSpecialFile("/.-benchmark");
  ASSERT_NE(dynamic_cast<BenchmarkSpecialFile*>(benchmark), nullptr);
  // An empty string means the write was accepted; a failure comes back as its text. The run itself
  // goes on in the background, so the report is polled for below.
  EXPECT_EQ(control_test::writeFile(*benchmark, "read_stripes /empty"), "");
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = control_test::readFile(*benchmark);
    return !text.empty();
  }));
  // Position 0 makes this a prefix check; what follows the size is left open.
  EXPECT_EQ(text.find("read_stripes succeeded: path=/empty, size=0 KiB, "), 0u) << text;

  core.shutdown();
  // The control file is still there after the shutdown, as the core still exists, but its queue
  // takes no more runs.
  EXPECT_EQ(control_test::writeFile(*benchmark, "read_stripes /empty"),
            "failed to write to benchmark control file\n  caused by: Queue is shutting down");
}

TEST_F(ClientCoreTest, ACoreGivenUpWithoutShutdownStopsItsBenchmarkRuns) {
  cluster.metadata().addFile(1, "empty", 0);
  // Held by pointer so that the test can destroy the core at a chosen moment, right after queueing
  // twenty runs and without shutdown().
  auto core =
      std::make_unique<ClientCore>([] {}, doubles.factory(), master_session_test::fastTimings());
  core->masterClient().initializeSession();
  // Runs still queued when the core goes are dropped, the running one ends.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(
        control_test::writeFile(*core->findSpecialFile("/.-benchmark"), "read_stripes /empty"), "");
  }
  core.reset();
}

TEST_F(ClientCoreTest, BlockedPathsHideControlFilesOnlyWhenWrittenAsTheVolumeWritesThem) {
  // An entry hides the file stored under exactly the same text. "/.-stats" is hidden, while
  // "\.-locks" and ".-log" become entries of their own and leave "/.-locks" and "/.-log" working.
  // A path that is no control file, like "/private/key", can be blocked too.
  processConfiguration().blockFiles = {"/.-stats", "\\.-locks", ".-log", "/private/key"};
  ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
  EXPECT_THAT([&] { core.findSpecialFile("/.-stats")->getattr(); },
              testing::Throws<VyrError>(
                  testing::Property(&VyrError::status, VyrStatus::kNoSuchFileOrDirectory)));
  EXPECT_NE(dynamic_cast<NonexistentSpecialFile*>(core.findSpecialFile("/private/key")), nullptr);
  EXPECT_NE(dynamic_cast<LocksSpecialFile*>(core.findSpecialFile("/.-locks")), nullptr);
  EXPECT_EQ(core.findSpecialFile("/.-log")->getattr().mode, 0666);
  EXPECT_NE(core.findSpecialFile("\\.-locks"), nullptr);  // stored, never asked for
  core.shutdown();
}

TEST_F(ClientCoreTest, TheMasterProxyRunsOnlyWhenAskedForAndStopsFirst) {
  {
    ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
    EXPECT_EQ(core.masterProxy(), nullptr);
  }
  processConfiguration().masterProxy = true;
  ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
  core.masterClient().initializeSession();
  ASSERT_NE(core.masterProxy(), nullptr);
  // Connected before the shutdown, because masterProxy() is null afterwards and the port can no
  // longer be asked for.
  fake_tool::FakeToolClient tool(core.masterProxy()->port());
  EXPECT_EQ(tool.request(fake_tool::FakeToolClient::nop()).type, 0u);
  core.shutdown();
  EXPECT_EQ(core.masterProxy(), nullptr);
  // The shutdown must also close connections that are already open, not merely stop taking new
  // ones.
  EXPECT_TRUE(tool.closedByPeer());
}

TEST_F(ClientCoreTest, TheDataServiceRefusesEveryCallAfterShutdown) {
  // The core has threads, and a plain fork would copy only the calling one. This style runs the
  // test again in a fresh process up to the fatal call, so everything above that call happens
  // there once more.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::uint32_t file = cluster.metadata().addFile(1, "a.txt", 10);
  ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
  core.masterClient().initializeSession();
  core.shutdown();
  EXPECT_DEATH(core.dataService().open(file, "/a.txt", 1, SharingInfo{}),
               "assertion failed: pimpl_ != nullptr");
}

}  // namespace
