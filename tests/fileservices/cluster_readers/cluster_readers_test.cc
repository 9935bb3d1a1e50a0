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

namespace file_reader_vyr_test {
namespace {

using ClusterReadersTest = FileReaderVyrTest;

TEST_F(ClusterReadersTest, ChunkserverHeldFilesGetAChunkserverReader) {
  addFile(31, kChunkSize + 10);
  ClusterReaders readers(*client, 1, 1'000'000);
  std::shared_ptr<FileReader> reader = readers.makeReader("/f", 31, 1, false);
  ASSERT_NE(dynamic_cast<FileReaderVyr*>(reader.get()), nullptr);
  EXPECT_EQ(reader->inode(), 31u);
  EXPECT_EQ(readChecked(*reader, kChunkSize - 5, 100, kMiB).bytesRead, 15u);
  EXPECT_EQ(reader->getStatus().kind, FileReaderStatus::kChunkserverHeld);
}

TEST_F(ClusterReadersTest, ObjectStorageFilesAreRefused) {
  ClusterReaders readers(*client, 1, 1'000'000);
  try {
    readers.makeReader("/cold/f", 32, 1, true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "cannot read /cold/f: reading files held in object storage is not supported");
  }
}

TEST_F(ClusterReadersTest, TheDataServiceReadsThroughThem) {
  const std::uint32_t inode = cluster.metadata().addFile(1, "data.bin", 3 * kChunkSize);
  addFile(inode, 3 * kChunkSize, {1});
  vyr_test::DataPathDoubles doubles;
  DataPathFactory factory = [&doubles](MasterClient& masterClient) {
    std::unique_ptr<DataPath> dataPath = doubles.factory()(masterClient);
    dataPath->readers = std::make_unique<ClusterReaders>(masterClient, 2, 1'000'000);
    return dataPath;
  };
  ReplayLog replayLog;
  DataService service(client.get(), &replayLog, LockSemantics::kWindows, factory);
  const std::uint64_t descriptor = service.open(inode, "/data.bin", 1, SharingInfo{}).descriptor;
  std::vector<std::uint8_t> buffer(3 * kChunkSize);
  std::uint64_t offset = 0;
  while (offset < buffer.size()) {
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
