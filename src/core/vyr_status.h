// The cluster's status codes: one byte on the wire, codes 0 to 72 with fixed
// texts. A status received from a peer above the table is read as
// kUnknownStatus (73), which prints as "Unknown Vyr Status".
//
// Everything here is immutable after static initialisation and is read from
// any thread without locks.

#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

enum class VyrStatus : std::uint8_t {
  kOk = 0,
  kOperationNotPermitted = 1,
  kNotADirectory = 2,
  kNoSuchFileOrDirectory = 3,
  kPermissionDenied = 4,
  kFileExists = 5,
  kInvalidArgument = 6,
  kDirectoryNotEmpty = 7,
  kChunkLost = 8,
  kOutOfMemory = 9,
  kIndexTooBig = 10,
  kChunkLocked = 11,
  kNotEnoughChunkServers = 12,
  kNoSuchChunk = 13,
  kChunkBusy = 14,
  kIncorrectRegisterBlob = 15,
  kNoChunkServerPerformedOperation = 16,
  kFileNotOpened = 17,
  kWriteNotStarted = 18,
  kWrongChunkVersion = 19,
  kChunkAlreadyExists = 20,
  kNoSpaceLeft = 21,
  kIoError = 22,
  kIncorrectBlockNumber = 23,
  kIncorrectSize = 24,
  kIncorrectOffset = 25,
  kCantConnect = 26,
  kIncorrectChunkId = 27,
  kDisconnected = 28,
  kCrcError = 29,
  kOperationDelayed = 30,
  kCantCreatePath = 31,
  kDataMismatch = 32,
  kReadOnlyFileSystem = 33,
  kQuotaExceeded = 34,
  kBadSessionId = 35,
  kPasswordIsNeeded = 36,
  kIncorrectPassword = 37,
  kAttributeNotFound = 38,
  kOperationNotSupported = 39,
  kResultTooLarge = 40,
  kTimeout = 41,
  kMetadataChecksumNotMatching = 42,
  kChangelogInconsistent = 43,
  kParsingUnsuccessful = 44,
  kMetadataVersionMismatch = 45,
  kNoSuchLock = 46,
  kWrongLockId = 47,
  kOperationNotPossible = 48,
  kOperationTemporarilyNotPossible = 49,
  kExternalAuthenticationError = 50,
  kTooManySymbolicLinks = 51,
  kValueOrSizeTooBig = 52,
  kNameTooLong = 53,
  kUnknownGoalDefinition = 54,
  kIsADirectory = 55,
  kNotTheMaster = 56,
  kNotAShadowMaster = 57,
  kNoMetadataLoaded = 58,
  kNoCorrectMetadataLoaded = 59,
  kAlreadyLocked = 60,
  kWouldBlock = 61,
  kFunctionNotImplemented = 62,
  kSharingViolation = 63,
  kInvalidFileDescriptor = 64,
  kMetadataChangesMissing = 65,
  kMandatoryLockViolation = 66,
  kFileTooLarge = 67,
  kCrossDeviceLink = 68,
  kTooManyOpenFiles = 69,
  kChunkChangedWhileCopied = 70,
  kStaleFileHandle = 71,
  kNoDisksForChunk = 72,
  kUnknownStatus = 73,
};

// Number of codes that have a text of their own (0 to 72).
inline constexpr int kVyrStatusCount = 73;

// The text of a status. Only the low 8 bits of `status` index the table; an
// index of 73 or more gives "Unknown Vyr Status". The reference is valid for
// the life of the process.
const std::string& statusText(int status);
inline const std::string& statusText(VyrStatus status) {
  return statusText(static_cast<int>(status));
}

// Reads a status byte received from a peer: every code above the table
// becomes kUnknownStatus.
inline VyrStatus statusFromWire(std::uint8_t code) {
  return static_cast<VyrStatus>(code < kVyrStatusCount ? code : kVyrStatusCount);
}

// The Win32 error code that the volume answers a failed request with; 1359
// (ERROR_INTERNAL_ERROR) for every status without an entry of its own.
// The status-to-Win32 table itself (25 entries).
const std::unordered_map<std::uint8_t, std::uint32_t>& kStatusToWin32Error();

std::uint32_t win32ErrorForStatus(VyrStatus status);
