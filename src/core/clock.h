// The one monotonic clock of the process and the two timing values built on
// it. Time points are signed nanoseconds of the monotonic clock, comparable
// only within one process. `Stopwatch` and `Timeout` are plain values owned by
// the code that made them; they take no lock.

#pragma once

#include <chrono>
#include <cstdint>

// The current time point in nanoseconds: one clock read, no lock, no
// allocation.
std::int64_t steadyClockNowNs();

class Stopwatch {
 public:
  Stopwatch() { start(); }

  void start() { start_ = steadyClockNowNs(); }
  std::int64_t elapsedNs() const { return steadyClockNowNs() - start_; }
  std::int64_t elapsedUs() const { return elapsedNs() / 1000; }

 private:
  std::int64_t start_;
};

// A duration that started at a time point. Every waiting loop measures with
// one: `expired` is true exactly when the elapsed time has reached the
// duration, so a duration of 0 is expired at once.
class Timeout {
 public:
  explicit Timeout(std::chrono::nanoseconds duration)
      : Timeout(steadyClockNowNs(), duration.count()) {}
  Timeout(std::int64_t startNs, std::int64_t durationNs) : start_(startNs), duration_(durationNs) {}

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
