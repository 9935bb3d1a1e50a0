// The chunk prefetch service over a real master client and the fake master's
// metadata (look-ups recorded in order): predictions of numbered sequences,
// prepared readers taken, dropped and expired by an injected clock, the
// next file's read-ahead. Readers come from recording doubles, and at the end
// from the data path's real readers (fake chunkservers, s3rver).

#include "fileservices/chunk_prefetch_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datacache/chunkserver/file_reader_vyr_fixture.h"
#include "fileservices/cluster_readers.h"
#include "fileservices/data_path_doubles.h"
#include "objectstorage/file_reader_s3.h"
#include "support/fake_master_objects/fake_master_objects.h"
#include "support/s3/s3_server.h"

namespace {

using namespace std::chrono_literals;
using file_reader_vyr_test::kMiB;
using vyr_test::RecordingFileReader;

constexpr std::uint64_t kMaxRequest = 8 << 20;
constexpr std::uint64_t kConnectTimeoutUs = 123456;
constexpr std::int64_t kSecondNs = 1'000'000'000;

// Built before the fake cluster and destroyed after it.
struct ObjectAnswers {
  FakeMasterObjects objects;
};

class ChunkPrefetchTest : protected ObjectAnswers, public file_reader_vyr_test::FileReaderVyrTest {
 protected:
  ChunkPrefetchTest() {
    objects.attach(cluster);
    shots = cluster.metadata().addDirectory(1, "shots");
    dataPath = doubles.factory()(*client);
    before = StatsRegistry::instance().snapshot();
  }
  ~ChunkPrefetchTest() override { service.reset(); }

  ChunkPrefetchService& make(std::uint32_t files, std::string patterns = "/frame*.dpx/",
                             bool eagerly = false, DataPathReaders* readers = nullptr,
                             bool startWorker = false) {
    ChunkPrefetchService::Settings settings;
    settings.patterns = std::move(patterns);
    settings.files = files;
    settings.eagerly = eagerly;
    settings.maxRequestSize = kMaxRequest;
    settings.connectTimeoutUs = kConnectTimeoutUs;
    settings.startWorker = startWorker;
    settings.clock = [this] { return mapNow.load(); };
    service = std::make_unique<ChunkPrefetchService>(
        *client, readers ? *readers : *dataPath->readers, *dataPath->writeCache, settings);
    return *service;
  }

  std::uint32_t addFrame(const std::string& name, std::uint64_t flags = 0) {
    const std::uint32_t inode = cluster.metadata().addFile(shots, name, 1000, flags);
    inodes[name] = inode;
    return inode;
  }
  void addFrames(const std::vector<std::string>& names) {
    for (const std::string& name : names) addFrame(name);
  }

  // Reads of `name`'s first bytes are handled by the worker.
  void firstRead(const std::string& name) {
    service->enqueuePath("/shots/" + name);
    service->workerLoop();
  }

  std::shared_ptr<FileReader> take(const std::string& name,
                                   std::chrono::milliseconds wait = 100ms) {
    return service->takeReader(inodes.at(name), "/shots/" + name, wait);
  }

