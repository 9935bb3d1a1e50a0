// The program log: severities, the process-wide logger and assertions.
//
// A log statement asks the logger for a `MessageStream` at a severity,
// inserts into it, and the line is written at the end of the statement:
//   getLogger().log(kError) << "read failed: " << error;
// A line below the minimum severity costs one atomic load and nothing else.
// A passing line is assembled by the caller without a lock; only the write
// takes the logger mutex and then each sink's mutex, so lines of different
// threads never interleave and reach the primary sink and the tee in the same
// order.
//
// The process-wide logger lives in `loggerSlot()`. The program's entry
// replaces it on the main thread before other threads exist; until then a
// logger on standard error at INFO serves. The slot deletes its logger at
// process exit.

#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/log_sink.h"
#include "core/message_stream.h"
#include "core/mutex.h"

enum Severity : std::int32_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kCritical = 4 };

// "DEBUG" ... "CRITICAL"; "????" outside 0 to 4.
const char* severityName(std::int32_t severity);

// The interface of a logger and the state that every logger shares: the
// minimum severity and the optional tee, a second file that receives every
// line as well.
class AbstractLevelAwareLogger {
 public:
  AbstractLevelAwareLogger(const AbstractLevelAwareLogger&) = delete;
  AbstractLevelAwareLogger& operator=(const AbstractLevelAwareLogger&) = delete;
  virtual ~AbstractLevelAwareLogger();

  // A stream whose text becomes one line when it is destroyed; an inert
  // stream when `severity` is below the minimum.
  virtual MessageStream log(Severity severity) = 0;
  virtual std::string description() const = 0;

  // Read without a lock; a line already started keeps the decision it got.
  Severity minSeverity() const { return minSeverity_.load(std::memory_order_relaxed); }
  // Returns the previous minimum.
  Severity setMinSeverity(Severity severity) {
    return minSeverity_.exchange(severity, std::memory_order_relaxed);
  }

  // Opens `path` (UTF-8) as `openLogFile` does and makes it the tee in place
  // of the current one. When the file cannot be opened, the exception of
  // `openLogFile` passes and the current tee stays.
  void startTee(const std::string& path, bool microseconds);
  // Closes the tee, if there is one.
  void stopTee();
  // "not teeing", or "teeing to " + the tee's path.
  std::string teeDescription() const;
  // The description, "; " and the tee's description.
  std::string statusLine() const { return description() + "; " + teeDescription(); }

 protected:
  explicit AbstractLevelAwareLogger(Severity minSeverity) : minSeverity_(minSeverity) {}

  std::atomic<Severity> minSeverity_;
  // Held while a finished line is written and while the tee is replaced.
  mutable Mutex mutex_;
  std::unique_ptr<LogSink> tee_ GUARDED_BY(mutex_);
  std::string teeDescription_ GUARDED_BY(mutex_) = "not teeing";
};

class LevelAwareLogger : public AbstractLevelAwareLogger {
 public:
  // Logs to `stream`, which is not owned (standard error in practice).
  LevelAwareLogger(std::ostream& stream, Severity minSeverity, bool microseconds);
  // Logs to the file at `path` (UTF-8), appending after a session header.
  // Throws what `openLogFile` throws.
  LevelAwareLogger(const std::string& path, Severity minSeverity, bool microseconds);

  MessageStream log(Severity severity) override;
  // "logging to unknown stream", or "logging to " + the log file's path.
  std::string description() const override { return description_; }
  // Whether this logs to a file whose last write failed, so that a line that
  // must be seen has to go elsewhere too.
  bool fileWriteFailed() const { return toFile_ && primary_.lastWriteFailed(); }

 private:
  // Writes one finished line to the primary sink and then to the tee.
  void writeTee(const std::string& text);

  LogSink primary_;
  const std::string description_;
  const bool toFile_;
};

// The process-wide logger.
AbstractLevelAwareLogger& getLogger();

// The slot that holds the process-wide logger. Storing a new logger deletes
// the previous one (closing a log file it owns).
std::unique_ptr<LevelAwareLogger>& loggerSlot();

// Stands for the process-wide logger where a component is given a log object
// to control (the log control file).
struct LoggerProvider {};

// getLogger().log(kWarning).
MessageStream logWarning();

// Logs "<file>:<line> assertion failed: <expression>" at CRITICAL, where
// <file> is the source path after its last '/', then aborts.
[[noreturn]] void failAssertion(const char* sourcePath, int line, const char* expression);

// Checks an invariant in every build.
#define VYR_ASSERT(expr)                          \
  do {                                            \
    if (!(expr)) [[unlikely]] {                   \
      ::failAssertion(__FILE__, __LINE__, #expr); \
    }                                             \
  } while (false)
