// Opening handles on namespace objects through the real services against the
// fake master: mode bits, the sharing pair the master receives, directory
// subscriptions, and what a failed open leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/windows_configuration.h"
#include "core/captured_log.h"
#include "core/exception.h"
#include "core/stats_registry.h"
#include "core/text_conversion.h"
#include "fileservices/data_path_doubles.h"
#include "kit/cb_file_info.h"
#include "kit/cb_handle_info.h"
#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_namespace.h"
#include "support/eventually.h"
#include "support/fake_master/fake_cluster.h"
#include "support/loopback_client.h"
#include "volume/client_core.h"
#include "volume/file_contexts.h"

namespace {

using fake_master::Action;
using fake_master::FakeCluster;
using fake_master::FakeServer;
using fake_master::Role;
using testing::Contains;
using testing::ElementsAre;

constexpr std::uint32_t kNoBuffering = 0x20000000;
constexpr std::uint32_t kRandomAccess = 0x10000000;
constexpr std::uint32_t kWriteThrough = 0x80000000;

// A client core on the fake master; the kit's objects of a file and its
// handles are the test's.
class OpenDataHandleTest : public testing::Test {
 protected:
  explicit OpenDataHandleTest(fake_master::Version version = fake_master::kDefaultVersion) {
    auto configuration = std::make_unique<WindowsConfiguration>();
    config = configuration.get();
    setProcessConfiguration(std::move(configuration));
    cluster.setNopInterval(fake_master::Duration(0));
    master = &cluster.addServer(Role::kMaster, "master-uuid", version);
    configureLoopbackVolumeClient(*config, cluster.advertiser().port());
    config->sharingRestrictions = true;
    config->metawatch = true;
    config->metawatchEvents = 0x7F;
    config->ignoreNoBuffer = true;
  }

  ~OpenDataHandleTest() override {
    for (auto& file : files_) {
      auto* context = static_cast<WinVyrFileContext*>(file->get_UserContext());
      if (context != nullptr) {
        for (const auto& handle : context->handles()) {
          if (handle->dataDescriptor() != 0) {
            core->dataService().release(handle->dataDescriptor());
          }
        }
        delete context;
      }
    }
  }

  void start() {
    core =
        std::make_unique<ClientCore>([] {}, doubles.factory(), master_session_test::fastTimings());
    core->masterClient().initializeSession();
  }

  CBFileInfo* newFile(const std::u16string& name) {
    files_.push_back(std::make_unique<CBFileInfo>(name));
    return files_.back().get();
  }
  CBHandleInfo* newHandle() {
    handles_.push_back(std::make_unique<CBHandleInfo>(0, 1));
    return handles_.back().get();
  }

  WinVyrHandleContext& open(CBFileInfo* file, const std::string& path, std::uint32_t desiredAccess,
                            std::uint32_t originalDesiredAccess = 0, std::uint32_t shareMode = 7,
                            std::uint32_t fileFlags = 0, const NodeResult* node = nullptr,
                            NodeResult* opened = nullptr) {
    return openDataHandle(core->metadataService(), core->dataService(), file, newHandle(), path,
                          node, desiredAccess, originalDesiredAccess, shareMode, fileFlags, opened);
  }

  std::size_t receivedCount(std::uint32_t type) const { return master->received(type).size(); }
  // The same once the master has answered a request sent after everything
  // sent before, the subscriptions that nobody waits for included.
  std::size_t receivedAfterRoundTrip(std::uint32_t type) {
    core->masterClient().getStatistics();
    return receivedCount(type);
  }

  // Emplaced before `start` by a test that reads the log; it outlives the
  // core's threads.
  std::optional<vyr_test::CapturedLog> log;
  WindowsConfiguration* config = nullptr;
  FakeCluster cluster;
  FakeServer* master = nullptr;
  vyr_test::DataPathDoubles doubles;
  std::unique_ptr<ClientCore> core;

