/*
 * Recognises numbered file names and builds the paths of other members of their sequence. The
 * constructor turns the pattern list into prefix and suffix pairs. analyze splits a path, tries
 * the pairs on its last component, lets getNextWildcardedPart find the number between them, then
 * puts the parent and the pattern's texts back around the result. pathWithNumber and sequenceId
 * can therefore join prefix and suffix into whole paths.
 */
#include "datacache/path_sequence_predictor.h"

#include <algorithm>
#include <stdexcept>

#include "core/exception.h"

namespace {

const char kInvalidPattern[] = "invalid pattern definition for sequence prediction: '";

// Each alphabet lists its digits in order of value, so an index is a digit's value and the length
// is the number base.
std::string_view alphabetOf(std::uint32_t mode) {
  switch (mode) {
    case kDecimalNumberMode:
      return "0123456789";
    case kLowerCaseHexNumberMode:
      return "0123456789abcdef";
    case kUpperCaseHexNumberMode:
      return "0123456789ABCDEF";
    default:
      throw Exception("unknown number mode in getNextWildcardedPart()");
  }
}

}  // namespace

std::pair<std::string, std::string> splitPath(std::string_view path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) {
    // Only slashes (the root), or nothing at all.
    return path.empty() ? std::pair<std::string, std::string>()
                        : std::pair<std::string, std::string>("/", "");
  }
  const std::string_view trimmed = path.substr(0, last + 1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string(), std::string(trimmed)};
  }
  std::string name(trimmed.substr(slash + 1));
  // Doubled slashes before the name belong to neither part.
  const std::size_t parentEnd = trimmed.find_last_not_of('/', slash);
  // Only slashes come before the name, as in "//c", so the parent is the root.
  if (parentEnd == std::string_view::npos) {
    return {"/", std::move(name)};
  }
  return {std::string(trimmed.substr(0, parentEnd + 1)), std::move(name)};
}

PathSequencePredictor::PathSequencePredictor(const std::string& patternList) {
  if (patternList.size() < 2 || patternList.front() != '/' || patternList.back() != '/') {
    throw Exception(kInvalidPattern + patternList + "' (must start and end with a slash)");
  }
  std::size_t start = 1;
  for (std::size_t end; (end = patternList.find('/', start)) != std::string::npos;
       start = end + 1) {
    const std::string component = patternList.substr(start, end - start);
    if (component.empty()) {
      continue;
    }
    const std::size_t star = component.find('*');
    if (star == std::string::npos) {
      throw Exception(kInvalidPattern + component + "' (must contain an asterisk)");
    }
    if (component.find('*', star + 1) != std::string::npos) {
      throw Exception(kInvalidPattern + component + "' (must contain only one asterisk)");
    }
    patterns_.push_back({component.substr(0, star), component.substr(star + 1)});
  }
}

std::string SequenceAnalysis::pathWithNumber(std::uint64_t n) const {
  if (!ok) {
    throw Exception("trying to generate file path from a failed sequence analysis");
  }
  const std::string_view alphabet = alphabetOf(mode);
  const std::uint64_t base = alphabet.size();
  std::string digits;
  // Digits come out lowest first, so the padding zeros go on the end and the reversal moves them
  // to the front: 10 at width 4 goes "01", "0100", "0010". The do loop gives 0 its one digit.
  do {
    digits += alphabet[n % base];
    n /= base;
  } while (n != 0);
  if (digits.size() < width) {
    digits.append(width - digits.size(), '0');
  }
  std::reverse(digits.begin(), digits.end());
  return prefix + digits + suffix;
}

std::string SequenceAnalysis::sequenceId() const {
  if (!ok) {
    throw Exception("trying to generate sequence ID from a failed sequence analysis");
  }
  return prefix + "*" + suffix;
}

SequenceAnalysis getNextWildcardedPart(std::string_view text, std::uint32_t mode) {
  const std::string_view alphabet = alphabetOf(mode);
  // In decimal mode "shot12_0034.dpx" has its last digit at 10 and the nearest non-digit before it
  // at 6, so the run starts at 7 with width 4 and number 34. A last digit at index 0 is handled
  // apart because last - 1 would wrap and search the whole text.
  const std::size_t last = text.find_last_of(alphabet);
  if (last == std::string_view::npos) {
    return SequenceAnalysis();
  }
  // npos + 1 wraps to 0: the run starts at the beginning of the text.
  const std::size_t beforeRun =
      last == 0 ? std::string_view::npos : text.find_last_not_of(alphabet, last - 1);
  const std::size_t runStart = beforeRun + 1;
  SequenceAnalysis analysis;
  analysis.ok = true;
  analysis.mode = mode;
  analysis.prefix = std::string(text.substr(0, runStart));
  analysis.suffix = std::string(text.substr(last + 1));
  analysis.width = last + 1 - runStart;
  analysis.number = std::stoull(std::string(text.substr(runStart, analysis.width)), nullptr,
                                static_cast<int>(alphabet.size()));
  return analysis;
}

SequenceAnalysis PathSequencePredictor::analyze(std::string_view path, std::uint32_t mode) const {
  const auto [parent, name] = splitPath(path);
  for (const SequencePattern& pattern : patterns_) {
    // The size check leaves at least one character for the number and keeps prefix and suffix from
    // overlapping: "ab*bc" must not match "abc". It also keeps the length computed below from
    // wrapping.
    if (pattern.prefix.size() + pattern.suffix.size() >= name.size() ||
        !name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix)) {
      continue;
    }
    SequenceAnalysis part = getNextWildcardedPart(
        std::string_view(name).substr(pattern.prefix.size(),
                                      name.size() - pattern.prefix.size() - pattern.suffix.size()),
        mode);
    // A fitting name without a number does not end the search; a later pattern may still find one.
    if (!part.ok) {
      continue;
    }
    part.prefix = parent + (parent == "/" ? "" : "/") + pattern.prefix + part.prefix;
    part.suffix += pattern.suffix;
    return part;
  }
  return SequenceAnalysis();
}
