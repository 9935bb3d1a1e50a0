/*
 * Checks the token bucket that limits extra connections, mostly with a clock the tests move by
 * hand. A call takes all the tokens it asks for or none, and process-wide counters record tokens
 * asked for and granted.
 */
#include "chunkio/connection_limiter.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/stats_registry.h"

namespace {

std::int64_t counter(const char* name) {
  return StatsRegistry::instance().getCounter(name).value();
}

TEST(ConnectionLimiterTest, GrantsTheBurstThenOneTokenPer100Ms) {
  std::int64_t now = 0;
  ConnectionLimiter limiter(10, 500, [&] { return now; });
  std::int64_t requests = counter("ConnectionLimiter.requests");
  std::int64_t grants = counter("ConnectionLimiter.grants");
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(limiter.attempt(1)) << i;
  EXPECT_FALSE(limiter.attempt(1));
  // Ten tokens a second is one every 100 ms: 99 ms are not enough, one more is.
  now += 99'000'000;
  EXPECT_FALSE(limiter.attempt(1));
  now += 1'000'000;
  EXPECT_TRUE(limiter.attempt(1));
  EXPECT_FALSE(limiter.attempt(1));
  now += 300'000'000;
  // 300 ms bring three tokens. The refused request for four takes none of them, so three can still
  // be granted.
  EXPECT_FALSE(limiter.attempt(4)) << "all or nothing";
  EXPECT_TRUE(limiter.attempt(3));
  EXPECT_TRUE(limiter.attempt(0)) << "nothing asked, nothing counted";
  // Refused tokens count as requests too: 511 asked for, 504 granted.
  EXPECT_EQ(counter("ConnectionLimiter.requests") - requests, 500 + 1 + 1 + 1 + 1 + 4 + 3);
  EXPECT_EQ(counter("ConnectionLimiter.grants") - grants, 500 + 1 + 3);
}

TEST(ConnectionLimiterTest, AClockGoingBackwardsFails) {
  std::int64_t now = 1'000'000'000;
  ConnectionLimiter limiter(10, 500, [&] { return now; });
  now -= 1;
  EXPECT_THROW(
      {
        try {
          limiter.attempt(1);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "TokenBucket clock is not steady!");
          throw;
        }
      },
      Exception);
}

TEST(ConnectionLimiterTest, TheProcessLimiterReadsTheConfigurationOnce) {
  auto configuration = std::make_unique<Configuration>();
  configuration->maxSwiftReadConnectionsPerSecond = 10;
  configuration->maxSwiftReadConnectionsBurst = 3;
  setProcessConfiguration(std::move(configuration));
  ConnectionLimiter& limiter = ConnectionLimiter::instance();
  // Comes too late: the burst stays at 3.
  processConfiguration().maxSwiftReadConnectionsBurst = 1000;
  EXPECT_EQ(&ConnectionLimiter::instance(), &limiter);
  EXPECT_TRUE(limiter.attempt(3));
  EXPECT_FALSE(limiter.attempt(1));
}

}  // namespace
