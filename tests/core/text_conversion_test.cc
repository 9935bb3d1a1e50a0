#include "core/text_conversion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>

namespace {

using namespace std::string_literals;

// Hex of the bytes or code units, so that a failure shows what went wrong.
template <typename Text>
std::string hex(const Text& text) {
  std::string out;
  char buffer[8];
  for (auto unit : text) {
    using Unsigned = std::make_unsigned_t<decltype(unit)>;
    std::snprintf(buffer, sizeof buffer, "%X ", static_cast<unsigned>(static_cast<Unsigned>(unit)));
    out += buffer;
  }
  return out;
}

TEST(TextConversion, ToWide) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"ReadMe.TXT", u"ReadMe.TXT"},
      {"a\0b"s, u"a\0b"s},
      {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\x66\xFF\x6F", u"f\uFFFDo"},
      {"ab\xC3", u"ab\uFFFD"},
      {"\xE2\x82x", u"\uFFFDx"},
      {"\x80\x80", u"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(toWide(c.utf8)), hex(c.utf16)) << hex(c.utf8);
  }
}

TEST(TextConversion, ToNarrow) {
  const char16_t high = 0xD83D;
  const char16_t low = 0xDE00;
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"\u00E4\u20AC", "\xC3\xA4\xE2\x82\xAC"},
      {{high, low}, "\xF0\x9F\x98\x80"},
      {{high}, "\xEF\xBF\xBD"},
      {{low}, "\xEF\xBF\xBD"},
      {{u'a', high, u'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {{low, high}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(toNarrow(c.utf16)), hex(c.utf8)) << hex(c.utf16);
  }
}

TEST(TextConversion, RoundTripKeepsValidText) {
  const std::string texts[] = {
      "",
      "/dir/file.txt",
      "\xC3\xA4\xC3\xB6\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x98\x80 and \xF0\x90\x90\x80",
      "\xEF\xBF\xBD\xEF\xBF\xBF",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(toNarrow(toWide(text)), text) << hex(text);
  }
}

TEST(TextConversion, ToNarrowStringOfEitherWidth) {
  EXPECT_EQ(toNarrowString(u"\u00E4"), "\xC3\xA4");
  const std::string invalid = "\xFF\xC3 x";
  EXPECT_EQ(toNarrowString(invalid), invalid);
}

TEST(TextConversion, ToLowerUtf8) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"ReadMe.TXT", "readme.txt"},
      {"@AZ[`az{", "@az[`az{"},
      // Once one byte is non-ASCII, the ASCII letters are folded as well.
      {"\xC3\x84.TXT", "\xC3\xA4.txt"},
      // Greek capital sigma: the simple mapping knows no final form.
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},
      // Capital I with dot above: one code unit stays one code unit.
      {"\xC4\xB0", "i"},
      // Outside the Basic Multilingual Plane (Deseret).
      {"\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x"},
      // Invalid bytes are replaced on the way.
      {"A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(toLowerUtf8(c.text)), hex(c.lower)) << hex(c.text);
  }
}

}  // namespace
