#include "datacache/path_sequence_predictor.h"

#include "core/exception.h"

namespace {

const char kInvalidPattern[] = "invalid pattern definition for sequence prediction: '";

}  // namespace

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
