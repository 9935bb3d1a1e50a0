/*
 * Holds one constant row per cluster status and derives the other lookups from those rows. `rowOf`
 * uses the status code as an index, which a compile-time check makes valid, and falls back to a
 * separate row for codes outside the table. The errno, Win32 and retry answers for a status go
 * through `rowOf`, while searches by errno or Win32 code scan from the top, so row order decides
 * between rows that share a value. `statusText` and `kStatusToWin32Error` each build a container
 * from the rows on first use and return references into it.
 */
#include "core/status_table.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "core/vyr_status.h"

namespace {

// A Win32 error code and its description.
struct Win32Code {
  std::uint32_t code;
  // Views a string literal, which lives as long as the program, so these constants can be copied
  // into many rows without owning any text. UTF-16, as `win32ErrorText` returns it.
  std::u16string_view text;
};

constexpr Win32Code kWin32Success{0, u"Success"};
constexpr Win32Code kWin32FileNotFound{2, u"File not found"};
constexpr Win32Code kWin32TooManyOpenFiles{4, u"Too many open files"};
// Shared by kOperationNotPermitted and kPermissionDenied: their errnos, EPERM and EACCES, still
// differ, but the Win32 code no longer tells them apart.
constexpr Win32Code kWin32AccessDenied{5, u"Access denied"};
constexpr Win32Code kWin32InvalidHandle{6, u"Invalid handle"};
constexpr Win32Code kWin32NotEnoughMemory{8, u"Not enough memory"};
constexpr Win32Code kWin32NotSameDevice{17, u"Not same device"};
constexpr Win32Code kWin32WriteProtected{19, u"Write protected"};
// Carried by kIndexTooBig, the first row with EFBIG, so `win32ErrorForErrno(EFBIG)` gives 27 and
// not the 223 of kFileTooLarge further down.
constexpr Win32Code kWin32SectorNotFound{27, u"Sector not found"};
constexpr Win32Code kWin32SharingViolation{32, u"Sharing violation"};
constexpr Win32Code kWin32LockViolation{33, u"Lock violation"};
constexpr Win32Code kWin32NotSupported{50, u"Not supported"};
constexpr Win32Code kWin32FileExists{80, u"File exists"};
constexpr Win32Code kWin32InvalidParameter{87, u"Invalid parameter"};
constexpr Win32Code kWin32DiskFull{112, u"Disk full"};
constexpr Win32Code kWin32DirectoryNotEmpty{145, u"Directory not empty"};
constexpr Win32Code kWin32NotLocked{158, u"Not locked"};
constexpr Win32Code kWin32BadPathName{161, u"Bad path name"};
constexpr Win32Code kWin32FileTooLarge{223, u"File too large"};
constexpr Win32Code kWin32DirectoryNameInvalid{267, u"Directory name invalid"};
constexpr Win32Code kWin32DiskQuotaExceeded{1295, u"Disk quota exceeded"};
// ERROR_INTERNAL_ERROR: every status without a code of its own.
constexpr Win32Code kWin32InternalError{1359, u"Internal error"};
constexpr Win32Code kWin32Timeout{1460, u"Timeout"};

// Rows are filled by position. A new field must be added at the same place in every row of `kRows`
// and in `kUnknownRow`; a trailing field left out of a row compiles and is zero.
struct StatusRow {
  // Must equal the row's index in `kRows`; `rowsFollowTheCodes` compares the two.
  VyrStatus status;
  std::string_view text;
  // What a Linux program gets: the FUSE backend answers the kernel with it.
  // It keeps apart what the Win32 codes join (a name too long, a loop of
  // links, a missing attribute).
  int error;
  // Code and description travel together, so a code cannot be paired with another row's text.
  // kWin32InternalError here also serves as the mark for "no code of its own", which
  // `kStatusToWin32Error` and `win32ErrorForErrno` test for.
  Win32Code win32;
  // The client asks again, until its deadline, after this status.
  bool retried;
};

// Values of the last column. It is set by hand for each status and does not follow from the errno:
// kChunkLost and kNoSuchChunk are both EIO, yet only the first is retried.
constexpr bool kRetried = true;
constexpr bool kFinal = false;

// One row per status, in the order of the codes. Statuses of the chunk and
// session machinery (lost, locked or busy chunks, wrong versions, CRC
// errors, a server that is not the master) are EIO: the client retries them
// itself, and what still fails is a failed I/O.
constexpr std::array<StatusRow, kVyrStatusCount> kRows = {{
    {VyrStatus::kOk, "OK", 0, kWin32Success, kFinal},
    {VyrStatus::kOperationNotPermitted, "Operation not permitted", EPERM, kWin32AccessDenied,
     kFinal},
    {VyrStatus::kNotADirectory, "Not a directory", ENOTDIR, kWin32DirectoryNameInvalid, kFinal},
    {VyrStatus::kNoSuchFileOrDirectory, "No such file or directory", ENOENT, kWin32FileNotFound,
     kFinal},
    {VyrStatus::kPermissionDenied, "Permission denied", EACCES, kWin32AccessDenied, kFinal},
    {VyrStatus::kFileExists, "File exists", EEXIST, kWin32FileExists, kFinal},
    {VyrStatus::kInvalidArgument, "Invalid argument", EINVAL, kWin32InvalidParameter, kFinal},
    {VyrStatus::kDirectoryNotEmpty, "Directory not empty", ENOTEMPTY, kWin32DirectoryNotEmpty,
     kFinal},
    {VyrStatus::kChunkLost, "Chunk lost", EIO, kWin32InternalError, kRetried},
    {VyrStatus::kOutOfMemory, "Out of memory", ENOMEM, kWin32NotEnoughMemory, kFinal},
    // A chunk index past the largest file.
    {VyrStatus::kIndexTooBig, "Index too big", EFBIG, kWin32SectorNotFound, kFinal},
    {VyrStatus::kChunkLocked, "Chunk locked", EIO, kWin32InternalError, kRetried},
    {VyrStatus::kNotEnoughChunkServers, "Not enough chunk servers", ENOSPC, kWin32DiskFull,
     kRetried},
    {VyrStatus::kNoSuchChunk, "No such chunk", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kChunkBusy, "Chunk is busy", EIO, kWin32InternalError, kRetried},
    {VyrStatus::kIncorrectRegisterBlob, "Incorrect register blob", EIO, kWin32InternalError,
     kFinal},
    {VyrStatus::kNoChunkServerPerformedOperation,
     "None of chunk servers performed requested operation", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kFileNotOpened, "File not opened", EBADF, kWin32InternalError, kFinal},
    {VyrStatus::kWriteNotStarted, "Write not started", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kWrongChunkVersion, "Wrong chunk version", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kChunkAlreadyExists, "Chunk already exists", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kNoSpaceLeft, "No space left", ENOSPC, kWin32DiskFull, kFinal},
    {VyrStatus::kIoError, "IO error", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kIncorrectBlockNumber, "Incorrect block number", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kIncorrectSize, "Incorrect size", EINVAL, kWin32InternalError, kFinal},
    {VyrStatus::kIncorrectOffset, "Incorrect offset", EINVAL, kWin32InternalError, kFinal},
    {VyrStatus::kCantConnect, "Can't connect", ENOTCONN, kWin32InternalError, kFinal},
    {VyrStatus::kIncorrectChunkId, "Incorrect chunk id", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kDisconnected, "Disconnected", ENOTCONN, kWin32InternalError, kFinal},
    {VyrStatus::kCrcError, "CRC error", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kOperationDelayed, "Operation delayed", EAGAIN, kWin32InternalError, kFinal},
    {VyrStatus::kCantCreatePath, "Can't create path", EINVAL, kWin32BadPathName, kFinal},
    {VyrStatus::kDataMismatch, "Data mismatch", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kReadOnlyFileSystem, "Read-only file system", EROFS, kWin32WriteProtected, kFinal},
    {VyrStatus::kQuotaExceeded, "Quota exceeded", EDQUOT, kWin32DiskQuotaExceeded, kFinal},
    {VyrStatus::kBadSessionId, "Bad session id", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kPasswordIsNeeded, "Password is needed", EACCES, kWin32InternalError, kFinal},
    {VyrStatus::kIncorrectPassword, "Incorrect password", EACCES, kWin32InternalError, kFinal},
    {VyrStatus::kAttributeNotFound, "Attribute not found", ENODATA, kWin32InternalError, kFinal},
    {VyrStatus::kOperationNotSupported, "Operation not supported", EOPNOTSUPP, kWin32NotSupported,
     kFinal},
    {VyrStatus::kResultTooLarge, "Result too large", ERANGE, kWin32InternalError, kFinal},
    {VyrStatus::kTimeout, "Timeout", ETIMEDOUT, kWin32Timeout, kFinal},
    {VyrStatus::kMetadataChecksumNotMatching, "Metadata checksum not matching", EIO,
     kWin32InternalError, kFinal},
    {VyrStatus::kChangelogInconsistent, "Changelog inconsistent", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kParsingUnsuccessful, "Parsing unsuccessful", EINVAL, kWin32InternalError, kFinal},
    {VyrStatus::kMetadataVersionMismatch, "Metadata version mismatch", EIO, kWin32InternalError,
     kFinal},
    {VyrStatus::kNoSuchLock, "No such lock", ENOLCK, kWin32NotLocked, kFinal},
    {VyrStatus::kWrongLockId, "Wrong lock id", ENOLCK, kWin32InternalError, kFinal},
    {VyrStatus::kOperationNotPossible, "Operation not possible", EPERM, kWin32InternalError,
     kFinal},
    {VyrStatus::kOperationTemporarilyNotPossible, "Operation temporarily not possible", EAGAIN,
     kWin32InternalError, kRetried},
    {VyrStatus::kExternalAuthenticationError, "external authentication error", EACCES,
     kWin32InternalError, kFinal},
    {VyrStatus::kTooManySymbolicLinks, "Too many symbolic links", ELOOP, kWin32InternalError,
     kFinal},
    {VyrStatus::kValueOrSizeTooBig, "Value or size too big", E2BIG, kWin32InternalError, kFinal},
    {VyrStatus::kNameTooLong, "Name too long", ENAMETOOLONG, kWin32InternalError, kFinal},
    {VyrStatus::kUnknownGoalDefinition, "Unknown goal definition", EINVAL, kWin32InternalError,
     kFinal},
    {VyrStatus::kIsADirectory, "Is a directory", EISDIR, kWin32InternalError, kFinal},
    {VyrStatus::kNotTheMaster, "Server is not the master", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kNotAShadowMaster, "Server is not a shadow master", EIO, kWin32InternalError,
     kFinal},
    {VyrStatus::kNoMetadataLoaded, "No metadata loaded", EIO, kWin32InternalError, kFinal},
    {VyrStatus::kNoCorrectMetadataLoaded, "No correct metadata loaded", EIO, kWin32InternalError,
     kFinal},
    {VyrStatus::kAlreadyLocked, "The resource is already locked", EAGAIN, kWin32InternalError,
     kFinal},
    {VyrStatus::kWouldBlock, "Operation would block", EAGAIN, kWin32LockViolation, kFinal},
    // Not ENOSYS: the kernel would take that as this request type missing
    // from the file system and stop sending it.
    {VyrStatus::kFunctionNotImplemented, "Function not implemented", EOPNOTSUPP,
     kWin32InternalError, kFinal},
    {VyrStatus::kSharingViolation, "File sharing violation", EBUSY, kWin32SharingViolation, kFinal},
    {VyrStatus::kInvalidFileDescriptor, "Invalid file descriptor", EBADF, kWin32InvalidHandle,
     kFinal},
    {VyrStatus::kMetadataChangesMissing, "Some metadata changes are missing", EIO,
     kWin32InternalError, kFinal},
    // Linux's mandatory locks fail the read or write with EAGAIN.
    {VyrStatus::kMandatoryLockViolation, "Mandatory lock violation", EAGAIN, kWin32LockViolation,
     kFinal},
    {VyrStatus::kFileTooLarge, "File too large", EFBIG, kWin32FileTooLarge, kFinal},
    {VyrStatus::kCrossDeviceLink, "Invalid cross-device link", EXDEV, kWin32NotSameDevice, kFinal},
    {VyrStatus::kTooManyOpenFiles, "Too many open files", EMFILE, kWin32TooManyOpenFiles, kFinal},
    {VyrStatus::kChunkChangedWhileCopied, "Chunk was changed while it was copied", EIO,
     kWin32InternalError, kFinal},
    {VyrStatus::kStaleFileHandle, "Stale file handle", ESTALE, kWin32InternalError, kFinal},
    {VyrStatus::kNoDisksForChunk, "No disks are available for the chunk", ENOSPC,
     kWin32InternalError, kFinal},
}};

// Stands outside `kRows`, so the scans over the table never meet it and the order check does not
// cover it. A code that the table does not know therefore counts as a failed I/O that is not asked
// again.
constexpr StatusRow kUnknownRow{VyrStatus::kUnknownStatus, "Unknown Vyr Status", EIO,
                                kWin32InternalError, kFinal};

// Runs at compile time over the whole table. It also catches missing rows: with too few
// initialisers the array's tail is zero-filled, so such a row holds status 0 at an index above 0
// and the comparison fails.
constexpr bool rowsFollowTheCodes() {
  for (std::size_t code = 0; code < kRows.size(); ++code) {
    if (static_cast<std::size_t>(kRows[code].status) != code) {
      return false;
    }
  }
  return true;
}
// `rowOf` and `statusText` index by code without comparing the row's status, so a swapped or
// forgotten row would otherwise give one status the meaning of another.
static_assert(rowsFollowTheCodes(), "row n holds status n");

// Returns a reference to a constant with static storage, so the result stays valid and no row is
// copied.
const StatusRow& rowOf(VyrStatus status) {
  const auto code = static_cast<std::size_t>(status);
  // The bound is tested first because the array's operator[] does not check it, and a status value
  // may lie past the last row.
  return code < kRows.size() ? kRows[code] : kUnknownRow;
}

}  // namespace

