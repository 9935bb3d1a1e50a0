// Conversions between the kit's Windows-shaped values and the cluster's.
//
// The kit speaks UTF-16 paths with "\" separators, FILETIME values (100 ns
// units since 1601-01-01), NT access masks, share modes and file attribute
// bits; the file services speak UTF-8 paths with "/", Unix seconds and their
// own sharing bits. Plain functions without state, callable from any thread.
// The readable names of flags for the callback trace live in
// core/file_operation_names.h.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kit/kit_file_information.h"
#include "protocol/serialization_records.h"

// UTF-16 to UTF-8, then every "\" becomes "/". Nothing else changes: no
// normalisation, no case folding, a trailing separator stays.
std::string toInternalPath(std::u16string_view path);
// UTF-8 to UTF-16, then every "/" becomes "\".
std::u16string toWindowsPath(std::string_view path);

// (seconds + 11644473600) * 10000000.
std::uint64_t unixTimeToFileTime(std::uint32_t seconds);
// fileTime / 10000000 - 11644473600, cut to 32 bits: times before 1970 or
// after 2106 wrap.
std::uint32_t fileTimeToUnixTime(std::uint64_t fileTime);

// The change events to subscribe to for the metawatch-events bits: where
// names made or removed are watched, names moved are too, since a rename
// removes one name and makes another, and the kernel must not keep
// answering for the old one.
std::uint16_t watchedChangeEvents(std::uint16_t metawatchEvents);

// The (access, share) bit sets of an open for the data service: access 1 for
// reading or executing (0x21), 2 for writing or appending (0x6), 4 for
// deleting (0x10000); share 1, 2 and 4 for sharing reads, writes and
// deletes. No other bit of either input counts.
std::pair<std::uint32_t, std::uint32_t> toSharingModes(std::uint32_t desiredAccess,
                                                       std::uint32_t shareMode);

// What a handler reports to the kit for a file. A directory (0x10) for type
// 'd', a normal file (0x80) for 'f' (read-only, 0x1, when `isReadOnlyMode`),
// an offline normal file (0x1080) for every other type; a directory always
// has one link. The creation time is the modification time when
// `reportMtimeForCrtime` is set, else 0; the change time is not reported
// (0), and the file id is the caller's to fill.
KitFileInformation toCbfsFileInfo(const Attributes& attributes, bool reportMtimeForCrtime);

// A file's read-only attribute is its mode in the cluster: read-only when
// the mode lets someone read and nobody write. Setting it takes every write
// bit away; clearing it gives the write bit back wherever a read bit is (the
// owner's at least).
bool isReadOnlyMode(std::uint16_t mode);
std::uint16_t modeWithReadOnly(std::uint16_t mode, bool readOnly);

