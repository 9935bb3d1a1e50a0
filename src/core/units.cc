/*
 * Parses and prints durations and data amounts. Both parsers split the text with
 * `readLeadingInteger` and then match the remainder against exact unit names. The formatters pick
 * a unit by size and drop the remainder, so printing can lose precision. `parseSize` accepts the
 * single space that `formatSize` writes, but `parseDuration` rejects the one from
 * `formatDuration`.
 */
#include "core/units.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/exception.h"

namespace {

struct LeadingInteger {
  std::int32_t value;
  std::string rest;  // everything after the last digit
};

// Reads an integer from the start of `text` as strtol in base 10 does on a
// platform whose long is 32 bits: leading white space and one sign are
// accepted and the value must fit in 32 bits. Empty when no digit is read or
// the value does not fit.
std::optional<LeadingInteger> readLeadingInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return LeadingInteger{static_cast<std::int32_t>(value), std::string(end)};
}

}  // namespace

std::int64_t parseDuration(const std::string& text) {
  auto number = readLeadingInteger(text);
  if (!number) {
    throw Exception("time interval not specified as integer and unit of {us/ms/s/min/h}");
  }
  if (number->value < 0) {
    throw Exception("time interval expression does not have a positive number");
  }
  // Widened before multiplying: the largest input, 2147483647 h, is about 7.7e18 microseconds and
  // still fits in 64 bits.
  const std::int64_t value = number->value;
  const std::string& unit = number->rest;
  if (unit == "h") return value * 3600000000LL;
  if (unit == "min") return value * 60000000LL;
  if (unit == "s") return value * 1000000LL;
  if (unit == "ms") return value * 1000LL;
  if (unit == "us") return value;
  if (!unit.empty()) {
    throw Exception("invalid unit '" + unit + "' provided for time interval expression");
  }
  if (value != 0) {
    throw Exception("no unit provided for time interval expression");
  }
  return 0;
}

std::uint64_t parseSize(const std::string& text) {
  auto number = readLeadingInteger(text);
  if (!number) {
    throw Exception(
        "data amount should be a non-negative integer followed by one of {B/KiB/MiB/GiB})");
  }
  if (number->value < 0) {
    throw Exception("data amount should be non-negative");
  }
  const std::uint64_t value = static_cast<std::uint64_t>(number->value);
  std::string unit = number->rest;
  // Drops one space only: "4 KiB" passes, while "4" with two spaces before "KiB" fails as an
  // invalid unit.
  if (unit.size() >= 2 && unit[0] == ' ') {
    unit.erase(0, 1);
  }
  if (unit == "B") return value;
  if (unit == "KiB") return value << 10;
  if (unit == "MiB") return value << 20;
  if (unit == "GiB") return value << 30;
  if (!unit.empty()) {
    throw Exception("invalid unit '" + unit + "' provided for data amount expression");
  }
  throw Exception("no unit provided for data amount expression");
}

std::string formatSize(std::uint64_t bytes) {
  std::uint64_t value;
  const char* unit;
  // Each limit is ten of the next unit, here 10 KiB. Below it, only exact multiples move up: 2048
  // prints "2 KiB", 1536 prints "1536 B", and 0 prints "0 KiB".
  if (bytes < 10240) {
    value = bytes;
    unit = "B";
    if (bytes % 1024 == 0) {
      value = bytes / 1024;
      unit = "KiB";
    }
  } else if (bytes < 10485760) {
    value = bytes >> 10;
    unit = "KiB";
    // Tests the value already rounded down, so 2097153 bytes become 2048 KiB and print "2 MiB".
    if (value % 1024 == 0) {
      value >>= 10;
      unit = "MiB";
    }
  } else if (bytes < 10737418240ULL) {
    value = bytes >> 20;
    unit = "MiB";
    if (value % 1024 == 0) {
      value >>= 10;
      unit = "GiB";
    }
  } else {
    value = bytes >> 30;
    unit = "GiB";
  }
  return std::to_string(value) + " " + unit;
}

std::string formatDuration(std::int64_t us, bool shortUnits) {
  enum Unit { kMicro, kMilli, kSecond, kMinute };
  static const char* const kLongNames[] = {"microsecond", "millisecond", "second", "minute"};
  static const char* const kShortNames[] = {"us", "ms", "s", "min"};

  std::int64_t value;
  Unit unit;
  // Negative durations of any size land here too, so they are never shown in seconds or minutes.
  if (us < 10000) {
    value = us;
    unit = kMicro;
    // Zero is kept out, so it prints in microseconds.
    if (us != 0 && us % 1000 == 0) {
      value = us / 1000;
      unit = kMilli;
    }
  } else if (us < 10000000) {
    value = us / 1000;
    unit = kMilli;
    if (value % 1000 == 0) {
      value /= 1000;
      unit = kSecond;
    }
  } else if (us < 600000000) {
    value = us / 1000000;
    unit = kSecond;
    if (value % 60 == 0) {
      value /= 60;
      unit = kMinute;
    }
  } else {
    // Minutes are the largest unit: two hours print "120 minutes".
    value = us / 60000000;
    unit = kMinute;
  }
  std::string text = std::to_string(value) + " ";
  if (shortUnits) {
    return text + kShortNames[unit];
  }
  text += kLongNames[unit];
  if (value > 1) {
    text += "s";
  }
  return text;
}
