// The read operations of the metadata service against the fake master: the
// attributes cache with its negative entries and case folding, lengths raised
// to the write cache's data, listings, volume statistics with quotas, the
// root kept while the master is away, status 3 invalidations, and the frame
// of the replay log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fileservices/metadata_service/metadata_service_fixture.h"
#include "protocol/master_messages_namespace.h"

namespace metadata_service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> result;
  for (const DirectoryEntry& entry : entries) {
    result.push_back(entry.name);
  }
  return result;
}

TEST_F(MetadataServiceTest, MissingPathIsAskedOnceThenAnsweredByTheNegativeEntry) {
  startService();
  startReplayLog();
  const std::int64_t negativeMisses =
      counter("MetadataService.fileAttributesCache.negative.misses");
  const std::int64_t negativeHits = counter("MetadataService.fileAttributesCache.negative.hits");

  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/missing"); }), VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/missing"); }), VyrStatus::kNoSuchFileOrDirectory);

  EXPECT_EQ(count(cltoma::lookupPath::kType), 1u);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.negative.misses"), negativeMisses + 1);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.negative.hits"), negativeHits + 1);
  const std::vector<std::string> lines = replayLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith(": getattr(path=/missing) -> ERROR status=3"));
  EXPECT_THAT(lines[1], EndsWith(": getattr(path=/missing) -> ERROR status=3"));
}

TEST_F(MetadataServiceTest, AttributesAreServedFromTheCache) {
  startService();
  const std::uint32_t file = model().addFile(1, "f", 10);
  const std::int64_t hits = counter("MetadataService.fileAttributesCache.hits");
  const std::int64_t misses = counter("MetadataService.fileAttributesCache.misses");

  EXPECT_EQ(metadata->getattr("/f").inode, file);
  EXPECT_EQ(metadata->getattr("/f").attributes.length, 10u);

  EXPECT_EQ(count(cltoma::lookupPath::kType), 1u);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.hits"), hits + 1);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.misses"), misses + 1);

  // Invalidation sends the next getattr to the master.
  metadata->invalidateAttributes("/f");
  metadata->getattr("/f");
  EXPECT_EQ(count(cltoma::lookupPath::kType), 2u);
}

TEST_F(MetadataServiceTest, WithBothAttributeTimeoutsZeroEveryCallAsks) {
  options().fileAttributesCacheTimeout = 0;
  options().negativeLookupCacheTimeout = 0;
  startService();
  model().addFile(1, "f");
  const std::int64_t hits = counter("MetadataService.fileAttributesCache.hits");
  const std::int64_t negativeHits = counter("MetadataService.fileAttributesCache.negative.hits");
  const std::int64_t misses = counter("MetadataService.fileAttributesCache.misses");

  metadata->getattr("/f");
  metadata->getattr("/f");
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/missing"); }), VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/missing"); }), VyrStatus::kNoSuchFileOrDirectory);

  EXPECT_EQ(count(cltoma::lookupPath::kType), 4u);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.hits"), hits);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.negative.hits"), negativeHits);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.misses"), misses + 2);
}

TEST_F(MetadataServiceTest, LengthsAreRaisedToTheDataTheWriteCacheHolds) {
  startService();
  const std::uint32_t buffered = model().addFile(1, "buffered", 0);
  const std::uint32_t longer = model().addFile(1, "longer", 5 * kMiB);
  setLengthLowerBounds({{buffered, kMiB}, {longer, kMiB}, {buffered, 3 * kMiB}});

  EXPECT_EQ(metadata->getattr("/buffered").attributes.length, kMiB);
  EXPECT_EQ(metadata->getattr("/longer").attributes.length, 5 * kMiB);

  std::uint64_t listedLength = 0;
  for (const DirectoryEntry& entry : metadata->readDir("/")) {
    if (entry.name == "buffered") {
      listedLength = entry.attributes.length;
    }
  }
  EXPECT_EQ(listedLength, kMiB);
}

