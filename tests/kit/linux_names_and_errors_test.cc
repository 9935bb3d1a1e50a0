// What the FUSE backend tells Linux programs: the errno of each of the
// cluster's statuses, and the names it refuses before they reach the volume.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "kit/posix_name.h"
#include "kit/status_errno.h"

namespace {

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) {
    result += text;
  }
  return result;
}

TEST(StatusErrno, CommonStatusesBecomeTheirNearestErrno) {
  const std::pair<VyrStatus, int> table[] = {
      {VyrStatus::kOk, 0},
      {VyrStatus::kOperationNotPermitted, EPERM},
      {VyrStatus::kNotADirectory, ENOTDIR},
      {VyrStatus::kNoSuchFileOrDirectory, ENOENT},
      {VyrStatus::kPermissionDenied, EACCES},
      {VyrStatus::kFileExists, EEXIST},
      {VyrStatus::kInvalidArgument, EINVAL},
      {VyrStatus::kDirectoryNotEmpty, ENOTEMPTY},
      {VyrStatus::kNoSpaceLeft, ENOSPC},
      {VyrStatus::kReadOnlyFileSystem, EROFS},
      {VyrStatus::kQuotaExceeded, EDQUOT},
      {VyrStatus::kAttributeNotFound, ENODATA},
      {VyrStatus::kTimeout, ETIMEDOUT},
      {VyrStatus::kTooManySymbolicLinks, ELOOP},
      {VyrStatus::kNameTooLong, ENAMETOOLONG},
      {VyrStatus::kIsADirectory, EISDIR},
      {VyrStatus::kWouldBlock, EAGAIN},
      {VyrStatus::kFunctionNotImplemented, EOPNOTSUPP},
      {VyrStatus::kSharingViolation, EBUSY},
      {VyrStatus::kFileTooLarge, EFBIG},
      {VyrStatus::kCrossDeviceLink, EXDEV},
      {VyrStatus::kStaleFileHandle, ESTALE},
      {VyrStatus::kNoDisksForChunk, ENOSPC},
      // Nothing nearer than EIO.
      {VyrStatus::kChunkLost, EIO},
      {VyrStatus::kIoError, EIO},
      {VyrStatus::kCrcError, EIO},
      {VyrStatus::kUnknownStatus, EIO},
      {static_cast<VyrStatus>(200), EIO},
  };
  for (auto [status, expected] : table) {
    EXPECT_EQ(errnoOfStatus(status), expected)
        << static_cast<int>(status) << " " << statusText(status) << ": "
        << std::strerror(errnoOfStatus(status));
  }
}

TEST(PosixName, NamesTheClusterCannotHoldAreRefused) {
  const std::string longest(kMaxNameBytes, 'n');
  const struct {
    std::string path;
    int error;
  } table[] = {
      {"/", 0},
      {"/dir/caf\xc3\xa9.txt", 0},
      {"/\xf0\x9f\x93\x81/\xe2\x82\xac", 0},
      {"/" + longest, 0},
      {"/" + longest + "/" + longest, 0},
      {"/caf\xe9.txt", EILSEQ},
      {"/dir\xff/f", EILSEQ},
      {"/truncated\xc3", EILSEQ},
      {"/overlong\xc0\xaf", EILSEQ},
      {"/surrogate\xed\xa0\x80", EILSEQ},
      {"/" + longest + "n", ENAMETOOLONG},
      {"/" + longest + "n/f", ENAMETOOLONG},
      // Bytes count, not characters; a name both too long and malformed is
      // too long.
      {"/" + repeated("\xc3\xa9", 127) + "x", 0},
      {"/" + repeated("\xc3\xa9", 128), ENAMETOOLONG},
      {"/" + longest + "\xe9", ENAMETOOLONG},
  };
  for (const auto& c : table) {
    EXPECT_EQ(posixNameError(c.path), c.error) << c.path.size() << " bytes: " << c.path;
  }
}

}  // namespace
