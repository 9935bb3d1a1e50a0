/*
 * Checks how a histogram turns a bucket width in microseconds and a bucket count into named
 * counters in a StatsRegistry, and which counter a duration raises. The constructor registers the
 * counters, add() raises one of them, and the tests read the results back through the registry.
 * Histograms groups four of these with the same settings. Its process-wide instance fixes its
 * settings at first use, so configure() has to come earlier, and the test for that runs in a
 * separate process.
 */
#include "core/histogram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "core/exception.h"

namespace {

// Drops the values, so a test can compare which counters exist without regard to their counts.
std::set<std::string> counterNames(const StatsRegistry& registry) {
  std::set<std::string> names;
  for (const auto& [name, value] : registry.snapshot()) {
    names.insert(name);
  }
  return names;
}

TEST(Histogram, UnitWidthAndLabels) {
  struct Case {
    std::int64_t widthUs;
    std::uint64_t count;
    const char* unit;
    std::uint64_t width;
    std::vector<std::string> labels;
  };
  // In these rows, whole milliseconds and widths from 10000us up are labelled in ms, others in us.
  // The fraction is dropped: 12500us becomes 12ms, so the second bucket starts at 12ms. The last
  // bucket is open-ended, which makes a single bucket 0+, and a width of one unit gives a lone
  // number instead of a range.
  const Case cases[] = {
      {100000,
       10,
       "ms",
       100,
       {"0-99ms", "100-199ms", "200-299ms", "300-399ms", "400-499ms", "500-599ms", "600-699ms",
        "700-799ms", "800-899ms", "900+ms"}},
      {500, 4, "us", 500, {"0-499us", "500-999us", "1000-1499us", "1500+us"}},
      {5000, 3, "ms", 5, {"0-4ms", "5-9ms", "10+ms"}},
      {1000, 10, "ms", 1, {"0ms", "1ms", "2ms", "3ms", "4ms", "5ms", "6ms", "7ms", "8ms", "9+ms"}},
      {1, 3, "us", 1, {"0us", "1us", "2+us"}},
      {9999, 2, "us", 9999, {"0-9998us", "9999+us"}},
      {10000, 2, "ms", 10, {"0-9ms", "10+ms"}},
      {12500, 3, "ms", 12, {"0-11ms", "12-23ms", "24+ms"}},
      {100000, 1, "ms", 100, {"0+ms"}},
      {1, 1, "us", 1, {"0+us"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widthUs);
    StatsRegistry registry;
    Histogram histogram("histograms.requests", c.widthUs, c.count, registry);
    EXPECT_EQ(histogram.unit(), c.unit);
    EXPECT_EQ(histogram.width(), c.width);
    std::set<std::string> expected;
    for (const auto& label : c.labels) {
      expected.insert("histograms.requests." + label);
    }
    // Nothing has been added yet: the counters exist from construction, and the exact comparison
    // also rules out extra ones.
    EXPECT_EQ(counterNames(registry), expected);
  }
}

TEST(Histogram, DurationLandsInItsBucket) {
  struct Case {
    std::int64_t widthUs;
    std::uint64_t count;
    std::int64_t durationUs;
    const char* bucket;
  };
  // A duration is cut to the label's unit, divided by the width and held to the last bucket. With
  // 100ms buckets, 899999us is 899ms and lands in bucket 8; 5000000us would be bucket 50 and goes
  // to bucket 9. For 12500us the edge is at 12000us, as the label says.
  const Case cases[] = {
      {100000, 10, 0, "0-99ms"},
      {100000, 10, 99999, "0-99ms"},
      {100000, 10, 100000, "100-199ms"},
      {100000, 10, 899999, "800-899ms"},
      {100000, 10, 900000, "900+ms"},
      {100000, 10, 5000000, "900+ms"},
      {500, 4, 499, "0-499us"},
      {500, 4, 500, "500-999us"},
      {500, 4, 1499, "1000-1499us"},
      {500, 4, 1000000000000, "1500+us"},
      {1000, 10, 999, "0ms"},
      {1000, 10, 1000, "1ms"},
      {1000, 10, 60000000, "9+ms"},
      {12500, 3, 11999, "0-11ms"},
      {12500, 3, 12000, "12-23ms"},
      {100000, 1, 0, "0+ms"},
      {100000, 1, 1000000000000, "0+ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.widthUs << "us x " << c.count << ", " << c.durationUs);
    StatsRegistry registry;
    Histogram histogram("h", c.widthUs, c.count, registry);
    histogram.add(c.durationUs);
    for (const auto& [name, value] : registry.snapshot()) {
      // The comparison binds tighter than the conditional, so this expects 1 for the named bucket
      // and 0 for the others.
      EXPECT_EQ(value, name == std::string("h.") + c.bucket ? 1 : 0) << name;
    }
  }
}

TEST(Histogram, SameNameSharesCountersAndResetEmptiesThem) {
  StatsRegistry registry;
  Histogram first("histograms.pread", 100000, 10, registry);
  Histogram second("histograms.pread", 100000, 10, registry);
  first.add(150000);
  second.add(120000);
  // The counters belong to the registry and are found by name, so both histograms raise this one:
  // 150000us and 120000us both fall in 100-199ms.
  Counter& bucket = registry.getCounter("histograms.pread.100-199ms");
  EXPECT_EQ(bucket.value(), 2);
  // Resetting zeroes the counters without removing them, so the reference taken above stays
  // usable.
  registry.reset();
  EXPECT_EQ(bucket.value(), 0);
}

TEST(Histogram, RefusesSettingsWithoutBuckets) {
  struct Case {
    std::int64_t widthUs;
    std::uint64_t count;
    const char* message;
  };
  const Case cases[] = {
      {0, 10, "histogram bucket size must be at least 1us, not 0us"},
      {-5, 10, "histogram bucket size must be at least 1us, not -5us"},
      {100000, 0, "histogram bucket count must be at least 1"},
  };
  for (const auto& c : cases) {
    StatsRegistry registry;
    try {
      Histogram("h", c.widthUs, c.count, registry);
      ADD_FAILURE() << c.widthUs << "us x " << c.count << " accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    try {
      // The process-wide settings go through the same checks and give the same messages as the
      // constructor.
      Histograms::configure(c.widthUs, c.count);
      ADD_FAILURE() << c.widthUs << "us x " << c.count << " configured";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The settings are checked before a counter is registered, so a refused histogram leaves no
    // trace.
    EXPECT_TRUE(registry.snapshot().empty());
  }
}

TEST(Histograms, FourHistogramsWithTheSameBuckets) {
  StatsRegistry registry;
  // 5000us is 5ms, so the two buckets split at 5ms: 4999us stays in 0-4ms while 5000us goes to
  // 5+ms. Comparing the whole map shows that one histogram's durations do not reach another's
  // counters.
  Histograms histograms(5000, 2, registry);
  histograms.requests().add(1);
  histograms.pread().add(5000);
  histograms.readStripe().add(4999);
  histograms.connect().add(10000);
  EXPECT_EQ(registry.snapshot(), (std::map<std::string, std::int64_t>{
                                     {"histograms.connect.0-4ms", 0},
                                     {"histograms.connect.5+ms", 1},
                                     {"histograms.pread.0-4ms", 0},
                                     {"histograms.pread.5+ms", 1},
                                     {"histograms.read-stripe.0-4ms", 1},
                                     {"histograms.read-stripe.5+ms", 0},
                                     {"histograms.requests.0-4ms", 1},
                                     {"histograms.requests.5+ms", 0},
                                 }));
}

TEST(Histograms, ProcessHistogramsUseTheDefaultsAndThenStayFixed) {
  Histograms& histograms = Histograms::instance();
  EXPECT_EQ(&Histograms::instance(), &histograms);
  // Taken after instance(), whose first call registers these counters. The labels match the
  // default of ten buckets of 100ms.
  const auto counters = StatsRegistry::instance().snapshot();
  for (const char* name : {"histograms.requests.0-99ms", "histograms.pread.900+ms",
                           "histograms.read-stripe.500-599ms", "histograms.connect.0-99ms"}) {
    EXPECT_EQ(counters.count(name), 1u) << name;
  }
  try {
    // These settings are valid in themselves; the call is refused because instance() has already
    // been used.
    Histograms::configure(1000, 5);
    ADD_FAILURE() << "configured while in use";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "histograms are already in use and cannot be configured");
  }
}

// The settings reach the process-wide histograms only before their first use;
// a process of its own shows the first use.
TEST(HistogramsDeathTest, ProcessHistogramsTakeTheConfiguredSettings) {
  // The threadsafe style starts the test program afresh for the child instead of just forking, so
  // the child does not inherit histograms that earlier tests have already put to use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child would not reach the parent, so the checks are folded into the
  // exit code. With two buckets of 5ms, 7000us must raise 5+ms, and the default label 0-99ms must
  // be absent.
  EXPECT_EXIT(
      {
        Histograms::configure(5000, 2);
        Histograms::instance().requests().add(7000);
        const auto counters = StatsRegistry::instance().snapshot();
        const bool configured = counters.count("histograms.requests.0-99ms") == 0 &&
                                counters.count("histograms.connect.0-4ms") == 1 &&
                                counters.at("histograms.requests.5+ms") == 1;
        std::exit(configured ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