// An open's answer may carry the length from before a write-back of this
// client's data that ended while the open was asked, and so after its data
// left the buffers: the cached length is the data's all the same, as it is
// for data buffered while the open was asked.
TEST_F(MetadataServiceTest, AnOpenedFileKeepsTheLengthOfDataBufferedBeforeOrDuringTheOpen) {
  startService();
  struct Case {
    std::uint64_t bufferedBefore;
    std::uint64_t bufferedAfter;
    std::uint64_t cached;
  };
  // The write cache's bounds: none for a length of 0.
  const auto buffered = [](std::uint32_t inode, std::uint64_t length) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> bounds;
    if (length != 0) {
      bounds.emplace_back(inode, length);
    }
    return bounds;
  };
  for (const Case& c : {Case{5, 0, 5}, Case{0, 7, 7}, Case{5, 9, 9}, Case{0, 0, 0}}) {
    const std::string name =
        "f" + std::to_string(c.bufferedBefore) + "-" + std::to_string(c.bufferedAfter);
    SCOPED_TRACE(name);
    const std::uint32_t f = model().addFile(1, name, 0);
    const Attributes answered = metadata->getattr("/" + name).attributes;
    setLengthLowerBounds(buffered(f, c.bufferedBefore));
    const MetadataService::BeforeOpen before = metadata->sampleBeforeOpen("/" + name, f);
    setLengthLowerBounds(buffered(f, c.bufferedAfter));
    metadata->cacheOpenedAttributes("/" + name, f, answered, before);
    setLengthLowerBounds({});
    EXPECT_EQ(metadata->getattr("/" + name).attributes.length, c.cached);
  }
}

