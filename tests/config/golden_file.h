// Comparison of a text with a file under tests/config/golden/. On mismatch the
// failure shows a line diff ("-" golden, "+" actual). Run the tests with
// VYR_UPDATE_GOLDEN=1 to rewrite the files from the actual texts.

#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace golden {

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// A line diff from the longest common subsequence; the inputs are small.
inline std::string diff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  const std::size_t n = want.size(), m = got.size();
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = want[i] == got[j] ? common[i + 1][j + 1] + 1
                                       : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string out;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && want[i] == got[j]) {
      ++i, ++j;
    } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
      out += "+" + got[j++] + "\n";
    } else {
      out += "-" + want[i++] + "\n";
    }
  }
  return out;
}

inline void expectMatches(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VYR_GOLDEN_DIR) + "/" + name;
  if (const char* update = std::getenv("VYR_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (VYR_UPDATE_GOLDEN=1 writes it)";
  std::ostringstream expected;
  expected << in.rdbuf();
  if (expected.str() != actual) {
    std::string changes = diff(lines(expected.str()), lines(actual));
    ADD_FAILURE() << name << " differs (-golden +actual):\n"
                  << (changes.empty() ? "(only the final line break differs)" : changes);
  }
}

}  // namespace golden
