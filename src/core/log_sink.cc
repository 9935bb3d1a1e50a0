#include "core/log_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <ostream>

#include "core/exception.h"
#include "core/log_timestamp.h"
#include "core/version.h"

void LogSink::writeLine(const std::string& text) {
  MutexLock lock(mutex_);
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
  lastWriteFailed_ = !*stream_;
}

bool LogSink::lastWriteFailed() const {
  MutexLock lock(mutex_);
  return lastWriteFailed_;
}

namespace {

// An output stream that owns a file descriptor. Logs may hold what a user
// did, so a log file the program creates is readable by its owner only; a
// file that exists already keeps the mode its owner gave it.
class LogFileStream : public std::ostream {
 public:
  LogFileStream(const std::string& path, std::ios::openmode mode)
      : std::ostream(nullptr), buffer_(openLogFileDescriptor(path, mode), std::ios::out) {
    if (buffer_.is_open()) {
      rdbuf(&buffer_);
    }
  }

  bool is_open() const { return buffer_.is_open(); }

 private:
  // Closes the descriptor when destroyed; one that failed to open (-1) is
  // not open.
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

int openLogFileDescriptor(const std::string& path, std::ios::openmode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if ((mode & std::ios::app) != 0) {
    flags |= O_APPEND;
  } else if ((mode & std::ios::trunc) != 0) {
    flags |= O_TRUNC;
  }
  return ::open(path.c_str(), flags, 0600);
}

std::unique_ptr<std::ostream> openLogFileStream(const std::string& path, std::ios::openmode mode) {
  auto file = std::make_unique<LogFileStream>(path, mode);
  if (!file->is_open()) {
    return nullptr;
  }
  return file;
}

void openLogFile(LogSink& sink, const std::string& path, std::ios::openmode mode,
                 bool microseconds) {
  // Files on this platform are always shared with other readers and writers.
  auto file = std::make_unique<LogFileStream>(path, mode);
  MutexLock lock(sink.mutex_);
  sink.microseconds_ = microseconds;
  if (!file->is_open()) {
    sink.stream_ = nullptr;
    sink.ownedStream_.reset();
    throw Exception("could not open file '" + path + "' for logging");
  }
  *file << "----- NEW SESSION (" << versionText() << ") -----\n" << std::flush;
  sink.lastWriteFailed_ = !*file;
  sink.stream_ = file.get();
  sink.ownedStream_ = std::move(file);
}
