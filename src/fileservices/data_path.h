// What the data service needs of the chunk I/O and caching layers below it,
// as narrow interfaces: the write-back cache, the QoS grants, the chunk
// prefetch service, the construction of file readers, the chunk writer of a
// truncation and the cleanup of the chunkserver connection pool.
//
// The data service owns one `DataPath`, built by a `DataPathFactory` from the
// master client when the service is built. The program's factory wires the
// real services; tests hand in in-memory doubles. `DataPath` keeps its
// services in the order the data service builds them (readers with the
// object-storage access and stripe prefetch service, write cache, QoS, chunk
// prefetch) and destroys them in the reverse order: each stops its own
// threads when it goes.
//
// Threads: every interface here is called from the volume's worker threads
// and the data service's maintenance thread at once, with no lock of the data
// service held, except `DataPathWriteCache::isInodeBusy`, which is asked with
// the descriptor mutex held (the write cache's lock comes after it).

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"

class FileReader;
class MasterClient;
class SpecialFile;

// The write state of one inode as one descriptor holds it: taken by the
// descriptor's first write, given back at release. Opaque to the data service.
class WriteStateHandle {
 public:
  WriteStateHandle() = default;
  WriteStateHandle(const WriteStateHandle&) = delete;
  WriteStateHandle& operator=(const WriteStateHandle&) = delete;
  virtual ~WriteStateHandle() = default;
};

// The write-back cache.
class DataPathWriteCache {
 public:
  // `flush` modes: wait until nothing of the inode is buffered, or only put
  // the inode into flush mode and return.
  static constexpr std::uint8_t kFlushSynchronous = 0;
  static constexpr std::uint8_t kFlushAsynchronous = 1;

  virtual ~DataPathWriteCache() = default;

  virtual std::unique_ptr<WriteStateHandle> createWriteHandle(std::uint32_t inode,
                                                              const std::string& path) = 0;
  virtual void releaseWriteHandle(std::unique_ptr<WriteStateHandle> handle) = 0;
  // Returns how many of the bytes it took: fewer when it failed partway
  // (those taken stay); it fails when it took none, and when the file's
  // data was lost while it ran (what it took went with it).
  virtual std::uint64_t write(WriteStateHandle& handle, std::uint64_t offset, std::uint64_t size,
                              const char* data, const Timeout& deadline) = 0;
  // Returns whether data of the inode is still buffered. A loss of the
  // inode's data is left for the file's writer.
  virtual bool flush(std::uint32_t inode, std::uint8_t mode) = 0;
  // The flush of the file's own fsync or close: as `flush`, then reports once
  // a loss of the inode's data that no such flush has reported yet.
  virtual bool flushForWriter(std::uint32_t inode, std::uint8_t mode) = 0;
  // Writes every inode's buffered data back, waiting until `deadline` at
  // most; true when all of it reached the cluster and no loss is unreported.
  virtual bool writeBackAll(const Timeout& deadline) = 0;
  virtual void flushIfReadOverlaps(std::uint32_t inode, std::uint64_t offset,
                                   std::uint64_t length) = 0;
  virtual void flushForTruncate(std::uint32_t inode, std::uint64_t length) = 0;
  // True when the recent writes of the inode served the whole read.
  virtual bool readFromRecentWrites(std::uint32_t inode, std::uint64_t offset, std::uint64_t size,
                                    char* buffer) = 0;
  // True while the inode has buffered blocks, a chunk writer, open write
  // handles, a flush request or a running write-back.
  virtual bool isInodeBusy(std::uint32_t inode) = 0;
  virtual void disableMtimeUpdatesOnWriteback(std::uint32_t inode) = 0;
  // (inode, length lower bound) of the inodes with data not yet written.
  virtual std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds() = 0;
};

// The QoS service: bandwidth grants per storage node group.
class DataPathQos {
 public:
  virtual ~DataPathQos() = default;

