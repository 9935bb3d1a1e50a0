#include "kit/status_errno.h"

#include <array>
#include <cerrno>

namespace {

struct StatusErrno {
  VyrStatus status;
  int error;
};

// Statuses of the chunk and session machinery (lost, locked or busy chunks,
// wrong versions, CRC errors, a server that is not the master) are EIO: the
// client retries them itself, and what still fails is a failed I/O.
constexpr StatusErrno kRows[] = {
    {VyrStatus::kOk, 0},
    {VyrStatus::kOperationNotPermitted, EPERM},
    {VyrStatus::kNotADirectory, ENOTDIR},
    {VyrStatus::kNoSuchFileOrDirectory, ENOENT},
    {VyrStatus::kPermissionDenied, EACCES},
    {VyrStatus::kFileExists, EEXIST},
    {VyrStatus::kInvalidArgument, EINVAL},
    {VyrStatus::kDirectoryNotEmpty, ENOTEMPTY},
    {VyrStatus::kOutOfMemory, ENOMEM},
    // A chunk index past the largest file.
    {VyrStatus::kIndexTooBig, EFBIG},
    {VyrStatus::kNotEnoughChunkServers, ENOSPC},
    {VyrStatus::kFileNotOpened, EBADF},
    {VyrStatus::kNoSpaceLeft, ENOSPC},
    {VyrStatus::kIncorrectSize, EINVAL},
    {VyrStatus::kIncorrectOffset, EINVAL},
    {VyrStatus::kCantConnect, ENOTCONN},
    {VyrStatus::kDisconnected, ENOTCONN},
    {VyrStatus::kOperationDelayed, EAGAIN},
    {VyrStatus::kCantCreatePath, EINVAL},
    {VyrStatus::kReadOnlyFileSystem, EROFS},
    {VyrStatus::kQuotaExceeded, EDQUOT},
    {VyrStatus::kPasswordIsNeeded, EACCES},
    {VyrStatus::kIncorrectPassword, EACCES},
    {VyrStatus::kAttributeNotFound, ENODATA},
    {VyrStatus::kOperationNotSupported, EOPNOTSUPP},
    {VyrStatus::kResultTooLarge, ERANGE},
    {VyrStatus::kTimeout, ETIMEDOUT},
    {VyrStatus::kParsingUnsuccessful, EINVAL},
    {VyrStatus::kNoSuchLock, ENOLCK},
    {VyrStatus::kWrongLockId, ENOLCK},
    {VyrStatus::kOperationNotPossible, EPERM},
    {VyrStatus::kOperationTemporarilyNotPossible, EAGAIN},
    {VyrStatus::kExternalAuthenticationError, EACCES},
    {VyrStatus::kTooManySymbolicLinks, ELOOP},
    {VyrStatus::kValueOrSizeTooBig, E2BIG},
    {VyrStatus::kNameTooLong, ENAMETOOLONG},
    {VyrStatus::kUnknownGoalDefinition, EINVAL},
    {VyrStatus::kIsADirectory, EISDIR},
    {VyrStatus::kAlreadyLocked, EAGAIN},
    {VyrStatus::kWouldBlock, EAGAIN},
    // Not ENOSYS: the kernel would take that as this request type missing
    // from the file system and stop sending it.
    {VyrStatus::kFunctionNotImplemented, EOPNOTSUPP},
    {VyrStatus::kSharingViolation, EBUSY},
    {VyrStatus::kInvalidFileDescriptor, EBADF},
    // Linux's mandatory locks fail the read or write with EAGAIN.
    {VyrStatus::kMandatoryLockViolation, EAGAIN},
    {VyrStatus::kFileTooLarge, EFBIG},
    {VyrStatus::kCrossDeviceLink, EXDEV},
    {VyrStatus::kTooManyOpenFiles, EMFILE},
    {VyrStatus::kStaleFileHandle, ESTALE},
    {VyrStatus::kNoDisksForChunk, ENOSPC},
};

constexpr std::array<int, kVyrStatusCount> errnoByStatus() {
  std::array<int, kVyrStatusCount> table{};
  table.fill(EIO);
  for (const StatusErrno& row : kRows) {
    table[static_cast<std::size_t>(row.status)] = row.error;
  }
  return table;
}

constexpr std::array<int, kVyrStatusCount> kErrnoByStatus = errnoByStatus();

}  // namespace

int errnoOfStatus(VyrStatus status) {
  const auto index = static_cast<std::size_t>(status);
  return index < kErrnoByStatus.size() ? kErrnoByStatus[index] : EIO;
}
