/*
 * Turns option text into booleans and numbers, refusing forms that the standard C conversions
 * would let through. The integer parsers share one 64-bit conversion that must use up the whole
 * text, then check the first character and any narrower range. Fractions are filtered by character
 * before they are converted. The colon form splits its text and hands one piece to the matching
 * number parser.
 */
#include "config/option_value_parsers.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "config/tokenize.h"
#include "core/exceptions.h"

namespace {

// Converts the whole text with the standard conversion `T convert(const char*,
// char**)`: something must be converted, in range, with nothing after it.
template <typename T, typename Convert>
T convertWhole(const std::string& text, Convert convert) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The strto functions set errno on overflow but never clear it, so an ERANGE left by an earlier
  // call would reject a good number.
  errno = 0;
  const T value = convert(begin, &end);
  if (end == begin) {
    throw ParseException("not a number");
  }
  if (errno == ERANGE) {
    throw ParseException("out of range");
  }
  if (*end != '\0') {
    throw ParseException("text after the number");
  }
  return value;
}

// The checks shared by the integer forms: the whole text converted to a
// 64-bit integer, and no leading zero.
template <typename Wide>
Wide convertInteger(const std::string& text) {
  const Wide value = convertWhole<Wide>(text, [](const char* begin, char** end) -> Wide {
    if constexpr (std::is_signed_v<Wide>) {
      return std::strtoll(begin, end, 10);
    } else {
      return std::strtoull(begin, end, 10);
    }
  });
  // Empty text has already failed in the conversion. The length test lets "0" pass while "07" is
  // refused.
  if (text.size() > 1 && text[0] == '0') {
    throw ParseException("malformed number");
  }
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// When the text is refused, `out` keeps its old value.
void parseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "true" || text == "yes") {
    out = true;
  } else if (text == "0" || text == "false" || text == "no") {
    out = false;
  } else {
    throw OptionsHandlerException("wrong boolean value, expected 0/1, true/false, or yes/no");
  }
}

template <>
std::int32_t parseNumber<std::int32_t>(const std::string& text) {
  const long long value = convertInteger<long long>(text);
  // strtoll skips leading blanks and takes a "+", so " 5" and "+5" convert and are refused here by
  // their first character.
  if (!isDigit(text[0]) && text[0] != '-') {
    throw ParseException("malformed number");
  }
  // The shared check sees a zero only in first place, so "-0" and "-07" are caught here.
  if (text[0] == '-' && text[1] == '0') {
    throw ParseException("malformed number");
  }
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Compared in 64 bits before narrowing: "2147483648" converts without error but is one above
  // kMax.
  if (value < kMin || value > kMax) {
    throw ParseException("out of range -- should be between" + std::to_string(kMin) + " and " +
                         std::to_string(kMax));
  }
  return static_cast<std::int32_t>(value);
}

namespace {

unsigned long long parseUnsigned(const std::string& text) {
  const unsigned long long value = convertInteger<unsigned long long>(text);
  // strtoull accepts a minus sign and wraps, making "-1" the largest 64-bit value, so the sign
  // must be read from the text.
  if (text[0] == '-') {
    throw ParseException("only non-negative values accepted");
  }
  if (!isDigit(text[0])) {
    throw ParseException("malformed number");
  }
  return value;
}

}  // namespace

template <>
std::uint32_t parseNumber<std::uint32_t>(const std::string& text) {
  const unsigned long long value = parseUnsigned(text);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (value > kMax) {
    throw ParseException("out of range -- should be less or equal to " + std::to_string(kMax));
  }
  return static_cast<std::uint32_t>(value);
}

template <>
std::uint64_t parseNumber<std::uint64_t>(const std::string& text) {
  return parseUnsigned(text);
}

template <>
double parseNumber<double>(const std::string& text) {
  // Keeps out what strtod would also take: exponents, hexadecimal, "inf", "nan", "+" and leading
  // blanks. Text such as "1-2" passes here and fails in convertWhole.
  if (text.find_first_not_of("0123456789-.") != std::string::npos) {
    throw ParseException("only digits, -, and . are allowed");
  }
  return convertWhole<double>(
      text, [](const char* begin, char** end) { return std::strtod(begin, end); });
}

template <typename T>
T parseColonSeparated(const std::string& text, std::size_t count, std::size_t index) {
  // "30::60" counts as two values, just like "30:60"; index 1 gives 60. `index` must be below
  // `count`.
  const auto values = tokenize(text, ":", kSkipEmptyTokens, kNoTokenLimit);
  if (values.size() != count) {
    throw ConfigurationException("expected exactly " + std::to_string(count) +
                                 " values separated by colons");
  }
  return parseNumber<T>(values[index]);
}

template std::uint32_t parseColonSeparated<std::uint32_t>(const std::string&, std::size_t,
                                                          std::size_t);
template double parseColonSeparated<double>(const std::string&, std::size_t, std::size_t);
