// `ClusterWriteCache`: the data service's write-back cache over the write
// cache of the data path, whose workers write through chunk writers to the
// cluster. A descriptor's write-state handle holds the inode's write state.
//
// Threads: as `WriteCache`, every operation from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datacache/write_cache.h"
#include "fileservices/data_path.h"

class MasterClient;

// Apart from the three operations that deal with handles, the overrides forward straight to the
// cache and add no locking or state of their own.
class ClusterWriteCache : public DataPathWriteCache {
 public:
  // Without explicit `timings` the cache runs with the default-constructed `WriteCache::Timings`.
  explicit ClusterWriteCache(MasterClient& masterClient,
                             WriteCache::Timings timings = WriteCache::Timings())
      : cache_(masterClient, std::move(timings)) {}

  std::unique_ptr<WriteStateHandle> createWriteHandle(std::uint32_t inode,
                                                      const std::string& path) override;
  // Takes the handle by value, so the caller's pointer is empty afterwards and the same handle
  // cannot be released twice through it.
  void releaseWriteHandle(std::unique_ptr<WriteStateHandle> handle) override;
  std::uint64_t write(WriteStateHandle& handle, std::uint64_t offset, std::uint64_t size,
                      const char* data, const Timeout& deadline) override;
  // The mode byte goes through unchanged, so `WriteCache` must read 0 and 1 as `kFlushSynchronous`
  // and `kFlushAsynchronous` do.
  bool flush(std::uint32_t inode, std::uint8_t mode) override { return cache_.flush(inode, mode); }
  bool flushForWriter(std::uint32_t inode, std::uint8_t mode) override {
    return cache_.flushForWriter(inode, mode);
  }
  bool writeBackAll(const Timeout& deadline) override { return cache_.writeBackAll(deadline); }
  void flushIfReadOverlaps(std::uint32_t inode, std::uint64_t offset,
                           std::uint64_t length) override {
    cache_.flushIfReadOverlaps(inode, offset, length);
  }
  void flushForTruncate(std::uint32_t inode, std::uint64_t length) override {
    cache_.flushForTruncate(inode, length);
  }
  // On false the caller has to get the whole range elsewhere, as the recent writes did not serve
  // all of it.
  bool readFromRecentWrites(std::uint32_t inode, std::uint64_t offset, std::uint64_t size,
                            char* buffer) override {
    return cache_.readFromRecentWrites(inode, offset, size,
                                       reinterpret_cast<std::uint8_t*>(buffer));
  }
  bool isInodeBusy(std::uint32_t inode) override { return cache_.isInodeBusy(inode); }
  void disableMtimeUpdatesOnWriteback(std::uint32_t inode) override {
    cache_.disableMtimeUpdatesOnWriteback(inode);
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds() override {
    return cache_.getFileLengthLowerBounds();
  }

  // The reference is valid only as long as this object lives.
  WriteCache& cache() { return cache_; }

 private:
  // Held by value, so the cache is built and destroyed together with this object.
  WriteCache cache_;
};
