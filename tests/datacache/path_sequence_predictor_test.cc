/*
 * Checks how numbered file names are recognised and continued, for example frame0009.dpx to
 * frame0010.dpx. A slash-delimited pattern list is parsed into prefix and suffix pairs,
 * splitPath() separates the name from its directory, and the text under the asterisk is searched
 * for its last run of digits. The resulting analysis then yields the next path and an id shared by
 * the whole sequence. Errors in the pattern list, in the number mode or in the order of use are
 * expected as exceptions with exact texts.
 */
#include "datacache/path_sequence_predictor.h"

#include <gtest/gtest.h>

#include "core/exception.h"
#include "support/failure_text.h"

namespace {

using Patterns = std::vector<std::pair<std::string, std::string>>;

// Turns the parsed patterns into plain pairs, so that the expectations can be compared and printed
// by value.
Patterns patternsOf(const std::string& list) {
  Patterns result;
  const PathSequencePredictor predictor(list);
  for (const auto& p : predictor.patterns()) {
    result.emplace_back(p.prefix, p.suffix);
  }
  return result;
}

// Slashes separate the patterns and empty pieces between them are skipped, so both // and /// mean
// no patterns. The asterisk splits a pattern, and either side may be empty.
TEST(PathSequencePredictor, ParsesPatternList) {
  EXPECT_EQ(patternsOf("//"), Patterns{});
  EXPECT_EQ(patternsOf("///"), Patterns{});
  EXPECT_EQ(patternsOf("/frame*.dpx/"), (Patterns{{"frame", ".dpx"}}));
  EXPECT_EQ(patternsOf("/*.exr//img_*/*/"), (Patterns{{"", ".exr"}, {"img_", ""}, {"", ""}}));
}

// The outer slashes are checked first and that message quotes the whole list; later messages quote
// just the offending pattern. A lone slash is refused because it cannot be both the start and the
// end.
TEST(PathSequencePredictor, RefusesInvalidPatternList) {
  const std::string invalid = "invalid pattern definition for sequence prediction: '";
  const std::pair<const char*, std::string> cases[] = {
      {"frame*.dpx", invalid + "frame*.dpx' (must start and end with a slash)"},
      {"/frame*.dpx", invalid + "/frame*.dpx' (must start and end with a slash)"},
      {"/", invalid + "/' (must start and end with a slash)"},
      {"", invalid + "' (must start and end with a slash)"},
      {"/a//b*/", invalid + "a' (must contain an asterisk)"},
      {"/a**/", invalid + "a**' (must contain only one asterisk)"},
  };
  for (const auto& [list, message] : cases) {
    try {
      PathSequencePredictor predictor(list);
      ADD_FAILURE() << list << " accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), message);
      EXPECT_EQ(e.status(), VyrStatus::kIoError);
    }
  }
}

}  // namespace

