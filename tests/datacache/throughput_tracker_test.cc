/*
 * Checks the rate that ThroughputTracker computes over a sliding window, and the text that
 * formatDurationUnits makes of a duration. Records go in with explicit times, so no real clock is
 * involved. The window moves in slots of 375 ms and covers four of them; records that fall out of
 * it stop counting, and expire() empties it when nothing new arrives.
 */
#include "datacache/throughput_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "datacache/file_reader.h"
#include "datacache/format_duration_units.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSlot = 375 * kMs;
constexpr double kMiB = 1048576.0;
// A monotonic time well past the tracker's initial window start, as the
// process clock always is.
constexpr std::int64_t kT0 = 3'600'000 * kMs;

ThroughputTracker readerTracker() {
  return ThroughputTracker(FileReader::kThroughputPeriodNs, FileReader::kThroughputMinSpanNs);
}

void expectRate(std::uint64_t actual, double expected) {
  // The tracker answers in whole bytes per second, so a rate such as 1048576 / 0.6 = 1747626.67
  // needs a tolerance of one.
  EXPECT_NEAR(static_cast<double>(actual), expected, 1.0);
}

TEST(ThroughputTrackerTest, RatesOverTheWindow) {
  struct Record {
    std::int64_t atMs;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    double expected;
  };
  const std::uint64_t mib = 1048576;
  // Spans below 0.5 s are stretched to 0.5 s, and the last record counts less the longer the real
  // span is: whole at 0, not at all from 0.5 s on. Two records of 1 MiB 100 ms apart lose 0.1 /
  // 0.5 = 0.2 of the last one, giving 1.8 MiB / 0.5 s.
  const Case cases[] = {
      {"nothing recorded", {}, 0},
      {"one record over the minimum span", {{0, 1'000'000}}, 2'000'000},
      {"last record left out over a long span", {{0, mib}, {600, mib}}, kMiB / 0.6},
      {"short span stretched", {{0, mib}, {100, mib}}, (2 * kMiB - 0.2 * kMiB) / 0.5},
      // The third record lands four slots after the window start: the window
      // restarts with it alone.
      {"window emptied after four slots", {{0, mib}, {100, mib}, {1500, 1'000'000}}, 2'000'000},
      // Three slots on: both earlier records are still in the window.
      {"three slots on", {{0, mib}, {1125, 2 * mib}}, kMiB / 1.125},
      {"a record before the window start is ignored",
       {{0, mib}, {800, mib}, {100, 50 * mib}},
       kMiB / 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThroughputTracker tracker = readerTracker();
    for (const Record& r : c.records) {
      tracker.record(kT0 + r.atMs * kMs, r.bytes);
    }
    expectRate(tracker.getThroughput(), c.expected);
  }
}

TEST(ThroughputTrackerTest, OldSlotsLeaveTheWindowAsItMoves) {
  ThroughputTracker tracker = readerTracker();
  tracker.record(kT0, 4'000'000);
  tracker.record(kT0 + 2 * kSlot, 1'000'000);
  tracker.record(kT0 + 3 * kSlot, 1'000'000);
  // The window moves past the first record: the three later ones remain,
  // the newest of them not counted.
  tracker.record(kT0 + 4 * kSlot, 1'000'000);
  // The records at slots 2, 3 and 4 remain, a span of 750 ms. Without the newest that is 2000000
  // bytes / 0.75 s, about 2666667 per second.
  expectRate(tracker.getThroughput(), 2'000'000.0 * 1e9 / (2.0 * kSlot));
}

TEST(ThroughputTrackerTest, ExpireEmptiesTheWindowFromTheFourthSlotOn) {
  ThroughputTracker tracker = readerTracker();
  tracker.record(kT0, 1'000'000);
  tracker.expire(kT0 + 3 * kSlot);
  expectRate(tracker.getThroughput(), 2'000'000);
  // One nanosecond short of four slots changes nothing, while the full four slots below empty the
  // window.
  tracker.expire(kT0 + 4 * kSlot - 1);
  expectRate(tracker.getThroughput(), 2'000'000);
  // A time before the window start must be ignored and not wrap into a huge distance.
  tracker.expire(kT0 - 1);
  expectRate(tracker.getThroughput(), 2'000'000);
  tracker.expire(kT0 + 4 * kSlot);
  EXPECT_EQ(tracker.getThroughput(), 0u);
  // The next record starts a fresh window.
  tracker.record(kT0 + 5 * kSlot, 500'000);
  expectRate(tracker.getThroughput(), 1'000'000);
}

TEST(FormatDurationUnitsTest, PicksTheUnitByMagnitude) {
  struct Case {
    std::int64_t ns;
    bool shortUnits;
    const char* expected;
  };
  // A larger unit is taken when the duration is a whole multiple of it or at least ten of it; the
  // rest is cut off, not rounded. So 90 s stays in seconds, 120 s becomes 2 min, and 599.999 s
  // gives 599 s. Microseconds are the smallest unit, which makes 999 ns and zero print as 0, and
  // the long names take an s only above one.
  const Case cases[] = {
      {2'000'000, true, "2 ms"},
      {1'500'000, true, "1500 us"},
      {120'000'000'000, true, "2 min"},
      {90'000'000'000, true, "90 s"},
      {0, true, "0 us"},
      {999, true, "0 us"},
      {9'999'999, true, "9999 us"},
      {10'000'000, true, "10 ms"},
      {9'999'999'999, true, "9999 ms"},
      {10'000'000'000, true, "10 s"},
      {599'999'999'999, true, "599 s"},
      {600'000'000'000, true, "10 min"},
      {-3'000'000, true, "-3 ms"},
      {1'000'000'000, false, "1 second"},
      {3'000'000'000, false, "3 seconds"},
      {1'000, false, "1 microsecond"},
      {0, false, "0 microsecond"},
      {25'000'000, false, "25 milliseconds"},
      {3'600'000'000'000, false, "60 minutes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDurationUnits(c.ns, c.shortUnits), c.expected) << c.ns;
  }
}

}  // namespace
