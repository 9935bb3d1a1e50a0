/*
 * Reads two kernel monotonic clocks, each folded into one nanosecond count.
 */
#include "core/clock.h"

#include <time.h>

std::int64_t steadyClockNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying: 3 s and 5 ns give 3000000005, beyond 32 signed bits.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t coarseClockNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
