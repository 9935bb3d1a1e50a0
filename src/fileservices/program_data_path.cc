/*
 * Returns a factory that, when called with a master client, builds one complete data path around
 * it. Settings are read inside that call, so a configuration must be in place by then, not when
 * the factory is made.
 */
#include "fileservices/program_data_path.h"

#include "config/configuration.h"
#include "fileservices/chunk_prefetch_service.h"
#include "fileservices/cluster_chunk_io.h"
#include "fileservices/cluster_readers.h"
#include "fileservices/cluster_write_cache.h"
#include "fileservices/qos_data_path.h"

DataPathFactory makeProgramDataPathFactory() {
  return [](MasterClient& masterClient) {
    const Configuration& configuration = processConfiguration();
    auto dataPath = std::make_unique<DataPath>();
    dataPath->chunkIo = std::make_unique<ClusterChunkIo>(masterClient);
    ObjectStorageAccess::Settings accessSettings;
    // The configured number is taken as microseconds.
    accessSettings.prefetchPeriod =
        std::chrono::microseconds(configuration.objectStorageCredentialsPrefetchPeriod);
    dataPath->readers = std::make_unique<ClusterReaders>(
        masterClient, configuration.stripePrefetchThreads,
        static_cast<std::uint64_t>(configuration.csHardReadTimeout), std::move(accessSettings),
        FileReaderS3::Settings::fromConfiguration(configuration));
    dataPath->writeCache = std::make_unique<ClusterWriteCache>(masterClient);
    dataPath->qos = std::make_unique<QosDataPath>(masterClient);
    // Built after the readers and the write cache because it takes references to both:
    // dereferencing either pointer before it is filled would be undefined behaviour.
    dataPath->chunkPrefetch = std::make_unique<ChunkPrefetchService>(
        masterClient, *dataPath->readers, *dataPath->writeCache,
        ChunkPrefetchSettings::fromConfiguration(configuration));
    return dataPath;
  };
}
