/*
 * Switches the log on and off and writes its lines. An entry from beginEntry calls writeLine once
 * its text is complete, so the file is written at the end of an operation and stream_ is tested
 * again then. stream_, logging_ and status_ change together under mutex_.
 */
#include "fileservices/replay_log.h"

#include <unistd.h>

#include "core/exception.h"
#include "core/log_sink.h"
#include "core/log_timestamp.h"
#include "core/request_context.h"
#include "core/text_conversion.h"

namespace {

const char kNotLogging[] = "not logging";

}  // namespace

void replay_log_detail::appendEscaped(std::string& out, std::string_view value) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  for (char character : value) {
    // Without the cast, a signed char of 0x80 or above would be negative and pass the test for
    // control bytes; with it, UTF-8 text is copied unescaped.
    const auto byte = static_cast<unsigned char>(character);
    const bool escaped = byte <= 0x1F || byte == 0x7F || byte == ' ' || byte == '%' ||
                         byte == '(' || byte == ')' || byte == ',' || byte == '=';
    if (escaped) {
      out += '%';
      // The high half comes first: a blank, 0x20, gives 2 and 0, hence "%20".
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    } else {
      out += character;
    }
  }
}

ReplayLog::ReplayLog() : status_(kNotLogging) {}

ReplayLog::~ReplayLog() = default;

void ReplayLog::start(const std::string& fileName) {
  RecursiveMutexLock lock(mutex_);
  if (stream_ != nullptr) {
    throw Exception("logging already in progress");
  }
  // Created owner-only like every other log of the program: the lines name
  // the files users work on.
  std::unique_ptr<std::ostream> stream = openLogFileStream(fileName, std::ios::out | std::ios::app);
  if (stream == nullptr) {
    throw Exception("could not open " + fileName + " for writing the replay log");
  }
  stream_ = std::move(stream);
  logging_.store(true, std::memory_order_relaxed);
  status_ = "logging to " + fileName;
  // The stream is already set, so entries that the listeners begin are active ones.
  for (const StartListener& listener : startListeners_) {
    listener();
  }
}

void ReplayLog::start(std::u16string_view fileName) { start(toNarrow(fileName)); }

void ReplayLog::stop() {
  RecursiveMutexLock lock(mutex_);
  if (stream_ == nullptr) {
    throw Exception("logging not started");
  }
  stream_.reset();
  logging_.store(false, std::memory_order_relaxed);
  status_ = kNotLogging;
}

std::string ReplayLog::status() const {
  RecursiveMutexLock lock(mutex_);
  return status_;
}

bool ReplayLog::isLogging() const {
  RecursiveMutexLock lock(mutex_);
  return stream_ != nullptr;
}

void ReplayLog::addStartListener(StartListener listener) {
  RecursiveMutexLock lock(mutex_);
  startListeners_.push_back(std::move(listener));
}

void ReplayLog::writeLine(const std::string& text) {
  RecursiveMutexLock lock(mutex_);
  // An entry begun before stop may finish after it, and its line is then dropped; after a new
  // start it goes to the new file.
  if (stream_ == nullptr) {
    return;
  }
  *stream_ << text << '\n';
  stream_->flush();
  // A failed write (a full disk) must not silence every later line.
  stream_->clear();
}

ReplayLogEntry ReplayLog::beginEntry(std::string_view operation) {
  const RequestContext& context = RequestContext::current();
  const WallClockTime now = wallClockNow();
  // Widened to 64 bits before the multiplication: 5 seconds and 250000 microseconds give 5250000.
  const std::uint64_t beginUs = std::uint64_t{now.seconds} * 1000000 + now.microseconds;
  // The completion holds a pointer to this log, so the log must outlive the entry.
  ReplayLogEntry entry(MessageStream([this](const std::string& text) { writeLine(text); }));
  // std::hex stays set on a stream, so std::dec must follow the thread id. The casts of uid and
  // gid write 4294967295 as -1.
  entry.line() << "thr=0x" << std::hex << static_cast<std::uint32_t>(::gettid()) << std::dec
               << " begts=" << beginUs << " uid=" << static_cast<std::int32_t>(context.uid())
               << " gid=" << static_cast<std::int32_t>(context.gid())
               << " pid=" << static_cast<std::int64_t>(context.originator) << ": " << operation
               << "(";
  return entry;
}
