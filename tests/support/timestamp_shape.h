// Checks of the log timestamp's shape for the tests: digits where the
// timestamp has digits, its separators elsewhere.

#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vyr_test {

// True when `text` has the shape "%Y-%m-%d %H:%M:%S" (+ ".%06d").
inline bool isLogTimestamp(std::string_view text, bool microseconds) {
  std::string_view shape = microseconds ? "0000-00-00 00:00:00.000000" : "0000-00-00 00:00:00";
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The text of a log line after its timestamp and blank, or a text that says
// why the line has no such timestamp.
inline std::string afterTimestamp(std::string_view line, bool microseconds) {
  std::size_t length = microseconds ? 26 : 19;
  if (line.size() <= length || !isLogTimestamp(line.substr(0, length), microseconds) ||
      line[length] != ' ') {
    return "<no timestamp> " + std::string(line);
  }
  return std::string(line.substr(length + 1));
}

}  // namespace vyr_test
