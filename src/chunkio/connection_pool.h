// Idle chunkserver connections kept for a short while, so that the next
// block reader or writer for the same server reuses one instead of
// connecting again. One process-wide pool; sockets are handed out oldest
// first, and each lives in the pool for 5 s after it was returned. Expired
// sockets are closed by the next `get` for their server or by `cleanup`,
// which the data service's maintenance thread runs every 300 ms.
//
// Callers return a socket only when it is connected, no request on it is
// unanswered and it was active recently; otherwise they close it themselves.
//
// Threads: any thread. The mutex guards the map and its lists; new
// connections are started outside it. Expiry reads the pool's clock, the
// monotonic clock unless a test gives its own.

#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "core/mutex.h"
#include "core/network_address.h"
#include "core/stats_countable.h"
#include "net/apr_socket.h"

class ConnectionPool {
 public:
  // Monotonic nanoseconds.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int64_t kIdleExpiryNs = 5'000'000'000;

  // One idle connection and the moment it expires.
  class PoolEntry : public StatsCountable<PoolEntry> {
   public:
    static std::string statsTypeName() { return "ConnectionPool::PoolEntry"; }

    PoolEntry(AprSocket socket, std::int64_t expiresAtNs)
        : socket(std::move(socket)), expiresAtNs(expiresAtNs) {}

    AprSocket socket;
    std::int64_t expiresAtNs;
  };

  // Made on first use and never destroyed: the sockets still idle at exit
  // close with the process.
  static ConnectionPool& instance();

  explicit ConnectionPool(Clock clock = {});
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The oldest idle connection to `address`, connected; otherwise a new
  // socket whose non-blocking connect has started (and may have completed).
  // Failures to create the socket or start the connect pass unchanged.
  AprSocket get(const NetworkAddress& address) EXCLUDES(mutex_);
  // Takes a connected socket back for 5 s.
  void put(AprSocket connection) EXCLUDES(mutex_);
  // Closes every expired idle socket.
  void cleanup() EXCLUDES(mutex_);

 private:
  // Drops the expired entries at the front of `entries`; returns how many.
  std::size_t dropExpired(std::list<PoolEntry>& entries, std::int64_t nowNs) REQUIRES(mutex_);

  const Clock clock_;
  Mutex mutex_;
  std::map<NetworkAddress, std::list<PoolEntry>> connections_ GUARDED_BY(mutex_);
};
