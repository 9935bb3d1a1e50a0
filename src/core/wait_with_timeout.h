// Waiting on a condition variable for at most a number of nanoseconds, the
// form every waiting loop of the system uses with `Timeout::remainingNs`:
//
//   while (!ready && !timeout.expired()) {
//     waitWithTimeout(cv, lock, timeout.remainingNs());
//   }
//
// The wait measures on the steady clock, so a change of the wall clock
// neither shortens nor stretches it.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Waits until notified (or woken spuriously) or until `remainingNs` have
// passed; `lock` must be held and is held again on return. A value of 0 or
// less returns at once. True when the wait timed out.
inline bool waitWithTimeout(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                            std::int64_t remainingNs) {
  if (remainingNs <= 0) {
    return true;
  }
  return condition.wait_for(lock, std::chrono::nanoseconds(remainingNs)) == std::cv_status::timeout;
}
