// Retrying an operation with growing waits until a deadline: the start-up
// connection to the master runs under it. Only RetryWithBackoffException asks
// for another attempt; anything else ends the retries at once.

#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"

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
