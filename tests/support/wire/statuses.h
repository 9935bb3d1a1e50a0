// The status bytes that the test peers put on the wire, by name: the peers'
// own table, apart from the client's VyrStatus, for the reason that
// support/wire/packet_types.h gives. The names are the client's words for the
// same statuses. Plain constants.

#pragma once

#include <cstdint>

namespace wire::status {

// Gives the tests' peers one named byte for each status, so that a scripted reply can be written
// by name. The values run without a gap from 0 to 72 and are written out one by one, so adding or
// moving a line cannot shift its neighbours. Nothing here ties the numbers to the client's own
// table: a number changed on one side only makes the peers and the client read the same byte
// differently.
inline constexpr std::uint8_t kOk = 0;
// These numbers are not errno values, even where the names look alike. On Linux EIO is 5, but 5
// here is kFileExists and an I/O error is 22, which is EINVAL there. Passing an errno straight
// through as a status therefore gives another meaning.
inline constexpr std::uint8_t kOperationNotPermitted = 1;
inline constexpr std::uint8_t kNotADirectory = 2;
inline constexpr std::uint8_t kNoSuchFileOrDirectory = 3;
inline constexpr std::uint8_t kPermissionDenied = 4;
inline constexpr std::uint8_t kFileExists = 5;
inline constexpr std::uint8_t kInvalidArgument = 6;
inline constexpr std::uint8_t kDirectoryNotEmpty = 7;
inline constexpr std::uint8_t kChunkLost = 8;
inline constexpr std::uint8_t kOutOfMemory = 9;
inline constexpr std::uint8_t kIndexTooBig = 10;
// A different status from kChunkBusy (14), despite the close names.
inline constexpr std::uint8_t kChunkLocked = 11;
inline constexpr std::uint8_t kNotEnoughChunkServers = 12;
inline constexpr std::uint8_t kNoSuchChunk = 13;
inline constexpr std::uint8_t kChunkBusy = 14;
inline constexpr std::uint8_t kIncorrectRegisterBlob = 15;
inline constexpr std::uint8_t kNoChunkServerPerformedOperation = 16;
inline constexpr std::uint8_t kFileNotOpened = 17;
inline constexpr std::uint8_t kWriteNotStarted = 18;
inline constexpr std::uint8_t kWrongChunkVersion = 19;
inline constexpr std::uint8_t kChunkAlreadyExists = 20;
inline constexpr std::uint8_t kNoSpaceLeft = 21;
inline constexpr std::uint8_t kIoError = 22;
inline constexpr std::uint8_t kIncorrectBlockNumber = 23;
inline constexpr std::uint8_t kIncorrectSize = 24;
inline constexpr std::uint8_t kIncorrectOffset = 25;
inline constexpr std::uint8_t kCantConnect = 26;
inline constexpr std::uint8_t kIncorrectChunkId = 27;
inline constexpr std::uint8_t kDisconnected = 28;
inline constexpr std::uint8_t kCrcError = 29;
inline constexpr std::uint8_t kOperationDelayed = 30;
inline constexpr std::uint8_t kCantCreatePath = 31;
inline constexpr std::uint8_t kDataMismatch = 32;
inline constexpr std::uint8_t kReadOnlyFileSystem = 33;
inline constexpr std::uint8_t kQuotaExceeded = 34;
inline constexpr std::uint8_t kBadSessionId = 35;
inline constexpr std::uint8_t kPasswordIsNeeded = 36;
inline constexpr std::uint8_t kIncorrectPassword = 37;
inline constexpr std::uint8_t kAttributeNotFound = 38;
inline constexpr std::uint8_t kOperationNotSupported = 39;
// Three names speak of something too large and are easily mixed up: this one is 40,
// kValueOrSizeTooBig is 52 and kFileTooLarge is 67.
inline constexpr std::uint8_t kResultTooLarge = 40;
inline constexpr std::uint8_t kTimeout = 41;
inline constexpr std::uint8_t kMetadataChecksumNotMatching = 42;
inline constexpr std::uint8_t kChangelogInconsistent = 43;
inline constexpr std::uint8_t kParsingUnsuccessful = 44;
inline constexpr std::uint8_t kMetadataVersionMismatch = 45;
inline constexpr std::uint8_t kNoSuchLock = 46;
inline constexpr std::uint8_t kWrongLockId = 47;
// The lasting form; 49, the next value, is the temporary one. A test about retries has to pick
// between the two with care.
inline constexpr std::uint8_t kOperationNotPossible = 48;
inline constexpr std::uint8_t kOperationTemporarilyNotPossible = 49;
inline constexpr std::uint8_t kExternalAuthenticationError = 50;
inline constexpr std::uint8_t kTooManySymbolicLinks = 51;
inline constexpr std::uint8_t kValueOrSizeTooBig = 52;
inline constexpr std::uint8_t kNameTooLong = 53;
inline constexpr std::uint8_t kUnknownGoalDefinition = 54;
inline constexpr std::uint8_t kIsADirectory = 55;
inline constexpr std::uint8_t kNotTheMaster = 56;
inline constexpr std::uint8_t kNotAShadowMaster = 57;
inline constexpr std::uint8_t kNoMetadataLoaded = 58;
inline constexpr std::uint8_t kNoCorrectMetadataLoaded = 59;
inline constexpr std::uint8_t kAlreadyLocked = 60;
inline constexpr std::uint8_t kWouldBlock = 61;
inline constexpr std::uint8_t kFunctionNotImplemented = 62;
inline constexpr std::uint8_t kSharingViolation = 63;
inline constexpr std::uint8_t kInvalidFileDescriptor = 64;
inline constexpr std::uint8_t kMetadataChangesMissing = 65;
inline constexpr std::uint8_t kMandatoryLockViolation = 66;
inline constexpr std::uint8_t kFileTooLarge = 67;
inline constexpr std::uint8_t kCrossDeviceLink = 68;
inline constexpr std::uint8_t kTooManyOpenFiles = 69;
inline constexpr std::uint8_t kChunkChangedWhileCopied = 70;
inline constexpr std::uint8_t kStaleFileHandle = 71;
// The highest value in use; the next free one is 73, and the byte type leaves room up to 255.
inline constexpr std::uint8_t kNoDisksForChunk = 72;

}  // namespace wire::status