  // Waits until the group's limiter grants `size` bytes or the deadline
  // passes; failures are exceptions.
  virtual void acquire(const std::string& nodeGroup, std::uint32_t uid, std::uint64_t size,
                       const Timeout& deadline) = 0;
  // Drops the limiters nobody waits on.
  virtual void removeIdleLimiters() = 0;
  // The "/.-qos" control file.
  virtual std::unique_ptr<SpecialFile> createSpecialFile() = 0;
};

// The chunk prefetch service: readers prepared ahead of the opens that the
// path predictor expects.
class DataPathChunkPrefetch {
 public:
  virtual ~DataPathChunkPrefetch() = default;

  // A reader prepared for the file, waiting up to `wait` for one under way;
  // null when there is none.
  virtual std::shared_ptr<FileReader> takeReader(std::uint32_t inode, const std::string& path,
                                                 std::chrono::milliseconds wait) = 0;
  virtual void markOpened(const std::string& path) = 0;
  virtual void enqueuePath(const std::string& path) = 0;
  virtual void startPrefetch(const std::string& path) = 0;
  // Drops a reader prepared for the inode and not yet taken: the data service
  // wrote or truncated the file, and that reader belongs to no descriptor
  // whose reader would be invalidated. Called once the change is made (a
  // write is in the write cache), so that a reader being prepared meanwhile,
  // which flushes the write cache first, is not handed out either.
  virtual void dropPrepared(std::uint32_t inode) = 0;
};

// Builds the reader of a newly opened file: one reading through chunkservers
// (with the stripe prefetch service), or one reading from object storage
// (with the object-storage access), both owned behind this interface.
class DataPathReaders {
 public:
  virtual ~DataPathReaders() = default;

  virtual std::shared_ptr<FileReader> makeReader(const std::string& path, std::uint32_t inode,
                                                 std::uint8_t mode, bool inObjectStorage) = 0;
};

// The chunk writer with which a truncation zeroes the cut part of the chunk
// that ends the file, under the master's chunk lock. It lives for one
// attempt: built (locking the chunk), given the zeros, marked finishing, one
// stripe-writer set opened with `init` and driven until it is idle, then the
// set is closed. After a failure the attempt's writer forgets its lock and
// the next attempt builds a new one.
class DataPathChunkWriter {
 public:
  virtual ~DataPathChunkWriter() = default;

  virtual void addData(std::uint32_t offsetInChunk, std::uint32_t length,
                       const std::uint8_t* bytes) = 0;
  virtual void markFinishing() = 0;
  // Opens the stripe-writer set of the attempt.
  virtual void init() = 0;
  // Whether the open set wrote everything and finished its writers.
  virtual bool isIdle() = 0;
  // Drives the open set, waiting up to `waitUs`; rethrows a stored error.
  virtual void processOperations(std::int64_t waitUs, const Timeout& timer) = 0;
  // Closes the open set without finishing anything further.
  virtual void closeSet() = 0;
  // Forgets the chunk lock after a failure.
  virtual void clearLocked() = 0;
};

// The chunk I/O that the data service reaches directly.
class DataPathChunkIo {
 public:
  virtual ~DataPathChunkIo() = default;

  // Locks chunk `chunkIndex` of the file under `lockId` (that of the
  // truncation); a failed lock passes on.
  virtual std::unique_ptr<DataPathChunkWriter> makeChunkWriter(std::uint32_t inode,
                                                               std::uint32_t chunkIndex,
                                                               std::uint32_t lockId,
                                                               bool noMtimeUpdate) = 0;
  // Closes the chunkserver connection pool's expired idle sockets.
  virtual void cleanupConnections() = 0;
};

// The services of the data path, in construction order; members are
// destroyed in the reverse order.
struct DataPath {
  std::unique_ptr<DataPathChunkIo> chunkIo;
  std::unique_ptr<DataPathReaders> readers;
  std::unique_ptr<DataPathWriteCache> writeCache;
  std::unique_ptr<DataPathQos> qos;
  std::unique_ptr<DataPathChunkPrefetch> chunkPrefetch;
};

using DataPathFactory = std::function<std::unique_ptr<DataPath>(MasterClient& masterClient)>;