  // The last path components of the look-ups the master received, in order.
  std::vector<std::string> lookups() const {
    std::vector<std::string> names;
    for (const fake_master::Received& received : master->received(4407)) {
      fake_master::Reader reader(fake_master::packetPayload(received.bytes));
      reader.u32();  // message ID
      reader.u32();  // parent
      const std::string path = reader.string();
      names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
  }

  std::vector<std::string> madePaths() {
    MutexLock lock(doubles.state.mutex);
    std::vector<std::string> paths;
    for (const auto& made : doubles.state.madeReaders) paths.push_back(made.path);
    return paths;
  }

  std::shared_ptr<RecordingFileReader> madeFor(const std::string& name) {
    MutexLock lock(doubles.state.mutex);
    for (const auto& made : doubles.state.madeReaders) {
      if (made.path == "/shots/" + name) return made.reader;
    }
    return nullptr;
  }

  std::int64_t grew(const std::string& name) const {
    const auto now = StatsRegistry::instance().snapshot();
    const auto old = before.find("ChunkPrefetch." + name);
    return now.at("ChunkPrefetch." + name) - (old == before.end() ? 0 : old->second);
  }

  std::uint32_t shots = 0;
  std::map<std::string, std::uint32_t> inodes;
  std::atomic<std::int64_t> mapNow{100 * kSecondNs};
  vyr_test::DataPathDoubles doubles;
  std::unique_ptr<DataPath> dataPath;
  std::unique_ptr<ChunkPrefetchService> service;
  std::map<std::string, std::int64_t> before;
};

TEST_F(ChunkPrefetchTest, FollowsANumberedSequenceAndRemembersItsNumberMode) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0009.dpx", "frame0010.dpx", "frame0011.dpx"});
  make(3);
  firstRead("frame0007.dpx");
  // The three modes agree on 0008 and 0009 and differ after 0009.
  EXPECT_EQ(lookups(), (std::vector<std::string>{"frame0008.dpx", "frame0009.dpx", "frame000a.dpx",
                                                 "frame000A.dpx", "frame0010.dpx"}));
  EXPECT_EQ(madePaths(), (std::vector<std::string>{"/shots/frame0008.dpx", "/shots/frame0009.dpx",
                                                   "/shots/frame0010.dpx"}));
  for (const char* name : {"frame0008.dpx", "frame0009.dpx", "frame0010.dpx"}) {
    const auto reader = madeFor(name);
    EXPECT_EQ(reader->connectAheadCalls.load(), 1) << name;
    EXPECT_EQ(reader->lastConnectTimeoutUs.load(), kConnectTimeoutUs) << name;
    EXPECT_TRUE(reader->prefetches().empty()) << name;
  }
  {
    MutexLock lock(doubles.state.mutex);
    for (const auto& made : doubles.state.madeReaders) EXPECT_EQ(made.mode, 1) << made.path;
  }
  EXPECT_EQ(grew("requests.total"), 1);
  EXPECT_EQ(grew("requests.failed"), 0);
  EXPECT_EQ(grew("readers.created"), 3);

  // Within the second, the decimal mode is chosen at once: 0009 and 0010 are
  // there already, only 0011 is new.
  mapNow += kSecondNs / 2;
  firstRead("frame0008.dpx");
  EXPECT_EQ(lookups().size(), 6u);
  EXPECT_EQ(lookups().back(), "frame0011.dpx");
  EXPECT_EQ(grew("readers.created"), 4);

  // Another member of the sequence: decimal at once, no hexadecimal guesses.
  addFrames({"frame0020.dpx", "frame0021.dpx", "frame0022.dpx"});
  firstRead("frame0019.dpx");
  const std::vector<std::string> names = lookups();
  EXPECT_EQ(std::vector<std::string>(names.begin() + 6, names.end()),
            (std::vector<std::string>{"frame0020.dpx", "frame0021.dpx", "frame0022.dpx"}));

  // An open takes the prepared reader.
  const auto taken = take("frame0008.dpx");
  EXPECT_EQ(taken, madeFor("frame0008.dpx"));
  EXPECT_EQ(grew("readers.used"), 1);
  EXPECT_EQ(take("frame0008.dpx"), nullptr);  // taken already
  EXPECT_EQ(grew("readers.dropped"), 0);
}

TEST_F(ChunkPrefetchTest, ChainsStopAtTheFirstMissingFile) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0010.dpx"});
  make(7);
  firstRead("frame0007.dpx");
  EXPECT_EQ(lookups(), (std::vector<std::string>{"frame0008.dpx", "frame0009.dpx"}));
  EXPECT_EQ(grew("requests.failed"), 0);
  EXPECT_EQ(grew("readers.created"), 1);

  // A path queued twice: the second handling finds everything prepared.
  service->enqueuePath("/shots/frame0007.dpx");
  service->enqueuePath("/shots/frame0007.dpx");
  service->workerLoop();
  EXPECT_EQ(lookups().size(), 2u);
  EXPECT_EQ(grew("requests.total"), 3);

