/*
 * Serves reads of one object from S3 and keeps the last fetched range for later reads. `read` gets
 * the object's location from the master and its credentials from the access object, copies what
 * the kept buffer holds, and lets `getObject` fetch the rest plus some read-ahead, which then
 * replaces the buffer. `readMutex_` admits one read at a time, while `mutex_` guards the kept
 * state and is free during the waits, so invalidation does not wait for a download. Two counters
 * tell a read after a wait whether its results may still be kept.
 */
#include "objectstorage/file_reader_s3.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "config/configuration.h"
#include "core/exception.h"
#include "master/master_client.h"
#include "objectstorage/object_storage_access.h"
#include "objectstorage/s3_response.h"

namespace {

constexpr std::uint64_t kBlockSize = 65536;

// offset + size, saturated: a read that far is past any object.
std::uint64_t endOf(std::uint64_t offset, std::uint64_t size) {
  // Compares against the room left, because the sum itself could wrap: offset 10 plus the largest
  // size would give 9.
  return size > std::numeric_limits<std::uint64_t>::max() - offset
             ? std::numeric_limits<std::uint64_t>::max()
             : offset + size;
}

}  // namespace

FileReaderS3Settings FileReaderS3Settings::fromConfiguration(const Configuration& configuration) {
  // Only the three request sizes come from the configuration; the other settings keep their
  // defaults.
  FileReaderS3Settings settings;
  settings.minRequestSize = configuration.prefetchMinRequestSize;
  settings.minS3RequestSize = configuration.prefetchMinS3RequestSize;
  settings.maxRequestSize = configuration.prefetchMaxRequestSize;
  return settings;
}

AwsCallRecord logAwsCallBegin(Severity severity, std::string call) {
  logText(severity, "AWS API call begins:  " + call);
  return AwsCallRecord{severity, std::move(call), Stopwatch()};
}

void logAwsCallSuccess(const AwsCallRecord& record, const std::string& result) {
  // The division drops the fraction, so 1999 ns is logged as 1 us.
  logText(record.severity, "AWS API call success: " + record.call + " -> " + result + " <" +
                               std::to_string(record.stopwatch.elapsedNs() / 1000) + " us>");
}

void logAwsCallFailure(const AwsCallRecord& record, long httpCode,
                       const std::string& exceptionName) {
  // Logged as a warning whatever severity the call began with.
  logText(kWarning, "AWS API call failure: " + record.call + " -> HTTP " +
                        std::to_string(httpCode) + ", " + exceptionName + " <" +
                        std::to_string(record.stopwatch.elapsedNs() / 1000) + " us>");
}

std::string formatAwsError(const S3GetObjectOutcome& outcome) {
  std::string text = "HTTP response code: " + std::to_string(outcome.httpCode) +
                     "\nResolved remote host IP address: " + outcome.remoteAddress +
                     "\nRequest ID: " + outcome.requestId +
                     "\nException name: " + outcome.exceptionName +
                     "\nError message: " + outcome.errorMessage + "\n" +
                     std::to_string(outcome.headers.size()) + " response headers:";
  for (const auto& [name, value] : outcome.headers) text += "\n" + name + " : " + value;
  return text;
}

FileReaderS3::Counters::Counters()
    : requestsCount(StatsRegistry::instance().getCounter("FileReaderS3.requests.count")),
      requestsBytes(StatsRegistry::instance().getCounter("FileReaderS3.requests.bytes")),
      s3Count(StatsRegistry::instance().getCounter("FileReaderS3.requests-s3.count")),
      s3Success(StatsRegistry::instance().getCounter("FileReaderS3.requests-s3.success")),
      s3Failure(StatsRegistry::instance().getCounter("FileReaderS3.requests-s3.failure")),
      s3BytesRequested(
          StatsRegistry::instance().getCounter("FileReaderS3.requests-s3.bytes-requested")),
      s3BytesDownloaded(
          StatsRegistry::instance().getCounter("FileReaderS3.requests-s3.bytes-downloaded")),
      metadataRequests(StatsRegistry::instance().getCounter("FileReaderS3.metadata-requests")),
      hitCount(StatsRegistry::instance().getCounter("FileReaderS3.prefetch-hit.count")),
      hitBytes(StatsRegistry::instance().getCounter("FileReaderS3.prefetch-hit.bytes")),
      missCount(StatsRegistry::instance().getCounter("FileReaderS3.prefetch-miss.count")),
      missBytes(StatsRegistry::instance().getCounter("FileReaderS3.prefetch-miss.bytes")) {}