// Takes a raw int rather than a VyrStatus, and returns a reference to a string that is built once
// and then shared by all callers.
const std::string& statusText(int status) {
  // Function-local statics: the texts are safe to use from other static
  // initialisers, whatever the order in which translation units start.
  static const std::array<std::string, kVyrStatusCount + 1> texts = [] {
    // One slot more than there are statuses: the last one holds the text for unknown codes, so an
    // unknown code also gets a reference to a lasting string.
    std::array<std::string, kVyrStatusCount + 1> built;
    for (std::size_t code = 0; code < kRows.size(); ++code) {
      built[code] = kRows[code].text;
    }
    built[kRows.size()] = kUnknownRow.text;
    return built;
  }();
  // Only the low byte counts, and the mask makes negative input a valid unsigned index: -1 becomes
  // 255, past the last row, and gives the unknown text, while 261 becomes 5 and gives "File
  // exists".
  const unsigned index = static_cast<unsigned>(status) & 0xFFu;
  return texts[index < kRows.size() ? index : kRows.size()];
}

// Cannot be reversed, since many statuses share an errno: kChunkLost and kCrcError both give EIO.
int errnoOfStatus(VyrStatus status) { return rowOf(status).error; }

// Always yields a code: 1359 both for a status without one of its own and for a value outside the
// table. Callers that must tell these from a real mapping need `kStatusToWin32Error`, which has no
// entry for them.
std::uint32_t win32ErrorForStatus(VyrStatus status) { return rowOf(status).win32.code; }

