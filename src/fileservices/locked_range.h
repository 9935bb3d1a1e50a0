// One held byte range as the master sees it: the range-lock entry of the
// master messages (start, end exclusive, flags), under the name the file
// services use. Every `LockedRange` a client reports satisfies start < end.

#pragma once

#include <cstdint>

#include "protocol/serialization_records.h"

using LockedRange = RangeLockEntry;

// Flags of a `LockedRange`.
inline constexpr std::uint32_t kLockedRangeShared = 0x1;
// The holder keeps its locks one by one (Windows semantics), not merged.
inline constexpr std::uint32_t kLockedRangeWindowsSemantics = 0x2;
// A lock of kind 1: mandatory, obeyed by reads and writes of other clients.
inline constexpr std::uint32_t kLockedRangeMandatory = 0x4;
