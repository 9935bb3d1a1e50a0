// Reading, writing, truncating and synchronising open files, and exchanging
// the data of two files.

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/histogram.h"
#include "core/keyed_lock_guard.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/retry_with_backoff.h"
#include "core/units.h"
#include "datacache/file_reader.h"
#include "fileservices/data_service_impl.h"
#include "fileservices/replay_log.h"
#include "fileservices/replay_log_operations.h"
#include "master/master_client.h"

namespace {

constexpr std::uint8_t kNoReadAhead = DataService::kRandomAccess | DataService::kNoCaching;

// Drops the readers prepared for a file when a change of its data ends, as
// it ends (a failed write may have left part of its bytes in the write cache).
class DropPreparedAtEnd {
 public:
  DropPreparedAtEnd(DataPathChunkPrefetch& prefetch, std::uint32_t inode)
      : prefetch_(prefetch), inode_(inode) {}
  ~DropPreparedAtEnd() { prefetch_.dropPrepared(inode_); }
  DropPreparedAtEnd(const DropPreparedAtEnd&) = delete;
  DropPreparedAtEnd& operator=(const DropPreparedAtEnd&) = delete;

 private:
  DataPathChunkPrefetch& prefetch_;
  const std::uint32_t inode_;
};

}  // namespace

void DataService::Impl::checkRange(std::uint64_t offset, std::uint64_t size) {
  if (offset >= kMaxFileOffset || size >= kMaxFileOffset) {
    throw VyrError(VyrStatus::kFileTooLarge);
  }
}

std::uint64_t DataService::Impl::readAhead(const DescriptorData& descriptor,
                                           std::uint64_t throughput) {
  if ((descriptor.mode & kNoReadAhead) != 0 || descriptor.recentReadSizes.size() < 2) {
    return 0;
  }
  std::uint64_t largest =
      *std::max_element(descriptor.recentReadSizes.begin(), descriptor.recentReadSizes.end());
  if (descriptor.recentReadSizes.size() >= 3 &&
      throughput > processConfiguration().doubleReadAheadThreshold) {
    largest *= 2;
  }
  return largest;
}

