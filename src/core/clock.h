// The one monotonic clock of the process and the two timing values built on
// it. Time points are signed nanoseconds of the monotonic clock, comparable
// only within one process. `Stopwatch` and `Timeout` are plain values owned by
// the code that made them; they take no lock.

#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

// The current time point in nanoseconds: one clock read, no lock, no
// allocation.
std::int64_t steadyClockNowNs();

// The same monotonic clock read at the kernel's last tick: it lags by up to
// one tick (a few milliseconds) but costs a fraction of a full read. For
// expiry checks on hot paths where a tick does not matter; its time points
// are compared only with each other, never with `steadyClockNowNs`.
std::int64_t coarseClockNowNs();

class Stopwatch {
 public:
  Stopwatch() { start(); }

  void start() { start_ = steadyClockNowNs(); }
  std::int64_t elapsedNs() const { return steadyClockNowNs() - start_; }
  std::int64_t elapsedUs() const { return elapsedNs() / 1000; }

 private:
  std::int64_t start_;
};

// The longest duration a `Timeout` measures, about 146 years: "practically
// never". Durations the command line accepts (up to 2147483647 hours) do not
// fit in nanoseconds; they saturate here instead of wrapping into a limit
// that has expired at once, and a deadline stays representable.
inline constexpr std::int64_t kLongestTimeoutNs = std::numeric_limits<std::int64_t>::max() / 2;

// `duration` in nanoseconds, negative ones as 0 and long ones as
// `kLongestTimeoutNs`.
template <class Rep, class Period>
constexpr std::int64_t saturatedNs(std::chrono::duration<Rep, Period> duration) {
  using Source = std::chrono::duration<Rep, Period>;
  if (duration <= Source::zero()) {
    return 0;
  }
  // Converting the limit into the coarser source unit cannot overflow.
  if constexpr (std::ratio_greater_equal_v<Period, std::nano>) {
    if (duration >=
        std::chrono::duration_cast<Source>(std::chrono::nanoseconds(kLongestTimeoutNs))) {
      return kLongestTimeoutNs;
    }
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// A duration that started at a time point. Every waiting loop measures with
// one: `expired` is true exactly when the elapsed time has reached the
// duration, so a duration of 0 is expired at once. Durations saturate as
// `saturatedNs` says.
class Timeout {
 public:
  template <class Rep, class Period>
  explicit Timeout(std::chrono::duration<Rep, Period> duration)
      : Timeout(steadyClockNowNs(), saturatedNs(duration)) {}
  Timeout(std::int64_t startNs, std::int64_t durationNs)
      : start_(startNs), duration_(std::clamp<std::int64_t>(durationNs, 0, kLongestTimeoutNs)) {}

  std::int64_t elapsedNs() const { return steadyClockNowNs() - start_; }
  std::int64_t elapsedUs() const { return elapsedNs() / 1000; }

  bool expired() const { return remainingNs() == 0; }
  std::int64_t remainingNs() const {
    std::int64_t elapsed = elapsedNs();
    return elapsed < duration_ ? duration_ - elapsed : 0;
  }
  std::int64_t remainingUs() const { return remainingNs() / 1000; }
  std::int64_t remainingMs() const { return remainingNs() / 1000000; }

  // The time point at which it expires.
  std::int64_t deadline() const { return start_ + duration_; }
  std::int64_t startNs() const { return start_; }
  std::int64_t durationNs() const { return duration_; }

 private:
  std::int64_t start_;
  std::int64_t duration_;
};
