// Rations the extra chunkserver connections that reads open beyond their
// first (SwiftRead, reconnects) with one process-wide token bucket: the rate
// is max-swift-read-connections-per-second tokens a second, the capacity and
// the first budget max-swift-read-connections-burst tokens, both read once
// when the limiter is made. "ConnectionLimiter.requests" and
// "ConnectionLimiter.grants" add up the tokens asked for and granted.
//
// Threads: any thread; the mutex guards the bucket.

#pragma once

#include <cstdint>
#include <functional>

#include "core/mutex.h"
#include "core/token_bucket.h"

class ConnectionLimiter {
 public:
  // Monotonic nanoseconds.
  using Clock = std::function<std::int64_t()>;

  // Made on first use from the process configuration; never destroyed.
  static ConnectionLimiter& instance();

  ConnectionLimiter(double connectionsPerSecond, double burst, Clock clock = {});

  // Takes `tokens` tokens, all or none. 0 is always granted and not counted.
  bool attempt(std::uint64_t tokens) EXCLUDES(mutex_);

 private:
  const Clock clock_;
  Mutex mutex_;
  TokenBucket bucket_ GUARDED_BY(mutex_);
};
