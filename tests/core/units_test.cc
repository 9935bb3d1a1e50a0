/*
 * Checks the conversions between text and durations, data sizes or network addresses, and the
 * arithmetic of deadlines. Parsing is strict: a number that fits a 32-bit int, then a unit in its
 * exact spelling, with the error text compared word for word. Formatting goes the other way but
 * may round down, so its output is meant for reading and not for parsing back.
 */
#include "core/units.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/exception.h"
#include "core/network_address.h"
#include "support/failure_text.h"

namespace {

TEST(ParseDuration, Accepted) {
  struct Case {
    const char* text;
    std::int64_t us;
  };
  // Results are in microseconds. Zero needs no unit and may carry a minus sign. The largest number
  // with the largest unit, 2147483647h, still fits in 64 bits.
  const Case cases[] = {
      {"0", 0},           {"-0s", 0},
      {"7s", 7000000},    {" 7s", 7000000},
      {"+7s", 7000000},   {"5us", 5},
      {"5ms", 5000},      {"2min", 120000000},
      {"1h", 3600000000}, {"2147483647h", 7730941129200000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration(c.text), c.us) << c.text;
  }
}

TEST(ParseDuration, Refused) {
  const std::string notInteger =
      "time interval not specified as integer and unit of {us/ms/s/min/h}";
  struct Case {
    const char* text;
    std::string message;
  };
  // The limit applies to the number before its unit is considered: 3000000000us is refused
  // although it is only 50 minutes. A space after the number counts as part of the unit, unlike in
  // parseSize.
  const Case cases[] = {
      {"s", notInteger},
      {"", notInteger},
      {"3000000000us", notInteger},
      {"2147483648s", notInteger},
      {"-3s", "time interval expression does not have a positive number"},
      {"5 s", "invalid unit ' s' provided for time interval expression"},
      {"5S", "invalid unit 'S' provided for time interval expression"},
      {"5Min", "invalid unit 'Min' provided for time interval expression"},
      {"5sec", "invalid unit 'sec' provided for time interval expression"},
      {"5", "no unit provided for time interval expression"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureText<Exception>(parseDuration, c.text), c.message) << c.text;
  }
}

TEST(ParseSize, Accepted) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  // One space before the unit is accepted. The last case needs 64-bit arithmetic, as 2147483647
  // GiB is far beyond 32 bits.
  const Case cases[] = {
      {"0B", 0},
      {"5B", 5},
      {"5KiB", 5120},
      {"5 KiB", 5120},
      {"3MiB", 3145728},
      {"2GiB", 2147483648},
      {"2147483647GiB", 2147483647ULL << 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSize(c.text), c.bytes) << c.text;
  }
}

TEST(ParseSize, Refused) {
  const std::string notInteger =
      "data amount should be a non-negative integer followed by one of {B/KiB/MiB/GiB})";
  struct Case {
    const char* text;
    std::string message;
  };
  // Zero needs a unit here, unlike in parseDuration. Only one space is skipped, so with two the
  // second shows up in the reported unit. 4294967296 is 2^32 and must not wrap to 0.
  const Case cases[] = {
      {"KiB", notInteger},
      {"4294967296B", notInteger},
      {"-1KiB", "data amount should be non-negative"},
      {"0", "no unit provided for data amount expression"},
      {"5", "no unit provided for data amount expression"},
      {"5  KiB", "invalid unit ' KiB' provided for data amount expression"},
      {"5 ", "invalid unit ' ' provided for data amount expression"},
      {"5kib", "invalid unit 'kib' provided for data amount expression"},
      {"5KB", "invalid unit 'KB' provided for data amount expression"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureText<Exception>(parseSize, c.text), c.message) << c.text;
  }
}

TEST(FormatSize, UnitBoundaries) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // A larger unit is used if it divides the amount exactly or at least 10 of it fit, and the rest
  // is cut off. So 1.5 MiB stays 1536 KiB, while 10 MiB and one byte becomes 10 MiB.
  const Case cases[] = {
      {0, "0 KiB"},
      {1000, "1000 B"},
      {10239, "10239 B"},
      {10240, "10 KiB"},
      {1048576, "1 MiB"},
      {1572864, "1536 KiB"},
      {10485759, "10239 KiB"},
      {10485761, "10 MiB"},
      {5368709120, "5 GiB"},
      {10737418239, "10239 MiB"},
      {10737418241, "10 GiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;
  }
}

TEST(FormatDuration, UnitBoundaries) {
  struct Case {
    std::int64_t us;
    bool shortUnits;
    const char* text;
  };
  // The same rule picks the unit: 9999 us stays as it is, while 10500 us becomes 10 milliseconds.
  // Minutes are the largest unit, so an hour reads as 60 minutes. The plural appears only above 1,
  // hence "-5 millisecond".
  const Case cases[] = {
      {0, false, "0 microsecond"},
      {1, false, "1 microsecond"},
      {2, false, "2 microseconds"},
      {1000, false, "1 millisecond"},
      {9999, false, "9999 microseconds"},
      {10500, false, "10 milliseconds"},
      {1000000, false, "1 second"},
      {9999999, false, "9999 milliseconds"},
      {60000000, false, "1 minute"},
      {90000000, false, "90 seconds"},
      {3600000000, false, "60 minutes"},
      {-5000, false, "-5 millisecond"},
      {2000000, true, "2 s"},
      {3600000000, true, "60 min"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.us, c.shortUnits), c.text) << c.us;
  }
}

TEST(FormatAddress, PortIsLeftOutWhenZero) {
  // The first octet sits in the highest byte of the integer, whatever the byte order of the
  // machine.
  NetworkAddress address{(10u << 24) | (1u << 16) | (2u << 8) | 3u, 9421};
  EXPECT_EQ(formatAddress(address), "10.1.2.3:9421");
  address.port = 0;
  EXPECT_EQ(formatAddress(address), "10.1.2.3");
  EXPECT_EQ(formatAddress({0xFFFFFFFF, 65535}, '/'), "255.255.255.255/65535");
}

TEST(Timeout, RemainingNeverNegativeAndZeroDurationExpires) {
  const std::int64_t now = steadyClockNowNs();
  EXPECT_TRUE(Timeout(now, 0).expired());
  // Began 5 s ago and lasts 1 s, so it ended 4 s ago; the remaining time is cut to 0 instead of
  // going negative.
  Timeout past(now - 5000000000, 1000000000);
  EXPECT_TRUE(past.expired());
  EXPECT_EQ(past.remainingNs(), 0);
  Timeout future(now, 3600000000000);
  EXPECT_FALSE(future.expired());
  // Leaves a second of slack for the time that passes between reading the clock and this check.
  EXPECT_GT(future.remainingMs(), 3599000);
  EXPECT_LE(future.remainingNs(), 3600000000000);
  EXPECT_EQ(future.deadline(), now + 3600000000000);

  Stopwatch watch;
  EXPECT_GE(watch.elapsedNs(), 0);
  EXPECT_GE(steadyClockNowNs(), now);
}

}  // namespace
