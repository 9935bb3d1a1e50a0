// A registry of named accumulated durations whose text report is read
// through the performance-monitor control file. Each report covers the time
// since the previous one: reporting empties the monitor.
//
// Threads: any thread may add and report; `mutex_` guards the map.

#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/mutex.h"

class PerformanceMonitor {
 public:
  // The monitor of the process: created on first use and never destroyed.
  static PerformanceMonitor& instance();

  // Adds one measurement of `durationNs` under `name`.
  void add(const std::string& name, std::int64_t durationNs);

  // One line per name in byte order:
  //   "<total s, 7 wide>s\t<two blanks per '.' in the name><name>(<count>
  //   measurements, avg<average ms>ms)\n"
  // with three decimals. Empties the monitor; an empty one gives "".
  std::string report();

 private:
  struct Measurement {
    std::int64_t totalNs = 0;
    std::uint32_t count = 0;
  };

  Mutex mutex_;
  std::unordered_map<std::string, Measurement> measurements_ GUARDED_BY(mutex_);
};
