// The reader of a file whose data the cluster has moved to S3-compatible
// object storage. The data service builds one per open descriptor of such a
// file (its attribute flags carry 2); the chunk prefetch service may build one
// ahead of the open.
//
// A read learns where the object lies from the master (`readObject`) on the
// first read and whenever it reaches past the size known, takes bucket,
// region and credentials from `ObjectStorageAccess`, and serves the bytes
// from one prefetch buffer or from one ranged GetObject that also refills
// that buffer with read-ahead. The object size S bounds every read: bytes past
// S are never asked for, and the end of the file is reported only to a read
// that ends exactly at S.
//
// An answer of object storage that does not hold exactly the bytes asked for
// (416, a body shorter than the range, a range starting elsewhere) is a
// failure, never zeros: a wrong byte handed to a user is worse than an error.
// A failed GetObject leaves the buffer held before in place.
//
// Ownership: shared, as every `FileReader`. The master client, the access
// cache and the S3 client cache are shared and outlive the reader.
//
// Threads: the volume's workers read, invalidate and ask for the status; the
// data service's maintenance thread calls `maintain`. `readMutex_` makes
// concurrent reads of one descriptor run one after the other; only `read`
// takes it, and it is held across the master request, the access look-up and
// the GetObject. `mutex_` guards the members below and is never held across
// any of those waits: the status, invalidation and maintenance never wait for
// the master or object storage (the data service asks for the status while
// the master session's producers may wait for it). A read that finds the
// reader invalidated while it waited keeps nothing of what it fetched. Lock
// order: `readMutex_`, `mutex_`, the base's tracker mutex.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/stats_registry.h"
#include "core/thread_annotations.h"
#include "datacache/file_reader.h"
#include "objectstorage/s3_client.h"
#include "protocol/master_messages_storage.h"

class ObjectStorageAccess;
struct Configuration;

struct FileReaderS3Settings {
  // prefetch-min-request-size, prefetch-min-s3-request-size and
  // prefetch-max-request-size: the bounds of a non-zero read-ahead.
  std::uint64_t minRequestSize = 1 << 20;
  std::uint64_t minS3RequestSize = 2 << 20;
  std::uint64_t maxRequestSize = 100 << 20;
  // `maintain` drops a buffer unused for longer than this.
  std::chrono::nanoseconds bufferIdleLimit = std::chrono::seconds(2);
  // The S3 clients; the process-wide cache when null.
  S3ClientCache* clients = nullptr;
  // Monotonic nanoseconds; steadyClockNowNs when empty.
  std::function<std::int64_t()> clock;

  static FileReaderS3Settings fromConfiguration(const Configuration& configuration);
};

// One logged call of object storage: made by logAwsCallBegin, which writes
// the begin line and starts the stopwatch that the end line reports.
struct AwsCallRecord {
  Severity severity = kDebug;
  std::string call;
  Stopwatch stopwatch;
};

AwsCallRecord logAwsCallBegin(Severity severity, std::string call);
void logAwsCallSuccess(const AwsCallRecord& record, const std::string& result);
// Always at WARNING.
void logAwsCallFailure(const AwsCallRecord& record, long httpCode,
                       const std::string& exceptionName);

// The text of a failed call: its code, the server's address, request ID,
// error code and message, and the response headers, one per line.
std::string formatAwsError(const S3GetObjectOutcome& outcome);

class FileReaderS3 : public FileReader, public StatsCountable<FileReaderS3> {
 public:
  using Settings = FileReaderS3Settings;

  static std::string statsTypeName() { return "FileReaderS3"; }

  FileReaderS3(std::string path, std::uint32_t inode, std::uint8_t mode, MasterClient* masterClient,
               ObjectStorageAccess* access, Settings settings = {});
  ~FileReaderS3() override;

  // The deadline is not used: the master client and the S3 client bound
  // their own waits.
  FileReadResult read(std::uint64_t offset, std::uint64_t size, std::uint64_t readAhead,
                      std::uint8_t* buffer, const Timeout& deadline) override
      EXCLUDES(readMutex_, mutex_);
  void invalidate() override EXCLUDES(mutex_);
  void invalidateRange(std::uint64_t offset, std::uint64_t size) override EXCLUDES(mutex_);
  void maintain() override EXCLUDES(mutex_);
  FileReaderStatus getStatus() override EXCLUDES(mutex_);

 private:
  // Bytes [first, first + bytes.size()) of the object.
  struct PrefetchBuffer {
    std::uint64_t first = 0;
    std::string bytes;
    std::int64_t lastUseNs = 0;

    std::uint64_t end() const { return first + bytes.size(); }
  };

  struct Counters {
    Counters();
    Counter& requestsCount;
    Counter& requestsBytes;
    Counter& s3Count;
    Counter& s3Success;
    Counter& s3Failure;
    Counter& s3BytesRequested;
    Counter& s3BytesDownloaded;
    Counter& metadataRequests;
    Counter& hitCount;
    Counter& hitBytes;
    Counter& missCount;
    Counter& missBytes;
  };

  // One ranged GetObject of [offset, offset + length) of the object `key`;
  // throws on any answer that does not hold exactly those bytes.
  PrefetchBuffer getObject(const AwsS3AccessInfo& access, const std::string& key,
                           std::uint64_t offset, std::uint64_t length) EXCLUDES(mutex_);
  std::int64_t now() const;

  ObjectStorageAccess* const access_;
  const Settings settings_;
  static Counters& counters();

  Mutex readMutex_ ACQUIRED_BEFORE(mutex_);
  Mutex mutex_;
  std::optional<ObjectLocation> metadata_ GUARDED_BY(mutex_);
  std::shared_ptr<const AwsS3AccessInfo> accessInfo_ GUARDED_BY(mutex_);
  std::optional<PrefetchBuffer> buffer_ GUARDED_BY(mutex_);
  // Counts of `invalidate` calls and of all invalidations: a read keeps
  // what it fetched only when none that concerns it came while it waited.
  std::uint64_t invalidations_ GUARDED_BY(mutex_) = 0;
  std::uint64_t bufferInvalidations_ GUARDED_BY(mutex_) = 0;
};