FileReaderS3::Counters& FileReaderS3::counters() {
  // Built on first use and shared by all readers, so the registry is searched by name once rather
  // than on each read.
  static Counters counters;
  return counters;
}

FileReaderS3::FileReaderS3(std::string path, std::uint32_t inode, std::uint8_t mode,
                           MasterClient* masterClient, ObjectStorageAccess* access,
                           Settings settings)
    : FileReader(std::move(path), inode, mode, masterClient),
      access_(access),
      settings_(std::move(settings)) {
  StatsRegistry::instance().getCounter("FileReaderS3.created").increment();
}

FileReaderS3::~FileReaderS3() = default;

std::int64_t FileReaderS3::now() const {
  // A clock set in the settings must count nanoseconds like the steady clock, since its values are
  // stored as `lastUseNs`.
  return settings_.clock ? settings_.clock() : steadyClockNowNs();
}

FileReadResult FileReaderS3::read(std::uint64_t offset, std::uint64_t size, std::uint64_t readAhead,
                                  std::uint8_t* buffer, const Timeout& /*deadline*/) {
  Counters& count = counters();
  // Held to the end, download included, so a second read of this reader waits and can then use the
  // buffer this one leaves.
  MutexLock readLock(readMutex_);
  // The waits below run on copies: the reader's state is taken and kept
  // under `mutex_` only between them.
  std::optional<ObjectLocation> metadata;
  std::shared_ptr<const AwsS3AccessInfo> info;
  std::uint64_t invalidations;
  std::uint64_t bufferInvalidations;
  {
    MutexLock lock(mutex_);
    metadata = metadata_;
    info = accessInfo_;
    // If a counter differs from its copy after a wait, an invalidation came in between and the
    // result must not be kept.
    invalidations = invalidations_;
    bufferInvalidations = bufferInvalidations_;
  }
  // A read reaching past the known size asks the master again, so growth of the file is noticed.
  // Read-ahead is left out of the comparison and never causes this call by itself.
  if (!metadata || metadata->size < endOf(offset, size)) {
    count.metadataRequests.increment();
    metadata = masterClient_->readObject(inode_);
    // The kept access info belonged to the old location, which may have had another access name.
    info.reset();
    MutexLock lock(mutex_);
    // After an invalidation this read still uses the location it got, but the next one asks again.
    if (invalidations_ == invalidations) {
      metadata_ = metadata;
      accessInfo_.reset();
    }
  }
  std::shared_ptr<const AwsS3AccessInfo> fresh = access_->getAccessInfo(metadata->accessName);
  // The access object is asked on every read; the kept info stays in use while its access key id
  // is unchanged.
  if (!info || info->accessKeyId != fresh->accessKeyId) {
    info = std::move(fresh);
    MutexLock lock(mutex_);
    if (invalidations_ == invalidations) accessInfo_ = info;
  }

  std::uint64_t ahead = 0;
  if (!prefetchDisabled_ && readAhead != 0) {
    // The maximum wins over both minimums: a read-ahead of 1000 with minimums 4000 and 8000 and a
    // maximum of 5000 gives 5000.
    ahead = std::min(std::max({readAhead, settings_.minRequestSize, settings_.minS3RequestSize}),
                     settings_.maxRequestSize);
  }
  const std::uint64_t objectSize = metadata->size;
  // Cuts the request to the object; the order of the branches keeps the subtractions from
  // wrapping. For an object of 100 bytes and offset 60, size 50 becomes 40 with no read-ahead,
  // while size 30 with read-ahead 50 keeps its size and gets a read-ahead of 10.
  if (offset >= objectSize) {
    size = 0;
    ahead = 0;
  } else if (size > objectSize - offset) {
    size = objectSize - offset;
    ahead = 0;
  } else if (ahead > objectSize - offset - size) {
    ahead = objectSize - offset - size;
  }

  count.requestsCount.increment();
  // Counts the size after the cut but before the fetch, so a read that fails later is included.
  count.requestsBytes.add(static_cast<std::int64_t>(size));
  recordThroughput(now(), size);

  std::uint64_t fromCache = 0;
  {
    MutexLock lock(mutex_);
    if (cachingDisabled_) {
      buffer_.reset();
    } else if (buffer_ && offset >= buffer_->first && offset < buffer_->end()) {
      // Only a read that starts inside the buffer uses it. With bytes 100 to 199 kept, a read of
      // 80 at 150 takes 50 from here and leaves 30 to fetch from 200; a read at 90 takes none.
      fromCache = std::min(size, buffer_->end() - offset);
      std::memcpy(buffer, buffer_->bytes.data() + (offset - buffer_->first), fromCache);
      buffer_->lastUseNs = now();
      if (fromCache > 0) {
        count.hitCount.increment();
        count.hitBytes.add(static_cast<std::int64_t>(fromCache));
      }
    }
  }
  VYR_ASSERT(fromCache <= size);

  std::uint64_t fromS3 = 0;
  if (fromCache < size) {
    const std::uint64_t start = offset + fromCache;
    // The length covers the missing bytes and the read-ahead: for that read with a read-ahead of
    // 100 it is 150 + 80 + 100 - 200 = 130. If this throws, the old buffer stays.
    PrefetchBuffer fetched =
        getObject(*info, metadata->objectKey, start, offset + size + ahead - start);
    fromS3 = size - fromCache;
    std::memcpy(buffer + fromCache, fetched.bytes.data(), fromS3);
    count.missCount.increment();
    count.missBytes.add(static_cast<std::int64_t>(fromS3));
    // Without caching nothing is kept for a later read; after an
    // invalidation what was fetched may be older than it.
    MutexLock lock(mutex_);
    if (cachingDisabled_) {
      buffer_.reset();
    } else if (bufferInvalidations_ == bufferInvalidations) {
      // The new buffer begins at `start`, so bytes just served from the old one are no longer
      // kept.
      buffer_ = std::move(fetched);
    }
  }
  VYR_ASSERT(fromCache + fromS3 == size);
  return FileReadResult{size, offset + size == objectSize};
}

