// A clock for the components that take one, so that a test sees an age or a
// time-out pass without waiting it out: the process's monotonic clock plus
// whatever the test skipped. Everything else the component does keeps its
// pace, as its waits measure on the process's clock. Any thread may read it
// while the test skips.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock_stopwatch.h"

class SkippingClock {
 public:
  std::int64_t nowNs() const { return steadyClockNowNs() + skippedNs_.load(); }
  void skip(std::chrono::nanoseconds duration) { skippedNs_ += duration.count(); }

  // The clock to hand to a component; this object must outlive it.
  SteadyClock clock() {
    return [this] { return nowNs(); };
  }

 private:
  std::atomic<std::int64_t> skippedNs_{0};
};