 private:
  std::vector<std::unique_ptr<CBFileInfo>> files_;
  std::vector<std::unique_ptr<CBHandleInfo>> handles_;
};

TEST_F(OpenDataHandleTest, ModeBitsFollowTheFlagsTheAccessAndTheOption) {
  struct Case {
    std::uint32_t fileFlags;
    std::uint32_t desiredAccess;
    std::uint32_t originalDesiredAccess;
    bool ignoreNoBuffer;
    std::uint8_t mode;
  };
  const Case cases[] = {
      {0, 0x1, 0x1, true, 0x01},
      {0, 0x3, 0x3, true, 0x03},
      // Write data added by the system to an append-only open.
      {0, 0x2, 0x4, true, 0x82},
      {kNoBuffering, 0, 0, false, 0x30},
      {kNoBuffering, 0x1, 0x1, true, 0x01},
      {kRandomAccess, 0x1, 0x1, true, 0x09},
      {kWriteThrough, 0x2, 0x2, true, 0x22},
      {kWriteThrough | kNoBuffering | kRandomAccess, 0x3, 0x3, false, 0x3B},
  };
  start();
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(index++);
    const std::uint32_t inode = cluster.metadata().addFile(1, name, 10);
    config->ignoreNoBuffer = c.ignoreNoBuffer;
    CBFileInfo* file = newFile(toWide("\\" + name));
    WinVyrHandleContext& handle =
        open(file, "/" + name, c.desiredAccess, c.originalDesiredAccess, 7, c.fileFlags);
    EXPECT_EQ(handle.mode(), c.mode) << name;
    EXPECT_NE(handle.dataDescriptor(), 0u) << name;
    WinVyrFileContext& context = getFileContext(file);
    EXPECT_EQ(context.inode(), inode);
    EXPECT_FALSE(context.isDirectory());
    ASSERT_EQ(context.handles().size(), 1u);
    EXPECT_EQ(context.handles().front().get(), &handle);
  }
}

TEST_F(OpenDataHandleTest, TheMasterReceivesTheSharingPairOfTheOriginalAccess) {
  const std::uint32_t restricted = cluster.metadata().addFile(1, "restricted", 10);
  const std::uint32_t free = cluster.metadata().addFile(1, "free", 10);
  start();
  // Generic read and write, sharing reads only.
  open(newFile(u"\\restricted"), "/restricted", 0x3, 0x12019F, 0x1);
  config->sharingRestrictions = false;
  open(newFile(u"\\free"), "/free", 0x3, 0x12019F, 0x1);
  const auto opened = cluster.metadata().openFiles(core->metadataService().sessionId());
  EXPECT_EQ(opened.at(restricted), std::make_pair(3u, 1u));
  EXPECT_EQ(opened.at(free), std::make_pair(0u, 7u));
}

TEST_F(OpenDataHandleTest, AttributesFromACreateSpareTheLookup) {
  const std::uint32_t inode = cluster.metadata().addFile(1, "new", 0);
  start();
  NodeResult node;
  node.inode = inode;
  node.attributes.type = 'f';
  const std::size_t lookups = receivedCount(cltoma::lookupPath::kType);
  CBFileInfo* file = newFile(u"\\new");
  open(file, "/new", 0x3, 0x3, 7, 0, &node);
  EXPECT_EQ(receivedCount(cltoma::lookupPath::kType), lookups);
  EXPECT_EQ(getFileContext(file).inode(), inode);
}