std::uint64_t DataService::Impl::pread(std::uint64_t descriptor, std::uint64_t offset,
                                       std::uint64_t size, std::uint8_t* buffer, bool* endOfFile) {
  if (endOfFile != nullptr) {
    *endOfFile = false;
  }
  ReplayLogEntry entry = replay::pread(*replayLog_, descriptor, offset, size);
  try {
    checkRange(offset, size);
    const Configuration& configuration = processConfiguration();
    const Timeout deadline{std::chrono::microseconds(configuration.requestTimeout)};
    const Stopwatch stopwatch;
    DescriptorData& record = findDescriptor(descriptor);
    const std::uint32_t inode = record.inode;
    FileLockService::IoGuard io = locks_.registerIo(inode, descriptor, offset, size, false);
    try {
      dataPath_->qos->acquire(record.nodeGroup, RequestContext::current().uid(), size, deadline);
    } catch (const Exception& e) {
      throw Exception("failed while waiting for IO assignment for reading file " + record.path, e);
    }
    // Reads of one file run side by side; what changes the file waits for
    // them, and they for it.
    KeyedLockGuard inodeLock(inodeLocks_, inode, KeyedLockGuard::Mode::kShared);

    const bool readAheadAllowed = (record.mode & kNoReadAhead) == 0;
    bool firstRead = false;
    {
      // Reads of one descriptor may run at once: its read pattern is kept
      // under the descriptors' mutex.
      MutexLock descriptorsLock(descriptorsMutex_);
      firstRead = record.readCount == 0;
      ++record.readCount;
      if (offset == record.nextOffset) {
        if (record.recentReadSizes.size() >= record.recentReadLimit) {
          record.recentReadSizes.erase(record.recentReadSizes.begin());
        }
      } else {
        record.recentReadSizes.clear();
      }
      record.recentReadSizes.push_back(size);
      record.nextOffset = offset + size;
    }
    if (readAheadAllowed && firstRead) {
      dataPath_->chunkPrefetch->enqueuePath(record.path);
    }

    DataPathWriteCache& writeCache = *dataPath_->writeCache;
    if (configuration.recentWritesCacheSize > 0 &&
        writeCache.readFromRecentWrites(inode, offset, size, reinterpret_cast<char*>(buffer))) {
      entry.finishOk();
      Histograms::instance().pread().add(stopwatch.elapsedUs());
      return size;
    }
    const std::uint64_t margin =
        readAheadAllowed ? 2 * std::uint64_t{configuration.readWindowMax} * kFlushMargin : 0;
    writeCache.flushIfReadOverlaps(inode, offset, size + margin);

    FileReader& reader = record.fileReader();
    FileReadResult result;
    // Every failure but a status; attempts 1 to 4 at once, every later one
    // after a read retry pause cut at the deadline. The pause lets the inode
    // go, so that its writes, syncs and closes need not wait for a failing
    // read; what they buffered meanwhile is flushed before the next attempt.
    const RetryRules readRetry{RetryOn::kException, {5, timings_.readRetryPause, true}};
    retryUntilDeadline(
        deadline, readRetry, &inodeLock,
        [&](std::uint32_t attempt) {
          if (attempt >= readRetry.pause.fromAttempt) {
            writeCache.flushIfReadOverlaps(inode, offset, size + margin);
          }
          const std::uint64_t throughput = reader.throughput();
          std::uint64_t ahead = 0;
          {
            MutexLock descriptorsLock(descriptorsMutex_);
            ahead = readAhead(record, throughput);
          }
          result = reader.read(offset, size, ahead, buffer,
                               Timeout(std::chrono::nanoseconds(deadline.remainingNs())));
        },
        [&](std::uint32_t attempt, const VyrFailure& failure) {
          getLogger().log(kWarning) << "Failed to read file " << record.path << " (attempt "
                                    << attempt << "): " << failure.what();
        },
        [&] {
          throw TimeoutException(record.path + " couldn't be read within " +
                                 formatDuration(configuration.requestTimeout));
        });
    if (readAheadAllowed && result.endOfFile && !configuration.prefetchEagerly) {
      dataPath_->chunkPrefetch->startPrefetch(record.path);
    }
    if (endOfFile != nullptr) {
      *endOfFile = result.endOfFile;
    }
    entry.finishOk();
    Histograms::instance().pread().add(stopwatch.elapsedUs());
    return result.bytesRead;
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

std::uint64_t DataService::Impl::pwrite(std::uint64_t descriptor, std::uint64_t offset,
                                        std::uint64_t size, const std::uint8_t* data) {
  ReplayLogEntry entry = replay::pwrite(*replayLog_, descriptor, offset, size);
  try {
    checkRange(offset, size);
    const Timeout deadline{std::chrono::microseconds(processConfiguration().requestTimeout)};
    DescriptorData& record = findDescriptor(descriptor);
    const std::uint32_t inode = record.inode;
    FileLockService::IoGuard io = locks_.registerIo(inode, descriptor, offset, size, true);
    try {
      dataPath_->qos->acquire(record.nodeGroup, RequestContext::current().uid(), size, deadline);
    } catch (const Exception& e) {
      throw Exception("failed while waiting for IO assignment for writing file " + record.path, e);
    }
    KeyedLockGuard inodeLock(inodeLocks_, inode);
    DropPreparedAtEnd dropPrepared(*dataPath_->chunkPrefetch, inode);

    // Readers may hold blocks around the written range.
    const std::uint64_t start = offset > kFlushMargin ? offset - kFlushMargin : 0;
    invalidateReaders(inode, start, offset + size + kFlushMargin - start);
    DataPathWriteCache& writeCache = *dataPath_->writeCache;
    if (!record.hasWriteStateHandle()) {
      std::unique_ptr<WriteStateHandle> handle = writeCache.createWriteHandle(inode, record.path);
      record.setWriteStateHandle(std::move(handle));
    }
    const std::uint64_t taken = writeCache.write(record.writeStateHandle(), offset, size,
                                                 reinterpret_cast<const char*>(data), deadline);
    if ((record.mode & kWriteThrough) != 0) {
      writeCache.flush(inode, DataPathWriteCache::kFlushSynchronous);
    }
    if (taken != size) {
      entry.setResult("taken", taken);
    } else {
      entry.finishOk();
    }
    return taken;
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

void DataService::Impl::ftruncate(std::uint64_t descriptor, std::uint64_t length) {
  ReplayLogEntry entry = replay::ftruncate(*replayLog_, descriptor, length);
  try {
    checkRange(length, 0);
    const Timeout deadline{std::chrono::microseconds(processConfiguration().requestTimeout)};
    DescriptorData& record = findDescriptor(descriptor);
    const std::uint32_t inode = record.inode;
    const std::string path = record.path;
    KeyedLockGuard inodeLock(inodeLocks_, inode);
    DropPreparedAtEnd dropPrepared(*dataPath_->chunkPrefetch, inode);

    invalidateReaders(inode, 0, UINT64_MAX);
    dataPath_->writeCache->flushForTruncate(inode, length);

    TruncateResult truncated;
    std::exception_ptr lastFailure;
    // Retryable statuses of the master and every other failure; attempts 1
    // and 2 at once, every later one after a whole retry pause, none started
    // past the deadline. Every pause of the truncation holds the inode, from
    // the flush above to the master's end of it: a write let in meanwhile
    // would land before the cut and be lost to it.
    const RetryRules truncateRetry{RetryOn::kRetryableStatusOrException,
                                   {3, timings_.retryPause, false}};
    retryUntilDeadline(
        deadline, truncateRetry, nullptr,
        [&](std::uint32_t) { truncated = masterClient_->truncate(inode, true, length); },
        [&](std::uint32_t attempt, const VyrFailure& failure) {
          if (const auto* error = dynamic_cast<const VyrError*>(&failure)) {
            getLogger().log(kWarning) << "Failed to truncate file, will retry (attempt " << attempt
                                      << "): " << error->what();
            lastFailure = std::make_exception_ptr(
                DataServiceException("error while trying to truncate file", error->status()));
          } else {
            getLogger().log(kWarning)
                << "Failed to truncate file " << path << ", will retry (attempt " << attempt
                << "): " << failure.what();
            lastFailure = std::current_exception();
          }
        },
        [&] {
          if (lastFailure) {
            throw DataServiceException("timeout while trying to truncate file", lastFailure);
          }
          throw DataServiceException(
              "timeout while trying to truncate file: flush took longer than expected");
        });

    if (truncated.lockId != 0) {
      prepareTruncatedChunk(inode, truncated.currentFileLength, truncated.lockId, length, deadline);
      // Retryable statuses of the master while the deadline lasts; attempts 1
      // and 2 at once, every later one after a whole retry pause. The first
      // attempt runs even past the deadline: the master holds the cut chunk
      // locked until it hears the end. The pauses hold the inode, which
      // stays cut between the truncation's two steps of the master.
      const RetryRules finishRetry{
          RetryOn::kRetryableStatus, {3, timings_.retryPause, false}, false};
      VyrStatus lastStatus = VyrStatus::kIoError;
      const auto notFinished = [&](VyrStatus status) {
        return DataServiceException("failed to finish the truncation for file " + path, status);
      };
      try {
        retryUntilDeadline(
            deadline, finishRetry, nullptr,
            [&](std::uint32_t) { masterClient_->truncateEnd(inode, length, truncated.lockId); },
            [&](std::uint32_t attempt, const VyrFailure& failure) {
              lastStatus = *failure.clusterStatus();
              if (deadline.expired()) {
                throw notFinished(lastStatus);
              }
              getLogger().log(kWarning)
                  << "Failed to finish truncation for file " << path << ", will retry (attempt "
                  << attempt << "): " << failure.what();
            },
            [&] { throw notFinished(lastStatus); });
      } catch (const VyrError& error) {
        throw notFinished(error.status());
      }
    }
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

void DataService::Impl::prepareTruncatedChunk(std::uint32_t inode, std::uint64_t previousLength,
                                              std::uint32_t lockId, std::uint64_t length,
                                              const Timeout& deadline) {
  if (length >= previousLength) {
    throw DataServiceException(
        "internal error in the truncate operation, expected currentFileLength >= " +
        std::to_string(length) +
        ", but got currentFileLength == " + std::to_string(previousLength));
  }
  const std::uint64_t chunkSize = masterClient_->chunkSize();
  const auto chunkIndex = static_cast<std::uint32_t>(length / chunkSize);
  const std::uint64_t offsetInChunk = length % chunkSize;
  const std::uint64_t count =
      std::min({previousLength - length, kFlushMargin, chunkSize - offsetInChunk});
  const std::vector<std::uint8_t> zeros(count, 0);

  std::exception_ptr lastFailure;
  const auto timedOut = [&] {
    if (lastFailure) {
      throw DataServiceException("timeout while trying to prepare data for truncation",
                                 lastFailure);
    }
    throw DataServiceException("timeout while trying to prepare data for truncation");
  };
  // Retryable statuses and every other failure; attempts 1 to 3 at once,
  // every later one after a chunk retry pause cut at the deadline. The
  // pauses hold the inode: the truncation is between its two steps of the
  // master, and the cut chunk is the master's until the second one.
  const RetryRules prepareRetry{RetryOn::kRetryableStatusOrException,
                                {4, timings_.truncateChunkRetryPause, true}};
  bool written = false;
  retryUntilDeadline(
      deadline, prepareRetry, nullptr,
      [&](std::uint32_t) {
        // Every attempt gets a writer of its own, locking under the
        // truncation's lock again; a failed one forgets that lock.
        std::unique_ptr<DataPathChunkWriter> writer;
        try {
          writer = dataPath_->chunkIo->makeChunkWriter(inode, chunkIndex, lockId, false);
          writer->addData(static_cast<std::uint32_t>(offsetInChunk),
                          static_cast<std::uint32_t>(count), zeros.data());
          writer->markFinishing();
          writer->init();
          while (!deadline.expired() && !writer->isIdle()) {
            writer->processOperations(deadline.remainingUs(), deadline);
          }
          written = writer->isIdle();
          writer->closeSet();
        } catch (const VyrFailure&) {
          if (writer != nullptr) {
            writer->clearLocked();
          }
          throw;
        }
      },
      [&](std::uint32_t attempt, const VyrFailure& failure) {
        if (const auto* error = dynamic_cast<const VyrError*>(&failure)) {
          getLogger().log(kWarning)
              << "Error while trying to prepare stripes for truncate for inode #" << inode
              << " (attempt " << attempt << "): " << error->what();
          lastFailure = std::make_exception_ptr(DataServiceException(
              "error while trying to prepare data for truncation", error->status()));
        } else {
          getLogger().log(kWarning)
              << "Exception while trying to prepare stripes for truncate for inode #" << inode
              << " (attempt " << attempt << "): " << failure.what();
          lastFailure = std::make_exception_ptr(
              DataServiceException("exception while trying to prepare data for truncation",
                                   dynamic_cast<const Exception&>(failure)));
        }
      },
      timedOut);
  // Zeros not yet written when the time ran out are no success.
  if (!written) {
    timedOut();
  }
}

bool DataService::Impl::fdatasync(std::uint64_t descriptor, std::uint8_t syncMode) {
  ReplayLogEntry entry = replay::fdatasync(*replayLog_, descriptor, syncMode);
  try {
    const DescriptorData& record = findDescriptor(descriptor);
    const std::uint32_t inode = record.inode;
    const bool writes = (record.mode & kOpenWrite) != 0;
    KeyedLockGuard inodeLock(inodeLocks_, inode);
    // A loss is told to those who wrote, or could have: never to a reader.
    bool stillBuffered = writes ? dataPath_->writeCache->flushForWriter(inode, syncMode)
                                : dataPath_->writeCache->flush(inode, syncMode);
    entry.finishOk();
    return stillBuffered;
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

void DataService::Impl::exchangeData(const std::string& lhsPath, const std::string& rhsPath) {
  ReplayLogEntry entry = replay::exchangeData(*replayLog_, lhsPath, rhsPath);
  try {
    const std::uint32_t lhs = masterClient_->lookupPath(lhsPath).inode;
    const std::uint32_t rhs = masterClient_->lookupPath(rhsPath).inode;
    if (lhs == rhs) {
      entry.finishOk();
      return;
    }
    // Lock one, try the other; when it is busy let both go and start from
    // the other one, so that two exchanges in opposite order cannot deadlock.
    std::uint32_t first = lhs;
    std::uint32_t second = rhs;
    for (;;) {
      inodeLocks_.lock(first);
      if (inodeLocks_.tryLock(second)) {
        break;
      }
      inodeLocks_.unlock(first);
      std::this_thread::yield();
      std::swap(first, second);
    }
    KeyedLockGuard firstLock(inodeLocks_, first, true);
    KeyedLockGuard secondLock(inodeLocks_, second, true);
    DropPreparedAtEnd dropFirst(*dataPath_->chunkPrefetch, first);
    DropPreparedAtEnd dropSecond(*dataPath_->chunkPrefetch, second);

    invalidateReaders(lhs, 0, UINT64_MAX);
    invalidateReaders(rhs, 0, UINT64_MAX);
    dataPath_->writeCache->flush(lhs, DataPathWriteCache::kFlushSynchronous);
    dataPath_->writeCache->flush(rhs, DataPathWriteCache::kFlushSynchronous);
    masterClient_->exchangeData(lhs, rhs);
    entry.finishOk();
  } catch (const VyrError& error) {
    entry.finishWithError(error.status());
    throw;
  }
}

bool DataService::Impl::dropReadData(std::uint32_t inode) {
  KeyedLockGuard inodeLock(inodeLocks_, inode);
  if (dataPath_->writeCache->isInodeBusy(inode)) {
    return false;
  }
  invalidateReaders(inode, 0, UINT64_MAX);
  dataPath_->chunkPrefetch->dropPrepared(inode);
  return true;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> DataService::Impl::getFileLengthLowerBounds() {
  return dataPath_->writeCache->getFileLengthLowerBounds();
}

bool DataService::Impl::holdsOpen(std::uint32_t inode) {
  MutexLock lock(descriptorsMutex_);
  return inodes_.count(inode) != 0;
}
