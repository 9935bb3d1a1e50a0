// The client core assembled over the fake cluster: the services work
// together, and the tear-down ends the session as its very last word.

#include "volume/client_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/program_data_path.h"
#include "master/session/master_session_fixture.h"
#include "support/fake_master/fake_cluster.h"

namespace {

using fake_master::FakeCluster;
using fake_master::FakeServer;
using fake_master::Role;

class ClientCoreTest : public testing::Test {
 protected:
  ClientCoreTest() {
    setProcessConfiguration(std::make_unique<Configuration>());
    cluster.setNopInterval(fake_master::Duration(0));
    master = &cluster.addServer(Role::kMaster, "master-uuid");
    Configuration& c = processConfiguration();
    c.host = "127.0.0.1";
    c.port = cluster.advertiser().port();
    c.user = "user";
    c.password = "secret-password";
    c.mountPoint = "M:";
    c.subfolder = "/";
    c.localHostname = "host";
    c.requestTimeout = 2'000'000;
    c.masterConnectTimeout = 1'000'000;
    c.fileAttributesCacheTimeout = 30'000'000;
    c.negativeLookupCacheTimeout = 10'000'000;
    c.closedFilesInterval = 10'000'000;
    c.locksHeldInterval = 10'000'000;
    c.residualMemorySize = 64 << 20;
  }

  FakeCluster cluster;
  FakeServer* master = nullptr;
  vyr_test::DataPathDoubles doubles;
};

TEST_F(ClientCoreTest, ServicesWorkTogetherAndTheSessionEndsLast) {
  const std::uint32_t file = cluster.metadata().addFile(1, "a.txt", 10);
  {
    ClientCore core([] {}, doubles.factory(), master_session_test::fastTimings());
    EXPECT_EQ(core.metadataService().getattr("/a.txt").inode, file);
    const OpenedDescriptor opened = core.dataService().open(file, "/a.txt", 1, SharingInfo{});
    std::vector<std::uint8_t> buffer(10);
    core.dataService().pread(opened.descriptor, 0, 10, buffer.data());
    core.dataService().release(opened.descriptor);
    EXPECT_EQ(doubles.readersMade(), 1u);
  }
  std::vector<fake_master::Received> received = master->received();
  std::erase_if(received, [](const fake_master::Received& packet) { return packet.type == 0; });
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().type, 4400u);
  EXPECT_EQ(received.back().version, 2u);
}

TEST_F(ClientCoreTest, ProgramDataPathStartsServesAndStops) {
  processConfiguration().stripePrefetchThreads = 1;
  processConfiguration().csHardReadTimeout = 1'000'000;
  processConfiguration().prefetchPatterns = "//";
  processConfiguration().prefetchFiles = 1;
  const std::uint32_t file = cluster.metadata().addFile(1, "a.txt", 0);
  {
    ClientCore core([] {}, makeProgramDataPathFactory(), master_session_test::fastTimings());
    EXPECT_EQ(core.metadataService().getattr("/a.txt").inode, file);
    const OpenedDescriptor opened = core.dataService().open(file, "/a.txt", 1, SharingInfo{});
    core.dataService().release(opened.descriptor);
  }
  EXPECT_FALSE(master->received(4400).empty());
}

}  // namespace
