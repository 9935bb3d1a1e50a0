/*
 * Pins down which texts the value parsers accept and the exact wording of their refusals. Integers
 * are held to a strict spelling, fractions to a looser one, and booleans to six lower-case words.
 * Colon-separated lists are split first and the part asked for is then parsed as a number, so a
 * wrong count and a bad number surface as different exception types. Most checks compare message
 * text, since these messages become the cause shown after a refused option.
 */
#include "config/option_value_parsers.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "support/failure_text.h"

namespace {

TEST(ParseBool, AcceptsSixWords) {
  const std::pair<const char*, bool> cases[] = {{"1", true},  {"true", true},   {"yes", true},
                                                {"0", false}, {"false", false}, {"no", false}};
  for (const auto& [text, expected] : cases) {
    // Starts from the opposite of the expected result, so a parser that returned without writing
    // would be noticed.
    bool value = !expected;
    parseBool(text, value);
    EXPECT_EQ(value, expected) << text;
  }
}

TEST(ParseBool, RefusesEverythingElse) {
  for (const char* text : {"", "Yes", "TRUE", "No", "on", "off", " 1", "1 ", "2"}) {
    // Must still be true after the failure: a refused text leaves the caller's variable as it was.
    bool value = true;
    EXPECT_EQ(failureText<OptionsHandlerException>([&](auto& t) { parseBool(t, value); }, text),
              "wrong boolean value, expected 0/1, true/false, or yes/no")
        << text;
    EXPECT_TRUE(value);
  }
}

// Folds success and failure into one string, so that a table cell can hold either a number or an
// error message. It also insists that parse errors carry `kIoError`.
template <typename T>
std::string parsed(const std::string& text) {
  try {
    return testing::PrintToString(parseNumber<T>(text));
  } catch (const ParseException& e) {
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
    return e.what();
  }
}

TEST(ParseNumber, Integers) {
  // One text read as three types, because the same digits can be valid, negative or too large
  // depending on the target.
  struct Case {
    std::string text;
    std::string asInt32;
    std::string asUInt32;
    std::string asUInt64;
  };
  const std::string malformed = "malformed number";
  const std::string nonNegative = "only non-negative values accepted";
  const std::string int32Range = "out of range -- should be between-2147483648 and 2147483647";
  const std::string uint32Range = "out of range -- should be less or equal to 4294967295";
  // Reading stops at the first character that is no digit, so `0x10` is a 0 with text after it.
  // Spellings such as `007`, `+5` and a signed `-0` are refused although they have a clear value.
  // Unsigned types refuse a minus sign even on zero. A number too large for the 64-bit step gets a
  // bare "out of range", and one that fits there but not in the target gets a message naming the
  // limits: 4294967296 does so for uint32.
  const Case cases[] = {
      {"0", "0", "0", "0"},
      {"42", "42", "42", "42"},
      {"-7", "-7", nonNegative, nonNegative},
      {"-0", malformed, nonNegative, nonNegative},
      {"-07", malformed, nonNegative, nonNegative},
      {"007", malformed, malformed, malformed},
      {"0x10", "text after the number", "text after the number", "text after the number"},
      {" 5", malformed, malformed, malformed},
      {"+5", malformed, malformed, malformed},
      {"5 ", "text after the number", "text after the number", "text after the number"},
      {"", "not a number", "not a number", "not a number"},
      {"-", "not a number", "not a number", "not a number"},
      {"abc", "not a number", "not a number", "not a number"},
      {"2147483647", "2147483647", "2147483647", "2147483647"},
      {"-2147483648", "-2147483648", nonNegative, nonNegative},
      {"2147483648", int32Range, "2147483648", "2147483648"},
      {"-2147483649", int32Range, nonNegative, nonNegative},
      {"4294967295", int32Range, "4294967295", "4294967295"},
      {"4294967296", int32Range, uint32Range, "4294967296"},
      {"18446744073709551615", "out of range", uint32Range, "18446744073709551615"},
      {"18446744073709551616", "out of range", "out of range", "out of range"},
      {"-99999999999999999999", "out of range", "out of range", "out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed<std::int32_t>(c.text), c.asInt32) << "'" << c.text << "'";
    EXPECT_EQ(parsed<std::uint32_t>(c.text), c.asUInt32) << "'" << c.text << "'";
    EXPECT_EQ(parsed<std::uint64_t>(c.text), c.asUInt64) << "'" << c.text << "'";
  }
}

TEST(ParseNumber, Fractions) {
  // Leading zeros and a missing digit on one side of the point are fine here, unlike the strict
  // integer form.
  const std::pair<const char*, double> accepted[] = {
      {"0.631", 0.631}, {"-0.5", -0.5}, {".5", 0.5}, {"3", 3.0}, {"007.50", 7.5}, {"2.", 2.0}};
  for (const auto& [text, value] : accepted) {
    EXPECT_DOUBLE_EQ(parseNumber<double>(text), value) << text;
    double out = 0;
    parseNumber(text, out);
    EXPECT_DOUBLE_EQ(out, value) << text;
  }
  const std::string onlyDigits = "only digits, -, and . are allowed";
  // The two long numbers leave the range of a double at opposite ends: 1e400 is too large and
  // 1e-401 is too close to zero. The second is refused rather than rounded to 0.
  const std::pair<std::string, std::string> refused[] = {
      {"1e5", onlyDigits},
      {"+1", onlyDigits},
      {" 1", onlyDigits},
      {"inf", onlyDigits},
      {"nan", onlyDigits},
      {"", "not a number"},
      {".", "not a number"},
      {"-", "not a number"},
      {"1.2.3", "text after the number"},
      {"5-", "text after the number"},
      {"1" + std::string(400, '0'), "out of range"},
      {"0." + std::string(400, '0') + "1", "out of range"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(failureText<ParseException>(parseNumber<double>, text), message) << text;
  }
}

TEST(ParseColonSeparated, TakesTheValueAtTheIndex) {
  // Empty parts are dropped before counting, so `4::16` and `:4:16:` both hold two values and
  // index 1 is 16 in each.
  EXPECT_EQ(parseColonSeparated<std::uint32_t>("4:16", 2, 0), 4u);
  EXPECT_EQ(parseColonSeparated<std::uint32_t>("4::16", 2, 1), 16u);
  EXPECT_EQ(parseColonSeparated<std::uint32_t>(":4:16:", 2, 1), 16u);
  EXPECT_DOUBLE_EQ(parseColonSeparated<double>("0.75:0.631", 2, 1), 0.631);

  const auto twoValues = [](const std::string& text) {
    return failureText<ConfigurationException>(
        [](auto& t) { parseColonSeparated<std::uint32_t>(t, 2, 0); }, text);
  };
  // The mirror image of the rule above: `:8` counts as one value, not as an empty one followed by
  // 8.
  for (const char* text : {"8", ":8", "4:16:32", ""}) {
    EXPECT_EQ(twoValues(text), "expected exactly 2 values separated by colons") << text;
  }
  EXPECT_EQ(failureText<ParseException>(
                [](auto& t) { parseColonSeparated<std::uint32_t>(t, 2, 1); }, "4:x"),
            "not a number");
}

}  // namespace
