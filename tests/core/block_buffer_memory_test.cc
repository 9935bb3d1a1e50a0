// Where block buffers' memory comes from: pages faulted in bulk rather than
// one trap per page at the first receive into a buffer, reused while buffers
// come and go, and given back to the system once buffers settle.

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/block_buffer.h"

// ThreadSanitizer's shadow memory, four times the memory it watches, faults
// in page by page at the first write.
#if defined(__SANITIZE_THREAD__)
#define VYR_SHADOW_FAULTS_PER_PAGE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYR_SHADOW_FAULTS_PER_PAGE 1
#endif
#endif

namespace {

// Page faults taken by the calling thread from its creation; -1 when the
// kernel does not let the process count them.
class ThreadPageFaults {
 public:
  ThreadPageFaults() {
    perf_event_attr attributes{};
    attributes.size = sizeof(attributes);
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.config = PERF_COUNT_SW_PAGE_FAULTS;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
  }
  ~ThreadPageFaults() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  std::int64_t count() const {
    std::uint64_t value = 0;
    return fd_ >= 0 && ::read(fd_, &value, sizeof(value)) == sizeof(value)
               ? static_cast<std::int64_t>(value)
               : -1;
  }

 private:
  int fd_;
};

std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

constexpr int kBuffers = 512;  // 32 MiB

std::vector<BlockBuffer> madeBuffers() {
  std::vector<BlockBuffer> buffers;
  buffers.reserve(kBuffers);
  for (int i = 0; i < kBuffers; ++i) {
    buffers.push_back(BlockBuffer::uninitialized());
  }
  return buffers;
}

void fill(std::vector<BlockBuffer>& buffers) {
  for (BlockBuffer& buffer : buffers) {
    std::memset(buffer.data(), 0x5A, BlockBuffer::size());
  }
}

std::vector<BlockBuffer> filledBuffers() {
  std::vector<BlockBuffer> buffers = madeBuffers();
  fill(buffers);
  return buffers;
}

// Every page of a buffer taken one trap at a time (sixteen to a buffer) made
// the first receives of random reads spend their time in the kernel's fault
// path, side by side threads waiting for the address space's lock.
TEST(BlockBufferMemory, FreshBuffersAreFilledWithoutAFaultPerPage) {
#ifdef VYR_SHADOW_FAULTS_PER_PAGE
  GTEST_SKIP() << "the thread sanitizer's shadow memory faults in a page at a time";
#endif
  const ThreadPageFaults faults;
  std::vector<BlockBuffer> buffers = madeBuffers();
  const std::int64_t before = faults.count();
  if (before < 0) {
    GTEST_SKIP() << "the kernel does not count this thread's page faults";
  }
  fill(buffers);
  const std::int64_t taken = faults.count() - before;
  // A page in four at most: AddressSanitizer's shadow memory faults in as
  // well.
  EXPECT_LT(taken, kBuffers * 4) << "page faults filling " << kBuffers << " buffers";
  buffers.clear();
  returnFreedBlockBufferMemory(std::chrono::steady_clock::now() + kBlockBuffersSettled);
}

TEST(BlockBufferMemory, FreedMemoryIsReusedThenGivenBackOnceBuffersSettle) {
  const std::int64_t start = residentBytes();
  std::vector<BlockBuffer> buffers = filledBuffers();
  buffers.clear();
  const std::int64_t freed = residentBytes();
  // Made again, the buffers take the memory freed a moment ago.
  buffers = filledBuffers();
  EXPECT_LT(residentBytes() - freed, std::int64_t{kBuffers} * 65536 / 4);
  buffers.clear();
  ASSERT_TRUE(
      returnFreedBlockBufferMemory(std::chrono::steady_clock::now() + kBlockBuffersSettled));
  EXPECT_LT(residentBytes() - start, std::int64_t{kBuffers} * 65536 / 4)
      << "resident before " << start << ", after giving back " << residentBytes();
}

}  // namespace
