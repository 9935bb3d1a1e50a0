/*
 * Exercises the command-line parser apart from the real option table, using small options whose
 * setters record what they receive. `addOption` applies an option's default at once, and `parse`
 * then walks the words, calls setters as it meets options and returns the words left over as
 * positional. Errors stop the walk without undoing earlier setters. The later tests cover message
 * wrapping, setters that call `parse` again, help layout, and subcommands, whose own options
 * become known once they are selected.
 */
#include "config/options_handler.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"

namespace {

using Words = std::vector<std::string>;

// A handler whose setters record "<option>=<value>" in call order.
class OptionsHandlerTest : public ::testing::Test {
 protected:
  // Covers the three argument kinds, plus an option without a letter (0) and one without a long
  // name, since both forms take their own path through lookup and messages.
  void SetUp() override {
    add(OptionDefinition('a', "alpha", kNoArgument, "first flag"));
    add(OptionDefinition('b', "beta", kNoArgument, "second flag"));
    add(OptionDefinition('r', "required", kRequiredArgument, "takes a value", "value"));
    add(OptionDefinition('o', "optional", kOptionalArgument, "may take a value", "yes|no"));
    add(OptionDefinition(0, "long-only", kRequiredArgument, "no letter", "n"));
    add(OptionDefinition('x', "", kRequiredArgument, "no name", "n"));
  }

  // The label is worked out before the setter is attached and captured by value, because the
  // setter runs long after this function has returned. An option without a long name is labelled
  // by its letter, as in `-x=7`.
  void add(OptionDefinition definition) {
    const std::string label = definition.displayName();
    handler_.addOption(definition.setter(
        [this, label](const std::string& v) { calls_.push_back(label + "=" + v); }));
  }

  // The returned marker differs from any message expected below, so a line that is accepted by
  // mistake fails the comparison.
  std::string parseError(const Words& words) {
    try {
      handler_.parse(words);
    } catch (const OptionsHandlerException& e) {
      EXPECT_EQ(e.status(), VyrStatus::kIoError);
      return e.what();
    }
    return "<parsed>";
  }

