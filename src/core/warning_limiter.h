// Keeps a flood of like warnings from filling the log: within each window
// the first `burst` warnings are logged as they come and the rest are only
// counted; once the window has passed, one line tells how many were left
// out: "<subject> suppressed <n> similar warnings in the last <window>"; so
// does the limiter's end, for the window it ends.
//
// Owned by the component whose warnings it limits (the master proxy, the
// write cache's retries). Any thread; `mutex_` guards the window and its
// counts and is held while a line is logged, so that a window's summary comes
// before the next window's lines.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/mutex.h"
#include "core/thread_annotations.h"

class WarningLimiter {
 public:
  // `nowNs` reads the monotonic clock (tests give their own).
  WarningLimiter(std::string subject, std::uint64_t burst, std::chrono::nanoseconds window,
                 std::function<std::int64_t()> nowNs = nullptr);
  // Tells of the warnings that the current window left out.
  ~WarningLimiter();
  WarningLimiter(const WarningLimiter&) = delete;
  WarningLimiter& operator=(const WarningLimiter&) = delete;

  // Logs `line` at WARNING, or counts it when this window's burst is spent.
  void warn(const std::string& line) EXCLUDES(mutex_);
  // Ends a window that has passed, with its summary when warnings were left
  // out; called now and then, so that the summary of a flood that stopped
  // is not held back until the next warning.
  void flush() EXCLUDES(mutex_);

 private:
  void endPassedWindow(std::int64_t nowNs) REQUIRES(mutex_);
  // Logs how many warnings were left out, if any, and counts anew.
  void summarize() REQUIRES(mutex_);

  const std::string subject_;
  const std::uint64_t burst_;
  const std::chrono::nanoseconds window_;
  const std::function<std::int64_t()> nowNs_;
  Mutex mutex_;
  std::int64_t windowStartNs_ GUARDED_BY(mutex_);
  std::uint64_t logged_ GUARDED_BY(mutex_) = 0;
  std::uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
};
