/*
 * Cuts a text at a delimiter in one forward pass, dropping or keeping empty pieces by mode.
 */
#include "config/tokenize.h"

#include "core/logger.h"

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  TokenizeMode mode, std::uint64_t maxTokens) {
  VYR_ASSERT(!delimiter.empty());
  if (maxTokens == 0) {
    return {text};
  }
  std::vector<std::string> tokens;
  if (text.empty()) {
    return tokens;
  }
  const bool keepEmpty = mode == kKeepEmptyTokens;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(delimiter, start)) != std::string::npos;) {
    if (found > start || keepEmpty) {
      tokens.emplace_back(text, start, found - start);
    }
    start = found + delimiter.size();
    // Tested after stepping past the delimiter: with a limit of 1, "a:b:c" gives "a" and "b:c".
    if (tokens.size() == maxTokens) {
      break;
    }
  }
  if (start < text.size() || keepEmpty) {
    tokens.emplace_back(text, start);
  }
  return tokens;
}