  // Names outside every pattern, and a chain whose first file is missing.
  firstRead("notes.txt");
  firstRead("frame0010.dpx");
  EXPECT_EQ(lookups().back(), "frame0011.dpx");
  EXPECT_EQ(grew("requests.failed"), 2);
}

TEST_F(ChunkPrefetchTest, NothingWithoutPatternsOrFiles) {
  addFrames({"frame0007.dpx", "frame0008.dpx"});
  make(7, "//");
  firstRead("frame0007.dpx");
  firstRead("frame0008.dpx");
  EXPECT_EQ(grew("requests.total"), 2);
  EXPECT_EQ(grew("requests.failed"), 2);
  make(0);
  firstRead("frame0007.dpx");
  EXPECT_EQ(grew("requests.total"), 2);
  EXPECT_EQ(grew("requests.failed"), 2);
  EXPECT_TRUE(lookups().empty());
}

TEST_F(ChunkPrefetchTest, TakingPreparedReaders) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0009.dpx", "frame0010.dpx"});
  make(1);
  firstRead("frame0007.dpx");
  firstRead("frame0008.dpx");

  // The name now refers to another file: the prepared reader is dropped.
  EXPECT_EQ(service->takeReader(4242, "/shots/frame0008.dpx", 100ms), nullptr);
  EXPECT_EQ(grew("readers.dropped"), 1);
  EXPECT_EQ(grew("readers.used"), 0);

  // A failed preparation, an opened path and an unknown path give none at once.
  firstRead("frame0010.dpx");  // frame0011.dpx does not exist
  EXPECT_EQ(service->takeReader(99, "/shots/frame0011.dpx", 100ms), nullptr);
  service->markOpened("/shots/other.dpx");
  EXPECT_EQ(service->takeReader(99, "/shots/other.dpx", 100ms), nullptr);
  EXPECT_EQ(service->takeReader(99, "/shots/unknown.dpx", 100ms), nullptr);
  // An open does not displace a prepared reader.
  service->markOpened("/shots/frame0009.dpx");
  EXPECT_EQ(take("frame0009.dpx"), madeFor("frame0009.dpx"));
  EXPECT_EQ(grew("readers.used"), 1);

  // A prepared reader not taken within a second is dropped.
  addFrames({"frame0011.dpx", "frame0012.dpx"});
  mapNow += kSecondNs;
  service->workerLoop();  // everything above expires, the failed 0011 too
  firstRead("frame0011.dpx");
  EXPECT_NE(madeFor("frame0012.dpx"), nullptr);
  mapNow += kSecondNs - 1;
  service->workerLoop();
  EXPECT_EQ(grew("readers.dropped"), 1);
  mapNow += 1;
  service->workerLoop();
  EXPECT_EQ(grew("readers.dropped"), 2);
  EXPECT_EQ(take("frame0012.dpx"), nullptr);
}

TEST_F(ChunkPrefetchTest, AnOpenWaitsForTheReaderBeingPrepared) {
  addFrames({"frame0007.dpx", "frame0008.dpx"});
  master->script(4407, fake_master::Action::defaultReply().after(fake_master::Duration(50)));
  make(1, "/frame*.dpx/", false, nullptr, true);
  service->enqueuePath("/shots/frame0007.dpx");
  while (lookups().empty()) std::this_thread::sleep_for(1ms);
  const auto reader = take("frame0008.dpx", 2s);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader, madeFor("frame0008.dpx"));
  EXPECT_EQ(grew("readers.used"), 1);
}

