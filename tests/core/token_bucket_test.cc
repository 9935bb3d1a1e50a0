/*
 * Drives a token bucket with hand-picked times in nanoseconds, so that refills are exact and no
 * test has to sleep. An attempt first refills for the time since the last refill, up to the
 * capacity, and then takes its cost if the budget covers it. The remaining tests cover what the
 * bucket refuses: a clock that runs backwards and a cost that is not above zero.
 */
#include "core/token_bucket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/exception.h"

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kS = 1000 * kMs;

struct Attempt {
  std::int64_t atNs;
  double cost;
  bool granted;
  double budgetAfter;
};

struct BucketCase {
  const char* name;
  double rate;
  double capacity;
  std::vector<Attempt> attempts;
};

TEST(TokenBucket, GrantsTheBurstThenRefillsAtTheRateUpToTheCapacity) {
  // At 10 tokens per second, 100 ms bring one token and the next 50 ms half a token, too little
  // for a cost of 1. In the fourth case 2.4 tokens refuse a cost of 2.5 and stay whole, so the 0.1
  // gained in 100 ms is enough.
  const BucketCase cases[] = {
      {"burst, then one token per 100 ms",
       10,
       5,
       {{0, 1, true, 4},
        {0, 1, true, 3},
        {0, 1, true, 2},
        {0, 1, true, 1},
        {0, 1, true, 0},
        {0, 1, false, 0},
        {100 * kMs, 1, true, 0},
        {150 * kMs, 1, false, 0.5}}},
      {"a long idle time fills up to the capacity only",
       10,
       5,
       {{0, 5, true, 0}, {1000 * kS, 5, true, 0}, {1000 * kS, 1, false, 0}}},
      {"fractional budgets carry over",
       2,
       1,
       {{0, 1, true, 0}, {250 * kMs, 1, false, 0.5}, {500 * kMs, 1, true, 0}}},
      {"a cost above the budget takes nothing",
       1,
       10,
       {{0, 7.6, true, 2.4}, {0, 2.5, false, 2.4}, {100 * kMs, 2.5, true, 0}}},
      {"the same instant adds nothing",
       10,
       5,
       {{kS, 4.5, true, 0.5}, {kS, 0.75, false, 0.5}, {kS, 0.5, true, 0}}},
  };
  for (const BucketCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The bucket starts full, with time 0 as its last refill.
    TokenBucket bucket(c.rate, c.capacity, 0);
    for (const Attempt& attempt : c.attempts) {
      EXPECT_EQ(bucket.attempt(attempt.atNs, attempt.cost), attempt.granted)
          << "at " << attempt.atNs << " ns, cost " << attempt.cost;
      EXPECT_NEAR(bucket.budget(), attempt.budgetAfter, 1e-9) << "at " << attempt.atNs << " ns";
    }
  }
}

TEST(TokenBucket, RefusesAClockThatGoesBackwardsAndKeepsItsState) {
  TokenBucket bucket(10, 5, 2 * kS);
  ASSERT_TRUE(bucket.attempt(2 * kS, 3));
  const std::function<void()> backwards[] = {
      [&] { bucket.refill(2 * kS - 1); },
      [&] { bucket.attempt(kS, 1); },
  };
  for (const auto& call : backwards) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "TokenBucket clock is not steady!");
    }
  }
  // Still the 5 - 3 tokens left by the granted attempt: the refused calls neither took nor added
  // anything.
  EXPECT_EQ(bucket.budget(), 2);
  // The last refill is still at 2 s: 100 ms later exactly one token more.
  bucket.refill(2 * kS + 100 * kMs);
  EXPECT_NEAR(bucket.budget(), 3, 1e-9);
}

TEST(TokenBucketDeathTest, ACostNotAboveZeroIsAnInvariantBroken) {
  // This style starts the test binary afresh for the child instead of only forking, which stays
  // reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // NaN fails every ordered comparison, so the condition has to be `cost > 0`; testing for `cost
  // <= 0` would let it through.
  for (double cost : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    TokenBucket bucket(10, 5, 0);
    EXPECT_DEATH(bucket.attempt(0, cost), "token_bucket\\.cc:[0-9]+ assertion failed: cost > 0\n")
        << cost;
  }
}

}  // namespace
