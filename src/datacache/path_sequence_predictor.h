// Recognises file names that belong to a numbered sequence ("frame0007.dpx")
// from the administrator's list of patterns, each with one "*" standing for the
// part of the name that holds the number.
//
// A predictor is immutable once built and may be read from any thread.

#pragma once

#include <cstdint>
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

// How the number in a name is written.
inline constexpr std::uint32_t kDecimalNumberMode = 0;       // 0-9
inline constexpr std::uint32_t kLowerCaseHexNumberMode = 1;  // 0-9, a-f
inline constexpr std::uint32_t kUpperCaseHexNumberMode = 2;  // 0-9, A-F

// What a path says about the sequence it belongs to: everything before the
// number, the number and its written width, everything after it. A failed
// analysis (`ok` false) has every other field empty or 0.
struct SequenceAnalysis {
  bool ok = false;
  std::uint32_t mode = kDecimalNumberMode;
  std::string prefix;
  std::string suffix;
  std::uint64_t width = 0;
  std::uint64_t number = 0;

  // The member numbered `n`: the number written in the analysis's mode and
  // zero-padded to at least `width` characters (never cut). Throws
  // Exception on a failed analysis.
  std::string pathWithNumber(std::uint64_t n) const;
  // The member after this one.
  std::string nextPath() const { return pathWithNumber(number + 1); }
  // prefix + "*" + suffix: the same for every member of the sequence.
  // Throws Exception on a failed analysis.
  std::string sequenceId() const;
};

// Finds the last run of digits of `mode` in `text` (in the hexadecimal modes,
// letters next to the digits count as digits). Prefix and suffix are
// relative to `text`. Throws Exception for an unknown mode and
// std::out_of_range for a run whose value does not fit in 64 bits.
SequenceAnalysis getNextWildcardedPart(std::string_view text, std::uint32_t mode);

class PathSequencePredictor {
 public:
  // Parses a pattern list of the form "/pattern_1/.../pattern_k/"; empty
  // components are skipped, so "//" holds no pattern. Throws Exception for a
  // list that does not start and end with "/" or a pattern without exactly one
  // "*".
  explicit PathSequencePredictor(const std::string& patternList);

  const std::vector<SequencePattern>& patterns() const { return patterns_; }

  // The analysis of the first pattern, in list order, that the path's last
  // component matches with at least one character left for the number and a
  // number found there; a failed analysis when none does.
  SequenceAnalysis analyze(std::string_view path, std::uint32_t mode) const;

 private:
  std::vector<SequencePattern> patterns_;
};