TEST_F(OpenDataHandleTest, AFileRemovedMeanwhileFailsWithStatus3AndIsLookedUpAgain) {
  const std::uint32_t inode = cluster.metadata().addFile(1, "gone", 10);
  start();
  EXPECT_EQ(core->metadataService().getattr("/gone").inode, inode);
  EXPECT_EQ(cluster.metadata().virtualDelete(1000, 1, "gone"), 0);
  const std::size_t lookups = receivedCount(cltoma::lookupPath::kType);
  CBFileInfo* file = newFile(u"\\gone");
  try {
    open(file, "/gone", 0x1, 0x1);
    ADD_FAILURE() << "opened a removed file";
  } catch (const VyrError& e) {
    EXPECT_EQ(e.status(), VyrStatus::kNoSuchFileOrDirectory);
  }
  // The open got the stale attributes from the cache, and then asked the
  // master once what the name leads to now.
  EXPECT_EQ(receivedCount(cltoma::lookupPath::kType), lookups + 1);
  EXPECT_EQ(file->get_UserContext(), nullptr);
  // Its answer is cached.
  EXPECT_THROW(core->metadataService().getattr("/gone"), VyrError);
  EXPECT_EQ(receivedCount(cltoma::lookupPath::kType), lookups + 1);
}

// Another client renamed a file over the name after this client cached it:
// the open opens the file that the name leads to now and tells which, with
// the length that its open answered, not the cached file's.
TEST_F(OpenDataHandleTest, AnOpenTellsTheFileItOpenedWhenTheNameWasRenamedOver) {
  const std::uint32_t old = cluster.metadata().addFile(1, "s", 10);
  const std::uint32_t replacement = cluster.metadata().addFile(1, "t", 20);
  start();
  EXPECT_EQ(core->metadataService().getattr("/s").inode, old);
  EXPECT_EQ(cluster.metadata().virtualRename(1000, 1, "t", 1, "s"), 0);
  NodeResult opened;
  CBFileInfo* file = newFile(u"\\s");
  const WinVyrHandleContext& handle = open(file, "/s", 0x1, 0x1, 7, 0, nullptr, &opened);
  EXPECT_NE(handle.dataDescriptor(), 0u);
  EXPECT_EQ(opened.inode, replacement);
  EXPECT_EQ(opened.attributes.type, 'f');
  EXPECT_EQ(opened.attributes.length, 20u);
}

// The master answered the look-up of the name, then another client renamed
// a file over it while a third held the old one open, so that the old one's
// open is still granted: the change's notification came in before that open,
// which must not leave the name leading to the old file in the cache.
TEST_F(OpenDataHandleTest, AnOpenOvertakenByAChangeOfItsNameLeavesNoStaleName) {
  const std::uint32_t old = cluster.metadata().addFile(1, "s", 10);
  const std::uint32_t replacement = cluster.metadata().addFile(1, "t", 20);
  ASSERT_EQ(cluster.metadata().virtualOpen(1000, old), 0);
  start();
  const std::int64_t notified = StatsRegistry::instance().getCounter("metawatch.total").value();
  bool raced = false;
  cluster.setSessionHandler(
      cltoma::lookupPath::kType, [&](std::uint32_t session, const fake_master::Bytes& request) {
        std::optional<fake_master::Bytes> answer = cluster.metadata().answer(session, request);
        if (!raced) {
          raced = true;
          EXPECT_EQ(cluster.metadata().virtualRename(1000, 1, "t", 1, "s"), 0);
          // Sent ahead of the answer, and handled before it on the same
          // connection.
          EXPECT_TRUE(master->push(fake_master::metadataChangedPacket(3, replacement, "/s", "/",
                                                                      0x20)));
          EXPECT_TRUE(eventually([&] {
            return StatsRegistry::instance().getCounter("metawatch.total").value() > notified;
          }));
        }
        return answer;
      });
  NodeResult opened;
  open(newFile(u"\\s"), "/s", 0x1, 0x1, 7, 0, nullptr, &opened);
  cluster.setSessionHandler(cltoma::lookupPath::kType, {});
  EXPECT_TRUE(raced);
  EXPECT_EQ(opened.inode, old) << "the open answered before the change";
  EXPECT_EQ(core->metadataService().getattr("/s").inode, replacement);
}

