/*
 * A look-up locks the map just long enough to find or build the record; the caller then works
 * under that record's own lock, so updates of one server do not hold up look-ups of others.
 */
#include "chunkio/chunkserver_registry.h"

#include <tuple>
#include <utility>

#include "core/clock.h"

ChunkserverRecord::ChunkserverRecord(const Clock& clock)
    : clock_(clock), failureStampNs_(clock_()) {}

void ChunkserverRecord::markFailed() {
  MutexLock lock(mutex_);
  failed_ = true;
  failureStampNs_ = clock_();
}

void ChunkserverRecord::clearFailed() {
  MutexLock lock(mutex_);
  // The stamp stays, so the age reported by `health` still counts from the last failure.
  failed_ = false;
}

ChunkserverRecord::Health ChunkserverRecord::health() const {
  MutexLock lock(mutex_);
  return {failed_, clock_() - failureStampNs_};
}

VyrVersion ChunkserverRecord::version() const {
  MutexLock lock(mutex_);
  return version_;
}

void ChunkserverRecord::setVersion(VyrVersion version) {
  MutexLock lock(mutex_);
  version_ = version;
}

ChunkserverRegistry& ChunkserverRegistry::instance() {
  // Leaked on purpose: records are referenced for the life of the process.
  static ChunkserverRegistry& registry = *new ChunkserverRegistry;
  return registry;
}

ChunkserverRegistry::ChunkserverRegistry(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steadyClockNowNs)) {}

ChunkserverRecord& ChunkserverRegistry::get(const NetworkAddress& address) {
  MutexLock lock(mutex_);
  auto found = records_.find(address);
  if (found == records_.end()) {
    // Built in place because a record can be neither copied nor moved; it keeps a reference to the
    // registry's own `clock_`, not to a temporary.
    found = records_
                .emplace(std::piecewise_construct, std::forward_as_tuple(address),
                         std::forward_as_tuple(clock_))
                .first;
  }
  return found->second;
}
