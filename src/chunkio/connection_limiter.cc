/*
 * Charges each request for connections against one shared token bucket, in full or not at all, and
 * counts what was asked beside what was granted.
 */
#include "chunkio/connection_limiter.h"

#include <utility>

#include "config/configuration.h"
#include "core/clock.h"
#include "core/stats_registry.h"

namespace {

Counter& requestsCounter = StatsRegistry::instance().getCounter("ConnectionLimiter.requests");
Counter& grantsCounter = StatsRegistry::instance().getCounter("ConnectionLimiter.grants");

}  // namespace

ConnectionLimiter& ConnectionLimiter::instance() {
  // Leaked on purpose, like the other process-wide objects of chunk I/O.
  static ConnectionLimiter& limiter = *new ConnectionLimiter(
      static_cast<double>(processConfiguration().maxSwiftReadConnectionsPerSecond),
      static_cast<double>(processConfiguration().maxSwiftReadConnectionsBurst));
  return limiter;
}

// `clock_` is declared before `bucket_`, so it is already usable when it gives the bucket its
// starting time.
ConnectionLimiter::ConnectionLimiter(double connectionsPerSecond, double burst, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steadyClockNowNs)),
      bucket_(connectionsPerSecond, burst, clock_()) {}

bool ConnectionLimiter::attempt(std::uint64_t tokens) {
  if (tokens == 0) {
    return true;
  }
  MutexLock lock(mutex_);
  // The clock is read under the mutex, so a thread that waited for it does not bring the bucket an
  // outdated time.
  bool granted = bucket_.attempt(clock_(), static_cast<double>(tokens));
  requestsCounter.add(static_cast<std::int64_t>(tokens));
  if (granted) {
    grantsCounter.add(static_cast<std::int64_t>(tokens));
  }
  return granted;
}