TEST_F(OpenDataHandleTest, AFailedOpenLeavesNoContextBehind) {
  const std::uint32_t inode = cluster.metadata().addFile(1, "shared", 10);
  start();
  const std::int64_t files =
      StatsRegistry::instance().getCounter("objects.WinVyrFileContext").value();
  const std::int64_t handles =
      StatsRegistry::instance().getCounter("objects.WinVyrHandleContext").value();

  CBFileInfo* missing = newFile(u"\\missing");
  CBHandleInfo* handleInfo = newHandle();
  EXPECT_THROW(openDataHandle(core->metadataService(), core->dataService(), missing, handleInfo,
                              "/missing", nullptr, 0x1, 0x1, 7, 0),
               VyrError);
  EXPECT_EQ(missing->get_UserContext(), nullptr);
  EXPECT_EQ(handleInfo->get_UserContext(), nullptr);

  // A second handle refused by another client's sharing leaves the file's
  // context as it was.
  CBFileInfo* file = newFile(u"\\shared");
  WinVyrHandleContext& first = open(file, "/shared", 0x1, 0x1, 7);
  EXPECT_EQ(cluster.metadata().virtualOpen(1000, inode, 1, 1), 0);
  handleInfo = newHandle();
  EXPECT_THROW(openDataHandle(core->metadataService(), core->dataService(), file, handleInfo,
                              "/shared", nullptr, 0x3, 0x3, 7, 0),
               VyrError);
  EXPECT_EQ(handleInfo->get_UserContext(), nullptr);
  ASSERT_EQ(getFileContext(file).handles().size(), 1u);
  EXPECT_EQ(getFileContext(file).handles().front().get(), &first);
  EXPECT_EQ(StatsRegistry::instance().getCounter("objects.WinVyrFileContext").value(), files + 1);
  EXPECT_EQ(StatsRegistry::instance().getCounter("objects.WinVyrHandleContext").value(),
            handles + 1);
}

TEST_F(OpenDataHandleTest, ADirectorySubscribesWithItsFirstListingHandleOnly) {
  const std::uint32_t directory = cluster.metadata().addDirectory(1, "dir");
  const std::uint32_t deep = cluster.metadata().addDirectory(1, "deep");
  const std::uint32_t laterInode = cluster.metadata().addDirectory(1, "later");
  cluster.metadata().addDirectory(1, "quiet");
  start();
  const std::size_t accessChecks = receivedCount(cltoma::access::kType);
  CBFileInfo* file = newFile(u"\\dir");
  WinVyrHandleContext& first = open(file, "/dir", 0x1, 0x1);
  // Not listing: no access check.
  WinVyrHandleContext& second = open(file, "/dir", 0x100, 0x100);
  EXPECT_EQ(receivedCount(cltoma::access::kType), accessChecks + 1);
  EXPECT_EQ(first.dataDescriptor(), 0u);
  EXPECT_EQ(second.dataDescriptor(), 0u);
  WinVyrFileContext& context = getFileContext(file);
  EXPECT_TRUE(context.isDirectory());
  EXPECT_EQ(context.inode(), directory);
  EXPECT_EQ(context.handles().size(), 2u);

  // A handle that may not list it (one that makes or removes it) has no use
  // for its changes; the first that may list it subscribes.
  CBFileInfo* later = newFile(u"\\later");
  open(later, "/later", 0x10000, 0x10000);
  EXPECT_EQ(receivedAfterRoundTrip(cltoma::metadataChangeSubscribe::kType), 1u);
  open(later, "/later", 0x1, 0x1);
  EXPECT_EQ(receivedAfterRoundTrip(cltoma::metadataChangeSubscribe::kType), 2u);

  config->metawatchSubtree = true;
  open(newFile(u"\\deep"), "/deep", 0x1, 0x1);
  config->metawatchSubscribeAll = true;
  open(newFile(u"\\quiet"), "/quiet", 0x1, 0x1);

  EXPECT_EQ(receivedAfterRoundTrip(cltoma::metadataChangeSubscribe::kType), 3u);
  const auto subscriptions = cluster.metadata().subscriptions(core->metadataService().sessionId());
  EXPECT_EQ(subscriptions.size(), 3u);
  EXPECT_TRUE(subscriptions.contains(directory));
  EXPECT_TRUE(subscriptions.contains(laterInode));
  EXPECT_TRUE(subscriptions.contains(deep));
  const auto requests = master->received(cltoma::metadataChangeSubscribe::kType);
  ASSERT_EQ(requests.size(), 3u);
  // Events and flags of each request: 2, then 3 for the subtree.
  const fake_master::SubscribeRequest directoryRequest =
      fake_master::decodeSubscribeRequest(requests[0].bytes);
  EXPECT_EQ(directoryRequest.events, 0x7F);
  EXPECT_EQ(directoryRequest.flags, 2);
  const fake_master::SubscribeRequest subtree =
      fake_master::decodeSubscribeRequest(requests[2].bytes);
  EXPECT_EQ(subtree.events, 0x7F);
  EXPECT_EQ(subtree.flags, 3);
}

