// The events that the kit raises on a volume: one function object per event,
// empty while the volume has not installed a handler for it.
//
// Each handler receives the kit object that raised it first. A handler reports
// failure by throwing: an `ECBFSConnectError` completes the request with its
// code (an errno value), any other exception with `kEventInternalError`.
// Handlers run on the backend's threads, several at once; the volume installs
// them all before the media is mounted and never changes them while it is.
//
// Names handed back are `std::u16string` outputs, so no name can overflow a
// buffer; their length is the string's size. Times are FILETIME values: units
// of 100 ns since 1601-01-01 UTC.

#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit_file_information.h"

class CBFSConnect;
class CBFileInfo;
class CBHandleInfo;
class CBDirectoryEnumerationInfo;

// The errno of a request whose handler failed without a code of its own.
inline constexpr std::int32_t kEventInternalError = EIO;

// The label buffer of `OnGetVolumeLabel`, in UTF-16 units.
inline constexpr std::size_t kVolumeLabelUnits = 32;
using VolumeLabel = std::array<char16_t, kVolumeLabelUnits>;

struct CBFSConnectEvents {
  // Names are the kit's: the path inside the volume with "\" as separator,
  // null when the kit has none.
  //
  // OnCreateFile and OnOpenFile may leave what they opened on their handle
  // (`CBHandleInfo::set_OpenedFileInformation`).
  std::function<void(CBFSConnect* sender, const char16_t* fileName, std::uint32_t desiredAccess,
                     std::uint32_t fileAttributes, std::uint32_t shareMode, CBFileInfo* fileInfo,
                     CBHandleInfo* handleInfo)>
      OnCreateFile;
  std::function<void(CBFSConnect* sender, const char16_t* fileName, std::uint32_t desiredAccess,
                     std::uint32_t fileAttributes, std::uint32_t shareMode, CBFileInfo* fileInfo,
                     CBHandleInfo* handleInfo)>
      OnOpenFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, const char16_t* newFileName)>
      OnRenameOrMoveFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                     std::int32_t& canBeDeleted)>
      OnCanFileBeDeleted;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo)> OnDeleteFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* directoryInfo, CBHandleInfo* handleInfo,
                     CBDirectoryEnumerationInfo* enumerationInfo, const char16_t* mask,
                     std::int32_t index, std::int32_t restart, bool& fileFound,
                     std::u16string& fileName, std::u16string& shortFileName,
                     FileTime& creationTime, FileTime& lastAccessTime, FileTime& lastWriteTime,
                     FileTime& changeTime, std::int64_t& endOfFile, std::int64_t& allocationSize,
                     std::int64_t& fileId, std::uint32_t& fileAttributes)>
      OnEnumerateDirectory;
  std::function<void(CBFSConnect* sender, CBFileInfo* directoryInfo,
                     CBDirectoryEnumerationInfo* enumerationInfo)>
      OnCloseDirectoryEnumeration;
  std::function<void(CBFSConnect* sender, CBFileInfo* directoryInfo, const char16_t* directoryName,
                     bool& isEmpty)>
      OnIsDirectoryEmpty;
  // `realFileName` is null when the kit does not ask for the name as stored.
  std::function<void(CBFSConnect* sender, const char16_t* fileName, bool& fileExists,
                     FileTime& creationTime, FileTime& lastAccessTime, FileTime& lastWriteTime,
                     FileTime& changeTime, std::int64_t& endOfFile, std::int64_t& allocationSize,
                     std::int64_t& fileId, std::uint32_t& fileAttributes,
                     std::uint32_t& numberOfLinks, std::u16string& shortFileName,
                     std::u16string* realFileName)>
      OnGetFileInfo;
  // What OnGetFileInfo tells, of the file that a handle was opened on
  // wherever its name went (removed, or another file renamed over it).
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                     FileTime& creationTime, FileTime& lastAccessTime, FileTime& lastWriteTime,
                     FileTime& changeTime, std::int64_t& endOfFile, std::int64_t& allocationSize,
                     std::int64_t& fileId, std::uint32_t& fileAttributes,
                     std::uint32_t& numberOfLinks)>
      OnGetOpenFileInfo;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t allocationSize)>
      OnSetAllocationSize;
  // An absent time is not to be changed.
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                     std::optional<FileTime> creationTime, std::optional<FileTime> lastAccessTime,
                     std::optional<FileTime> lastWriteTime, std::optional<FileTime> changeTime,
                     std::uint32_t fileAttributes)>
      OnSetFileAttributes;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t endOfFile)>
      OnSetEndOfFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t validDataLength)>
      OnSetValidDataLength;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo)>
      OnCleanupFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo)>
      OnCloseFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t position, void* buffer,
                     std::uint32_t bytesToRead, std::uint32_t& bytesRead)>
      OnReadFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t position,
                     const void* buffer, std::uint32_t bytesToWrite, std::uint32_t& bytesWritten)>
      OnWriteFile;
  // `fileInfo` is null when the whole volume is to be flushed.
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo)> OnFlushFile;
  std::function<void(CBFSConnect* sender, std::uint32_t& volumeId)> OnGetVolumeId;
  // In units of the kit's sector size.
  std::function<void(CBFSConnect* sender, std::int64_t& totalSectors,
                     std::int64_t& availableSectors)>
      OnGetVolumeSize;
  std::function<void(CBFSConnect* sender, VolumeLabel& volumeLabel)> OnGetVolumeLabel;
  std::function<void(CBFSConnect* sender, const char16_t* volumeLabel)> OnSetVolumeLabel;
  std::function<void(CBFSConnect* sender)> OnMount;
  std::function<void(CBFSConnect* sender)> OnUnmount;
  std::function<void(CBFSConnect* sender)> OnStorageEjected;
  // Optional: without them the volume takes no part in byte-range locking.
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                     std::uint64_t byteOffset, std::uint64_t length, std::int32_t exclusive,
                     std::int32_t failImmediately)>
      OnLockFile;
  std::function<void(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                     std::uint64_t byteOffset, std::uint64_t length)>
      OnUnlockFile;

  // The names of the events that have a handler, in the order above.
  std::vector<std::string_view> handledEvents() const;
  // The first event without a handler that the kit cannot mount without, or
  // empty when every one of them has a handler.
  std::string_view firstMissingMandatoryEvent() const;
};