// A name used far more often than the time-out: each use is answered from
// the cache and followed by an answer about the node that the name leads
// to, which the master gives by the node's inode (an open's, a setattr's
// through a descriptor or by the name, a removal's for its folder). None
// tells that the name still leads to the node: the name's answer expires at
// the time-out from the master's last answer for the name, and the name is
// asked of the master again then, however often the node is used.
TEST_F(MetadataServiceTest, UsesOfTheNodeDoNotPutOffTheExpiryOfItsName) {
  constexpr auto kLifetime = std::chrono::milliseconds(200);
  constexpr std::uint8_t kSetMtime = 0x20;
  options().fileAttributesCacheTimeout = std::chrono::microseconds(kLifetime).count();
  startService();
  const std::uint32_t file = model().addFile(1, "f", 10);
  model().addDirectory(1, "d");
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> use;
  };
  const std::vector<Case> cases = {
      {"open", "/f",
       [&] {
         // As the volume opens a file by its name.
         const std::uint32_t found = metadata->getattr("/f").inode;
         const MetadataService::BeforeOpen before = metadata->sampleBeforeOpen("/f", found);
         const OpenedDescriptor opened = dataService->open(found, "/f", 1, SharingInfo{});
         metadata->cacheOpenedAttributes("/f", opened.inode, opened.attributes, before);
         dataService->close(opened.descriptor);
         dataService->release(opened.descriptor);
       }},
      {"setattr through a descriptor", "/f",
       [&] { metadata->setattrOfInode("/f", file, kSetMtime, 0, 0, 0, 0, 100, 0); }},
      {"setattr by the name", "/f",
       [&] { metadata->setattr("/f", kSetMtime, 0, 0, 0, 0, 200, 0); }},
      {"a removal in the folder", "/d",
       [&] {
         metadata->mknod("/d/t", 0644, 0, 'f', 0);
         metadata->removeNode("/d/t", false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata->invalidateNode(c.path);
    metadata->getattr(c.path);
    const std::size_t asked = count(cltoma::lookupPath::kType);
    const auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < kLifetime * 3 / 2) {
      c.use();
      std::this_thread::sleep_for(kLifetime / 5);
    }
    metadata->getattr(c.path);
    EXPECT_GT(count(cltoma::lookupPath::kType), asked) << "the name was never asked again";
  }
}

// Data written here while a look-up or a listing was asked is in neither the
// master's answer nor the write cache's bounds taken before it; the cached
// length must still be the data's, or the kernel cuts the writer's file.
TEST_F(MetadataServiceTest, LengthsKeepDataBufferedWhileTheMasterWasAsked) {
  startService();
  setLengthLowerBounds({});
  const std::uint32_t looked = model().addFile(1, "looked", 0);
  const std::uint32_t listed = model().addFile(1, "listed", 0);
  metadata->getattr("/");

  setNextLengthLowerBounds({{}, {{looked, 9}}});
  EXPECT_EQ(metadata->getattr("/looked").attributes.length, 9u);

  setNextLengthLowerBounds({{}, {{listed, 7}}});
  std::uint64_t listedLength = 0;
  for (const DirectoryEntry& entry : metadata->readDir("/")) {
    if (entry.name == "listed") {
      listedLength = entry.attributes.length;
    }
  }
  EXPECT_EQ(listedLength, 7u);
  EXPECT_EQ(metadata->getattr("/listed").attributes.length, 7u);
}

// Two look-ups of a name race: the master answers the first before the file
// grows and the second after, and the first answer is stored first. The
// second, refused as overtaken by that entry, may not leave it answering:
// the next look-up asks again and finds the longer file.
TEST_F(MetadataServiceTest, OfTwoRacingLookUpsTheOlderAnswerDoesNotStay) {
  startService();
  setLengthLowerBounds({});
  const std::uint32_t file = model().addFile(1, "f", 100);
  metadata->getattr("/f");
  metadata->invalidateAttributes("/f");
  std::promise<void> firstAsked;
  std::atomic<bool> first{true};
  cluster.setSessionHandler(
      cltoma::lookupPath::kType, [&](std::uint32_t session, const fake_master::Bytes& request) {
        std::optional<fake_master::Bytes> answer = model().answer(session, request);
        if (first.exchange(false)) {
          model().setFileLength(file, 200);
          // The second look-up is asked meanwhile, and answered after this.
          firstAsked.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answer;
      });
  std::thread earlier([&] { EXPECT_EQ(metadata->getattr("/f").attributes.length, 100u); });
  firstAsked.get_future().wait();
  EXPECT_EQ(metadata->getattr("/f").attributes.length, 200u);
  earlier.join();
  cluster.setSessionHandler(cltoma::lookupPath::kType, {});
  EXPECT_EQ(metadata->getattr("/f").attributes.length, 200u) << "the older answer stayed";
}

TEST_F(MetadataServiceTest, CaseInsensitiveKeysShareOneEntryWithTheMastersName) {
  ignoreCase();
  startService();
  const std::uint32_t directory = model().addDirectory(1, "Dir");
  const std::uint32_t file = model().addFile(directory, "File");

  const LookupResult first = metadata->getattr("/Dir/File");
  const LookupResult second = metadata->getattr("/dir/file");

  EXPECT_EQ(count(cltoma::lookupPath::kType), 1u);
  EXPECT_EQ(second.inode, file);
  EXPECT_EQ(first.name, "File");
  EXPECT_EQ(second.name, "File");
}

TEST_F(MetadataServiceTest, CaseInsensitiveNameIsTheComponentFirstAskedWhenTheMasterGivesNone) {
  ignoreCase();
  startService();
  model().setLookupReplyVersion(1);
  const std::uint32_t directory = model().addDirectory(1, "Dir");
  model().addFile(directory, "File");

  metadata->getattr("/DIR/fILE");
  EXPECT_EQ(metadata->getattr("/dir/file").name, "fILE");
  EXPECT_EQ(count(cltoma::lookupPath::kType), 1u);
}

TEST_F(MetadataServiceTest, ListingCachesTheChildrenUnderTheirPaths) {
  startService();
  const std::uint32_t a = model().addFile(1, "a", 3);
  const std::uint32_t directory = model().addDirectory(1, "d");
  model().addFile(directory, "x", 4);

  EXPECT_THAT(names(metadata->readDir("/")), ElementsAre(".", "..", "a", "d"));
  EXPECT_THAT(names(metadata->readDir("/d")), ElementsAre(".", "..", "x"));
  const std::size_t lookups = count(cltoma::lookupPath::kType);

  EXPECT_EQ(metadata->getattr("/a").inode, a);
  EXPECT_EQ(metadata->getattr("/d/x").attributes.length, 4u);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups);
}

TEST_F(MetadataServiceTest, ListingStoresNegativeEntriesForMissingAppleDoubleCompanions) {
  options().autocacheAppleDouble = true;
  startService();
  model().addFile(1, "a");
  model().addFile(1, "._a");
  model().addFile(1, "b");

  metadata->readDir("/");
  const std::size_t lookups = count(cltoma::lookupPath::kType);

  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/._b"); }), VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups);
  // a has its companion, and ._a gets none of its own.
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/._._a"); }), VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
  metadata->getattr("/._a");
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
}

// A 429 listing in the order given, each entry a file of the model's
// attribute form.
fake_master::Bytes listingReply(const std::vector<std::string>& entryNames) {
  fake_master::Writer writer;
  writer.u32(0);  // the message ID, written in by the fake
  std::uint32_t inode = 10;
  for (const std::string& name : entryNames) {
    fake_master::Node node;
    node.type = name == "." || name == ".." ? 'd' : 'f';
    writer.u8(static_cast<std::uint8_t>(name.size()))
        .raw(fake_master::Bytes(name.begin(), name.end()))
        .u32(inode++)
        .raw(fake_master::encodeAttributes(node));
  }
  return fake_master::makePacket(matocl::getDir::kType, writer.bytes());
}

TEST_F(MetadataServiceTest, SortReaddirSortsTheNamesAfterTheLeadingDotEntries) {
  options().sortReaddir = true;
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{"..", ".", "b", "a"}, {"..", ".", "a", "b"}},
      // A "." after a name is sorted as a name.
      {{"b", ".", "a"}, {".", "a", "b"}},
      {{"c", "B", "a"}, {"B", "a", "c"}},
  };
  startService();
  for (const Case& c : cases) {
    master->script(cltoma::getDir::kType, Action::reply(listingReply(c.listed)));
    EXPECT_THAT(names(metadata->readDir("/")), ::testing::ElementsAreArray(c.shown));
  }
}

