// `WriteCache`: the write-back cache of file data. A write on an open file is
// copied into 64 KiB blocks held per inode and returns as soon as the data
// is in the cache; writeback worker threads later lock the chunk with the
// master and hand the blocks to a `ChunkWriter`. Memory is bounded by the
// write cache's count of block buffers and each inode's share by an
// adaptive admission window; reads see their own writes because an
// overlapping read flushes first; write-back failures that outlast
// write-retry-timeout drop the data and are reported to later writes and,
// once, to the file's own next fsync or close (`flushForWriter`), also when
// the handles that wrote the data are gone by then.
//
// The data service owns one for the life of the client. Every operation may
// be called from any thread; one mutex inside guards the cache and all inode
// states (a static one: a process has one write cache, as it has one block
// pool). It is taken before the block-buffer pool's mutex, never after, and is
// never held across a request to the master or a wait for a chunkserver.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "core/clock.h"

class MasterClient;
struct InodeWriteState;

// Fixed pauses of the workers, shortened by tests.
struct WriteCacheTimings {
  // Between two failed write-back attempts of an inode.
  std::chrono::nanoseconds retryPause{std::chrono::seconds(1)};
  // The longest wait of an idle worker.
  std::chrono::nanoseconds maxIdleWait{std::chrono::milliseconds(400)};
  // After a failure outside any inode's write-back.
  std::chrono::nanoseconds unexpectedFailurePause{std::chrono::seconds(1)};
  // Runs at the start of every write-back run (tests make workers fail).
  std::function<void(std::uint32_t inode)> beforeWriteBack;
};

class WriteCache {
 public:
  using Timings = WriteCacheTimings;

  // `flush` modes: 1 only asks for write-back; every other mode waits.
  static constexpr std::uint8_t kFlushSynchronous = 0;
  static constexpr std::uint8_t kFlushAsynchronous = 1;
  // Reads flush what lies this far around them.
  static constexpr std::uint64_t kReadOverlapMargin = 1'376'256;

  // Starts writeback-threads workers.
  explicit WriteCache(MasterClient& masterClient, Timings timings = Timings());
  WriteCache(const WriteCache&) = delete;
  WriteCache& operator=(const WriteCache&) = delete;
  // Shuts down (writing buffered data back first), then destroys.
  ~WriteCache();

  // The inode's write state, created when absent; the handle keeps it until
  // released.
  InodeWriteState* createWriteHandle(std::uint32_t inode, const std::string& path);
  void releaseWriteHandle(InodeWriteState* handle);
  // Copies the bytes into the inode's blocks, waiting for admission of each
  // 64 KiB piece until `deadline`, and returns how many it took: all of them,
  // or, when a piece fails after some were taken, those before it (they stay
  // and are written back). It fails when it took nothing, and when the
  // inode's data was lost while it ran (what it took went with it):
  // WriteCacheException "some data was previously lost for " + path when
  // that stopped it, "some data was lost for " + path when it took every
  // piece before, with the status of the loss.
  std::uint64_t write(InodeWriteState* handle, std::uint64_t offset, std::uint64_t size,
                      const std::uint8_t* data, const Timeout& deadline);
  // Starts (mode 1) or awaits the write-back of the inode's buffered data;
  // returns whether the inode still holds buffered blocks or a chunk writer.
  // A loss of the inode's data is left for the file's writer to hear of.
  bool flush(std::uint32_t inode, std::uint8_t mode);
  // The flush of the file's own fsync or close: as `flush`, then a loss of the
  // inode's data that no such flush has reported yet is reported, once:
  // WriteCacheException "some data was lost for " + path, with the status of
  // the loss.
  bool flushForWriter(std::uint32_t inode, std::uint8_t mode);
  // The client stops before its files are closed: asks for the write-back
  // of every inode's buffered data and waits until none is left or
  // `deadline` passes; from then on a failed write-back loses its data at
  // once instead of being retried. True when everything reached the cluster
  // and no loss is left that a writer has not been told of.
  bool writeBackAll(const Timeout& deadline);
  void flushIfReadOverlaps(std::uint32_t inode, std::uint64_t offset, std::uint64_t size);
  void flushForTruncate(std::uint32_t inode, std::uint64_t newLength);
  void disableMtimeUpdatesOnWriteback(std::uint32_t inode);
  // (inode, highest end written) of the inodes with data not yet written.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds();
  bool isInodeBusy(std::uint32_t inode);
  // True when the inode's recent writes served the whole read.
  bool readFromRecentWrites(std::uint32_t inode, std::uint64_t offset, std::uint64_t size,
                            std::uint8_t* destination);
  // Refuses new handles and writes, lets the workers write everything back
  // and joins them. Also run by the destructor.
  void shutdown();

  static BlockBufferPool& getBlockBufferPool() { return writeCacheBlockBufferPool(); }

 private:
  class Implementation;
  std::unique_ptr<Implementation> pimpl_;
};
