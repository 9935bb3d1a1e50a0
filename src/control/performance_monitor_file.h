// "/.-performance-monitor": the report of the performance monitor. Every
// regeneration of the text takes the measurements out of the monitor, so
// each report covers the time since the one before; reads that find a valid
// cached text share one report.
//
// The monitor outlives the file and guards itself.

#pragma once

#include <string>

#include "controlfiles/cached_read_special_file.h"

class PerformanceMonitor;

class PerformanceMonitorSpecialFile : public CachedReadSpecialFile {
 public:
  PerformanceMonitorSpecialFile();
  // Tests pass a monitor of their own.
  explicit PerformanceMonitorSpecialFile(PerformanceMonitor& monitor);

  std::string generateContent() override;

 private:
  PerformanceMonitor& monitor_;
};