class SymbolicLinkListingTest : public MetadataServiceTest,
                                public ::testing::WithParamInterface<Version> {};

TEST_P(SymbolicLinkListingTest, DanglingLinksAreDroppedOnlyByMastersBefore5_11_0) {
  const Version version = GetParam();
  startService(version);
  const std::uint32_t target = model().addFile(1, "target", 7);
  model().addSymlink(1, "good", "/target");
  model().addSymlink(1, "dangling", "/nowhere");

  const std::vector<DirectoryEntry> entries = metadata->readDir("/");

  if (version < Version{5, 11, 0}) {
    ASSERT_THAT(names(entries), ElementsAre(".", "..", "good", "target"));
    // The link shows its target.
    EXPECT_EQ(entries[2].inode, target);
    EXPECT_EQ(entries[2].attributes.type, 'f');
    EXPECT_EQ(entries[2].attributes.length, 7u);
  } else {
    ASSERT_THAT(names(entries), ElementsAre(".", "..", "dangling", "good", "target"));
    EXPECT_EQ(entries[3].attributes.type, 'l');
  }
}

INSTANTIATE_TEST_SUITE_P(MasterVersions, SymbolicLinkListingTest,
                         ::testing::Values(Version{5, 10, 9}, Version{5, 11, 0}));

TEST_F(MetadataServiceTest, ProjectQuotaLimitsTheVolumeStatistics) {
  options().showProjectQuota = true;
  struct Case {
    std::uint64_t limit;
    std::uint64_t available;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {100 * kGiB, 70 * kGiB, 100 * kGiB},
      {20 * kGiB, 0, 30 * kGiB},
      // No limit: the cluster's figures.
      {0, kTiB, 4 * kTiB},
  };
  options().statfsCacheTimeout = 0;
  startService();
  model().setStatistics(4 * kTiB, kTiB);
  for (const Case& c : cases) {
    model().setQuota(c.limit, 30 * kGiB);
    const VyrVolumeStats stats = metadata->getStatistics("/");
    EXPECT_EQ(stats.availableSpace, c.available) << c.limit;
    EXPECT_EQ(stats.totalSpace, c.total) << c.limit;
  }
}

TEST_F(MetadataServiceTest, GroupQuotaOfTheMountedDirectoryAppliesWhenNoProjectLimit) {
  options().showProjectQuota = true;
  options().showQuota = true;
  startService();
  model().setStatistics(4 * kTiB, kTiB);
  model().setQuota(0, 30 * kGiB);
  metadata->getStatistics("/");
  // A project quota without limit, then the group quota.
  const std::vector<fake_master::Received> quotas = master->received(cltoma::getQuota::kType);
  ASSERT_EQ(quotas.size(), 2u);
}

TEST_F(MetadataServiceTest, StatisticsAreCachedForTheStatfsTimeout) {
  startService();
  model().setStatistics(4 * kTiB, kTiB);
  const VyrVolumeStats first = metadata->getStatistics("/");
  model().setStatistics(4 * kTiB, 2 * kTiB);
  EXPECT_EQ(metadata->getStatistics("/"), first);
  EXPECT_EQ(count(cltoma::fsStats::kType), 1u);

  options().statfsCacheTimeout = 0;
  EXPECT_EQ(metadata->getStatistics("/").availableSpace, 2 * kTiB);
  metadata->getStatistics("/");
  EXPECT_EQ(count(cltoma::fsStats::kType), 3u);
}