  OptionsHandler handler_;
  Words calls_;
};

TEST_F(OptionsHandlerTest, ParsesCommandLines) {
  struct Case {
    Words words;
    Words calls;
    Words positional;
  };
  // After a letter that takes a value, the rest of the word is that value, so `-arvalue` gives
  // `value` and `-r=v` gives `=v` with the equals sign kept. A required value takes the next word
  // even if it is `--`. An optional one leaves `--` alone, which then ends the options and makes
  // `x` positional. A lone `-` does not count as an option: it can be an optional value or a
  // positional word.
  const Case cases[] = {
      {{}, {}, {}},
      {{"--alpha", "mnt"}, {"--alpha=1"}, {"mnt"}},
      {{"mnt", "--alpha", "more"}, {"--alpha=1"}, {"mnt", "more"}},
      {{"--required=v"}, {"--required=v"}, {}},
      {{"--required="}, {"--required="}, {}},
      {{"--required=a=b"}, {"--required=a=b"}, {}},
      {{"--required", "-5"}, {"--required=-5"}, {}},
      {{"--required", "--"}, {"--required=--"}, {}},
      {{"--optional=no"}, {"--optional=no"}, {}},
      {{"--optional="}, {"--optional="}, {}},
      // An optional value takes the next word unless that word looks like an option.
      {{"--optional", "mnt"}, {"--optional=mnt"}, {}},
      {{"--optional", "-"}, {"--optional=-"}, {}},
      {{"--optional", "--alpha"}, {"--optional=1", "--alpha=1"}, {}},
      {{"--optional", "--", "x"}, {"--optional=1"}, {"x"}},
      {{"--optional"}, {"--optional=1"}, {}},
      {{"--long-only", "3"}, {"--long-only=3"}, {}},
      {{"-ab"}, {"--alpha=1", "--beta=1"}, {}},
      {{"-aba"}, {"--alpha=1", "--beta=1", "--alpha=1"}, {}},
      {{"-arvalue"}, {"--alpha=1", "--required=value"}, {}},
      {{"-r=v"}, {"--required==v"}, {}},
      {{"-ar", "value", "mnt"}, {"--alpha=1", "--required=value"}, {"mnt"}},
      {{"-o", "yes"}, {"--optional=yes"}, {}},
      {{"-o", "-a"}, {"--optional=1", "--alpha=1"}, {}},
      {{"-x", "7"}, {"-x=7"}, {}},
      {{"-x7"}, {"-x=7"}, {}},
      {{"--", "--alpha", "-b", "--"}, {}, {"--alpha", "-b", "--"}},
      {{"--alpha", "--"}, {"--alpha=1"}, {}},
      {{"-", ""}, {}, {"-", ""}},
      {{"--required=1", "--required=2"}, {"--required=1", "--required=2"}, {}},
  };
  for (const auto& c : cases) {
    // The handler and the recorded calls are shared by the whole table, so leftovers from the
    // previous case must go.
    calls_.clear();
    Words positional;
    EXPECT_NO_THROW(positional = handler_.parse(c.words)) << ::testing::PrintToString(c.words);
    EXPECT_EQ(calls_, c.calls) << ::testing::PrintToString(c.words);
    EXPECT_EQ(positional, c.positional) << ::testing::PrintToString(c.words);
  }
}

TEST_F(OptionsHandlerTest, RefusesCommandLines) {
  struct Case {
    Words words;
    std::string error;
  };
  // In a cluster the message names the letter at fault, so `-ac` reports `-c`. For a flag the
  // equals sign alone is enough to be refused, even with nothing after it.
  const Case cases[] = {
      {{"--=x"}, "malformed long option --="},
      {{"--="}, "malformed long option --="},
      {{"--gamma"}, "--gamma is not a recognized option"},
      {{"--Alpha"}, "--Alpha is not a recognized option"},
      {{"-ac"}, "-c is not a recognized option"},
      {{"--alpha=on"}, "--alpha does not allow an extra argument: on"},
      {{"--alpha="}, "--alpha does not allow an extra argument: "},
      {{"--required"}, "--required requires an argument"},
      {{"mnt", "-ar"}, "-r requires an argument"},
      {{"-x"}, "-x requires an argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseError(c.words), c.error) << ::testing::PrintToString(c.words);
  }
}

TEST_F(OptionsHandlerTest, SettersBeforeAnErrorKeepTheirEffect) {
  // `--beta` stands after the unknown option and is never reached, while the two setters before it
  // are not rolled back. A caller that catches the error holds a partly changed state.
  EXPECT_EQ(parseError({"--alpha", "--required=1", "--nope", "--beta"}),
            "--nope is not a recognized option");
  EXPECT_EQ(calls_, (Words{"--alpha=1", "--required=1"}));
}

TEST(OptionDefinition, RefusedValueNamesOptionAndChainsCause) {
  struct Case {
    OptionDefinition definition;
    std::string expected;
  };
  const std::string cause = "\n  caused by: not a number";
  // Without a value name the "which expects" part is dropped, and without a long name the letter
  // stands in for it.
  const Case cases[] = {
      {OptionDefinition('P', "port", kRequiredArgument, "", "number"),
       "'abc' is not a correct value for the --port option which expects number" + cause},
      {OptionDefinition('P', "port", kRequiredArgument, ""),
       "'abc' is not a correct value for the --port option" + cause},
      {OptionDefinition('P', "", kRequiredArgument, "", "number"),
       "'abc' is not a correct value for the -P option which expects number" + cause},
  };
  // Copied on purpose: attaching the setter modifies the definition, and the table is const.
  for (auto c : cases) {
    OptionsHandler handler;
    handler.addOption(c.definition.setter([](const std::string&) {
      throw Exception("not a number", VyrStatus::kNoSuchFileOrDirectory);
    }));
    try {
      handler.parse({"-Pabc"});
      ADD_FAILURE() << "accepted";
    } catch (const OptionsHandlerException& e) {
      // The original status survives the wrapping, and its text is added in brackets at the end.
      // The `kIoError` failures elsewhere in these tests show no such suffix.
      EXPECT_EQ(e.what(), c.expected + " (" + statusText(VyrStatus::kNoSuchFileOrDirectory) + ")");
      EXPECT_EQ(e.status(), VyrStatus::kNoSuchFileOrDirectory);
    }
  }
}

// Wrapping applies to the project's own `Exception`; a foreign type leaves `parse` as it was
// thrown, without the option's name.
TEST(OptionDefinition, FailureThatIsNotAnExceptionPassesThrough) {
  OptionsHandler handler;
  handler.addOption(OptionDefinition('a', "alpha", kNoArgument, "").setter([](const std::string&) {
    throw std::runtime_error("plain");
  }));
  EXPECT_THROW(handler.parse({"-a"}), std::runtime_error);
}

TEST(OptionsHandler, AppliesDefaultsWhenOptionsAreAdded) {
  std::string value = "untouched";
  OptionsHandler handler;
  handler.addOption(
      OptionDefinition(0, "none", kRequiredArgument, "").setter([&](const std::string& v) {
        value = "none:" + v;
      }));
  // No default was given, so adding the option must not call the setter.
  EXPECT_EQ(value, "untouched");
  handler.addOption(
      OptionDefinition(0, "some", kRequiredArgument, "", "", "5").setter([&](const std::string& v) {
        value = "some:" + v;
      }));
  // The default has gone through the same setter as a typed value, before `parse` was ever called.
  EXPECT_EQ(value, "some:5");
  handler.parse({"--some=6"});
  EXPECT_EQ(value, "some:6");

  // A default that its own setter refuses is reported by `addOption`, wrapped like a refused
  // command-line value.
  const auto refuse = [](const std::string&) { throw ParseException("bad"); };
  EXPECT_THROW(
      handler.addOption(OptionDefinition(0, "bad", kRequiredArgument, "", "", "x").setter(refuse)),
      OptionsHandlerException);
}

// The alias setter calls `parse` while the outer `parse` is still in progress, so the inner call
// must not disturb the outer one's place in its words. The target goes 7, 8, 9: alias, direct,
// alias again.
TEST(OptionsHandler, SetterMayParseAgainOnTheSameHandler) {
  OptionsHandler handler;
  std::string target;
  handler.addOption(OptionDefinition(0, "target", kRequiredArgument, "", "size")
                        .setter([&](const std::string& v) {
                          if (v == "bad") throw ParseException("refused");
                          target = v;
                        }));
  handler.addOption(
      OptionDefinition(0, "alias", kRequiredArgument, "", "size").setter([&](const std::string& v) {
        handler.parse({"--target", v});
      }));
  handler.parse({"--alias", "7", "--target=8", "--alias=9"});
  EXPECT_EQ(target, "9");
  try {
    handler.parse({"--alias=bad"});
    ADD_FAILURE() << "accepted";
  } catch (const OptionsHandlerException& e) {
    // Each level of parsing adds its own line, with the outer option first and the root cause
    // last.
    EXPECT_STREQ(e.what(),
                 "'bad' is not a correct value for the --alias option which expects size"
                 "\n  caused by: 'bad' is not a correct value for the --target option which "
                 "expects size\n  caused by: refused");
  }
}

TEST(OptionDefinition, UsageColumn) {
  struct Case {
    OptionDefinition definition;
    std::string usage;
  };
  // An option without a letter is indented by four blanks, the width of `-H, `, so long names line
  // up. The equals sign belongs to the long form and sits inside the brackets when the value is
  // optional; a letter on its own is separated from its value by a blank.
  const Case cases[] = {
      {OptionDefinition('H', "host", kRequiredArgument, "", "name"), "-H, --host=name"},
      {OptionDefinition(0, "delayed-init", kOptionalArgument, "", "yes|no"),
       "    --delayed-init[=yes|no]"},
      {OptionDefinition('h', "help", kNoArgument, ""), "-h, --help"},
      {OptionDefinition('x', "", kRequiredArgument, "", "n"), "-x n"},
      {OptionDefinition('x', "", kOptionalArgument, "", "n"), "-x [n]"},
      {OptionDefinition('x', "", kNoArgument, ""), "-x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.definition.formatUsage(), c.usage);
  }
}

TEST(OptionsHandler, HelpText) {
  OptionsHandler handler;
  const auto ignore = [](const std::string&) {};
  handler.addOption(
      OptionDefinition('H', "host", kRequiredArgument, "master host", "name").setter(ignore));
  handler.addOption(OptionDefinition(0, "a-very-long-hidden-option", kNoArgument, "secret")
                        .hidden(true)
                        .setter(ignore));
  handler.addOption(
      OptionDefinition(0, "count", kRequiredArgument, "how many", "n", "0").setter(ignore));

  // The description column follows the longest usage text being listed. Here that is `-H,
  // --host=name` with 15 characters, so the 13 of `--count=n` with its indent get two more blanks
  // before the gap. The hidden option widens the column only when it is shown.
  EXPECT_EQ(handler.printHelp(false),
            "\n  -H, --host=name  master host"
            "\n      --count=n    how many (default: 0)");
  EXPECT_EQ(handler.printHelp(true),
            "\n  -H, --host=name                  master host"
            "\n      --a-very-long-hidden-option  secret"
            "\n      --count=n                    how many (default: 0)");
}

TEST(OptionsHandler, Subcommands) {
  OptionsHandler handler;
  Words calls;
  // Makes a setter that tags its value. `what` is captured by value because it is gone once this
  // call returns, while `calls` must be the shared list.
  const auto record = [&](const std::string& what) {
    return [&calls, what](const std::string& v) { calls.push_back(what + "=" + v); };
  };
  handler.addOption(OptionDefinition('v', "verbose", kNoArgument, "talk").setter(record("v")));
  handler.addSubcommand({"install",
                         "install the driver",
                         {OptionDefinition(0, "force", kNoArgument, "do it").setter(record("f"))},
                         [&] { calls.push_back("install"); }});
  handler.addSubcommand({"ls", "list", {}, [&] { calls.push_back("ls"); }});

  EXPECT_EQ(handler.printHelp(false),
            "subcommands:"
            "\n  install install the driver"
            "\n  ls      list"
            "\n\noptions:"
            "\n  -v, --verbose  talk");

  // The subcommand's options exist only once it is chosen.
  EXPECT_THROW(handler.parse({"--force"}), OptionsHandlerException);
  // Selecting `install` adds its options, so `--force` is now accepted. Once a subcommand has been
  // chosen, later positional words are returned as they are, which is why `ls` comes back instead
  // of being selected.
  EXPECT_EQ(handler.parse({"-v", "install", "--force", "ls"}), (Words{"ls"}));
  // The subcommand's own callback runs at the moment it is selected, ahead of the options that
  // follow it.
  EXPECT_EQ(calls, (Words{"v=1", "install", "f=1"}));
  EXPECT_EQ(handler.selectedSubcommand(), "install");
}

TEST(OptionsHandler, PositionalWordMustNameASubcommandWhileAnyIsDefined) {
  OptionsHandler handler;
  // Defining a single subcommand changes the meaning of the first positional word: `mnt` would
  // otherwise simply be returned.
  handler.addSubcommand({"install", "", {}, [] {}});
  try {
    handler.parse({"mnt"});
    ADD_FAILURE() << "accepted";
  } catch (const OptionsHandlerException& e) {
    EXPECT_STREQ(e.what(),
                 "Expected a subcommand, but got a positional argument 'mnt' which does not "
                 "match any subcommand.");
  }
}

TEST(OptionsHandlerDeathTest, SubcommandWithoutSetterIsABrokenInvariant) {
  OptionsHandler handler;
  // Adding a subcommand with a null setter goes through; the assertion fires when the subcommand
  // is selected, so the mistake shows up at parse time.
  handler.addSubcommand({"install", "", {}, nullptr});
  EXPECT_DEATH(handler.parse({"install"}), "assertion failed: setter_");
}

}  // namespace
