/*
 * Checks the length of each name between slashes, counted in bytes, and then the encoding of the
 * whole path, so a path with both faults gives ENAMETOOLONG.
 */
#include "kit/posix_name.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return true;
  }
  // U8_NEXT is used with signed 32-bit indices here.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t next = 0;
  while (next < length) {
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence.
    if (c < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int posixNameError(std::string_view path) {
  std::size_t start = 0;
  // An empty name, as before a leading slash, has length 0 and passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end - start > kMaxNameBytes) {
      return ENAMETOOLONG;
    }
    start = end + 1;
  }
  return isValidUtf8(path) ? 0 : EILSEQ;
}