namespace {

// Trailing slashes are ignored and a run of slashes counts as one separator. A name directly under
// the root keeps / as its parent, while a path without a slash gets an empty one, so the two stay
// distinguishable.
TEST(SplitPath, SplitsIntoParentAndName) {
  const struct {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"},
      {"/a/b/c/", "/a/b", "c"},
      {"/a/b/c///", "/a/b", "c"},
      {"/a//c", "/a", "c"},
      {"/c", "/", "c"},
      {"c", "", "c"},
      {"a/b", "a", "b"},
      {"/", "/", ""},
      {"///", "/", ""},
      {"//a//", "/", "a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto [parent, name] = splitPath(c.path);
    EXPECT_EQ(parent, c.parent) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

}  // namespace

namespace {

// Mode 0 reads decimal digits, 1 lower-case and 2 upper-case hexadecimal. The next number is
// padded to the old width and grows when it no longer fits: 0009 becomes 0010, 99 becomes 100.
// Patterns are tried in turn, so b7.x fails the first one and matches *.x.
TEST(PathSequencePredictor, AnalyzesNumberedNames) {
  const struct {
    const char* patterns;
    const char* path;
    std::uint32_t mode;
    const char* next;  // "" for no match
    const char* sequenceId;
    std::uint64_t number;
    std::uint64_t width;
  } cases[] = {
      {"/frame*.dpx/", "/shots/frame0009.dpx", 0, "/shots/frame0010.dpx", "/shots/frame*.dpx", 9,
       4},
      {"/frame*.dpx/", "/shots/frame0009.dpx", 1, "/shots/frame000a.dpx", "/shots/frame*.dpx", 9,
       4},
      {"/frame*.dpx/", "/shots/frame0009.dpx", 2, "/shots/frame000A.dpx", "/shots/frame*.dpx", 9,
       4},
      {"/frame*.dpx/", "/shots/frame9.dpx", 0, "/shots/frame10.dpx", "/shots/frame*.dpx", 9, 1},
      {"/frame*.dpx/", "/shots/frame00ff.dpx", 1, "/shots/frame0100.dpx", "/shots/frame*.dpx", 255,
       4},
      {"/*.exr/", "/x/take3_v2.exr", 0, "/x/take3_v3.exr", "/x/take3_v*.exr", 2, 1},
      {"/*.exr/", "/x/take3_v2.exr", 1, "/x/take3_v3.exr", "/x/take3_v*.exr", 2, 1},
      {"/*.exr/", "/x/face.exr", 1, "/x/facf.exr", "/x/*.exr", 0xface, 4},
      {"/*.exr/", "/x/face.exr", 0, "", "", 0, 0},
      {"/*.exr/", "/x/FACE.exr", 1, "", "", 0, 0},
      {"/frame*.dpx/", "/shots/frame.dpx", 0, "", "", 0, 0},
      {"/frame*.dpx/", "/shots/frameX.dpx", 0, "", "", 0, 0},
      {"/frame*.dpx/", "/frame1.dpx", 0, "/frame2.dpx", "/frame*.dpx", 1, 1},
      {"/frame*.dpx/", "/shots/frame1.dpx/", 0, "/shots/frame2.dpx", "/shots/frame*.dpx", 1, 1},
      {"/frame*.dpx/", "/shots/other1.dpx", 0, "", "", 0, 0},
      {"/a*.x/*.x/", "/d/b7.x", 0, "/d/b8.x", "/d/b*.x", 7, 1},
      {"/a*.x/*.x/", "/d/a7.x", 0, "/d/a8.x", "/d/a*.x", 7, 1},
      {"/a*.x/*.x/", "/d/a.x", 0, "", "", 0, 0},
      {"/*/", "/d/99", 0, "/d/100", "/d/*", 99, 2},
      {"//", "/d/1", 0, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    const SequenceAnalysis analysis = PathSequencePredictor(c.patterns).analyze(c.path, c.mode);
    const std::string what =
        std::string(c.patterns) + " " + c.path + " mode " + std::to_string(c.mode);
    // An empty next path marks a row that must not match. The failed result must also be blank,
    // leaving no part of an attempted pattern behind.
    if (*c.next == '\0') {
      EXPECT_FALSE(analysis.ok) << what;
      EXPECT_TRUE(analysis.prefix.empty() && analysis.suffix.empty()) << what;
      EXPECT_EQ(analysis.number, 0u) << what;
      continue;
    }
    ASSERT_TRUE(analysis.ok) << what;
    EXPECT_EQ(analysis.mode, c.mode) << what;
    EXPECT_EQ(analysis.nextPath(), c.next) << what;
    EXPECT_EQ(analysis.sequenceId(), c.sequenceId) << what;
    EXPECT_EQ(analysis.number, c.number) << what;
    EXPECT_EQ(analysis.width, c.width) << what;
  }
}

// The last run wins, and what counts as a digit depends on the mode. In 12ab34cd decimal finds 34,
// whereas lower-case hexadecimal takes all eight characters as one number.
TEST(PathSequencePredictor, WildcardedPartIsTheLastDigitRun) {
  const struct {
    const char* text;
    std::uint32_t mode;
    const char* prefix;
    const char* suffix;
    std::uint64_t number;
    std::uint64_t width;
  } cases[] = {
      {"take3_v2", 0, "take3_v", "", 2, 1},
      {"12ab34cd", 0, "12ab", "cd", 34, 2},
      {"12ab34cd", 1, "", "", 0x12ab34cd, 8},
      {"12AB34cd", 1, "12AB", "", 0x34cd, 4},
      {"007", 0, "", "", 7, 3},
      {"x", 0, "", "", 0, 0},
      {"", 0, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    const SequenceAnalysis part = getNextWildcardedPart(c.text, c.mode);
    // Width 0 stands for failure in the table, since a run that was found has at least one digit.
    EXPECT_EQ(part.ok, c.width != 0) << c.text;
    EXPECT_EQ(part.prefix, c.prefix) << c.text;
    EXPECT_EQ(part.suffix, c.suffix) << c.text;
    EXPECT_EQ(part.number, c.number) << c.text;
    EXPECT_EQ(part.width, c.width) << c.text;
  }
  // Upper-case mode: lower-case letters end the run.
  const SequenceAnalysis upper = getNextWildcardedPart("12AB34cd", kUpperCaseHexNumberMode);
  EXPECT_TRUE(upper.ok);
  EXPECT_EQ(upper.number, 0x12AB34u);
  EXPECT_EQ(upper.suffix, "cd");
  // The run 12AB34 is six digits wide and the new number needs seven, so it is written in full and
  // not cut to the width.
  EXPECT_EQ(upper.pathWithNumber(0xABCDEF1), "ABCDEF1cd");
}

TEST(PathSequencePredictor, MisuseAndOverflowThrow) {
  EXPECT_EQ(exceptionText([] { getNextWildcardedPart("a1", 3); }),
            "unknown number mode in getNextWildcardedPart()");
  EXPECT_EQ(exceptionText([] { SequenceAnalysis().pathWithNumber(1); }),
            "trying to generate file path from a failed sequence analysis");
  EXPECT_EQ(exceptionText([] { SequenceAnalysis().nextPath(); }),
            "trying to generate file path from a failed sequence analysis");
  EXPECT_EQ(exceptionText([] { SequenceAnalysis().sequenceId(); }),
            "trying to generate sequence ID from a failed sequence analysis");
  // The largest 64-bit value is accepted and one more throws, so numbers never wrap round to a
  // small one.
  EXPECT_EQ(getNextWildcardedPart("18446744073709551615", 0).number, UINT64_MAX);
  EXPECT_THROW(getNextWildcardedPart("f18446744073709551616", 0), std::out_of_range);
  // The pattern's prefix takes the leading f, which leaves 17 hexadecimal digits where 64 bits
  // hold 16.
  EXPECT_THROW(PathSequencePredictor("/f*/").analyze("/d/f11112222333344445", 1),
               std::out_of_range);
}

}  // namespace
