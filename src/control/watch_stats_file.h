// "/.-watch": the gauges of the statistics registry with their current
// value and the minimum, maximum and time-weighted average of the last
// averaging interval.
//
// Gauges cost time only while enabled, so reading this file enables them;
// writing "disable" turns them off again, and writing a duration ("5s")
// sets the averaging interval. The gauge registry outlives the file and does
// its own locking; the file holds no state.

#pragma once

#include <string>

#include "controlfiles/rw_special_file.h"

class GaugeRegistry;

class WatchStatsFile : public RwSpecialFile {
 public:
  WatchStatsFile();
  // Tests pass a registry of their own.
  explicit WatchStatsFile(GaugeRegistry& registry);

  std::string generateContent() override;

  using WritableSpecialFile::handleCommand;
  // "disable", or a duration. A text that is no duration logs a WARNING and
  // fails with `VyrError` 6 (invalid argument).
  bool handleCommand(const std::string& command) override;

 private:
  GaugeRegistry& registry_;
};
