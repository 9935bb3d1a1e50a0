// Recognises file names that belong to a numbered sequence ("frame0007.dpx")
// from the administrator's list of patterns, each with one "*" standing for the
// part of the name that holds the number.
//
// A predictor is immutable once built and may be read from any thread.

#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Splits a path into its parent and its last component, ignoring trailing
// slashes: "/a/b/c" and "/a/b/c/" give ("/a/b", "c"), "/a//c" gives ("/a",
// "c"), "/c" gives ("/", "c"), "c" gives ("", "c") and "/" gives ("/", "").
// An empty path gives two empty texts.
std::pair<std::string, std::string> splitPath(std::string_view path);

struct SequencePattern {
  std::string prefix;  // the text before the "*"
  std::string suffix;  // the text after it
};

class PathSequencePredictor {
 public:
  // Parses a pattern list of the form "/pattern_1/.../pattern_k/"; empty
  // components are skipped, so "//" holds no pattern. Throws Exception for a
  // list that does not start and end with "/" or a pattern without exactly one
  // "*".
  explicit PathSequencePredictor(const std::string& patternList);

  const std::vector<SequencePattern>& patterns() const { return patterns_; }

 private:
  std::vector<SequencePattern> patterns_;
};
