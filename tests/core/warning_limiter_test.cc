// The limiter of like warnings on a clock of the test's: a burst logged as it
// comes, the rest of the window counted, one summary once the window passed,
// whether the next warning, a flush or the limiter's end notices it first.

#include "core/warning_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/captured_log.h"

namespace {

using namespace std::chrono_literals;

TEST(WarningLimiterTest, LogsABurstPerWindowAndThenHowManyWereLeftOut) {
  vyr_test::CapturedLog log;
  std::int64_t now = 0;
  auto limiter = std::make_unique<WarningLimiter>("Proxy", 2, 60s, [&now] { return now; });
  struct Step {
    std::int64_t atSeconds;
    std::string warning;  // empty: a flush
    std::vector<std::string> logged;
  };
  const std::string summary3 = "[WARNING] Proxy suppressed 3 similar warnings in the last 1 minute";
  const std::vector<Step> steps = {
      {0, "a", {"[WARNING] a"}},
      {1, "b", {"[WARNING] b"}},
      {2, "c", {}},
      {3, "d", {}},
      {59, "", {}},
      {59, "e", {}},
      // The next warning after the window tells of the left-out ones first.
      {61, "f", {summary3, "[WARNING] f"}},
      {62, "g", {"[WARNING] g"}},
      {63, "h", {}},
      // A flush after the window tells of them without a new warning.
      {122, "", {"[WARNING] Proxy suppressed 1 similar warnings in the last 1 minute"}},
      // A window without left-out warnings ends silently.
      {123, "i", {"[WARNING] i"}},
      {300, "", {}},
      {301, "j", {"[WARNING] j"}},
      {302, "k", {"[WARNING] k"}},
      {303, "l", {}},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    now = std::chrono::nanoseconds(std::chrono::seconds(step.atSeconds)).count();
    if (step.warning.empty()) {
      limiter->flush();
    } else {
      limiter->warn(step.warning);
    }
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
        step.logged)
        << "at " << step.atSeconds << " s";
    seen = lines.size();
  }
  // Its end tells of the window it cuts short.
  limiter.reset();
  EXPECT_EQ(log.lines().back(),
            "[WARNING] Proxy suppressed 1 similar warnings in the last 1 minute");
}

}  // namespace