// A function despite its name. The map is built by the first call, and the language makes
// concurrent first calls wait for that one initialisation.
const std::unordered_map<std::uint8_t, std::uint32_t>& kStatusToWin32Error() {
  static const std::unordered_map<std::uint8_t, std::uint32_t> table = [] {
    std::unordered_map<std::uint8_t, std::uint32_t> built;
    for (const StatusRow& row : kRows) {
      // Rows with 1359 are left out, so a missing key means that the status has no code of its
      // own. kOk stays in, mapped to 0.
      if (row.win32.code != kWin32InternalError.code) {
        built.emplace(static_cast<std::uint8_t>(row.status), row.win32.code);
      }
    }
    return built;
  }();
  return table;
}

// Several rows may carry the code, but they share the same constant, so the first match has the
// right text: 5 gives "Access denied" from whichever row is met first. 1359 is found too, through
// kChunkLost.
std::u16string win32ErrorText(std::uint32_t code) {
  for (const StatusRow& row : kRows) {
    if (row.win32.code == code) {
      return std::u16string(row.win32.text);
    }
  }
  return u"Unknown error";
}

// The result depends on the order of the rows, which is the order of the status codes. EINVAL
// gives 87 from kInvalidArgument, although kCantCreatePath, also EINVAL, carries 161.
std::uint32_t win32ErrorForErrno(int error) {
  for (const StatusRow& row : kRows) {
    // Matching the errno alone is not enough. For EAGAIN the scan passes kOperationDelayed,
    // kOperationTemporarilyNotPossible and kAlreadyLocked, all with 1359, and stops at kWouldBlock
    // with 33. An errno of 0 matches kOk and gives 0.
    if (row.error == error && row.win32.code != kWin32InternalError.code) {
      return row.win32.code;
    }
  }
  return kWin32InternalError.code;
}

// Decide on the status and not on its errno: kOperationDelayed and
// kOperationTemporarilyNotPossible are both EAGAIN, and only the second is retried.
bool isRetryableStatus(VyrStatus status) { return rowOf(status).retried; }
