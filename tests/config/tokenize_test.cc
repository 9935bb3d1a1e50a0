/*
 * Runs tokenize over a table that pairs a text with a delimiter, a mode for empty tokens and a
 * limit, and compares the whole token list. An empty delimiter has its own death test, because it
 * ends the process instead of throwing.
 */
#include "config/tokenize.h"

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, Splits) {
  struct Case {
    std::string text;
    std::string delimiter;
    TokenizeMode mode;
    std::uint64_t maxTokens;
    Tokens expected;
  };
  // The limit counts splits, not tokens: with 1, "host.example.com" gives two tokens, and with 0
  // the text comes back whole, even when empty. Skipped empty tokens use up no split, as "::a:b"
  // shows.
  const Case cases[] = {
      {"a::b", ":", kSkipEmptyTokens, kNoTokenLimit, {"a", "b"}},
      {"a::b", ":", kKeepEmptyTokens, kNoTokenLimit, {"a", "", "b"}},
      {"a:b:", ":", kSkipEmptyTokens, kNoTokenLimit, {"a", "b"}},
      {"a:b:", ":", kKeepEmptyTokens, kNoTokenLimit, {"a", "b", ""}},
      {":a", ":", kKeepEmptyTokens, kNoTokenLimit, {"", "a"}},
      {"", ":", kSkipEmptyTokens, kNoTokenLimit, {}},
      {"", ":", kKeepEmptyTokens, kNoTokenLimit, {}},
      {"plain", ":", kKeepEmptyTokens, kNoTokenLimit, {"plain"}},
      {"host.example.com", ".", kKeepEmptyTokens, 1, {"host", "example.com"}},
      {"::a:b", ":", kSkipEmptyTokens, 1, {"a", "b"}},
      {"a:b:c", ":", kKeepEmptyTokens, 0, {"a:b:c"}},
      {"", ":", kKeepEmptyTokens, 0, {""}},
      {"a<>b<>", "<>", kKeepEmptyTokens, kNoTokenLimit, {"a", "b", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize(c.text, c.delimiter, c.mode, c.maxTokens), c.expected)
        << "'" << c.text << "' mode " << c.mode << " limit " << c.maxTokens;
  }
}

TEST(TokenizeDeathTest, EmptyDelimiterIsABrokenInvariant) {
  EXPECT_DEATH(tokenize("a", "", kKeepEmptyTokens, kNoTokenLimit),
               "assertion failed: !delimiter.empty\\(\\)");
}

}  // namespace
