/*
 * Sums durations per name under a mutex and drains the sums into a sorted text report.
 */
#include "core/performance_monitor.h"

#include <algorithm>
#include <cstdio>
#include <map>

PerformanceMonitor& PerformanceMonitor::instance() {
  // The heap object is never deleted, so code running during process exit can still use it.
  static PerformanceMonitor& monitor = *new PerformanceMonitor;
  return monitor;
}

void PerformanceMonitor::add(const std::string& name, std::int64_t durationNs) {
  MutexLock lock(mutex_);
  Measurement& measurement = measurements_[name];
  measurement.totalNs += durationNs;
  ++measurement.count;
}

std::string PerformanceMonitor::report() {
  std::unordered_map<std::string, Measurement> taken;
  {
    // Only the swap needs the lock: sorting and formatting do not hold up `add`, and each
    // measurement lands in one report only.
    MutexLock lock(mutex_);
    taken.swap(measurements_);
  }
  const std::map<std::string, Measurement> sorted(taken.begin(), taken.end());

  std::string text;
  for (const auto& [name, measurement] : sorted) {
    // Drops the fraction of a microsecond: 3,000,999 ns over 2 measurements counts as 3000 us,
    // giving 0.003 s and an average of 1.500 ms.
    const std::int64_t totalUs = measurement.totalNs / 1000;
    char figure[64];
    std::snprintf(figure, sizeof figure, "%7.3f", totalUs / 1000.0 / 1000.0);
    text += figure;
    text += "s\t";
    text.append(2 * std::count(name.begin(), name.end(), '.'), ' ');
    text += name;
    text += '(';
    text += std::to_string(measurement.count);
    text += " measurements, avg";
    std::snprintf(figure, sizeof figure, "%.3f", totalUs / 1000.0 / measurement.count);
    text += figure;
    text += "ms)\n";
  }
  return text;
}
