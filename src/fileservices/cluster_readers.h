// The readers of the data path: builds the reader of every newly opened file
// and owns the stripe prefetch service whose workers read ahead for them.
//
// A file held on chunkservers gets a `FileReaderVyr`; a file that the cluster
// moved to object storage cannot be read yet and is refused with an
// `Exception`.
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

class ClusterReaders : public DataPathReaders {
 public:
  // Starts `stripePrefetchThreads` prefetch workers, each step bounded by
  // `stepTimeoutUs` (stripe-prefetch-threads and cs-hard-read-timeout).
  ClusterReaders(MasterClient& masterClient, std::uint32_t stripePrefetchThreads,
                 std::uint64_t stepTimeoutUs);

  std::shared_ptr<FileReader> makeReader(const std::string& path, std::uint32_t inode,
                                         std::uint8_t mode, bool inObjectStorage) override;

  StripePrefetchService& stripePrefetchService() { return stripePrefetchService_; }

 private:
  MasterClient& masterClient_;
  StripePrefetchService stripePrefetchService_;
};
