// Replaces the process-wide logger, for the life of the object, with one that
// writes every line at DEBUG and above into memory. Read `lines` only once
// every thread that may log has been stopped.

#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "support/timestamp_shape.h"

namespace vyr_test {

class CapturedLog {
 public:
  CapturedLog() : previous_(std::move(loggerSlot())) {
    loggerSlot() = std::make_unique<LevelAwareLogger>(out_, kDebug, false);
  }
  ~CapturedLog() { loggerSlot() = std::move(previous_); }

  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Each line as "[SEVERITY] text", without its timestamp.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      result.push_back(afterTimestamp(line, false));
    }
    return result;
  }

 private:
  std::ostringstream out_;
  std::unique_ptr<LevelAwareLogger> previous_;
};

}  // namespace vyr_test
