// One destination of the program log: standard error or a log file.
//
// A sink writes whole time-stamped lines under its own mutex, so that lines
// reaching it from several threads never interleave. It owns the stream when
// `openLogFile` opened it and then closes it when it is destroyed; a stream
// handed to the constructor belongs to the caller and must outlive the sink.
// The logger takes its own mutex before a sink's, never the other way round.

#pragma once

#include <ios>
#include <memory>
#include <ostream>
#include <string>

#include "core/mutex.h"

class LogSink {
 public:
  // No stream: every line is dropped.
  LogSink() = default;
  // Writes to `stream`, which is not owned.
  LogSink(std::ostream& stream, bool microseconds)
      : stream_(&stream), microseconds_(microseconds) {}

  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // The timestamp, one blank, `text` and a line break, then a flush. A write
  // error loses this line only.
  void writeLine(const std::string& text) EXCLUDES(mutex_);
  // Whether the last write (line or session header) failed: a full disk, or
  // a file such as /dev/full.
  bool lastWriteFailed() const EXCLUDES(mutex_);

 private:
  friend void openLogFile(LogSink& sink, const std::string& path, std::ios::openmode mode,
                          bool microseconds);

  mutable Mutex mutex_;
  std::ostream* stream_ GUARDED_BY(mutex_) = nullptr;
  bool lastWriteFailed_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<std::ostream> ownedStream_ GUARDED_BY(mutex_);
  bool microseconds_ GUARDED_BY(mutex_) = false;
};

// Opens `path` (UTF-8) with `mode` (the callers pass out | app) as the sink's
// own stream and writes the session header "----- NEW SESSION (" + version
// text + ") -----" without a timestamp. Throws `Exception` "could not open file
// '" + path + "' for logging" when the file cannot be opened, leaving the sink
// without a stream. A file that does not exist yet is created with mode 0600
// (owner only); an existing file keeps its mode.
void openLogFile(LogSink& sink, const std::string& path, std::ios::openmode mode,
                 bool microseconds);

// The file creation every log of the program shares: `path` opened for
// writing, appended to with std::ios::app, else truncated with
// std::ios::trunc; a file that does not exist yet is created with mode 0600.
// Returns the descriptor (close-on-exec), or -1 with errno set.
int openLogFileDescriptor(const std::string& path, std::ios::openmode mode);
// The same file as an output stream that owns it; null when it cannot be
// opened.
std::unique_ptr<std::ostream> openLogFileStream(const std::string& path, std::ios::openmode mode);
