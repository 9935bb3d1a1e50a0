// "/.-stats": every counter of the statistics registry, one line each, and
// "reset" to zero them (the live-object counts excepted).
//
// The registry outlives the file and guards itself; the file holds no state.

#pragma once

#include <string>

#include "controlfiles/rw_special_file.h"

class StatsRegistry;

class UsageStatsFile : public RwSpecialFile {
 public:
  UsageStatsFile();
  // Tests pass a registry of their own.
  explicit UsageStatsFile(StatsRegistry& registry);

  // By name in byte order: the value right-aligned in 20 characters, two
  // blanks, the name, a line feed.
  std::string generateContent() override;

  using WritableSpecialFile::handleCommand;
  // Exactly "reset".
  bool handleCommand(const std::string& command) override;

 private:
  StatsRegistry& registry_;
};
