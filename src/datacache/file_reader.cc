/*
 * Supplies what the readers share: the open-mode flags, the throughput tracker behind its own
 * mutex, and background operations that do nothing until a subclass overrides them.
 */
#include "datacache/file_reader.h"

#include <utility>

// Mode 0x08 turns off prefetching alone; 0x10 turns off both caching and prefetching.
FileReader::FileReader(std::string path, std::uint32_t inode, std::uint8_t mode,
                       MasterClient* masterClient)
    : masterClient_(masterClient),
      path_(std::move(path)),
      inode_(inode),
      cachingDisabled_((mode & kDirectReadMode) != 0),
      prefetchDisabled_((mode & (kRandomAccessMode | kDirectReadMode)) != 0),
      tracker_(kThroughputPeriodNs, kThroughputMinSpanNs) {}

FileReader::~FileReader() = default;

void FileReader::prefetch(std::uint64_t /*offset*/, std::uint64_t /*size*/) {}

void FileReader::cancelPrefetch() {}

void FileReader::invalidate() {}

void FileReader::invalidateRange(std::uint64_t /*offset*/, std::uint64_t /*size*/) {}

// False says that no work remains, so a reader without prefetching is done after one step.
bool FileReader::prefetchStep(std::uint64_t /*timeoutUs*/) { return false; }

void FileReader::connectAhead(std::uint64_t /*connectTimeoutUs*/) {}

void FileReader::maintain() {
  const std::int64_t now = steadyClockNowNs();
  MutexLock lock(trackerMutex_);
  tracker_.expire(now);
}

std::uint64_t FileReader::throughput() const {
  MutexLock lock(trackerMutex_);
  return tracker_.getThroughput();
}

void FileReader::recordThroughput(std::int64_t nowNs, std::uint64_t bytes) {
  MutexLock lock(trackerMutex_);
  tracker_.record(nowNs, bytes);
}
