/*
 * Buffers inserted text in a string stream and hands it to the completion at most once. A missing
 * stream turns insertions into no-ops, and a missing completion means the text leaves only through
 * `str()`.
 */
#include "core/message_stream.h"

#include <utility>

MessageStream::MessageStream() : stream_(std::make_unique<std::ostringstream>()) {}

MessageStream::MessageStream(Completion completion) : completion_(std::move(completion)) {
  if (completion_) {
    stream_ = std::make_unique<std::ostringstream>();
  }
}

// The source's completion is cleared explicitly, since a moved-from std::function may still be
// callable and would deliver the line twice.
MessageStream::MessageStream(MessageStream&& other) noexcept
    : stream_(std::move(other.stream_)), completion_(std::exchange(other.completion_, nullptr)) {}

MessageStream& MessageStream::operator=(MessageStream&& other) noexcept {
  if (this != &other) {
    // Delivers this object's own pending line before its stream is replaced.
    complete();
    stream_ = std::move(other.stream_);
    completion_ = std::exchange(other.completion_, nullptr);
  }
  return *this;
}

void MessageStream::complete() noexcept {
  if (completion_) {
    // A destructor must not throw: a line that cannot be written is lost.
    try {
      completion_(str());
    } catch (...) {
    }
    completion_ = nullptr;
  }
}

MessageStream& MessageStream::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  if (stream_ != nullptr) {
    *stream_ << manipulator;
  }
  return *this;
}

std::string MessageStream::str() const {
  return stream_ != nullptr ? stream_->str() : std::string();
}
