// Gauges: named levels that rise and fall (requests pending, threads active,
// cache occupied), each keeping the time-weighted average of its value over
// a fixed interval, and the process-wide registry that holds them.
//
// A gauge measures time in microseconds since its creation, so its interval
// boundaries fall on multiples of the interval after that moment. It reports
// the last completed interval (`previous`), never the running one.
//
// Threads: any thread may fetch, set and track gauges. The registry's mutex
// guards the map of gauges and the interval for new gauges; each gauge's
// mutex guards all of its fields. Where both are taken the registry's comes
// first. `enabled` is read without a lock.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"

class GaugeRegistry;
class GaugeGuard;

// The figures of one interval of a gauge. `sum` is value × microseconds.
struct GaugeStats {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::uint64_t last = 0;
  std::uint64_t sum = 0;
  std::int64_t length = 1000000;

  double average() const { return static_cast<double>(sum) / static_cast<double>(length); }
  bool operator==(const GaugeStats&) const = default;
};

class Gauge {
 public:
  // Gauges are made by `GaugeRegistry::getGauge` only.
  Gauge(const GaugeRegistry& registry, std::uint64_t intervalUs);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  // Records a new value, whether gauges are enabled or not.
  void set(std::uint64_t value);

  // Raises the gauge by 1 for the life of the returned guard when gauges are
  // enabled; otherwise the guard does nothing at either end.
  GaugeGuard track();

  // The last completed interval, after bringing the gauge up to now.
  GaugeStats snapshot();

 private:
  friend class GaugeGuard;
  friend class GaugeRegistry;

  struct Running {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::uint64_t last = 0;
    std::uint64_t sum = 0;
  };

  void adjust(std::int64_t delta);
  void setInterval(std::uint64_t intervalUs);
  // Microseconds since the gauge was created.
  std::uint64_t nowUs() const;
  // Closes the intervals that ended by time `t`.
  void advance(std::uint64_t t) REQUIRES(mutex_);
  // Records `value` at the current time.
  void record(std::uint64_t value) REQUIRES(mutex_);

  const GaugeRegistry& registry_;
  const std::int64_t createdNs_;

  Mutex mutex_;
  std::uint64_t interval_ GUARDED_BY(mutex_);
  std::uint64_t value_ GUARDED_BY(mutex_) = 0;
  std::uint64_t lastUpdate_ GUARDED_BY(mutex_) = 0;
  GaugeStats previous_ GUARDED_BY(mutex_);
  Running current_ GUARDED_BY(mutex_);
};

// Holds one unit of a gauge raised by `Gauge::track` (or by its own
// constructor) and lowers it when destroyed. A guard made while gauges were
// disabled is disarmed and never touches the gauge. Moving hands the unit
// over and disarms the source.
class GaugeGuard {
 public:
  explicit GaugeGuard(Gauge& gauge);
  GaugeGuard(GaugeGuard&& other) noexcept;
  GaugeGuard& operator=(GaugeGuard&& other) noexcept;
  ~GaugeGuard();

  bool armed() const { return armed_; }

 private:
  void release() noexcept;

  Gauge* gauge_;
  bool armed_ = false;
};

class GaugeRegistry {
 public:
  // Time points in nanoseconds of a monotonic clock.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int64_t kDefaultIntervalUs = 1000000;

  // The registry of the process: created on first use and never destroyed.
  static GaugeRegistry& instance();

  // Gauges of this registry read time from `clock`; tests pass their own.
  explicit GaugeRegistry(Clock clock = {});
  GaugeRegistry(const GaugeRegistry&) = delete;
  GaugeRegistry& operator=(const GaugeRegistry&) = delete;

  // The gauge of that name, created with the current interval when absent.
  // The reference stays valid for the life of the registry.
  Gauge& getGauge(const std::string& name);

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  // Sets the averaging interval of every gauge and of gauges made later. The
  // running interval of a gauge is not closed: its next update divides time
  // by the new interval. Throws `Exception` for an interval below 1 us.
  void setInterval(std::int64_t intervalUs);

  // Every gauge by name with its last completed interval, brought up to now.
  std::vector<std::pair<std::string, GaugeStats>> snapshot();

  std::int64_t nowNs() const { return clock_(); }

 private:
  const Clock clock_;
  std::atomic<bool> enabled_{false};

  Mutex mutex_;
  std::map<std::string, Gauge> gauges_ GUARDED_BY(mutex_);
  std::uint64_t interval_ GUARDED_BY(mutex_) = kDefaultIntervalUs;
};
