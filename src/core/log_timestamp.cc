#include "core/log_timestamp.h"

#include <time.h>

#include <cstdio>

#include "core/clock.h"
#include "core/kit_constants.h"

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

// Counted from 1601-01-01, the FILETIME epoch, the microseconds stay positive
// for every time the clock can show.
struct Anchor {
  Anchor() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    microsecondsSince1601 =
        (now.tv_sec + kSeconds1601To1970) * kMicrosecondsPerSecond + now.tv_nsec / 1000;
  }

  Stopwatch sinceAnchor;
  std::int64_t microsecondsSince1601;
};

// Writes the timestamp into `buffer` and returns its length.
std::size_t formatTimestamp(bool microseconds, char (&buffer)[40]) {
  WallClockTime now = wallClockNow();
  time_t seconds = now.seconds;
  tm local;
  std::size_t length = 0;
  if (localtime_r(&seconds, &local) != nullptr) {
    length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  }
  if (length == 0) {
    // Not reached with 32-bit seconds; the raw count still orders the lines.
    length = std::snprintf(buffer, sizeof buffer, "%u", now.seconds);
  }
  if (microseconds) {
    length += std::snprintf(buffer + length, sizeof buffer - length, ".%06u", now.microseconds);
  }
  return length;
}

}  // namespace

WallClockTime wallClockNow() {
  static const Anchor anchor;
  std::int64_t now = anchor.microsecondsSince1601 + anchor.sinceAnchor.elapsedUs();
  return {static_cast<std::uint32_t>(now / kMicrosecondsPerSecond - kSeconds1601To1970),
          static_cast<std::uint32_t>(now % kMicrosecondsPerSecond)};
}

std::string formatLogTimestamp(bool microseconds) {
  char buffer[40];
  return std::string(buffer, formatTimestamp(microseconds, buffer));
}

std::u16string formatLogTimestampWide(bool microseconds) {
  char buffer[40];
  std::size_t length = formatTimestamp(microseconds, buffer);
  // Digits and separators only: each byte is one UTF-16 unit.
  return std::u16string(buffer, buffer + length);
}
