/*
 * Checks that the binders connect an option definition to a variable: a value applied to the
 * definition is parsed and stored, and a refused one leaves the variable as it was. apply() turns
 * a refusal into its error text, so each check pairs that text with the state of the variable.
 */
#include "config/option_binders.h"

#include <gtest/gtest.h>

#include "config/options_handler.h"
#include "core/exceptions.h"

namespace {

// Applies the values in order through a definition built by `bind`; returns
// the error text of the first refused value, or "".
std::string apply(OptionDefinition& definition, const std::vector<std::string>& values) {
  // Values after a refused one are not applied, and those before it stay in effect.
  try {
    for (const auto& value : values) definition.applyValue(value);
  } catch (const OptionsHandlerException& e) {
    return e.what();
  }
  return "";
}

TEST(Binders, StoreParsedValuesAndKeepTheFieldOnRefusal) {
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t duration = 0;
  std::uint64_t size = 0;
  std::string text = "old";
  bool flag = false;

  // One definition serves all the binders in turn, which works because binding again replaces the
  // setter.
  OptionDefinition definition(0, "o", kRequiredArgument, "");
  EXPECT_EQ(apply(bindUInt32(definition, u32), {"4294967295"}), "");
  EXPECT_EQ(u32, 4294967295u);
  // A negative number must be refused, not wrapped to a large unsigned one.
  EXPECT_NE(apply(bindUInt32(definition, u32), {"-1"}), "");
  EXPECT_EQ(u32, 4294967295u);

  EXPECT_EQ(apply(bindUInt64(definition, u64), {"18446744073709551615"}), "");
  EXPECT_EQ(u64, 18446744073709551615ull);

  EXPECT_EQ(apply(bindDuration(definition, duration), {"8min"}), "");
  // Durations are stored in microseconds: 8 * 60 * 1000000.
  EXPECT_EQ(duration, 480000000);
  EXPECT_EQ(apply(bindDuration(definition, duration), {"5"}),
            "'5' is not a correct value for the --o option"
            "\n  caused by: no unit provided for time interval expression");
  EXPECT_EQ(duration, 480000000);

  EXPECT_EQ(apply(bindSize(definition, size), {"300MiB"}), "");
  EXPECT_EQ(size, 300ull << 20);

  EXPECT_EQ(apply(bindString(definition, text), {""}), "");
  EXPECT_EQ(text, "");

  EXPECT_EQ(apply(bindBool(definition, flag), {"yes"}), "");
  EXPECT_TRUE(flag);
  // The flag is true at this point, so a refusal that still wrote false would be noticed.
  EXPECT_NE(apply(bindBool(definition, flag), {"Off"}), "");
  EXPECT_TRUE(flag);

  // A later binder replaces the earlier setter.
  EXPECT_EQ(apply(bindUInt32(bindString(definition, text), u32), {"5"}), "");
  EXPECT_EQ(u32, 5u);
  EXPECT_EQ(text, "");
}

TEST(Binders, FlagSetsAndClearsOnlyItsMask) {
  // Follow the bits: 0x0E | 0x10 = 0x1E, then clearing 0x02 gives 0x1C. Clearing it again must
  // change nothing; a toggle would bring 0x1E back.
  std::atomic<std::uint64_t> word{0x0E};
  std::atomic<bool> crc{true};
  OptionDefinition readOnly(0, "read-only", kOptionalArgument, "");
  bindFlag(readOnly, word, 0x10);
  OptionDefinition precomposed(0, "precomposed-utf8-lookup", kOptionalArgument, "");
  bindFlag(precomposed, word, 0x02);

  readOnly.applyWithoutValue();
  EXPECT_EQ(word.load(), 0x1Eu);
  precomposed.applyValue("no");
  EXPECT_EQ(word.load(), 0x1Cu);
  precomposed.applyValue("no");
  EXPECT_EQ(word.load(), 0x1Cu);
  EXPECT_NE(apply(readOnly, {"maybe"}), "");
  EXPECT_EQ(word.load(), 0x1Cu);

  OptionDefinition check(0, "check-read-crc", kOptionalArgument, "");
  bindAtomicBool(check, crc);
  check.applyValue("false");
  EXPECT_FALSE(crc.load());
  // An option given without a value means true.
  check.applyWithoutValue();
  EXPECT_TRUE(crc.load());
}

}  // namespace
