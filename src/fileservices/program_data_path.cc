#include "fileservices/program_data_path.h"

#include "config/configuration.h"
#include "fileservices/cluster_chunk_io.h"
#include "fileservices/cluster_readers.h"
#include "fileservices/cluster_write_cache.h"
#include "fileservices/qos_data_path.h"

namespace {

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
    dataPath->writeCache = std::make_unique<ClusterWriteCache>(masterClient);
    dataPath->qos = std::make_unique<QosDataPath>(masterClient);
    dataPath->chunkPrefetch = std::make_unique<UnbuiltChunkPrefetch>();
    return dataPath;
  };
}
