// One set of file attributes in both wire forms, for the tests of the records
// and of the messages that carry them.

#pragma once

#include <cstdint>

#include "protocol/serialization_records.h"

// 'd', mode 0755, the six words 1..6, length 4096.
inline constexpr char kOldAttributes[] =
    "64 01 ed 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06"
    " 00 00 00 00 00 00 10 00";
// The same with bit 7 on the type, pack version 1 and flags 2.
inline constexpr char kNewAttributes[] =
    "e4 00 00 00 01 01 ed 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05"
    " 00 00 00 06 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 02";

inline Attributes sampleAttributes(std::uint64_t flags) {
  Attributes a;
  a.type = 'd';
  a.mode = 0755;
  a.word1 = 1;
  a.word2 = 2;
  a.atime = 3;
  a.mtime = 4;
  a.word5 = 5;
  a.nlink = 6;
  a.length = 4096;
  a.flags = flags;
  return a;
}
