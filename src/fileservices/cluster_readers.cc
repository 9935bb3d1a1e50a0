#include "fileservices/cluster_readers.h"

#include "core/exception.h"
#include "datacache/file_reader_vyr.h"

ClusterReaders::ClusterReaders(MasterClient& masterClient, std::uint32_t stripePrefetchThreads,
                               std::uint64_t stepTimeoutUs)
    : masterClient_(masterClient), stripePrefetchService_(stripePrefetchThreads, stepTimeoutUs) {}

std::shared_ptr<FileReader> ClusterReaders::makeReader(const std::string& path, std::uint32_t inode,
                                                       std::uint8_t mode, bool inObjectStorage) {
  if (inObjectStorage) {
    throw Exception("cannot read " + path +
                    ": reading files held in object storage is not supported");
  }
  return std::make_shared<FileReaderVyr>(path, inode, mode, &masterClient_,
                                         &stripePrefetchService_);
}