TEST_F(ChunkPrefetchTest, TheNextFilesReadAheadStartsAtTheEndOfTheCurrentOne) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0009.dpx"});
  make(2);
  firstRead("frame0007.dpx");
  service->startPrefetch("/shots/frame0009.dpx");  // nothing predicted after it
  EXPECT_EQ(grew("readers.prefetched"), 0);
  service->startPrefetch("/shots/frame0007.dpx");
  EXPECT_EQ(grew("readers.prefetched"), 1);
  EXPECT_EQ(doubles.writeCacheCalls(),
            (std::vector<std::string>{"flushIfReadOverlaps(" +
                                      std::to_string(inodes.at("frame0008.dpx")) + ", 0, " +
                                      std::to_string(kMaxRequest + 1'376'256) + ")"}));
  EXPECT_EQ(madeFor("frame0008.dpx")->prefetches(),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, kMaxRequest}}));
  EXPECT_TRUE(madeFor("frame0009.dpx")->prefetches().empty());

  // Once taken, the successor is counted but left alone.
  take("frame0008.dpx");
  service->startPrefetch("/shots/frame0007.dpx");
  EXPECT_EQ(grew("readers.prefetched"), 2);
  EXPECT_EQ(madeFor("frame0008.dpx")->prefetches().size(), 1u);
}

TEST_F(ChunkPrefetchTest, EagerPrefetchFlushesAndReadsAheadEachPreparedFile) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0009.dpx"});
  make(2, "/frame*.dpx/", true);
  firstRead("frame0007.dpx");
  EXPECT_EQ(grew("readers.prefetched"), 2);
  EXPECT_EQ(doubles.writeCacheCalls().size(), 2u);
  for (const char* name : {"frame0008.dpx", "frame0009.dpx"}) {
    EXPECT_EQ(madeFor(name)->prefetches(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, kMaxRequest}}))
        << name;
  }
}

TEST_F(ChunkPrefetchTest, WritesDropTheReaderPreparedForTheFile) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0009.dpx"});
  make(2);
  firstRead("frame0007.dpx");
  service->dropPrepared(inodes.at("frame0008.dpx"));
  EXPECT_EQ(grew("readers.dropped"), 1);
  EXPECT_EQ(take("frame0008.dpx"), nullptr);
  EXPECT_EQ(take("frame0009.dpx"), madeFor("frame0009.dpx"));
}

TEST_F(ChunkPrefetchTest, TheDataPathReadersPrepareChunkserverAndObjectStorageFiles) {
  if (!S3Server::available()) GTEST_SKIP() << "s3rver is not installed; run scripts/setup";
  S3Server store;
  store.createBucket("bucket");
  const std::string object = objectContent("frames/9", 5000);
  store.putObject("bucket", "frames/9", object);
  S3ClientSettings storeSettings;
  storeSettings.endpointOverride = store.endpoint();
  storeSettings.https = false;
  storeSettings.pathStyle = true;
  S3ClientCache clients(storeSettings);
  FileReaderS3::Settings objectReaders;
  objectReaders.clients = &clients;
  ClusterReaders readers(*client, 1, 1'000'000, {}, objectReaders);

  addFrame("frame0007.dpx");
  const std::uint32_t held = cluster.metadata().addFile(shots, "frame0008.dpx", 2 * kMiB);
  inodes["frame0008.dpx"] = held;
  addFile(held, 2 * kMiB);
  const std::uint32_t cold = addFrame("frame0009.dpx", 2);
  objects.setObject(cold, {object.size(), "frames/9", "link"});
  objects.setAccess("link", FakeAccessAnswer::grant("bucket", "", S3Server::kAccessKeyId,
                                                    S3Server::kSecret, "", 10min));
  make(2, "/frame*.dpx/", false, &readers);
  firstRead("frame0007.dpx");

  const auto chunkserverHeld = take("frame0008.dpx");
  ASSERT_NE(dynamic_cast<FileReaderVyr*>(chunkserverHeld.get()), nullptr);
  EXPECT_EQ(readChecked(*chunkserverHeld, kMiB - 100, 200).bytesRead, 200u);

  const auto objectHeld = take("frame0009.dpx");
  ASSERT_NE(dynamic_cast<FileReaderS3*>(objectHeld.get()), nullptr);
  std::string bytes(100, '\0');
  EXPECT_EQ(objectHeld
                ->read(4900, 100, 0, reinterpret_cast<std::uint8_t*>(bytes.data()),
                       Timeout(std::chrono::seconds(5)))
                .bytesRead,
            100u);
  EXPECT_EQ(bytes, object.substr(4900));
  service.reset();
}

}  // namespace
