/*
 * Checks that time limits are clamped: durations too long for 64-bit nanoseconds become the
 * longest timeout, while zero and negative ones have expired from the start.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using namespace std::chrono_literals;

TEST(Timeout, DurationsTooLongForNanosecondsSaturateInsteadOfWrapping) {
  // The longest limit the command line takes: 2147483647 hours.
  const std::chrono::microseconds longest = std::chrono::hours(2147483647);
  for (const Timeout& timeout :
       {Timeout(longest), Timeout(std::chrono::hours(2147483647)),
        Timeout(std::chrono::microseconds(std::numeric_limits<std::int64_t>::max())),
        Timeout(0, std::numeric_limits<std::int64_t>::max())}) {
    EXPECT_FALSE(timeout.expired());
    EXPECT_EQ(timeout.durationNs(), kLongestTimeoutNs);
    // A deadline that wrapped around would lie before the start.
    EXPECT_GT(timeout.deadline(), timeout.startNs());
  }
  // Just below the limit the value is kept exactly.
  EXPECT_EQ(saturatedNs(std::chrono::microseconds(kLongestTimeoutNs / 1000 - 1)),
            (kLongestTimeoutNs / 1000 - 1) * 1000);
  EXPECT_EQ(saturatedNs(std::chrono::nanoseconds(kLongestTimeoutNs)), kLongestTimeoutNs);
}

TEST(Timeout, NegativeAndZeroDurationsHaveExpiredAtOnce) {
  for (const Timeout& timeout :
       {Timeout(0us), Timeout(-5us), Timeout(std::chrono::hours(-2147483647)),
        Timeout(steadyClockNowNs(), std::numeric_limits<std::int64_t>::min())}) {
    EXPECT_TRUE(timeout.expired());
    EXPECT_EQ(timeout.remainingUs(), 0);
  }
}

}  // namespace
