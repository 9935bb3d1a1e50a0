/*
 * Wraps an operation in a loop that turns its request for another try into a wait, with the
 * deadline deciding when the loop gives up.
 */
#include "master/retry_with_backoff.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "core/exceptions.h"

std::int64_t randomInRange(std::int64_t a, std::int64_t b) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(a, b)(generator);
}

void retryWithBackoff(const Timeout& deadline, std::int64_t firstDelayUs,
                      const std::function<void()>& operation) {
  std::int64_t delayUs = firstDelayUs;
  while (true) {
    // Read before the attempt: an operation that starts in time but ends after the deadline still
    // gets one more.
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
    delayUs += delayUs * randomInRange(800, 1200) / 1000;
  }
}
