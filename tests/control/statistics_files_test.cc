// "/.-stats", "/.-performance-monitor", "/.-log" and the blocked paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "control/control_file_io.h"
#include "control/log_file.h"
#include "control/nonexistent_file.h"
#include "control/performance_monitor_file.h"
#include "control/usage_stats_file.h"
#include "core/captured_log.h"
#include "core/performance_monitor.h"
#include "core/stats_registry.h"
#include "support/failure_text.h"

namespace {

using control_test::readFile;
using control_test::writeFile;

// The registry starts without counters and the file then reads as empty text, with no header line.
TEST(UsageStatsFileTest, ValuesFillTwentyCharactersAndResetSparesLiveObjects) {
  StatsRegistry registry;
  UsageStatsFile file(registry);
  EXPECT_EQ(readFile(file), "");
  registry.getCounter("requests.total.vyrReadFile").add(42);
  registry.getCounter("objects.BlockBuffer").add(3);
  // INT64_MIN is the longest value a counter can print: a sign and 19 digits fill the 20 character
  // column exactly, while 42 is padded with 18 spaces.
  registry.getCounter("a.min").store(INT64_MIN);
  EXPECT_EQ(readFile(file),
            "-9223372036854775808  a.min\n"
            "                   3  objects.BlockBuffer\n"
            "                  42  requests.total.vyrReadFile\n");

  EXPECT_EQ(writeFile(file, "reset now"), "special file: could not parse 'reset now'");
  EXPECT_EQ(writeFile(file, "Reset"), "special file: could not parse 'Reset'");
  // The refused commands must leave the counters as they were, so matching is exact: neither extra
  // words nor another case will do.
  EXPECT_EQ(registry.getCounter("a.min").value(), INT64_MIN);
  // The reset zeroes the two other counters but leaves objects.BlockBuffer at 3, since zeroing a
  // count of live objects would make it wrong as they go.
  EXPECT_EQ(writeFile(file, "reset\n"), "");
  EXPECT_EQ(readFile(file),
            "                   0  a.min\n"
            "                   3  objects.BlockBuffer\n"
            "                   0  requests.total.vyrReadFile\n");
  EXPECT_EQ(file.getattr().mode, 0666);
}

TEST(PerformanceMonitorSpecialFileTest, EachReportCoversTheTimeSinceThePrevious) {
  PerformanceMonitor monitor;
  PerformanceMonitorSpecialFile file(monitor);
  monitor.add("read", 1'500'000'000);
  monitor.add("read", 500'000'000);
  monitor.add("a.b.c.d", 2'000'000);
  // The two reads sum to 1.5 s + 0.5 s = 2.000 s, an average of 1000 ms. A name is indented by two
  // spaces per dot, so a.b.c.d gets six after the tab.
  EXPECT_EQ(readFile(file),
            "  0.002s\t      a.b.c.d(1 measurements, avg2.000ms)\n"
            "  2.000s\tread(2 measurements, avg1000.000ms)\n");
  // The report above used up the earlier measurements, so only this one appears next, and the read
  // after that is empty.
  monitor.add("write", 1'000'000);
  EXPECT_EQ(readFile(file), "  0.001s\twrite(1 measurements, avg1.000ms)\n");
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(file.getattr().mode, 0444);
  EXPECT_EQ(writeFile(file, "reset"), "status 39");
}

TEST(LogSpecialFileTest, AnyTextIsOneInfoLine) {
  LogSpecialFile file;
  {
    vyr_test::CapturedLog log;
    EXPECT_EQ(writeFile(file, "step 1 done\n"), "");
    // An empty write still logs a line, with no text after the level.
    EXPECT_EQ(writeFile(file, ""), "");
    EXPECT_EQ(writeFile(file, "two\nlines"), "");
    // Only the newline at the end is dropped, as in the first write; one inside the text splits
    // the output, and the second part carries no timestamp.
    EXPECT_THAT(log.lines(), testing::ElementsAre("[INFO] step 1 done", "[INFO] ", "[INFO] two",
                                                  "<no timestamp> lines"));
  }
  EXPECT_EQ(file.getattr().mode, 0666);
  EXPECT_EQ(file.getattr().length, 0u);
  // Opening succeeds, as writers need it; the refusal comes from the read itself.
  auto descriptor = file.open();
  char byte = 0;
  EXPECT_EQ(statusOf([&] { descriptor->read(&byte, 0, 1); }), VyrStatus::kOperationNotSupported);
}

TEST(NonexistentSpecialFileTest, CannotBeOpenedNorQueried) {
  NonexistentSpecialFile file;
  EXPECT_EQ(statusOf([&] { file.open(); }), VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(statusOf([&] { file.getattr(); }), VyrStatus::kNoSuchFileOrDirectory);
}

}  // namespace
