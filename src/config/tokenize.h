// Splitting of option values and command words at a delimiter. Pure
// functions on their arguments: any thread may call them.

#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

enum TokenizeMode : std::int32_t { kSkipEmptyTokens = 0, kKeepEmptyTokens = 1 };

inline constexpr std::uint64_t kNoTokenLimit = std::numeric_limits<std::uint64_t>::max();

// Splits `text` at every occurrence of `delimiter` (which must not be empty).
// Searching stops once `maxTokens` pieces have been taken before a delimiter;
// the rest of the text then becomes one more piece, so the result may hold one
// element more than the limit. A limit of 0 returns the text unsplit. An empty
// text gives an empty list in both modes.
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  TokenizeMode mode, std::uint64_t maxTokens);
