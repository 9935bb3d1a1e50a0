// `ClusterChunkIo`: the data service's chunk I/O on the cluster itself. Its
// chunk writers are `ChunkWriter`s of chunk I/O, one per truncation attempt,
// each with the stripe-writer set of that attempt; the connection cleanup is
// that of the process-wide chunkserver connection pool.
//
// Threads: any thread may make writers; a writer belongs to the thread that
// drives it.

#pragma once

#include <cstdint>
#include <memory>

#include "fileservices/data_path.h"

class MasterClient;

class ClusterChunkIo : public DataPathChunkIo {
 public:
  explicit ClusterChunkIo(MasterClient& masterClient) : masterClient_(masterClient) {}

  std::unique_ptr<DataPathChunkWriter> makeChunkWriter(std::uint32_t inode,
                                                       std::uint32_t chunkIndex,
                                                       std::uint32_t lockId,
                                                       bool noMtimeUpdate) override;
  void cleanupConnections() override;

 private:
  MasterClient& masterClient_;
};
