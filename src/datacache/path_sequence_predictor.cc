#include "datacache/path_sequence_predictor.h"

#include "core/exception.h"

namespace {

const char kInvalidPattern[] = "invalid pattern definition for sequence prediction: '";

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
