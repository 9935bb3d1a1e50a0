/*
 * Repeats failed operations and sleeps between attempts on the calling thread. `retryWithBackoff`
 * is a complete loop with growing random waits, whereas `pauseBeforeAttempt` and `retriesFailure`
 * are steps that `retryUntilDeadline` calls around its attempts. The only state kept between calls
 * is the random generator of each thread.
 */
#include "core/retry_with_backoff.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "core/exceptions.h"
#include "core/status_table.h"

std::int64_t randomInRange(std::int64_t a, std::int64_t b) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(a, b)(generator);
}

void retryWithBackoff(const Timeout& deadline, std::int64_t firstDelayUs,
                      const std::function<void()>& operation) {
  std::int64_t delayUs = firstDelayUs;
  while (true) {
    // Read before the attempt, so a deadline that passes during it still leaves one more.
    const bool lastAttempt = deadline.expired();
    try {
      operation();
      return;
    } catch (const RetryWithBackoffException& e) {
      if (lastAttempt) {
        throw AllRetriesFailedException(e.what(), e.status());
      }
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::min(delayUs, deadline.remainingUs())));
    // From 1000 us, draws of 800 and 1200 give 1800 and 2200; dividing last keeps the fraction
    // from being truncated away.
    delayUs += delayUs * randomInRange(800, 1200) / 1000;
  }
}

void pauseBeforeAttempt(const Timeout& deadline, const RetryPause& pause,
                        KeyedLockGuard* lockLetGo) {
  std::chrono::nanoseconds length = pause.length;
  if (pause.withinDeadline) {
    length = std::min(length, std::chrono::nanoseconds(deadline.remainingNs()));
    // Returns before the unlock, so a pause cut to nothing keeps the lock held throughout.
    if (length <= std::chrono::nanoseconds::zero()) {
      return;
    }
  }
  if (lockLetGo != nullptr) {
    lockLetGo->unlock();
  }
  std::this_thread::sleep_for(length);
  if (lockLetGo != nullptr) {
    lockLetGo->lock();
  }
}

bool retriesFailure(RetryOn rule, const VyrFailure& failure) {
  const bool exception = dynamic_cast<const Exception*>(&failure) != nullptr;
  const bool statusReply = dynamic_cast<const VyrError*>(&failure) != nullptr;
  switch (rule) {
    case RetryOn::kRetryableStatus:
      // The status is dereferenced only once the failure is known to be a `VyrError`.
      return statusReply && isRetryableStatus(*failure.clusterStatus());
    case RetryOn::kRetryableStatusOrException:
      return exception ||
             (statusReply && isRetryableStatus(*failure.clusterStatus()));
    case RetryOn::kException:
      return exception;
    case RetryOn::kNothing:
      return false;
  }
  return false;
}
