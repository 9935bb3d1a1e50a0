// Replaces the process-wide logger, for the life of the object, with one that
// writes every line at DEBUG and above into memory. Make it before any thread
// that may log starts, and let it go after they stop: the logger slot itself
// is not guarded. In between `lines` may be read at any time, also while
// other threads log.

#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/mutex.h"
#include "support/log_lines.h"

namespace vyr_test {

class CapturedLog {
 public:
  CapturedLog() : previous_(std::move(loggerSlot())) {
    loggerSlot() = std::make_unique<LevelAwareLogger>(out_, kDebug, false);
  }
  ~CapturedLog() { loggerSlot() = std::move(previous_); }

  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Each finished line as "[SEVERITY] text", without its timestamp; a line
  // that a thread is writing just now is left out.
  std::vector<std::string> lines() const {
    std::string text = buffer_.text();
    text.erase(text.find_last_of('\n') + 1);
    return logLines(text);
  }

 private:
  // The memory the lines go to. The logger writes a line in several pieces
  // under its own lock, which a reader here cannot take; this buffer's lock
  // keeps each piece whole and `lines` drops an unfinished last line.
  class LockedBuffer : public std::streambuf {
   public:
    std::string text() const {
      MutexLock lock(mutex_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        MutexLock lock(mutex_);
        text_.push_back(traits_type::to_char_type(c));
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
      MutexLock lock(mutex_);
      text_.append(data, static_cast<std::size_t>(size));
      return size;
    }

   private:
    mutable Mutex mutex_;
    std::string text_ GUARDED_BY(mutex_);
  };

  LockedBuffer buffer_;
  std::ostream out_{&buffer_};
  std::unique_ptr<LevelAwareLogger> previous_;
};

}  // namespace vyr_test
