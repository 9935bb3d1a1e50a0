/*
 * Turns a status code into its text and into the Win32 error number that a request is answered
 * with. Both lookups read tables that are built once, on first use, and not changed afterwards, so
 * the references they return stay valid until the program ends. The texts form an array indexed by
 * the code itself, while the Win32 numbers sit in a sparse map. A code that a table lacks gets a
 * fallback value, so neither lookup reports a failure.
 */
#include "core/vyr_status.h"

#include <array>
#include <unordered_map>

namespace {

// Function-local statics: the tables are safe to use from other static
// initialisers, whatever the order in which translation units start.
const std::array<std::string, kVyrStatusCount>& statusTexts() {
  // The position is the code, so the strings must keep the order of `VyrStatus`: "Chunk lost" is
  // the ninth entry because `kChunkLost` is 8. With fewer strings than `kVyrStatusCount` this
  // would still compile, and the last codes would have empty texts.
  static const std::array<std::string, kVyrStatusCount> texts = {
      "OK",
      "Operation not permitted",
      "Not a directory",
      "No such file or directory",
      "Permission denied",
      "File exists",
      "Invalid argument",
      "Directory not empty",
      "Chunk lost",
      "Out of memory",
      "Index too big",
      "Chunk locked",
      "Not enough chunk servers",
      "No such chunk",
      "Chunk is busy",
      "Incorrect register blob",
      "None of chunk servers performed requested operation",
      "File not opened",
      "Write not started",
      "Wrong chunk version",
      "Chunk already exists",
      "No space left",
      "IO error",
      "Incorrect block number",
      "Incorrect size",
      "Incorrect offset",
      "Can't connect",
      "Incorrect chunk id",
      "Disconnected",
      "CRC error",
      "Operation delayed",
      "Can't create path",
      "Data mismatch",
      "Read-only file system",
      "Quota exceeded",
      "Bad session id",
      "Password is needed",
      "Incorrect password",
      "Attribute not found",
      "Operation not supported",
      "Result too large",
      "Timeout",
      "Metadata checksum not matching",
      "Changelog inconsistent",
      "Parsing unsuccessful",
      "Metadata version mismatch",
      "No such lock",
      "Wrong lock id",
      "Operation not possible",
      "Operation temporarily not possible",
      "external authentication error",
      "Too many symbolic links",
      "Value or size too big",
      "Name too long",
      "Unknown goal definition",
      "Is a directory",
      "Server is not the master",
      "Server is not a shadow master",
      "No metadata loaded",
      "No correct metadata loaded",
      "The resource is already locked",
      "Operation would block",
      "Function not implemented",
      "File sharing violation",
      "Invalid file descriptor",
      "Some metadata changes are missing",
      "Mandatory lock violation",
      "File too large",
      "Invalid cross-device link",
      "Too many open files",
      "Chunk was changed while it was copied",
      "Stale file handle",
      "No disks are available for the chunk",
  };
  return texts;
}

const std::string& unknownStatusText() {
  static const std::string text = "Unknown Vyr Status";
  return text;
}

constexpr std::uint32_t kErrorInternalError = 1359;

}  // namespace

const std::unordered_map<std::uint8_t, std::uint32_t>& kStatusToWin32Error() {
  // Several statuses can share one Win32 number: 1 and 4 both give 5, 12 and 21 both give 112. The
  // entry for 0 has to stay, since without it success would be answered as an internal error.
  static const std::unordered_map<std::uint8_t, std::uint32_t> table = {
      {0, 0},      // ERROR_SUCCESS
      {1, 5},      // ERROR_ACCESS_DENIED
      {2, 267},    // ERROR_DIRECTORY
      {3, 2},      // ERROR_FILE_NOT_FOUND
      {4, 5},      // ERROR_ACCESS_DENIED
      {5, 80},     // ERROR_FILE_EXISTS
      {6, 87},     // ERROR_INVALID_PARAMETER
      {7, 145},    // ERROR_DIR_NOT_EMPTY
      {9, 8},      // ERROR_NOT_ENOUGH_MEMORY
      {10, 27},    // ERROR_SECTOR_NOT_FOUND
      {12, 112},   // ERROR_DISK_FULL
      {21, 112},   // ERROR_DISK_FULL
      {31, 161},   // ERROR_BAD_PATHNAME
      {33, 19},    // ERROR_WRITE_PROTECT
      {34, 1295},  // ERROR_DISK_QUOTA_EXCEEDED
      {39, 50},    // ERROR_NOT_SUPPORTED
      {41, 1460},  // ERROR_TIMEOUT
      {46, 158},   // ERROR_NOT_LOCKED
      {61, 33},    // ERROR_LOCK_VIOLATION
      {63, 32},    // ERROR_SHARING_VIOLATION
      {64, 6},     // ERROR_INVALID_HANDLE
      {66, 33},    // ERROR_LOCK_VIOLATION
      {67, 223},   // ERROR_FILE_TOO_LARGE
      {68, 17},    // ERROR_NOT_SAME_DEVICE
      {69, 4},     // ERROR_TOO_MANY_OPEN_FILES
  };
  return table;
}

const std::string& statusText(int status) {
  // The mask keeps the index within 0 to 255 for whatever int comes in: -1 becomes 255 and gets
  // the unknown text, while 259 becomes 3 and reads "No such file or directory".
  unsigned index = static_cast<unsigned>(status) & 0xFFu;
  const auto& texts = statusTexts();
  return index < texts.size() ? texts[index] : unknownStatusText();
}

// Looks the status up by its byte value: `kTimeout` (41) gives 1460, while `kIoError` (22) has no
// entry and gives 1359.
std::uint32_t win32ErrorForStatus(VyrStatus status) {
  const auto& table = kStatusToWin32Error();
  auto it = table.find(static_cast<std::uint8_t>(status));
  return it == table.end() ? kErrorInternalError : it->second;
}
