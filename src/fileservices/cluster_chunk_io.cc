/*
 * Adapts a `ChunkWriter` and its `StripeWriterSet` to the data path's chunk-writer interface. The
 * writer lives as long as the adapter, while the set exists only between `init` and `closeSet`;
 * `isIdle` and `processOperations` need it and assert that it is there.
 */
#include "fileservices/cluster_chunk_io.h"

#include <optional>
#include <utility>

#include "chunkio/chunk_writer.h"
#include "chunkio/connection_pool.h"
#include "core/logger.h"

namespace {

class ClusterChunkWriter : public DataPathChunkWriter {
 public:
  ClusterChunkWriter(MasterClient& masterClient, std::uint32_t inode, std::uint32_t chunkIndex,
                     std::uint32_t lockId, bool noMtimeUpdate)
      : writer_(std::make_shared<ChunkWriter>(masterClient, inode, chunkIndex, lockId,
                                              noMtimeUpdate)) {}

  void addData(std::uint32_t offsetInChunk, std::uint32_t length,
               const std::uint8_t* bytes) override {
    writer_->addData(offsetInChunk, length, bytes);
  }
  void markFinishing() override { writer_->markFinishing(); }
  void init() override {
    // The old set is destroyed before `writer_->init()` runs. With `emplace` alone, its argument
    // would be evaluated first and the new set made while the old one still existed.
    set_.reset();
    set_.emplace(writer_->init());
  }
  bool isIdle() override {
    VYR_ASSERT(set_.has_value());
    return set_->isIdle();
  }
  void processOperations(std::int64_t waitUs, const Timeout& timer) override {
    VYR_ASSERT(set_.has_value());
    set_->processOperations(waitUs, timer);
  }
  // Ends only the set; the writer stays, so `init` can open another one. Without an open set this
  // does nothing.
  void closeSet() override { set_.reset(); }
  void clearLocked() override { writer_->clearLocked(); }

 private:
  std::shared_ptr<ChunkWriter> writer_;
  // Declared after the writer: closed before it goes.
  std::optional<StripeWriterSet> set_;
};

}  // namespace

std::unique_ptr<DataPathChunkWriter> ClusterChunkIo::makeChunkWriter(std::uint32_t inode,
                                                                     std::uint32_t chunkIndex,
                                                                     std::uint32_t lockId,
                                                                     bool noMtimeUpdate) {
  return std::make_unique<ClusterChunkWriter>(masterClient_, inode, chunkIndex, lockId,
                                              noMtimeUpdate);
}

void ClusterChunkIo::cleanupConnections() { ConnectionPool::instance().cleanup(); }
