/*
 * Keeps idle sockets in one list per server address. `put` appends at the back with an expiry
 * time, while `get` and `cleanup` discard stale entries from the front before anything else is
 * done with the list. A `get` that finds nothing left starts a new connection.
 */
#include "chunkio/connection_pool.h"

#include <utility>

#include "config/configuration.h"
#include "core/clock.h"
#include "core/logger.h"
#include "core/stats_registry.h"

namespace {

Counter& newCounter = StatsRegistry::instance().getCounter("ConnectionPool.get.new");
Counter& reusedCounter = StatsRegistry::instance().getCounter("ConnectionPool.get.reused");
Counter& putCounter = StatsRegistry::instance().getCounter("ConnectionPool.put");
Counter& closedCounter = StatsRegistry::instance().getCounter("ConnectionPool.closed-sockets");

}  // namespace

ConnectionPool& ConnectionPool::instance() {
  static ConnectionPool& pool = *new ConnectionPool;
  return pool;
}

ConnectionPool::ConnectionPool(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steadyClockNowNs)) {}

// Stopping at the first live entry is enough because `put` keeps each list ordered by expiry. A
// socket returned at 10 s expires at 15 s and is already dropped at exactly 15 s.
std::size_t ConnectionPool::dropExpired(std::list<PoolEntry>& entries, std::int64_t nowNs) {
  std::size_t dropped = 0;
  while (!entries.empty() && entries.front().expiresAtNs <= nowNs) {
    entries.pop_front();
    ++dropped;
  }
  return dropped;
}

AprSocket ConnectionPool::get(const NetworkAddress& address) {
  {
    MutexLock lock(mutex_);
    std::list<PoolEntry>& entries = connections_[address];
    dropExpired(entries, clock_());
    if (!entries.empty()) {
      AprSocket socket(std::move(entries.front().socket));
      entries.pop_front();
      reusedCounter.increment();
      return socket;
    }
  }
  // Reached with the mutex released, so starting a connection does not block other users of the
  // pool.
  AprSocket socket(processConfiguration().socketBufferSize);
  socket.startConnect(address);
  newCounter.increment();
  return socket;
}

void ConnectionPool::put(AprSocket connection) {
  VYR_ASSERT(connection.isConnected());
  VYR_ASSERT(connection.remoteAddress().port != 0 && connection.remoteAddress().ip != 0);
  // Copied before the socket is moved into the list, since it is the key.
  NetworkAddress address = connection.remoteAddress();
  MutexLock lock(mutex_);
  connections_[address].emplace_back(std::move(connection), clock_() + kIdleExpiryNs);
  putCounter.increment();
}

void ConnectionPool::cleanup() {
  MutexLock lock(mutex_);
  std::int64_t now = clock_();
  for (auto& [address, entries] : connections_) {
    closedCounter.add(static_cast<std::int64_t>(dropExpired(entries, now)));
  }
}
