/*
 * Drives gauges with a hand-moved clock and checks the statistics of their last completed
 * interval. A gauge weighs each value by how long it was held, and intervals follow one another
 * from the moment the gauge was made, so a test first moves the clock, then sets a value or takes
 * a snapshot. Guards made by track() add one unit to a gauge and give it back when they go,
 * provided the registry was enabled when they were made. The fixture's registry and gauge share
 * one clock value; the last test uses the process-wide registry.
 */
#include "core/gauge_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/exception.h"

namespace {

constexpr std::uint64_t kSecond = 1000000;

// Gauges on a clock that moves only when told to. Times are microseconds
// since the gauge under test was made.
class GaugeTest : public testing::Test {
 protected:
  // Sets an absolute time, while wait() moves on from the current one; both turn microseconds into
  // the clock's nanoseconds.
  void at(std::uint64_t us) { nowNs_ = kCreatedNs + static_cast<std::int64_t>(us) * 1000; }
  void wait(std::uint64_t us) { nowNs_ += static_cast<std::int64_t>(us) * 1000; }

  // The current value, read as the last value of an interval that ends
  // after a full interval has gone by.
  std::uint64_t valueOf(Gauge& gauge) {
    wait(kSecond);
    return gauge.snapshot().last;
  }

  static constexpr std::int64_t kCreatedNs = 7000000123;
  // The order of these members matters: the registry's callback reads nowNs_, and getGauge() fixes
  // the gauge's creation time while the fixture is being built.
  std::int64_t nowNs_ = kCreatedNs;
  GaugeRegistry registry_{[this] { return nowNs_; }};
  Gauge& gauge_ = registry_.getGauge("requests.pending");
};

// One step of a gauge's life: at a time, set a value or check the last
// completed interval.
struct Step {
  std::uint64_t atUs;
  // Empty in a step that only checks; a plain 0 is a real update.
  std::optional<std::uint64_t> set;
  std::optional<GaugeStats> reports = std::nullopt;
};

TEST_F(GaugeTest, AveragesOverIntervals) {
  // The fields are lowest, highest and last value, the sum of value times microseconds held, and
  // the interval length. Until a first interval has ended, a snapshot reports these zeros,
  // whatever has been set.
  const GaugeStats none{0, 0, 0, 0, 1000000};
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
  };
  // In the second scenario the last interval holds 7 for 500000us, 3 for 100000us and 9 for
  // 400000us: 3500000 + 300000 + 3600000 = 7400000. An update exactly on a boundary belongs to the
  // interval it opens, so in the last scenario the 5 set at 2000000 is not in the report.
  const Scenario scenarios[] = {
      {"one interval",
       {{250000, 10},
        {750000, 0},
        {900000, {}, none},
        {1200000, {}, GaugeStats{0, 10, 0, 5000000, 1000000}}}},
      {"value carried across boundaries",
       {{500000, 7},
        {1500000, {}, GaugeStats{0, 7, 7, 3500000, 1000000}},
        {2300000, {}, GaugeStats{7, 7, 7, 7000000, 1000000}},
        {2500000, 3},
        {2600000, 9},
        {3000000, {}, GaugeStats{3, 9, 9, 7400000, 1000000}}}},
      {"skipped intervals",
       {{100000, 10},
        {200000, 4},
        {3700000, {}, GaugeStats{4, 4, 4, 4000000, 1000000}},
        {3900000, 0},
        {4100000, {}, GaugeStats{0, 4, 0, 3600000, 1000000}},
        {9000000, {}, GaugeStats{0, 0, 0, 0, 1000000}}}},
      {"an interval opened by an update starts at the value before it",
       {{1000000, 6},
        {1999999, 2},
        {2000000, 5},
        {2000000, {}, GaugeStats{0, 6, 2, 5999996, 1000000}}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    GaugeRegistry registry([this] { return nowNs_; });
    // Must come before getGauge(), because the gauge counts its intervals from the clock's value
    // at creation.
    nowNs_ = kCreatedNs;
    Gauge& gauge = registry.getGauge("g");
    for (const auto& step : scenario.steps) {
      at(step.atUs);
      if (step.set) {
        gauge.set(*step.set);
      }
      if (step.reports) {
        EXPECT_EQ(gauge.snapshot(), *step.reports) << "at " << step.atUs;
      }
    }
  }
}

TEST_F(GaugeTest, AverageIsSumOverLength) {
  at(250000);
  gauge_.set(10);
  at(750000);
  gauge_.set(0);
  at(1200000);
  EXPECT_DOUBLE_EQ(gauge_.snapshot().average(), 5.0);
  // Stats without any interval behind them average 0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(GaugeStats{}.average(), 0.0);
}

TEST_F(GaugeTest, NewIntervalAppliesFromTheNextUpdate) {
  at(300000);
  gauge_.set(2);
  registry_.setInterval(500000);
  at(600000);
  // The interval already running is cut to the new length: it ends at 500000us, after 2 was held
  // for 200000us, which gives the sum 400000.
  EXPECT_EQ(gauge_.snapshot(), (GaugeStats{0, 2, 2, 400000, 500000}));

  // A gauge made now takes the new interval, counted from its own creation.
  Gauge& later = registry_.getGauge("later");
  later.set(8);
  wait(500000);
  EXPECT_EQ(later.snapshot(), (GaugeStats{0, 8, 8, 4000000, 500000}));
}

TEST_F(GaugeTest, IntervalBelowOneMicrosecondIsRefused) {
  for (std::int64_t interval : {0, -1}) {
    try {
      registry_.setInterval(interval);
      ADD_FAILURE() << interval << " accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "gauge interval must be greater than 0");
    }
  }
  // The refused calls left the old length in force: 3 held for the second half of 1000000us sums
  // to 1500000.
  at(500000);
  gauge_.set(3);
  at(1000000);
  EXPECT_EQ(gauge_.snapshot(), (GaugeStats{0, 3, 3, 1500000, 1000000}));
}

TEST_F(GaugeTest, GuardsCountOnlyWhileGaugesAreEnabled) {
  {
    GaugeGuard off = gauge_.track();
    EXPECT_FALSE(off.armed());
    EXPECT_EQ(valueOf(gauge_), 0u);
    // Whether a guard counts is settled when it is made. This one goes after gauges are enabled,
    // yet must not take away a unit it never added.
    registry_.setEnabled(true);
  }
  EXPECT_EQ(valueOf(gauge_), 0u);

  GaugeGuard first = gauge_.track();
  GaugeGuard second(gauge_);
  EXPECT_TRUE(first.armed());
  EXPECT_EQ(valueOf(gauge_), 2u);

  // Guards that are already armed still give their unit back after gauges are disabled, so the
  // count falls from 2 to 1 when moved goes.
  registry_.setEnabled(false);
  {
    GaugeGuard moved = std::move(first);
    EXPECT_FALSE(first.armed());
    EXPECT_TRUE(moved.armed());
    EXPECT_EQ(valueOf(gauge_), 2u);
  }
  EXPECT_EQ(valueOf(gauge_), 1u);

  // Swapping guards of one gauge leaves it alone.
  GaugeGuard disarmed = gauge_.track();
  std::swap(second, disarmed);
  EXPECT_EQ(valueOf(gauge_), 1u);
  EXPECT_TRUE(disarmed.armed());
}

TEST_F(GaugeTest, MoveAssignmentReleasesTheHeldUnit) {
  registry_.setEnabled(true);
  Gauge& other = registry_.getGauge("other");
  GaugeGuard target = gauge_.track();
  GaugeGuard source = other.track();
  // The unit held on gauge_ is given back first-hand by the assignment, while the one on other
  // changes owner without being counted twice.
  target = std::move(source);
  EXPECT_EQ(valueOf(gauge_), 0u);
  EXPECT_EQ(valueOf(other), 1u);
  EXPECT_FALSE(source.armed());
}

TEST_F(GaugeTest, RegistrySnapshotIsByName) {
  EXPECT_EQ(&registry_.getGauge("requests.pending"), &gauge_);
  registry_.getGauge("WriteCache.active-wb-threads").set(4);
  registry_.getGauge("AprSocket.socket-count");
  at(500000);
  const GaugeStats none{0, 0, 0, 0, 1000000};
  using Entries = std::vector<std::pair<std::string, GaugeStats>>;
  // Names sort by character code, so upper-case initials come before lower-case ones and
  // WriteCache is entry 1 below.
  EXPECT_EQ(registry_.snapshot(), (Entries{{"AprSocket.socket-count", none},
                                           {"WriteCache.active-wb-threads", none},
                                           {"requests.pending", none}}));
  at(1000000);
  EXPECT_EQ(registry_.snapshot()[1].second, (GaugeStats{0, 4, 4, 4000000, 1000000}));
}

TEST(GaugeRegistry, ProcessRegistryStartsDisabled) {
  GaugeRegistry& registry = GaugeRegistry::instance();
  EXPECT_EQ(&GaugeRegistry::instance(), &registry);
  EXPECT_FALSE(registry.enabled());
  EXPECT_FALSE(registry.getGauge("AprSocket.socket-count").track().armed());
}

}  // namespace