// Returns exactly `length` bytes starting at `offset` or throws. The response must pass three
// checks in turn: success, position and length. `read` calls this only when at least one byte is
// missing.
FileReaderS3::PrefetchBuffer FileReaderS3::getObject(const AwsS3AccessInfo& access,
                                                     const std::string& key, std::uint64_t offset,
                                                     std::uint64_t length) {
  Counters& count = counters();
  const S3ByteRange range{offset, length};
  const std::string& bucket = access.bucket;
  S3ClientCache& cache = settings_.clients ? *settings_.clients : S3ClientCache::instance();
  const std::shared_ptr<S3Client> client = cache.getClient(
      access.region, {access.accessKeyId, access.secretAccessKey, access.sessionToken});

  const AwsCallRecord call = logAwsCallBegin(
      kDebug, "GetObject(Bucket=" + bucket + ", Key=" + key + ", Range=" + range.header() + ")");
  count.s3Count.increment();
  count.s3BytesRequested.add(static_cast<std::int64_t>(length));
  S3GetObjectOutcome outcome = client->getObject(bucket, key, range);

  // Never returns, so the code after each check can rely on it having passed.
  auto fail = [&](const std::string& exceptionName, const std::string& text) {
    logAwsCallFailure(call, outcome.httpCode, exceptionName);
    count.s3Failure.increment();
    throw Exception(text);
  };
  if (!outcome.success) fail(outcome.exceptionName, formatAwsError(outcome));
  // A 206 must start where asked; any other success carries the object from
  // its first byte, which is what was asked only for a range starting at 0.
  const std::string* contentRange = findS3Header(outcome.headers, "content-range");
  // A 206 without a content range is refused too, as its position cannot be known.
  const bool placed = outcome.httpCode == 206 ? contentRange != nullptr &&
                                                    parseContentRangeStart(*contentRange) == offset
                                              : offset == 0;
  if (!placed) {
    fail("UnexpectedRange", "object storage did not return the requested range for " + call.call);
  }
  // `read` copies from the result without checking its size, so a short body must not get through.
  // A longer one is accepted, as when the whole object answers a range starting at 0.
  if (outcome.body.size() < length) {
    fail("IncompleteBody", "object storage sent " + std::to_string(outcome.body.size()) + " of " +
                               std::to_string(length) + " bytes for " + call.call);
  }

  logAwsCallSuccess(call, "Length=" + std::to_string(outcome.contentLength));
  count.s3Success.increment();
  // Cuts a longer body to the request, so the buffer ends where the range did: 5000 bytes received
  // for a length of 100 leave 100.
  outcome.body.resize(length);
  count.s3BytesDownloaded.add(static_cast<std::int64_t>(length));
  PrefetchBuffer fetched;
  fetched.first = offset;
  fetched.bytes = std::move(outcome.body);
  fetched.lastUseNs = now();
  return fetched;
}