TEST_F(OpenDataHandleTest, ARefusedSubscriptionOnlyWarns) {
  cluster.metadata().addDirectory(1, "dir");
  log.emplace();
  start();
  master->script(cltoma::metadataChangeSubscribe::kType,
                 Action::error(VyrStatus::kPermissionDenied));
  CBFileInfo* file = newFile(u"\\dir");
  open(file, "/dir", 0x1, 0x1);
  EXPECT_TRUE(getFileContext(file).isDirectory());
  // The refusal comes after the open, read by whoever reads the master's
  // answers next.
  const std::string warning =
      "[WARNING] Master server responded with an error to request for metadata change "
      "notifications: Permission denied. Metadata change notifications will not be provided.";
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> lines = log->lines();
    return std::find(lines.begin(), lines.end(), warning) != lines.end();
  }));
}

TEST_F(OpenDataHandleTest, OtherObjectsGetNeitherDescriptorNorMode) {
  cluster.metadata().addSymlink(1, "link", "target");
  start();
  CBFileInfo* file = newFile(u"\\link");
  WinVyrHandleContext& handle = open(file, "/link", 0x3, 0x3, 7, kRandomAccess);
  EXPECT_EQ(handle.dataDescriptor(), 0u);
  EXPECT_EQ(handle.mode(), 0);
  EXPECT_FALSE(getFileContext(file).isDirectory());
}

TEST_F(OpenDataHandleTest, AHandleOpensOnce) {
  cluster.metadata().addFile(1, "a", 1);
  start();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CBFileInfo* file = newFile(u"\\a");
  CBHandleInfo* handleInfo = newHandle();
  WinVyrHandleContext other;
  handleInfo->set_UserContext(&other);
  EXPECT_DEATH(openDataHandle(core->metadataService(), core->dataService(), file, handleInfo, "/a",
                              nullptr, 0x1, 0x1, 7, 0),
               "file_contexts.cc:[0-9]+ assertion failed: "
               "handleInfo->get_UserContext\\(\\) == nullptr");
  handleInfo->set_UserContext(nullptr);
}

class OldMasterTest : public OpenDataHandleTest {
 protected:
  OldMasterTest() : OpenDataHandleTest(fake_master::Version{2, 10, 1}) {}
};

TEST_F(OldMasterTest, AMasterBefore2_10_2IsNeverAskedForSubscriptions) {
  cluster.metadata().addDirectory(1, "dir");
  start();
  CBFileInfo* file = newFile(u"\\dir");
  open(file, "/dir", 0x1, 0x1);
  EXPECT_TRUE(getFileContext(file).isDirectory());
  EXPECT_EQ(receivedCount(cltoma::metadataChangeSubscribe::kType), 0u);
}

}  // namespace
