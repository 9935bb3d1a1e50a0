/*
 * Checks the totals, averages and layout of the report, and that reporting starts the counts
 * afresh.
 */
#include "core/performance_monitor.h"

#include <gtest/gtest.h>

namespace {

TEST(PerformanceMonitor, ReportsSinceThePreviousReportInNameOrder) {
  PerformanceMonitor monitor;
  EXPECT_EQ(monitor.report(), "");

  // 1000 measurements adding up to 12,345,678,901 ns.
  for (int i = 0; i < 999; ++i) {
    monitor.add("volume.read.wait", 12345678);
  }
  // 999 * 12,345,678 + 12,346,579 = 12,345,678,901.
  monitor.add("volume.read.wait", 12346579);
  monitor.add("Zeta", 1234500000000);
  monitor.add("alpha", 1500);
  monitor.add("alpha", 2500);

  // Upper case sorts before lower case, so Zeta leads. The two dots in the last name give four
  // spaces of indent. For alpha, 4000 ns over 2 is 0.002 ms.
  EXPECT_EQ(monitor.report(),
            "1234.500s\tZeta(1 measurements, avg1234500.000ms)\n"
            "  0.000s\talpha(2 measurements, avg0.002ms)\n"
            " 12.346s\t    volume.read.wait(1000 measurements, avg12.346ms)\n");
  EXPECT_EQ(monitor.report(), "");

  monitor.add("alpha", 999);
  EXPECT_EQ(monitor.report(), "  0.000s\talpha(1 measurements, avg0.000ms)\n");
}

TEST(PerformanceMonitor, ProcessMonitorStartsEmpty) {
  EXPECT_EQ(&PerformanceMonitor::instance(), &PerformanceMonitor::instance());
  EXPECT_EQ(PerformanceMonitor::instance().report(), "");
}

}  // namespace
