// What the volume tells of a file that exists, in the kit's units: the answer
// of OnGetFileInfo, what a create leaves on its new handle, and what the FUSE
// backend turns into a `struct stat`. The fields follow the order of the
// event's outputs.
//
// A change time of 0 is one that the volume does not keep: the FUSE backend
// then shows the last write time in its place.

#pragma once

#include <cstdint>

// Units of 100 ns since 1601-01-01 UTC.
using FileTime = std::int64_t;

struct KitFileInformation {
  FileTime creationTime = 0;
  FileTime lastAccessTime = 0;
  FileTime lastWriteTime = 0;
  FileTime changeTime = 0;
  std::int64_t endOfFile = 0;
  std::int64_t allocationSize = 0;
  std::int64_t fileId = 0;
  std::uint32_t attributes = 0;  // Windows file attributes
  std::uint32_t numberOfLinks = 0;

  bool operator==(const KitFileInformation&) const = default;
};
