// One log line or one message text under construction.
//
// Built by the logger with a completion, it hands the finished text to that
// completion when it is destroyed (the end of the log statement's full
// expression); the logger passes an empty completion for a line below its
// minimum severity, and such a stream is inert: it allocates nothing and every
// `<<` is a single null test. Built without arguments it is a plain text
// builder for exception messages: insert, take `str()`, throw.
//
// A stream belongs to the thread that builds it and is handed on only by
// moving; it takes no lock.

#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

class MessageStream {
 public:
  using Completion = std::function<void(const std::string&)>;

  // A text builder: always holds a string stream, has no completion.
  MessageStream();
  // A log line: holds a string stream only when `completion` is set.
  explicit MessageStream(Completion completion);

  MessageStream(MessageStream&& other) noexcept;
  MessageStream& operator=(MessageStream&& other) noexcept;
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // Hands the text to the completion, once, if there is one.
  ~MessageStream() {
    if (completion_) {
      complete();
    }
  }

  // A null pointer inserts "(null)".
  MessageStream& operator<<(const char* text) {
    if (stream_ != nullptr) {
      *stream_ << (text != nullptr ? text : "(null)");
    }
    return *this;
  }
  MessageStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  // std::endl and the other stream manipulators that are templates.
  MessageStream& operator<<(std::ostream& (*manipulator)(std::ostream&));

  // Anything else a standard output stream accepts (strings, numbers,
  // std::hex ...), in its default format unless a manipulator changed it.
  template <typename T>
  MessageStream& operator<<(const T& value) {
    if (stream_ != nullptr) {
      *stream_ << value;
    }
    return *this;
  }

  // The text so far; empty for an inert stream.
  std::string str() const;

 private:
  // Runs the completion and clears it.
  void complete() noexcept;

  std::unique_ptr<std::ostringstream> stream_;
  Completion completion_;
};
