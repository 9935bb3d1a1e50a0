// What the client remembers of each chunkserver: its version (written by the
// master session from the master's chunkserver list) and whether connecting
// to it failed recently, so that reads steer around it for a while.
//
// The process-wide registry creates a record on the first look-up of an
// address and never removes it, so a reference to a record stays valid for
// the life of the process. Failure stamps read the registry's clock, the
// monotonic clock unless a test gives its own.
//
// Threads: any thread. The registry's mutex guards the map; each record's
// mutex guards its fields. The registry's mutex is released before a
// record's is taken, and neither is held while taking another lock.

#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "core/mutex.h"
#include "core/network_address.h"
#include "core/version.h"

class ChunkserverRecord {
 public:
  // Monotonic nanoseconds.
  using Clock = std::function<std::int64_t()>;

  // What a reader needs to judge a server, read in one go.
  struct Health {
    bool failed;
    // Since the server was last marked failed, or since the record was made.
    std::int64_t failureStampAgeNs;
  };

  // `clock` belongs to the registry and outlives the record.
  explicit ChunkserverRecord(const Clock& clock);
  ChunkserverRecord(const ChunkserverRecord&) = delete;
  ChunkserverRecord& operator=(const ChunkserverRecord&) = delete;

  void markFailed() EXCLUDES(mutex_);
  // A connection to the server succeeded.
  void clearFailed() EXCLUDES(mutex_);
  Health health() const EXCLUDES(mutex_);

  VyrVersion version() const EXCLUDES(mutex_);
  void setVersion(VyrVersion version) EXCLUDES(mutex_);

 private:
  const Clock& clock_;
  mutable Mutex mutex_;
  VyrVersion version_ GUARDED_BY(mutex_);
  bool failed_ GUARDED_BY(mutex_) = false;
  std::int64_t failureStampNs_ GUARDED_BY(mutex_);
};

class ChunkserverRegistry {
 public:
  using Clock = ChunkserverRecord::Clock;

  // Made on first use and never destroyed.
  static ChunkserverRegistry& instance();

  explicit ChunkserverRegistry(Clock clock = {});
  ChunkserverRegistry(const ChunkserverRegistry&) = delete;
  ChunkserverRegistry& operator=(const ChunkserverRegistry&) = delete;

  // The record of `address`, made now when there is none.
  ChunkserverRecord& get(const NetworkAddress& address) EXCLUDES(mutex_);

 private:
  const Clock clock_;
  Mutex mutex_;
  std::map<NetworkAddress, ChunkserverRecord> records_ GUARDED_BY(mutex_);
};
