// One lock of this client as the locks control file lists it: a whole-file
// lock or a byte range, held or still waited for, with the file it is on and
// when it was asked for and granted.

#pragma once

#include <cstdint>
#include <string>

struct LockSpecialFileEntry {
  static constexpr std::uint8_t kShared = 1;
  static constexpr std::uint32_t kAcquired = 1;
  // A range end that stands for "up to the end of the file".
  static constexpr std::uint64_t kEndOfFile = UINT64_MAX;

  // Seconds since 1970 and the microseconds within the second.
  struct Time {
    std::int64_t seconds = 0;
    std::uint32_t microseconds = 0;
  };

  std::uint32_t inode = 0;
  std::string path;
  // kShared, anything else is exclusive.
  std::uint8_t type = 0;
  // Start equal to end: a whole-file lock.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::int64_t ownerPid = 0;
  // kAcquired, anything else is waiting.
  std::uint32_t status = 0;
  Time requested;
  // Zero while waiting.
  Time acquired;
};
