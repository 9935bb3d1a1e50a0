/*
 * Checks three parsers that turn option text into values: an event list into a bit mask, a path
 * list into a set, and octal digits into a mode. Accepted and refused texts are kept in separate
 * tables, and refusals are compared with the full message.
 */
#include "config/option_list_parsers.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "support/failure_text.h"

namespace {

TEST(ParseMetawatchEvents, OrsTheBitsOfTheListedEvents) {
  // Empty pieces are skipped and repeats change nothing, so ",,," gives 0. "create:metafile" is
  // 0x01 | 0x40 = 0x41.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"create,delete", 0x03},   {"move", 0x30},
      {"create:metafile", 0x41}, {",,,", 0x00},
      {"perm,length", 0x0C},     {"::move::", 0x30},
      {"delete,delete", 0x02},   {"create,delete,move,perm,length,metafile", 0x7F},
  };
  for (const auto& [text, bits] : cases) {
    EXPECT_EQ(parseMetawatchEvents(text), bits) << text;
  }
}

TEST(ParseMetawatchEvents, RefusesUnknownEvents) {
  const std::string possible =
      "'. Possible events are: create, delete, move, perm, length, metafile";
  // Wholly empty text is refused as an event with an empty name, unlike ",,," above.
  const std::pair<const char*, std::string> cases[] = {
      {"", "invalid event: '" + possible},
      {"Create", "invalid event: 'Create" + possible},
      {"create,bogus", "invalid event: 'bogus" + possible},
      // Colons take precedence, so a comma stays inside a piece.
      {"create,delete:move", "invalid event: 'create,delete" + possible},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(failureText<ConfigurationException>(parseMetawatchEvents, text), message) << text;
  }
}

TEST(ParseBlockFiles, NormalisesPaths) {
  using Paths = std::set<std::string>;
  EXPECT_EQ(parseBlockFiles(""), Paths{});
  EXPECT_EQ(parseBlockFiles("a/:/b//:c"), (Paths{"/a", "/b", "/c"}));
  // Duplicates are found after normalising, so three spellings of /x leave one entry.
  EXPECT_EQ(parseBlockFiles("/x:x/::x//"), Paths{"/x"});
  EXPECT_EQ(parseBlockFiles("/a/b/"), Paths{"/a/b"});
  // One entry made only of slashes refuses the whole list, even beside a valid "/a".
  for (const char* text : {"/", "//", "/a:///"}) {
    EXPECT_EQ(failureText<ConfigurationException>(parseBlockFiles, text),
              "cannot block the root directory")
        << text;
  }
}

TEST(ParseOctalMode, AcceptsThreeToFiveDigits) {
  // Five digits pass with a leading zero, as "00660" does, while "10660" is refused below.
  const std::pair<const char*, std::uint64_t> accepted[] = {
      {"660", 0660}, {"0660", 0660}, {"00660", 0660}, {"1777", 01777}, {"000", 0}};
  for (const auto& [text, mode] : accepted) {
    EXPECT_EQ(parseOctalMode(text), mode) << text;
  }
  for (const char* text : {"", "66", "0680", "0690", "rwx", "10660", "000660", " 660", "-660"}) {
    EXPECT_EQ(failureText<ConfigurationException>(parseOctalMode, text),
              "invalid mode specification")
        << text;
  }
}

}  // namespace
