// Retrying an operation until a deadline, in two forms:
// - `retryWithBackoff`, with growing waits: the start-up connection to the
//   master runs under it. Only RetryWithBackoffException asks for another
//   attempt; anything else ends the retries at once.
// - `retryUntilDeadline`, with a fixed pause from a given attempt on: the
//   steps of the file services that ask the master or the chunkservers
//   (creating, opening, reading and truncating a file) run under it, each
//   with its own `RetryRules`.
// Both run on the caller's thread and sleep there; they take no lock of
// their own. A pause of `retryUntilDeadline` lets the caller's inode lock go
// only when the caller hands the lock over.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/clock.h"
#include "core/exception.h"
#include "core/keyed_lock_guard.h"

// Runs `operation` until it returns. After a RetryWithBackoffException it
// sleeps (at most until the deadline) and tries again, the wait growing by a
// random factor of 1.8 to 2.2 from `firstDelayUs`. An attempt that started
// at or after the deadline is the last: its RetryWithBackoffException becomes
// AllRetriesFailedException with the same message and status.
void retryWithBackoff(const Timeout& deadline, std::int64_t firstDelayUs,
                      const std::function<void()>& operation);

// A uniform integer in [a, b], from a generator of the calling thread seeded
// once from the system's random device.
std::int64_t randomInRange(std::int64_t a, std::int64_t b);

// Which failures of an attempt ask for another; any other failure ends the
// retries and leaves unchanged.
enum class RetryOn {
  // A VyrError whose status `isRetryableStatus` accepts.
  kRetryableStatus,
  // That, or any Exception.
  kRetryableStatusOrException,
  // Any Exception; a VyrError is no failure of the attempt but its answer.
  kException,
  // Nothing: the first failure ends the retries.
  kNothing,
};

// When the attempts pause: before attempt `fromAttempt` and every later one
// (the ones before follow each other at once), for `length`.
struct RetryPause {
  std::uint32_t fromAttempt;
  std::chrono::nanoseconds length;
  // False: the pause comes after the deadline is checked and is slept whole,
  // so that an attempt follows it even when the deadline passed meanwhile.
  // True: the pause is cut at the deadline (none once it has passed) and the
  // deadline is checked after it.
  bool withinDeadline;
};

struct RetryRules {
  RetryOn retryOn;
  RetryPause pause;
  // False: the first attempt runs whatever the deadline says, and the
  // deadline is checked before the later ones only.
  bool deadlineBeforeFirstAttempt = true;
};

// Sleeps one pause of `pause` before an attempt (cut at the deadline when
// the pause is within it), with `lockLetGo` given back meanwhile when it is
// not null.
void pauseBeforeAttempt(const Timeout& deadline, const RetryPause& pause,
                        KeyedLockGuard* lockLetGo);

// Whether `rules` retry a failure: `failure` is the pending exception's.
bool retriesFailure(RetryOn rule, const VyrFailure& failure);

// Runs `attempt(n)` for n = 1, 2, ... until one returns. Before each attempt
// (the first too, unless `rules` say otherwise) an expired `deadline` calls
// `onTimeout()`, which throws. A failure of an attempt that `rules` retry
// calls `onRetry(n, failure)` (inside the catch block: `throw;` and
// `std::current_exception()` see it) and the next attempt follows, after the
// pause of `rules` where it applies; `onRetry` may end the retries by
// throwing. Any other failure leaves unchanged. `lockLetGo` is the caller's
// inode lock when the pauses give it back (and take it again before the
// next attempt), null when they hold whatever the caller holds.
template <typename Attempt, typename OnRetry, typename OnTimeout>
void retryUntilDeadline(const Timeout& deadline, const RetryRules& rules, KeyedLockGuard* lockLetGo,
                        Attempt&& attempt, OnRetry&& onRetry, OnTimeout&& onTimeout) {
  for (std::uint32_t n = 1;; ++n) {
    const bool pauses = n >= rules.pause.fromAttempt;
    if (pauses && rules.pause.withinDeadline) {
      pauseBeforeAttempt(deadline, rules.pause, lockLetGo);
    }
    if ((n > 1 || rules.deadlineBeforeFirstAttempt) && deadline.expired()) {
      onTimeout();
    }
    if (pauses && !rules.pause.withinDeadline) {
      pauseBeforeAttempt(deadline, rules.pause, lockLetGo);
    }
    try {
      attempt(n);
      return;
    } catch (const VyrFailure& failure) {
      if (!retriesFailure(rules.retryOn, failure)) {
        throw;
      }
      onRetry(n, failure);
    }
  }
}
