/*
 * Adapts the opaque write-state handles of the data path interface to the raw `InodeWriteState`
 * pointers that the write cache works with. A handle is created here, passed back for writes and
 * finally released here.
 */
#include "fileservices/cluster_write_cache.h"

#include "core/logger.h"

namespace {

class CacheWriteHandle : public WriteStateHandle {
 public:
  explicit CacheWriteHandle(InodeWriteState* state) : state(state) {}
  // Not owned: destroying the handle alone does not give the state back, only `releaseWriteHandle`
  // does.
  InodeWriteState* const state;
};

}  // namespace

std::unique_ptr<WriteStateHandle> ClusterWriteCache::createWriteHandle(std::uint32_t inode,
                                                                       const std::string& path) {
  return std::make_unique<CacheWriteHandle>(cache_.createWriteHandle(inode, path));
}

void ClusterWriteCache::releaseWriteHandle(std::unique_ptr<WriteStateHandle> handle) {
  auto* cacheHandle = dynamic_cast<CacheWriteHandle*>(handle.get());
  // A null handle also ends here, since the cast then yields null.
  VYR_ASSERT(cacheHandle != nullptr);
  cache_.releaseWriteHandle(cacheHandle->state);
}

std::uint64_t ClusterWriteCache::write(WriteStateHandle& handle, std::uint64_t offset,
                                       std::uint64_t size, const char* data,
                                       const Timeout& deadline) {
  auto* cacheHandle = dynamic_cast<CacheWriteHandle*>(&handle);
  VYR_ASSERT(cacheHandle != nullptr);
  return cache_.write(cacheHandle->state, offset, size, reinterpret_cast<const std::uint8_t*>(data),
                      deadline);
}
