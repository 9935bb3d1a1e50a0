#include "core/log_sink.h"

#include <fstream>

#include "core/exception.h"
#include "core/log_timestamp.h"
#include "core/version.h"

void LogSink::writeLine(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (stream_ == nullptr) {
    return;
  }
  std::string line = formatLogTimestamp(microseconds_);
  line.reserve(line.size() + text.size() + 2);
  line += ' ';
  line += text;
  line += '\n';
  // A failed earlier write must not silence the sink for good.
  stream_->clear();
  // One write per line: standard error is unbuffered and would otherwise get
  // one system call per piece.
  stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
  stream_->flush();
}

void openLogFile(LogSink& sink, const std::string& path, std::ios::openmode mode,
                 bool microseconds) {
  // Files on this platform are always shared with other readers and writers.
  auto file = std::make_unique<std::ofstream>(path, mode);
  std::lock_guard lock(sink.mutex_);
  sink.microseconds_ = microseconds;
  if (!file->is_open()) {
    sink.stream_ = nullptr;
    sink.ownedStream_.reset();
    throw Exception("could not open file '" + path + "' for logging");
  }
  *file << "----- NEW SESSION (" << versionText() << ") -----\n" << std::flush;
  sink.stream_ = file.get();
  sink.ownedStream_ = std::move(file);
}
