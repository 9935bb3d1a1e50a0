// A reader prepared ahead for a file belongs to no descriptor, so the
// invalidations of a write or truncation would not reach it: the data service
// has the chunk prefetch service drop it, and the next open builds a fresh one.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fileservices/data_service/data_service_fixture.h"

namespace data_service_test {
namespace {

TEST_F(DataServiceTest, WritesAndTruncationsDropTheReaderPreparedForTheFile) {
  startService();
  const std::uint64_t descriptor = service->open(fileA, "/a.txt", 3, SharingInfo{}).descriptor;
  auto stale = std::make_shared<vyr_test::RecordingFileReader>("/a.txt", fileA, 1);
  {
    MutexLock lock(doubles.state.mutex);
    doubles.state.prepared[fileA] = stale;
  }
  const std::uint8_t byte = 'x';
  service->pwrite(descriptor, 5, 1, &byte);
  const std::uint64_t second = service->open(fileA, "/a.txt", 1, SharingInfo{}).descriptor;
  EXPECT_EQ(doubles.readersMade(), 2u);
  EXPECT_NE(doubles.reader(1), stale);
  EXPECT_EQ(stale.use_count(), 1);

  service->ftruncate(descriptor, 3);
  {
    MutexLock lock(doubles.state.mutex);
    EXPECT_EQ(doubles.state.droppedPrepared, (std::vector<std::uint32_t>{fileA, fileA}));
  }
  service->release(second);
  service->release(descriptor);
}

}  // namespace
}  // namespace data_service_test
