#include "datacache/format_duration_units.h"

#include "core/units.h"

std::string formatDurationUnits(std::int64_t ns, bool shortUnits) {
  // Whole microseconds pick the same unit and value as the nanoseconds would:
  // the unit boundaries (10 ms, 10 s, 10 min) are whole microseconds.
  return formatDuration(ns / 1000, shortUnits);
}
