// What the FUSE backend tells Linux programs: no errno where nothing failed,
// and the names it refuses before they reach the volume.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/status_table.h"
#include "kit/posix_name.h"

namespace {

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) {
    result += text;
  }
  return result;
}

// A call that did not fail has no errno (every failure's errno is checked
// through a mount, in kit_fuse).
TEST(StatusErrno, NoFailureIsNoErrno) {
  EXPECT_EQ(errnoOfStatus(VyrStatus::kOk), 0);
}

TEST(PosixName, NamesTheClusterCannotHoldAreRefused) {
  const std::string longest(kMaxNameBytes, 'n');
  // "é", two bytes, 127 and 128 times: 254 and 256 bytes.
  const std::string accents127 = repeated("\xc3\xa9", 127);
  const std::string accents128 = repeated("\xc3\xa9", 128);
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
      {"/" + accents127 + "x", 0},
      {"/" + accents128, ENAMETOOLONG},
      {"/" + longest + "\xe9", ENAMETOOLONG},
  };
  for (const auto& c : table) {
    EXPECT_EQ(posixNameError(c.path), c.error) << c.path.size() << " bytes: " << c.path;
  }
}

}  // namespace
