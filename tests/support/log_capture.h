// Captures the program log for the life of the object: the process-wide
// logger is replaced by one at DEBUG that writes into memory, and the
// previous logger comes back at the end. Other threads may log meanwhile;
// read the lines once they are done.

#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "support/log_lines.h"

class LogCapture {
 public:
  LogCapture() : previous_(std::move(loggerSlot())) {
    loggerSlot() = std::make_unique<LevelAwareLogger>(stream_, kDebug, false);
  }
  ~LogCapture() { loggerSlot() = std::move(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "[SEVERITY] text" for every line so far.
  std::vector<std::string> lines() const { return logLines(stream_.str()); }

 private:
  std::ostringstream stream_;
  std::unique_ptr<LevelAwareLogger> previous_;
};
