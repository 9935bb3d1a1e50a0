#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/gauge_registry.h"
#include "core/process_statistics.h"
#include "core/stats_registry.h"

namespace {

// This program never names a statistic before this test reads the
// registries, and refers to nothing in the file that builds them: what the
// registries hold is what start-up put there.
TEST(ProcessStatistics, EveryListedStatisticExistsWhenMainStarts) {
  const std::map<std::string, std::int64_t> counters = StatsRegistry::instance().snapshot();
  std::map<std::string, GaugeStats> gauges;
  for (const auto& [name, stats] : GaugeRegistry::instance().snapshot()) {
    gauges.emplace(name, stats);
  }

  std::map<std::string, std::int64_t> expectedCounters;
  std::map<std::string, GaugeStats> expectedGauges;
  for (std::string_view typeName : countedTypeNames()) {
    // The zero block is the one object alive before main.
    expectedCounters.emplace("objects." + std::string(typeName), typeName == "BlockBuffer" ? 1 : 0);
  }
  for (const StatisticName& statistic : componentStatistics()) {
    if (statistic.kind == StatisticKind::kGauge) {
      expectedGauges.emplace(statistic.name, GaugeStats{});
    } else {
      expectedCounters.emplace(statistic.name, 0);
    }
  }
  // 31 counted classes, 104 component counters and 7 gauges, no name twice.
  EXPECT_EQ(expectedCounters.size(), 31u + 104u);
  EXPECT_EQ(expectedGauges.size(), 7u);

  EXPECT_EQ(counters, expectedCounters);
  EXPECT_EQ(gauges, expectedGauges);
}

}  // namespace
