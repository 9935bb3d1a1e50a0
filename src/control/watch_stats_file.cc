/*
 * Renders gauge statistics as an aligned table and steers their collection. Reading is not free of
 * effects: generating the text switches the gauges on, and they stay on until "disable" is
 * written. A command other than that word is taken as a new averaging interval.
 */
#include "control/watch_stats_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/exception.h"
#include "core/gauge_registry.h"
#include "core/logger.h"
#include "core/units.h"

WatchStatsFile::WatchStatsFile() : WatchStatsFile(GaugeRegistry::instance()) {}

WatchStatsFile::WatchStatsFile(GaugeRegistry& registry) : registry_(registry) {}

std::string WatchStatsFile::generateContent() {
  // Must come on each generation, since a "disable" may have been written since the last one.
  registry_.setEnabled(true);
  const auto gauges = registry_.snapshot();
  std::size_t nameWidth = 0;
  for (const auto& [name, stats] : gauges) {
    nameWidth = std::max(nameWidth, name.size());
  }
  // With names of 4 and 9 characters the width is 10, so they are padded by 6 and 1 blanks.
  const std::size_t width = nameWidth + 1;

  // The first column holds the longest name and a blank.
  std::string text(width, ' ');
  char numbers[128];
  std::snprintf(numbers, sizeof(numbers), "%12s%12s%12s%12s\n", "curr", "min", "max", "avg");
  text += numbers;
  for (const auto& [name, stats] : gauges) {
    text += name;
    text.append(width - name.size(), ' ');
    // A blank and 11 characters match the 12 of each heading.
    std::snprintf(numbers, sizeof(numbers), " %11" PRId64 " %11" PRId64 " %11" PRId64 " %11.2f\n",
                  static_cast<std::int64_t>(stats.last), static_cast<std::int64_t>(stats.min),
                  static_cast<std::int64_t>(stats.max), stats.average());
    text += numbers;
  }
  return text;
}

bool WatchStatsFile::handleCommand(const std::string& command) {
  if (command == "disable") {
    registry_.setEnabled(false);
    return true;
  }
  try {
    // The parse runs first, so a bad text leaves the interval unchanged; the reason goes to the
    // log, while the writer gets only the status.
    registry_.setInterval(parseDuration(command));
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Failed to set interval for dynamic statistics file: " << e.what();
    throw VyrError(VyrStatus::kInvalidArgument);
  }
  return true;
}
