/*
 * Passes the monitor's report through unchanged; the default constructor binds the shared
 * `instance()`, the other one the monitor it is given.
 */
#include "control/performance_monitor_file.h"

#include "core/performance_monitor.h"

PerformanceMonitorSpecialFile::PerformanceMonitorSpecialFile()
    : PerformanceMonitorSpecialFile(PerformanceMonitor::instance()) {}

PerformanceMonitorSpecialFile::PerformanceMonitorSpecialFile(PerformanceMonitor& monitor)
    : monitor_(monitor) {}

std::string PerformanceMonitorSpecialFile::generateContent() { return monitor_.report(); }
