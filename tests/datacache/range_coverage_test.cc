/*
 * Checks the bookkeeping of which parts of a fixed-size range have been covered. Added pieces are
 * merged into separate ranges, from which the empty and full states follow.
 */
#include "datacache/range_coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<RangeCoverage::Range>;

// Orders the ranges by their start, so the test does not depend on the order in which ranges()
// returns them.
Ranges sorted(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const auto& a, const auto& b) { return a.begin < b.begin; });
  return ranges;
}

TEST(RangeCoverageTest, AddedRangesMergeWhenTheyOverlapOrTouch) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> adds;  // offset, size
    Ranges expected;
    bool full;
  };
  // Adds are given as offset and size, results as begin and end with the end excluded: {20, 10}
  // becomes {20, 30}. Full needs a single range from 0 to 100, however many pieces built it.
  const Case cases[] = {
      {"nothing", {}, {}, false},
      {"empty adds change nothing", {{5, 0}, {100, 0}}, {}, false},
      {"apart", {{0, 10}, {20, 10}}, {{0, 10}, {20, 30}}, false},
      {"touching", {{0, 10}, {10, 10}}, {{0, 20}}, false},
      {"touching from below", {{10, 10}, {0, 10}}, {{0, 20}}, false},
      {"overlapping", {{0, 15}, {10, 20}}, {{0, 30}}, false},
      {"inside", {{0, 50}, {10, 5}}, {{0, 50}}, false},
      {"bridging two", {{0, 10}, {20, 10}, {10, 10}}, {{0, 30}}, false},
      {"the whole range in pieces", {{64, 36}, {0, 32}, {32, 32}}, {{0, 100}}, true},
      {"the whole range at once", {{0, 100}}, {{0, 100}}, true},
      {"the end", {{90, 10}}, {{90, 100}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeCoverage coverage(100);
    for (const auto& [offset, size] : c.adds) {
      coverage.add(offset, size);
    }
    EXPECT_EQ(sorted(coverage.ranges()), c.expected);
    EXPECT_EQ(coverage.isFull(), c.full);
    EXPECT_EQ(coverage.isEmpty(), c.expected.empty());
  }
}

TEST(RangeCoverageDeathTest, ARangePastTheEndIsABrokenInvariant) {
  RangeCoverage coverage(65536);
  // 65000 + 537 is 65537, one past the range, so this is the smallest size at that offset which
  // must abort.
  EXPECT_DEATH(coverage.add(65000, 537), "assertion failed: offset \\+ size <= rangeSize_");
}

}  // namespace
