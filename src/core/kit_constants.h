// The values of the kit's file interface that the FUSE backend below it and
// the volume above it both use. They are those of the Windows file API that
// the interface follows. A FILETIME counts 100-nanosecond units from
// 1601-01-01 UTC; the log timestamps count from the same epoch.

#pragma once

#include <cstdint>

// Rights of an open's NT access mask; reading a directory's data is listing
// it.
inline constexpr std::uint32_t kAccessReadData = 0x1;
inline constexpr std::uint32_t kAccessWriteData = 0x2;
inline constexpr std::uint32_t kAccessReadOrExecute = 0x21;
inline constexpr std::uint32_t kAccessWriteOrAppend = 0x6;
inline constexpr std::uint32_t kAccessWriteAttributes = 0x100;
inline constexpr std::uint32_t kAccessDelete = 0x10000;

// Flags of an open, in the high bits of its file attributes.
inline constexpr std::uint32_t kFlagWriteThrough = 0x80000000;
inline constexpr std::uint32_t kFlagNoBuffering = 0x20000000;
inline constexpr std::uint32_t kFlagRandomAccess = 0x10000000;

// The share mode that lets others read, write and delete.
inline constexpr std::uint32_t kShareAll = 7;

// How an open treats the name: open what is there, or create it.
inline constexpr std::uint32_t kDispositionOpen = 1;
inline constexpr std::uint32_t kDispositionCreate = 2;

// File attributes.
inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeOffline = 0x1000;

// The error of a create that finds the name taken.
inline constexpr std::int32_t kErrorFileExists = 80;

inline constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;
inline constexpr std::int64_t kSeconds1601To1970 = 11644473600;
// The FILETIME of 1970-01-01 UTC.
inline constexpr std::int64_t kUnixEpochFileTime = kSeconds1601To1970 * kFileTimeUnitsPerSecond;
