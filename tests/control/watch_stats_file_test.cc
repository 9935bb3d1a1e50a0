/*
 * Checks the table and the commands of WatchStatsFile over a gauge registry whose time the tests
 * move by hand. A read enables the gauges and prints them, while a write either disables them or
 * sets the interval they are measured over. File and test share one registry, so advancing nowNs_
 * decides which interval the next read or snapshot shows.
 */
#include "control/watch_stats_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "control/control_file_io.h"
#include "core/captured_log.h"
#include "core/gauge_registry.h"

namespace {

using control_test::readFile;
using control_test::writeFile;

constexpr std::int64_t kSecondNs = 1'000'000'000;

class WatchStatsFileTest : public testing::Test {
 protected:
  // Declared before registry_, whose clock reads it, and registry_ before file_, which refers to
  // it: members are initialised in this order.
  std::int64_t nowNs_ = kSecondNs;
  GaugeRegistry registry_{[this] { return nowNs_; }};
  WatchStatsFile file_{registry_};
};

TEST_F(WatchStatsFileTest, AReadEnablesTheGaugesUntilDisabled) {
  EXPECT_FALSE(registry_.enabled());
  EXPECT_EQ(readFile(file_),
            std::string(1, ' ') + "        curr         min         max         avg\n");
  EXPECT_TRUE(registry_.enabled());
  EXPECT_EQ(writeFile(file_, "disable\n"), "");
  EXPECT_FALSE(registry_.enabled());
  readFile(file_);
  EXPECT_TRUE(registry_.enabled());
}

// The name column is one wider than the longest name: 16 characters give 17, and no gauges at all
// give the single space of the test above.
TEST_F(WatchStatsFileTest, ColumnsFollowTheLongestName) {
  Gauge& pending = registry_.getGauge("requests.pending");
  registry_.getGauge("a");
  // Gauges start at 0, so the minimum of the first interval is 0.
  pending.set(4);
  // The initial 0 lasted no time, so it counts for the minimum but not for the average: 4 * 0.5 +
  // 2 * 0.5 = 3.00.
  nowNs_ += kSecondNs / 2;
  pending.set(2);
  nowNs_ += kSecondNs / 2;
  // The interval of one second ended: 4 for half of it and 2 for the rest.
  const std::string expected =
      std::string(17, ' ') +
      "        curr         min         max         avg\n"
      "a                           0           0           0        0.00\n"
      "requests.pending            2           0           4        3.00\n";
  EXPECT_EQ(readFile(file_), expected);
}

TEST_F(WatchStatsFileTest, ADurationSetsTheIntervalAndAnythingElseFails) {
  Gauge& gauge = registry_.getGauge("g");
  EXPECT_EQ(writeFile(file_, "5s"), "");
  EXPECT_FALSE(registry_.enabled());
  // Eleven seconds go past two whole intervals of five; the snapshot gives its length in
  // microseconds, hence 5'000'000.
  nowNs_ += 11 * kSecondNs;
  EXPECT_EQ(gauge.snapshot().length, 5'000'000);

  for (const char* bad : {"5", "abc"}) {
    SCOPED_TRACE(bad);
    // A new capture for each bad text, so that exactly one warning is expected every time.
    vyr_test::CapturedLog log;
    EXPECT_EQ(writeFile(file_, bad), "status 6");
    EXPECT_THAT(log.lines(),
                testing::ElementsAre(testing::StartsWith(
                    "[WARNING] Failed to set interval for dynamic statistics file: ")));
  }
}

}  // namespace