// Waits until the client has noticed that the master is gone: a lookup then
// fails for want of a session.
void waitUntilUnreachable(MasterClient& client) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      client.lookupPath("/probe");
    } catch (const MasterConnectionException&) {
      return;
    } catch (...) {
    }
  }
  FAIL() << "the master stayed reachable";
}

TEST_F(MetadataServiceTest, RootAttributesAreKeptWhileTheMasterIsUnreachable) {
  config.requestTimeout = 200'000;
  options().fileAttributesCacheTimeout = 0;
  options().negativeLookupCacheTimeout = 0;
  startService();
  const LookupResult root = metadata->getattr("/");
  ASSERT_EQ(root.inode, 1u);

  master->stop();
  waitUntilUnreachable(*client);
  startReplayLog();
  EXPECT_EQ(metadata->getattr("/"), root);
  EXPECT_THROW(metadata->getattr("/other"), MasterConnectionException);

  const std::vector<std::string> lines = replayLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith(": getattr(path=/) -> OK"));
  EXPECT_THAT(lines[1], EndsWith(": getattr(path=/other) -> EXCEPTION"));
}

TEST_F(MetadataServiceTest, RootIsNotInventedBeforeItWasSeen) {
  config.requestTimeout = 200'000;
  startService();
  master->stop();
  waitUntilUnreachable(*client);
  EXPECT_THROW(metadata->getattr("/"), MasterConnectionException);
}

TEST_F(MetadataServiceTest, StatusThreeFromTheMasterInvalidatesTheNodeFirst) {
  options().showProjectQuota = true;
  struct Case {
    const char* name;
    std::uint32_t requestType;
    std::function<void(MetadataService&)> call;
  };
  const std::vector<Case> cases = {
      {"access", cltoma::access::kType,
       [](MetadataService& service) { service.access("/d/f", 4); }},
      {"canRemoveNode", cltoma::canUnlink::kType,
       [](MetadataService& service) {
         if (service.canRemoveNode("/d/f") != VyrStatus::kNoSuchFileOrDirectory) {
           throw std::runtime_error("status 3 expected");
         }
         throw VyrError(VyrStatus::kNoSuchFileOrDirectory);
       }},
      {"project quota", cltoma::getQuota::kType,
       [](MetadataService& service) { service.getStatistics("/d/f"); }},
  };
  startService();
  const std::uint32_t directory = model().addDirectory(1, "d");
  model().addFile(directory, "f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata->getattr("/d/f");
    master->script(c.requestType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
    EXPECT_EQ(vyrStatusOf([&] { c.call(*metadata); }), VyrStatus::kNoSuchFileOrDirectory);
    const std::size_t lookups = count(cltoma::lookupPath::kType);
    metadata->getattr("/d/f");
    EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
  }

  // A listing of a directory gone since it was cached.
  metadata->getattr("/d");
  const std::size_t lookups = count(cltoma::lookupPath::kType);
  master->script(cltoma::getDir::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  EXPECT_EQ(vyrStatusOf([&] { metadata->readDir("/d"); }), VyrStatus::kNoSuchFileOrDirectory);
  metadata->getattr("/d");
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
}

TEST_F(MetadataServiceTest, CanRemoveNodeAsksTheMasterForTheRightKindOfNode) {
  startService();
  const std::uint32_t directory = model().addDirectory(1, "d");
  model().addFile(directory, "f");
  startReplayLog();

  EXPECT_EQ(metadata->canRemoveNode("/d"), VyrStatus::kDirectoryNotEmpty);
  EXPECT_EQ(metadata->canRemoveNode("/d/f"), VyrStatus::kOk);
  EXPECT_EQ(count(cltoma::canRmdir::kType), 1u);
  EXPECT_EQ(count(cltoma::canUnlink::kType), 1u);
  // The node's own lookup bypasses the cache.
  EXPECT_EQ(metadata->canRemoveNode("/d/f"), VyrStatus::kOk);
  EXPECT_EQ(count(cltoma::canUnlink::kType), 2u);
  EXPECT_THAT(replayLines().at(0), EndsWith(": canRemoveNode(path=/d) -> OK"));
}

TEST_F(MetadataServiceTest, AccessIsLoggedWithItsMask) {
  startService();
  model().addFile(1, "f");
  startReplayLog();
  metadata->access("/f", 6);
  EXPECT_EQ(count(cltoma::access::kType), 1u);
  EXPECT_THAT(replayLines().at(0), EndsWith(": access(path=/f, mask=6) -> OK"));
}

}  // namespace
}  // namespace metadata_service_test
