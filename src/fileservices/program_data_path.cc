#include "fileservices/program_data_path.h"

#include "config/configuration.h"
#include "core/exceptions.h"
#include "fileservices/cluster_chunk_io.h"
#include "fileservices/cluster_readers.h"
#include "fileservices/qos_data_path.h"

namespace {

// The write-back cache is not part of this build: file data cannot be
// written. Nothing is ever buffered, so the questions about buffered data
// have their true answers.
class UnbuiltWriteCache : public DataPathWriteCache {
 public:
  std::unique_ptr<WriteStateHandle> createWriteHandle(std::uint32_t, const std::string&) override {
    throw Exception("writing file data is not available: this build has no write cache");
  }
  void releaseWriteHandle(std::unique_ptr<WriteStateHandle>) override {}
  void write(WriteStateHandle&, std::uint64_t, std::uint64_t, const char*,
             const Timeout&) override {
    throw Exception("writing file data is not available: this build has no write cache");
  }
  bool flush(std::uint32_t, std::uint8_t) override { return false; }
  void flushIfReadOverlaps(std::uint32_t, std::uint64_t, std::uint64_t) override {}
  void flushForTruncate(std::uint32_t, std::uint64_t) override {}
  bool readFromRecentWrites(std::uint32_t, std::uint64_t, std::uint64_t, char*) override {
    return false;
  }
  bool isInodeBusy(std::uint32_t) override { return false; }
  void disableMtimeUpdatesOnWriteback(std::uint32_t) override {}
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds() override {
    return {};
  }
};

// The chunk prefetch service is not part of this build: no reader is ever
// prepared ahead, and opens build their own.
class UnbuiltChunkPrefetch : public DataPathChunkPrefetch {
 public:
  std::shared_ptr<FileReader> takeReader(std::uint32_t, const std::string&,
                                         std::chrono::milliseconds) override {
    return nullptr;
  }
  void markOpened(const std::string&) override {}
  void enqueuePath(const std::string&) override {}
  void startPrefetch(const std::string&) override {}
};

}  // namespace

DataPathFactory makeProgramDataPathFactory() {
  return [](MasterClient& masterClient) {
    const Configuration& configuration = processConfiguration();
    auto dataPath = std::make_unique<DataPath>();
    dataPath->chunkIo = std::make_unique<ClusterChunkIo>(masterClient);
    dataPath->readers = std::make_unique<ClusterReaders>(
        masterClient, configuration.stripePrefetchThreads,
        static_cast<std::uint64_t>(configuration.csHardReadTimeout));
    dataPath->writeCache = std::make_unique<UnbuiltWriteCache>();
    dataPath->qos = std::make_unique<QosDataPath>(masterClient);
    dataPath->chunkPrefetch = std::make_unique<UnbuiltChunkPrefetch>();
    return dataPath;
  };
}
