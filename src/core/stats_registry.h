// The process-wide registry of named 64-bit counters.
//
// Every component counts what it does ("AprSocket.created",
// "ConnectionPool.get.new", "objects.BlockBuffer", ...) in a counter fetched
// once by name, usually when the component is built or in a static
// initialiser, and keeps the reference: a counter never moves and lives until
// the process ends, so counting costs one relaxed atomic instruction and no
// lookup.
//
// Threads: any thread may fetch and count. `mutex_` guards the map only; the
// counters themselves are updated without it.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "core/mutex.h"

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Each returns the new value.
  std::int64_t increment() { return add(1); }
  std::int64_t decrement() { return add(-1); }
  std::int64_t add(std::int64_t n) { return value_.fetch_add(n, std::memory_order_relaxed) + n; }

  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }
  void store(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class StatsRegistry {
 public:
  // The registry of the process: created on first use (static initialisers
  // included) and never destroyed, so counters stay valid while other
  // statics are torn down at exit.
  static StatsRegistry& instance();

  StatsRegistry() = default;
  StatsRegistry(const StatsRegistry&) = delete;
  StatsRegistry& operator=(const StatsRegistry&) = delete;

  // The counter of that name, created at 0 when absent. The reference stays
  // valid for the life of the registry.
  Counter& getCounter(const std::string& name);

  // Every counter by name, in byte order. The values are read one after the
  // other while others keep counting: not one instant.
  std::map<std::string, std::int64_t> snapshot() const;

  // Zeroes every counter except the live-object counts ("objects." names),
  // which must survive because their objects still exist.
  void reset();

 private:
  mutable Mutex mutex_;
  // Nodes of an unordered_map never move, which keeps the handed-out
  // references valid across rehashing.
  std::unordered_map<std::string, Counter> counters_ GUARDED_BY(mutex_);
};
