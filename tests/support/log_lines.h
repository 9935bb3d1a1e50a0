// The lines of a captured log text as "[SEVERITY] text", without timestamps.

#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/timestamp_shape.h"

inline std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(vyr_test::afterTimestamp(line, false));
  }
  return lines;
}
