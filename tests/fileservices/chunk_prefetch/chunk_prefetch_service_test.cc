// The chunk prefetch service over a real master client and the fake master's
// metadata (look-ups recorded in order): predictions of numbered sequences,
// prepared readers taken, dropped and expired by an injected clock, the
// next file's read-ahead. Readers come from recording doubles, and at the end
// from the data path's real readers (fake chunkservers, s3rver).

#include "fileservices/chunk_prefetch_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chunkio/connection_event_worker.h"
#include "chunkio/connection_pool.h"
#include "core/exception.h"
#include "datacache/chunkserver/file_reader_vyr_fixture.h"
#include "datacache/write_cache.h"
#include "fileservices/cluster_readers.h"
#include "fileservices/cluster_write_cache.h"
#include "fileservices/data_path_doubles.h"
#include "objectstorage/file_reader_s3.h"
#include "protocol/master_messages_namespace.h"
#include "support/eventually.h"
#include "support/fake_master_objects/fake_master_objects.h"
#include "support/s3/s3_server.h"
#include "support/write_back_configuration.h"

namespace {

using namespace std::chrono_literals;
using file_reader_vyr_test::kMiB;
using vyr_test::RecordingFileReader;

constexpr std::uint64_t kMaxRequest = 8 << 20;
constexpr std::uint64_t kConnectTimeoutUs = 123456;
constexpr std::uint32_t kReadWindowMax = 3;
constexpr std::uint64_t kStripeMargin = 1'376'256;
constexpr std::int64_t kSecondNs = 1'000'000'000;

// The send workers of the process-wide pool stop before the sockets' library
// goes at exit.
class WorkerPoolCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    ConnectionPool::instance().cleanup();
    cleanupConnectionEventWorkerPool();
  }
};
const auto* const kWorkerPoolCleanup = ::testing::AddGlobalTestEnvironment(new WorkerPoolCleanup);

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
                             bool startWorker = false, DataPathWriteCache* writeCache = nullptr) {
    ChunkPrefetchService::Settings settings;
    settings.patterns = std::move(patterns);
    settings.files = files;
    settings.eagerly = eagerly;
    settings.maxRequestSize = kMaxRequest;
    settings.connectTimeoutUs = kConnectTimeoutUs;
    settings.readWindowMax = kReadWindowMax;
    settings.startWorker = startWorker;
    settings.clock = [this] { return mapNow.load(); };
    service = std::make_unique<ChunkPrefetchService>(
        *client, readers ? *readers : *dataPath->readers,
        writeCache ? *writeCache : *dataPath->writeCache, settings);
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
    for (const fake_master::Received& received : master->received(cltoma::lookupPath::kType)) {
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

  // The reader made last for the file.
  std::shared_ptr<RecordingFileReader> madeFor(const std::string& name) {
    MutexLock lock(doubles.state.mutex);
    for (auto it = doubles.state.madeReaders.rbegin(); it != doubles.state.madeReaders.rend();
         ++it) {
      if (it->path == "/shots/" + name) return it->reader;
    }
    return nullptr;
  }

  void setReadFlushHook(std::function<void(std::uint32_t inode)> hook) {
    MutexLock lock(doubles.state.mutex);
    doubles.state.readFlushHook = std::move(hook);
  }

  // The write cache's flushes before a read of the file's first bytes.
  std::vector<std::string> readFlushesOf(const std::string& name) {
    std::vector<std::string> flushes;
    const std::string prefix = "flushIfReadOverlaps(" + std::to_string(inodes.at(name)) + ", 0, ";
    for (const std::string& call : doubles.writeCacheCalls()) {
      if (call.rfind(prefix, 0) == 0) flushes.push_back(call.substr(prefix.size()));
    }
    return flushes;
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
  master->script(cltoma::lookupPath::kType,
                 fake_master::Action::defaultReply().after(fake_master::Duration(50)));
  make(1, "/frame*.dpx/", false, nullptr, true);
  service->enqueuePath("/shots/frame0007.dpx");
  ASSERT_TRUE(master->waitFor(cltoma::lookupPath::kType));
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
  // Preparing flushed what connecting ahead reads; the read-ahead flushes
  // what it reads.
  EXPECT_EQ(readFlushesOf("frame0008.dpx"),
            (std::vector<std::string>{std::to_string(2 * kReadWindowMax * kStripeMargin) + ")",
                                      std::to_string(kMaxRequest + kStripeMargin) + ")"}));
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
  for (const char* name : {"frame0008.dpx", "frame0009.dpx"}) {
    EXPECT_EQ(readFlushesOf(name),
              (std::vector<std::string>{std::to_string(kMaxRequest + kStripeMargin) + ")"}))
        << name;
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

// What a prepared reader fetched before a write of its file by this client
// may be older than the write: such a reader is not handed out.
TEST_F(ChunkPrefetchTest, AReaderWhoseFileIsWrittenWhileItIsPreparedIsNotHandedOut) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0009.dpx"});
  make(2);
  const std::uint32_t written = inodes.at("frame0008.dpx");
  // A write drops the file's prepared reader while the reader is being
  // prepared (the flush comes between the look-up and the connecting).
  setReadFlushHook([&](std::uint32_t inode) {
    if (inode == written) service->dropPrepared(inode);
  });
  firstRead("frame0007.dpx");
  EXPECT_EQ(madeFor("frame0008.dpx")->connectAheadCalls.load(), 1);
  EXPECT_EQ(take("frame0008.dpx"), nullptr);
  EXPECT_EQ(madeFor("frame0009.dpx"), nullptr);  // the chain stops there
  EXPECT_EQ(grew("requests.failed"), 1);

  // Once the failure has expired, a preparation without a write is handed out.
  setReadFlushHook({});
  mapNow += kSecondNs;
  service->workerLoop();
  firstRead("frame0007.dpx");
  EXPECT_EQ(take("frame0008.dpx"), madeFor("frame0008.dpx"));
}

// The flush before the next file's read-ahead concerns another file than the
// one its caller reads: it holds up no open meanwhile, and its failure fails
// neither that read nor starts the read-ahead.
TEST_F(ChunkPrefetchTest, TheNextFilesFlushHoldsUpNoOpenAndFailsNoRead) {
  addFrames({"frame0007.dpx", "frame0008.dpx", "frame0009.dpx"});
  make(2);
  firstRead("frame0007.dpx");
  const std::uint32_t next = inodes.at("frame0008.dpx");
  std::promise<void> flushed;
  std::shared_future<void> flushDone = flushed.get_future().share();
  std::atomic<bool> flushing{false};
  setReadFlushHook([&](std::uint32_t inode) {
    if (inode != next) return;
    flushing = true;
    flushDone.wait();
  });
  auto started =
      std::async(std::launch::async, [&] { service->startPrefetch("/shots/frame0007.dpx"); });
  ASSERT_TRUE(eventually([&] { return flushing.load(); }));
  // An open of the file itself takes its reader meanwhile, which then belongs
  // to the open and gets no read-ahead from here.
  auto opened = std::async(std::launch::async, [&] {
    service->markOpened("/shots/other.dpx");
    return take("frame0008.dpx");
  });
  const bool openWentOn = opened.wait_for(5s) == std::future_status::ready;
  flushed.set_value();
  started.get();
  EXPECT_TRUE(openWentOn);
  EXPECT_EQ(opened.get(), madeFor("frame0008.dpx"));
  EXPECT_TRUE(madeFor("frame0008.dpx")->prefetches().empty());

  // A flush that fails.
  mapNow += kSecondNs;
  service->workerLoop();
  setReadFlushHook({});
  firstRead("frame0007.dpx");
  const auto prepared = madeFor("frame0008.dpx");
  setReadFlushHook([&](std::uint32_t inode) {
    if (inode == next) throw Exception("/shots/frame0008.dpx couldn't be flushed within 2s");
  });
  EXPECT_NO_THROW(service->startPrefetch("/shots/frame0007.dpx"));
  EXPECT_EQ(take("frame0008.dpx"), prepared);
  EXPECT_TRUE(prepared->prefetches().empty());
}

// The data path's write cache and readers: a file that this client wrote
// and has not written back yet is prepared with what was written, and the
// preparation and the read-ahead of a file whose write-back fails leave the
// loss for the file's own writer.
TEST_F(ChunkPrefetchTest, PreparedFilesHoldWhatThisClientWrote) {
  Configuration& configuration = processConfiguration();
  configureLoopbackWriteBack(configuration);
  // The last, partial block of an open file waits 10 s for more bytes.
  configuration.maxChunkLockTime = 60'000'000;
  configuration.writeRetryTimeout = 300'000;
  chunkserver().setChunkSizeBits(file_reader_vyr_test::kChunkSizeBits);
  chunks.setNewChunkLayout(fakeCopyLocations(std::vector<FakeChunkserver*>{&chunkserver()}));
  std::atomic<std::uint32_t> unwritable{0};
  WriteCache::Timings timings;
  timings.retryPause = 20ms;
  timings.beforeWriteBack = [&](std::uint32_t inode) {
    if (inode == unwritable) throw Exception("chunkserver unreachable");
  };
  ClusterWriteCache writeCache(*client, timings);
  ClusterReaders readers(*client, 1, 1'000'000);
  // The service goes before the write cache and the readers it uses.
  struct ServiceReset {
    std::unique_ptr<ChunkPrefetchService>& service;
    ~ServiceReset() { service.reset(); }
  } serviceReset{service};

  addFrame("frame0007.dpx");
  const std::uint32_t written = cluster.metadata().addFile(shots, "frame0008.dpx", 2 * kMiB);
  inodes["frame0008.dpx"] = written;
  addFile(written, 2 * kMiB);
  unwritable = addFrame("frame0009.dpx");
  const std::string fresh(1000, 'N');
  auto handle = writeCache.createWriteHandle(written, "/shots/frame0008.dpx");
  writeCache.write(*handle, 0, fresh.size(), fresh.data(), Timeout(2s));
  auto lostHandle = writeCache.createWriteHandle(unwritable, "/shots/frame0009.dpx");
  writeCache.write(*lostHandle, 0, fresh.size(), fresh.data(), Timeout(2s));

  make(2, "/frame*.dpx/", false, &readers, false, &writeCache);
  firstRead("frame0007.dpx");
  const auto reader = take("frame0008.dpx");
  EXPECT_NE(reader, nullptr);
  if (reader != nullptr) {
    // The open's first read flushes what overlaps it, as the data service's does.
    writeCache.flushIfReadOverlaps(written, 0, 2000);
    std::string bytes(2000, '\0');
    EXPECT_EQ(
        reader->read(0, bytes.size(), 0, reinterpret_cast<std::uint8_t*>(bytes.data()), Timeout(5s))
            .bytesRead,
        bytes.size());
    EXPECT_EQ(bytes.substr(0, fresh.size()), fresh);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[1500]), file_reader_vyr_test::patternByte(1500));
  }

  // The file after it lost its data at the preparation's flush; the read
  // of frame0008 to its end starts that file's read-ahead.
  EXPECT_NO_THROW(service->startPrefetch("/shots/frame0008.dpx"));
  try {
    writeCache.flushForWriter(unwritable, DataPathWriteCache::kFlushSynchronous);
    ADD_FAILURE() << "the loss did not reach the file's writer";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("some data was lost for /shots/frame0009.dpx", 0), 0u)
        << e.what();
  }
  writeCache.releaseWriteHandle(std::move(handle));
  writeCache.releaseWriteHandle(std::move(lostHandle));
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
