// Durations in nanoseconds as short texts for the readers' messages and the
// open-files table.

#pragma once

#include <cstdint>
#include <string>

// A duration in nanoseconds as "<value> <unit>" in the unit that fits its
// magnitude, moving up one unit when the value is a whole number of the next:
// short units "us", "ms", "s", "min"; long units "microsecond", "millisecond",
// "second", "minute" with an "s" for values above 1. Not `formatDuration`,
// which takes microseconds.
std::string formatDurationUnits(std::int64_t nanoseconds, bool shortUnits);
