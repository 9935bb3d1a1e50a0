/*
 * Stateless translations between the kit's values and the cluster's, each computed from its
 * arguments alone. Building the kit's file record reuses the time conversion and the read-only
 * test, and the mode change relies on that same test, so the attribute shown and the attribute set
 * follow one rule.
 */
#include "volume/conversions.h"

#include <algorithm>

#include "core/kit_constants.h"
#include "core/text_conversion.h"

std::string toInternalPath(std::u16string_view path) {
  std::string internal = toNarrow(path);
  // Replacing single bytes is sound in UTF-8: the byte of "\" never occurs inside a multi-byte
  // character.
  std::replace(internal.begin(), internal.end(), '\\', '/');
  return internal;
}

std::u16string toWindowsPath(std::string_view path) {
  std::u16string windows = toWide(path);
  std::replace(windows.begin(), windows.end(), u'/', u'\\');
  return windows;
}

std::uint64_t unixTimeToFileTime(std::uint32_t seconds) {
  return (seconds + kSeconds1601To1970) * kFileTimeUnitsPerSecond;
}

std::uint32_t fileTimeToUnixTime(std::uint64_t fileTime) {
  // The division drops fractions of a second before the epoch shift: 116444736015000000 gives
  // 11644473601, then 1.
  return static_cast<std::uint32_t>(fileTime / kFileTimeUnitsPerSecond - kSeconds1601To1970);
}

std::uint16_t watchedChangeEvents(std::uint16_t metawatchEvents) {
  constexpr std::uint16_t kNamesMadeOrRemoved = 0x03;
  constexpr std::uint16_t kNamesMoved = 0x30;
  // 0x01 becomes 0x31, while 0x04 has neither trigger bit and stays 0x04.
  return (metawatchEvents & kNamesMadeOrRemoved) != 0 ? metawatchEvents | kNamesMoved
                                                      : metawatchEvents;
}

std::pair<std::uint32_t, std::uint32_t> toSharingModes(std::uint32_t desiredAccess,
                                                       std::uint32_t shareMode) {
  // The bits add up: a desired access of 0x10002 yields 2 | 4 = 6.
  std::uint32_t access = 0;
  if ((desiredAccess & kAccessReadOrExecute) != 0) {
    access |= 1;
  }
  if ((desiredAccess & kAccessWriteOrAppend) != 0) {
    access |= 2;
  }
  if ((desiredAccess & kAccessDelete) != 0) {
    access |= 4;
  }
  // The share-mode bits read, write and delete are the data service's bits.
  return {access, shareMode & 0x7};
}

KitFileInformation toCbfsFileInfo(const Attributes& attributes, bool reportMtimeForCrtime) {
  // Every FILETIME of 32-bit Unix seconds, and every length the cluster
  // stores, fits the kit's signed values.
  KitFileInformation info;
  info.creationTime =
      reportMtimeForCrtime ? static_cast<FileTime>(unixTimeToFileTime(attributes.mtime)) : 0;
  info.lastAccessTime = static_cast<FileTime>(unixTimeToFileTime(attributes.atime));
  info.lastWriteTime = static_cast<FileTime>(unixTimeToFileTime(attributes.mtime));
  info.endOfFile = static_cast<std::int64_t>(attributes.length);
  info.allocationSize = static_cast<std::int64_t>(attributes.length);
  switch (attributes.type) {
    case 'd':
      info.attributes = kAttributeDirectory;
      info.numberOfLinks = 1;
      break;
    case 'f':
      info.attributes = isReadOnlyMode(attributes.mode) ? kAttributeReadOnly : kAttributeNormal;
      info.numberOfLinks = attributes.nlink;
      break;
    default:
      info.attributes = kAttributeOffline | kAttributeNormal;
      info.numberOfLinks = attributes.nlink;
      break;
  }
  return info;
}

// Mode 0444 passes and 0644 does not; 0000 fails too, because nobody can read it.
bool isReadOnlyMode(std::uint16_t mode) { return (mode & 0444) != 0 && (mode & 0222) == 0; }

std::uint16_t modeWithReadOnly(std::uint16_t mode, bool readOnly) {
  if (readOnly) {
    return static_cast<std::uint16_t>(mode & ~0222);
  }
  // Without this return, clearing the attribute on a writable 0644 would widen it to 0666.
  if (!isReadOnlyMode(mode)) {
    return mode;
  }
  // Shifting right by one puts each read bit on the write bit of its own class: 0440 becomes 0660.
  // The 0200 matters when the owner cannot read: 0044 becomes 0266.
  return static_cast<std::uint16_t>(mode | ((mode & 0444) >> 1) | 0200);
}
