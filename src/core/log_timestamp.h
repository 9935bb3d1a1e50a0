// The wall clock of the logs and its text form.
//
// The system time is read once, at the first call of `wallClockNow`, and the
// monotonic time elapsed since then is added to it: stamps never step
// backwards, and a change of the system clock while the process runs does not
// show. The program log, the operation logs and the replay log stamp their
// lines with it. Any thread may call these functions; they take no lock after
// the first call.

#pragma once

#include <cstdint>
#include <string>

struct WallClockTime {
  // Seconds since 1970-01-01 00:00:00 UTC, modulo 2^32.
  std::uint32_t seconds = 0;
  // 0 to 999999.
  std::uint32_t microseconds = 0;
};

WallClockTime wallClockNow();

// The local time of `wallClockNow` as "%Y-%m-%d %H:%M:%S", followed by
// ".%06d" of the microseconds when `microseconds` is set.
std::string formatLogTimestamp(bool microseconds);

// The same text as UTF-16.
std::u16string formatLogTimestampWide(bool microseconds);
