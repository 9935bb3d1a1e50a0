#include "datacache/path_sequence_predictor.h"

#include <gtest/gtest.h>

#include "core/exception.h"

namespace {

using Patterns = std::vector<std::pair<std::string, std::string>>;

Patterns patternsOf(const std::string& list) {
  Patterns result;
  const PathSequencePredictor predictor(list);
  for (const auto& p : predictor.patterns()) {
    result.emplace_back(p.prefix, p.suffix);
  }
  return result;
}

TEST(PathSequencePredictor, ParsesPatternList) {
  EXPECT_EQ(patternsOf("//"), Patterns{});
  EXPECT_EQ(patternsOf("///"), Patterns{});
  EXPECT_EQ(patternsOf("/frame*.dpx/"), (Patterns{{"frame", ".dpx"}}));
  EXPECT_EQ(patternsOf("/*.exr//img_*/*/"), (Patterns{{"", ".exr"}, {"img_", ""}, {"", ""}}));
}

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
