/*
 * Counts warnings per time window under one mutex. `warn` and `flush` first close a window that
 * has run out, which logs the summary and zeroes both counts; `warn` then logs or counts its line.
 * No timer runs here, so a window ends at the first call after its time.
 */
#include "core/warning_limiter.h"

#include <utility>

#include "core/clock.h"
#include "core/logger.h"
#include "core/units.h"

WarningLimiter::WarningLimiter(std::string subject, std::uint64_t burst,
                               std::chrono::nanoseconds window, std::function<std::int64_t()> nowNs)
    : subject_(std::move(subject)),
      burst_(burst),
      window_(window),
      nowNs_(nowNs ? std::move(nowNs) : std::function<std::int64_t()>(steadyClockNowNs)),
      windowStartNs_(nowNs_()) {}

WarningLimiter::~WarningLimiter() {
  MutexLock lock(mutex_);
  summarize();
}

void WarningLimiter::warn(const std::string& line) {
  MutexLock lock(mutex_);
  endPassedWindow(nowNs_());
  if (logged_ < burst_) {
    ++logged_;
    getLogger().log(kWarning) << line;
  } else {
    ++suppressed_;
  }
}

void WarningLimiter::flush() {
  MutexLock lock(mutex_);
  endPassedWindow(nowNs_());
}

void WarningLimiter::endPassedWindow(std::int64_t nowNs) {
  if (nowNs - windowStartNs_ < window_.count()) {
    return;
  }
  summarize();
  // The new window starts at this call and not at the old one's end, so quiet time adds no empty
  // windows.
  windowStartNs_ = nowNs;
}

void WarningLimiter::summarize() {
  if (suppressed_ > 0) {
    getLogger().log(kWarning) << subject_ << " suppressed " << suppressed_
                              << " similar warnings in the last "
                              << formatDuration(window_.count() / 1000);
  }
  logged_ = 0;
  suppressed_ = 0;
}