void FileReaderS3::invalidate() {
  MutexLock lock(mutex_);
  // Raising both counters keeps a read under way from storing its location, credentials or bytes
  // afterwards; the read itself still completes with what it fetched.
  ++invalidations_;
  ++bufferInvalidations_;
  metadata_.reset();
  accessInfo_.reset();
  buffer_.reset();
}

void FileReaderS3::invalidateRange(std::uint64_t offset, std::uint64_t size) {
  // The location and credentials stay, since only the bytes are in doubt.
  MutexLock lock(mutex_);
  // A read under way may be fetching the range.
  if (size > 0) ++bufferInvalidations_;
  // Both ranges exclude their end. With bytes 100 to 199 kept, a change of 10 bytes at 90 or at
  // 200 leaves the buffer alone, while 11 bytes at 90 drop it.
  if (buffer_ && size > 0 && offset < buffer_->end() && endOf(offset, size) > buffer_->first) {
    buffer_.reset();
  }
}

void FileReaderS3::maintain() {
  FileReader::maintain();
  // Skips this round instead of waiting when the mutex is taken; a later call can still drop the
  // idle buffer.
  if (!mutex_.try_lock()) return;
  // Takes over the mutex that `try_lock` already holds, so that it is released on return.
  MutexLock lock(mutex_, std::adopt_lock);
  if (buffer_ && now() - buffer_->lastUseNs > settings_.bufferIdleLimit.count()) buffer_.reset();
}

FileReaderStatus FileReaderS3::getStatus() {
  FileReaderStatus status;
  status.kind = FileReaderStatus::kObjectStorage;
  status.throughput = throughput();
  status.cachingEnabled = !cachingDisabled_;
  status.prefetchEnabled = !prefetchDisabled_;
  MutexLock lock(mutex_);
  // Reads as 0 until a read has got the location, and again after `invalidate`.
  status.fileLength = metadata_ ? metadata_->size : 0;
  // Counts whole blocks only: 100000 bytes give 1, and anything below 65536 gives 0.
  status.readyBlocks = buffer_ ? buffer_->bytes.size() / kBlockSize : 0;
  return status;
}
