/*
 * Runs the real reader factory against a fake cluster and checks which kind of reader it hands
 * out. The last argument of makeReader selects a chunkserver reader or an object-storage reader,
 * and a read through the result shows that it is wired up. The object-storage case also needs a
 * scripted HTTP responder and master answers that say where the object is and how to reach it. The
 * last test puts the factory into the data service and reads a whole file through a descriptor.
 */
#include "fileservices/cluster_readers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "datacache/chunkserver/file_reader_vyr_fixture.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/data_service.h"
#include "fileservices/replay_log.h"
#include "objectstorage/file_reader_s3.h"
#include "support/fake_master_objects/fake_master_objects.h"
#include "support/s3/http_responder.h"
#include "support/s3/s3_server.h"

namespace file_reader_vyr_test {
namespace {

using ClusterReadersTest = FileReaderVyrTest;

TEST_F(ClusterReadersTest, ChunkserverHeldFilesGetAChunkserverReader) {
  addFile(31, kChunkSize + 10);
  ClusterReaders readers(*client, 1, 1'000'000);
  std::shared_ptr<FileReader> reader = readers.makeReader("/f", 31, 1, false);
  ASSERT_NE(dynamic_cast<FileReaderVyr*>(reader.get()), nullptr);
  EXPECT_EQ(reader->inode(), 31u);
  // The file ends 10 bytes into its second chunk, so a read of 100 bytes from kChunkSize - 5
  // crosses the boundary and stops short: 5 bytes of the first chunk and 10 of the second make 15.
  EXPECT_EQ(readChecked(*reader, kChunkSize - 5, 100, kMiB).bytesRead, 15u);
  EXPECT_EQ(reader->getStatus().kind, FileReaderStatus::kChunkserverHeld);
}

// Built before the fake cluster and destroyed after it, so that the
// cluster's servers never answer through a dead object.
struct ObjectAnswers {
  FakeMasterObjects objects;
};

// Bases are constructed left to right and destroyed in reverse, so ObjectAnswers has to stay first
// in this list to outlive the cluster.
class ClusterReadersObjectTest : protected ObjectAnswers, public ClusterReadersTest {
 protected:
  ClusterReadersObjectTest() { objects.attach(cluster); }
};

TEST_F(ClusterReadersObjectTest, ObjectStorageFilesGetAnObjectStorageReader) {
  const std::string content = objectContent("cold/f", 1000);
  ScriptedHttpResponder responder;
  responder.setDefault(HttpAnswer::object(content));
  S3ClientSettings store;
  store.endpointOverride = "127.0.0.1:" + std::to_string(responder.port());
  store.https = false;
  store.pathStyle = true;
  S3ClientCache clients(store);
  FileReaderS3::Settings readerSettings;
  readerSettings.clients = &clients;
  objects.setAccess("link", FakeAccessAnswer::grant("bucket", "", "AK", "SK", "", 10min));
  objects.setObject(32, {1000, "cold/f", "link"});

  ClusterReaders readers(*client, 1, 1'000'000, {}, readerSettings);
  std::shared_ptr<FileReader> reader = readers.makeReader("/cold/f", 32, 1, true);
  ASSERT_NE(dynamic_cast<FileReaderS3*>(reader.get()), nullptr);
  EXPECT_EQ(reader->inode(), 32u);
  std::string bytes(10, '\0');
  // Asks for the last 10 of 1000 bytes: 990 + 10 is exactly the length, so the read is full and
  // still reports the end.
  const FileReadResult result = reader->read(
      990, 10, 0, reinterpret_cast<std::uint8_t*>(bytes.data()), Timeout(std::chrono::seconds(5)));
  EXPECT_EQ(result.bytesRead, 10u);
  EXPECT_TRUE(result.endOfFile);
  EXPECT_EQ(bytes, content.substr(990));
  EXPECT_EQ(reader->getStatus().kind, FileReaderStatus::kObjectStorage);
  EXPECT_EQ(objects.accessRequests("link"), 1);
  ASSERT_EQ(responder.requests().size(), 1u);
  // Path-style addressing puts the bucket in front of the key in the request path.
  EXPECT_EQ(responder.requests()[0].target, "/bucket/cold/f");
}

TEST_F(ClusterReadersTest, TheDataServiceReadsThroughThem) {
  const std::uint32_t inode = cluster.metadata().addFile(1, "data.bin", 3 * kChunkSize);
  // The 1 is the index of the chunk that the check at the end expects to read as zeros, between
  // two chunks of pattern bytes.
  addFile(inode, 3 * kChunkSize, {1});
  vyr_test::DataPathDoubles doubles;
  DataPathFactory factory = [&doubles](MasterClient& masterClient) {
    std::unique_ptr<DataPath> dataPath = doubles.factory()(masterClient);
    // Replaces only the readers; the write cache, QoS, prefetch and chunk I/O of this data path
    // stay recording doubles.
    dataPath->readers = std::make_unique<ClusterReaders>(masterClient, 2, 1'000'000);
    return dataPath;
  };
  // The data service's reports to the master: rare, as in a real
  // configuration (0 would send them at every poll of the session).
  processConfiguration().closedFilesInterval = 10'000'000;
  processConfiguration().locksHeldInterval = 10'000'000;
  ReplayLog replayLog;
  DataService service(client.get(), &replayLog, LockSemantics::kWindows, factory);
  const std::uint64_t descriptor = service.open(inode, "/data.bin", 1, SharingInfo{}).descriptor;
  std::vector<std::uint8_t> buffer(3 * kChunkSize);
  std::uint64_t offset = 0;
  while (offset < buffer.size()) {
    // A read may return less than was asked, so the loop goes on from what it got. The size is not
    // cut to the room left, which relies on the file ending where the buffer does.
    const std::uint64_t got = service.pread(descriptor, offset, 300'000, buffer.data() + offset);
    ASSERT_GT(got, 0u);
    offset += got;
  }
  for (std::uint64_t i = 0; i < buffer.size(); ++i) {
    const std::uint8_t expected = i / kChunkSize == 1 ? 0 : patternByte(i);
    ASSERT_EQ(buffer[i], expected) << "at offset " << i;
  }
  service.release(descriptor);
}

}  // namespace
}  // namespace file_reader_vyr_test
