// The clock of a component whose ages tests move on instead of waiting them
// out, and a stopwatch that reads it. The clock gives time points as
// `steadyClockNowNs` does, which is the default. A `ClockStopwatch` is a plain
// value owned by the code that made it; it takes no lock, and its clock must
// be safe to call from every thread that reads the stopwatch.

#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/clock.h"

using SteadyClock = std::function<std::int64_t()>;

// A `Stopwatch` on such a clock. Each read is a call through the clock: for
// ages read now and then (a session's, a connection's), not for hot paths.
class ClockStopwatch {
 public:
  explicit ClockStopwatch(SteadyClock clock = steadyClockNowNs) : clock_(std::move(clock)) {
    start();
  }

  void start() { start_ = clock_(); }
  std::int64_t elapsedNs() const { return clock_() - start_; }
  std::int64_t elapsedUs() const { return elapsedNs() / 1000; }

 private:
  SteadyClock clock_;
  std::int64_t start_;
};
