// Puts a process-wide logger on a string stream for the object's lifetime, at
// DEBUG, and gives back the lines without their timestamps.

#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"

class CapturedLog {
 public:
  CapturedLog() : previous_(std::move(loggerSlot())) {
    loggerSlot() = std::make_unique<LevelAwareLogger>(stream_, kDebug, false);
  }
  ~CapturedLog() { loggerSlot() = std::move(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Each line from its severity on, e.g. "[INFO] Mount successful.".
  std::vector<std::string> lines() const { return withoutTimestamps(stream_.str()); }

  static std::vector<std::string> withoutTimestamps(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::size_t severity = line.find(" [");
      lines.push_back(severity == std::string::npos ? line : line.substr(severity + 1));
    }
    return lines;
  }

 private:
  std::ostringstream stream_;
  std::unique_ptr<LevelAwareLogger> previous_;
};
