#include "core/text_conversion.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <limits>

#include "core/logger.h"

namespace {

constexpr UChar32 kReplacementCharacter = 0xFFFD;

// ICU counts code units in int32_t.
constexpr std::size_t kMaxCodeUnits = std::numeric_limits<std::int32_t>::max();

// Converts with one of ICU's UTF-8/UTF-16 converters that replace malformed
// input. UTF-16 never has more code units than its UTF-8 form has bytes, and
// pure ASCII has as many UTF-8 bytes as UTF-16 code units, so the result
// starts at the input's size; when that is too small, the first call measures
// and a second one converts.
template <typename In, typename Out, typename Converter>
UErrorCode convert(In in, Out& out, Converter icuConvert) {
  out.clear();
  if (in.size() > kMaxCodeUnits) {
    return U_INDEX_OUTOFBOUNDS_ERROR;
  }
  if (in.empty()) {
    return U_ZERO_ERROR;
  }
  out.resize(in.size());
  UErrorCode status = U_ZERO_ERROR;
  auto run = [&] {
    std::int32_t length = 0;
    icuConvert(out.data(), static_cast<std::int32_t>(out.size()), &length, in.data(),
               static_cast<std::int32_t>(in.size()), kReplacementCharacter, nullptr, &status);
    return length;
  };
  std::int32_t length = run();
  if (status == U_BUFFER_OVERFLOW_ERROR && length > static_cast<std::int32_t>(out.size())) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = run();
  }
  if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > out.size()) {
    out.clear();
    return U_FAILURE(status) ? status : U_INDEX_OUTOFBOUNDS_ERROR;
  }
  out.resize(static_cast<std::size_t>(length));
  return U_ZERO_ERROR;
}

UErrorCode convertToUtf16(std::string_view utf8, std::u16string& utf16) {
  return convert(utf8, utf16, u_strFromUTF8WithSub);
}

UErrorCode convertToUtf8(std::u16string_view utf16, std::string& utf8) {
  return convert(utf16, utf8, u_strToUTF8WithSub);
}

// Replaces each code point by its simple lower-case mapping where that has
// the same number of code units, so the text keeps its length.
void lowerInPlace(std::u16string& text) {
  char16_t* units = text.data();
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t next = 0;
  while (next < length) {
    std::int32_t start = next;
    UChar32 c;
    U16_NEXT(units, next, length, c);
    UChar32 lower = u_tolower(c);
    if (lower != c && U16_LENGTH(lower) == next - start) {
      U16_APPEND_UNSAFE(units, start, lower);
    }
  }
}

}  // namespace

std::u16string toWide(std::string_view utf8) {
  std::u16string utf16;
  convertToUtf16(utf8, utf16);
  return utf16;
}

std::string toNarrow(std::u16string_view utf16) {
  std::string utf8;
  convertToUtf8(utf16, utf8);
  return utf8;
}

std::string toLowerUtf8(std::string_view utf8) {
  // Both loops run without an early exit, so the compiler vectorises them.
  unsigned char topBits = 0;
  for (char c : utf8) {
    topBits |= static_cast<unsigned char>(c);
  }
  if (topBits < 0x80) {
    std::string lower(utf8);
    for (char& c : lower) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower;
  }

  std::u16string utf16;
  UErrorCode status = convertToUtf16(utf8, utf16);
  if (U_SUCCESS(status)) {
    lowerInPlace(utf16);
    std::string lower;
    status = convertToUtf8(utf16, lower);
    if (U_SUCCESS(status)) {
      return lower;
    }
  }
  logWarning() << "Case-folding '" << utf8 << "' failed: error code " << static_cast<int>(status);
  return std::string(utf8);
}
