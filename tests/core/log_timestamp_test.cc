#include "core/log_timestamp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/timestamp_shape.h"

namespace {

TEST(LogTimestamp, Format) {
  for (bool microseconds : {false, true}) {
    std::string narrow = formatLogTimestamp(microseconds);
    EXPECT_TRUE(vyr_test::isLogTimestamp(narrow, microseconds)) << narrow;
    std::u16string wide = formatLogTimestampWide(microseconds);
    std::string narrowed(wide.begin(), wide.end());
    EXPECT_TRUE(vyr_test::isLogTimestamp(narrowed, microseconds)) << narrowed;
  }
}

TEST(LogTimestamp, FollowsTheSystemTimeAndNeverStepsBack) {
  std::time_t before = std::time(nullptr);
  WallClockTime previous = wallClockNow();
  for (int i = 0; i < 1000; ++i) {
    WallClockTime now = wallClockNow();
    ASSERT_LT(now.microseconds, 1000000u);
    ASSERT_TRUE(now.seconds > previous.seconds ||
                (now.seconds == previous.seconds && now.microseconds >= previous.microseconds));
    previous = now;
  }
  std::time_t after = std::time(nullptr);
  // The anchor may have been taken by an earlier test: allow for the drift
  // of the monotonic clock over the run, not for another time zone or epoch.
  EXPECT_GE(previous.seconds + 2, static_cast<std::uint32_t>(before));
  EXPECT_LE(previous.seconds, static_cast<std::uint32_t>(after) + 2);
}

}  // namespace
