// The text forms of durations (signed microseconds) and data amounts
// (unsigned bytes), as options take them and statistics and messages print
// them. The parsers throw `Exception` with the message alone; the formatters
// never fail.

#pragma once

#include <cstdint>
#include <string>

// "<number><unit>" with the unit one of "us", "ms", "s", "min", "h" taken
// exactly; the number is a 32-bit signed integer read like strtol; "0" alone
// is allowed.
std::int64_t parseDuration(const std::string& text);

// "<number>[ ]<unit>" with the unit one of "B", "KiB", "MiB", "GiB".
std::uint64_t parseSize(const std::string& text);

// The largest fitting unit that keeps the value above 9, e.g. "1536 KiB".
std::string formatSize(std::uint64_t bytes);

// As formatSize for time; long unit names ("2 seconds") unless shortUnits.
std::string formatDuration(std::int64_t us, bool shortUnits = false);
