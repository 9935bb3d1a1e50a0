/*
 * Picks the concrete reader for an opened file from one flag and hands it the master client plus
 * the shared service its kind needs. Callers see only a `FileReader`.
 */
#include "fileservices/cluster_readers.h"

#include <utility>

#include "datacache/file_reader_vyr.h"
#include "master/master_client.h"

ClusterReaders::ClusterReaders(MasterClient& masterClient, std::uint32_t stripePrefetchThreads,
                               std::uint64_t stepTimeoutUs,
                               ObjectStorageAccess::Settings accessSettings,
                               FileReaderS3::Settings objectReaderSettings)
    : masterClient_(masterClient),
      objectReaderSettings_(std::move(objectReaderSettings)),
      stripePrefetchService_(stripePrefetchThreads, stepTimeoutUs),
      objectStorageAccess_(
          [&masterClient](const std::string& linkKey) {
            // The capture refers to the master client itself, not to `this`, so the client must
            // outlive the object-storage access.
            return masterClient.getObjectStorageLinkAccess(linkKey);
          },
          std::move(accessSettings)) {}

std::shared_ptr<FileReader> ClusterReaders::makeReader(const std::string& path, std::uint32_t inode,
                                                       std::uint8_t mode, bool inObjectStorage) {
  if (inObjectStorage) {
    // The reader receives plain addresses of members of this object; the returned `shared_ptr`
    // does not keep them alive.
    return std::make_shared<FileReaderS3>(path, inode, mode, &masterClient_, &objectStorageAccess_,
                                          objectReaderSettings_);
  }
  return std::make_shared<FileReaderVyr>(path, inode, mode, &masterClient_,
                                         &stripePrefetchService_);
}
