/*
 * Turns changing levels into time-weighted interval figures without a timer: a gauge's time moves
 * on only when it is written or read. Writes from set and from guards end in record, which has
 * advance charge the elapsed time to the old value before the new one replaces it. Snapshots run
 * advance as well, so an idle gauge still reports current figures. The registry supplies each
 * gauge with its clock and interval.
 */
#include "core/gauge_registry.h"

#include <algorithm>

#include "core/clock.h"
#include "core/exception.h"

Gauge::Gauge(const GaugeRegistry& registry, std::uint64_t intervalUs)
    : registry_(registry), createdNs_(registry.nowNs()), interval_(intervalUs) {}

void Gauge::set(std::uint64_t value) {
  MutexLock lock(mutex_);
  record(value);
}

GaugeGuard Gauge::track() { return GaugeGuard(*this); }

GaugeStats Gauge::snapshot() {
  MutexLock lock(mutex_);
  advance(nowUs());
  return previous_;
}

void Gauge::adjust(std::int64_t delta) {
  MutexLock lock(mutex_);
  // A delta of -1 converts to 2^64 - 1, and the unsigned addition wraps: 5 becomes 4.
  record(value_ + static_cast<std::uint64_t>(delta));
}

void Gauge::setInterval(std::uint64_t intervalUs) {
  MutexLock lock(mutex_);
  interval_ = intervalUs;
}

std::uint64_t Gauge::nowUs() const {
  return static_cast<std::uint64_t>((registry_.nowNs() - createdNs_) / 1000);
}

void Gauge::advance(std::uint64_t t) {
  const std::uint64_t length = interval_;
  const std::uint64_t k0 = lastUpdate_ / length;
  const std::uint64_t k = t / length;
  if (k <= k0) {
    current_.sum += value_ * (t - lastUpdate_);
    lastUpdate_ = t;
    return;
  }
  if (k > k0 + 1) {
    // Whole intervals went by without an update: the value held throughout.
    previous_ = {value_, value_, value_, value_ * length, static_cast<std::int64_t>(length)};
  } else {
    // With length 1000000, value 3, last update at 700000 and t at 1200000, the closing interval
    // gains 3 * 300000 and the new one starts with 3 * 200000.
    previous_ = {current_.min, current_.max, current_.last,
                 current_.sum + value_ * ((k0 + 1) * length - lastUpdate_),
                 static_cast<std::int64_t>(length)};
  }
  // current_.last already equals value_.
  current_.min = value_;
  current_.max = value_;
  current_.sum = value_ * (t % length);
  lastUpdate_ = t;
}

void Gauge::record(std::uint64_t value) {
  advance(nowUs());
  value_ = value;
  current_.min = std::min(current_.min, value);
  current_.max = std::max(current_.max, value);
  current_.last = value;
}

GaugeGuard::GaugeGuard(Gauge& gauge) : gauge_(&gauge) {
  // The flag is read once and remembered in armed_, so a unit raised here is still lowered if
  // gauges are disabled meanwhile.
  if (gauge.registry_.enabled()) {
    gauge.adjust(+1);
    armed_ = true;
  }
}

GaugeGuard::GaugeGuard(GaugeGuard&& other) noexcept
    : gauge_(other.gauge_), armed_(std::exchange(other.armed_, false)) {}

GaugeGuard& GaugeGuard::operator=(GaugeGuard&& other) noexcept {
  // Without this test a self-move would release the guard's own unit.
  if (this != &other) {
    release();
    gauge_ = other.gauge_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

GaugeGuard::~GaugeGuard() { release(); }

void GaugeGuard::release() noexcept {
  if (armed_) {
    gauge_->adjust(-1);
    armed_ = false;
  }
}

GaugeRegistry& GaugeRegistry::instance() {
  // Leaked on purpose: guards held by other statics and by threads still
  // running at exit lower their gauges after static destruction began.
  static GaugeRegistry& registry = *new GaugeRegistry;
  return registry;
}

GaugeRegistry::GaugeRegistry(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steadyClockNowNs)) {}

Gauge& GaugeRegistry::getGauge(const std::string& name) {
  MutexLock lock(mutex_);
  // Builds the gauge inside its map node, as it can be neither copied nor moved; an existing name
  // keeps its gauge untouched.
  return gauges_.try_emplace(name, *this, interval_).first->second;
}

void GaugeRegistry::setInterval(std::int64_t intervalUs) {
  // Every gauge update divides by the interval.
  if (intervalUs <= 0) {
    throw Exception("gauge interval must be greater than 0");
  }
  const auto interval = static_cast<std::uint64_t>(intervalUs);
  // Held across the loop and the store, so a gauge created concurrently cannot miss the new
  // interval.
  MutexLock lock(mutex_);
  for (auto& [name, gauge] : gauges_) {
    gauge.setInterval(interval);
  }
  interval_ = interval;
}

std::vector<std::pair<std::string, GaugeStats>> GaugeRegistry::snapshot() {
  std::vector<std::pair<std::string, GaugeStats>> result;
  MutexLock lock(mutex_);
  result.reserve(gauges_.size());
  for (auto& [name, gauge] : gauges_) {
    result.emplace_back(name, gauge.snapshot());
  }
  return result;
}
