// The readers of the data path: builds the reader of every newly opened file
// and owns what the readers share: the stripe prefetch service whose workers
// read ahead for chunkserver-held files, and the object-storage access that
// hands out the bucket and credentials of object-storage-held files.
//
// A file held on chunkservers gets a `FileReaderVyr`; a file that the cluster
// moved to object storage (attribute flag 2) gets a `FileReaderS3`.
//
// Owned by the data service's `DataPath`, built before the services that use
// the stripe prefetch service (the chunk prefetch service takes it from
// here) and destroyed after them. `makeReader` is called from the volume's
// worker threads at once; it keeps no state of its own.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datacache/stripe_prefetch_service.h"
#include "fileservices/data_path.h"
#include "objectstorage/file_reader_s3.h"
#include "objectstorage/object_storage_access.h"

class ClusterReaders : public DataPathReaders {
 public:
  // Starts `stripePrefetchThreads` prefetch workers, each step bounded by
  // `stepTimeoutUs` (stripe-prefetch-threads and cs-hard-read-timeout), and
  // the object-storage access, which asks `masterClient` for credentials.
  ClusterReaders(MasterClient& masterClient, std::uint32_t stripePrefetchThreads,
                 std::uint64_t stepTimeoutUs, ObjectStorageAccess::Settings accessSettings = {},
                 FileReaderS3::Settings objectReaderSettings = {});

  std::shared_ptr<FileReader> makeReader(const std::string& path, std::uint32_t inode,
                                         std::uint8_t mode, bool inObjectStorage) override;

  StripePrefetchService& stripePrefetchService() { return stripePrefetchService_; }
  ObjectStorageAccess& objectStorageAccess() { return objectStorageAccess_; }

 private:
  MasterClient& masterClient_;
  const FileReaderS3::Settings objectReaderSettings_;
  StripePrefetchService stripePrefetchService_;
  ObjectStorageAccess objectStorageAccess_;
};
