// One line of the replay log under construction: the record of one file-service
// operation, from its beginning to its outcome.
//
// `ReplayLog::log` makes the entry when the operation begins, with the header
// and the arguments already written; the operation records exactly one outcome
// (`finishOk`, `finishWithError` or `setResult`) and the entry writes its line
// through the log when it is destroyed. An entry destroyed without an outcome
// was left by an exception and says so (" -> EXCEPTION").
//
// An entry made while the log is off is inert: it holds no text, formats
// nothing, and recording its outcome only sets the flag that guards against a
// second one. An entry lives on the stack of the operation's thread and is
// only moved, never shared; it takes no lock of its own (the log's mutex
// guards the write of the finished line).

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/logger.h"
#include "core/message_stream.h"
#include "core/vyr_status.h"

namespace replay_log_detail {

// Appends `value` with every byte 0x00-0x1F, 0x7F, blank, "%", "(", ")", ","
// and "=" written as "%XX" (upper-case hexadecimal), so that a record always
// stays on one line and its separators stay unambiguous.
void appendEscaped(std::string& out, std::string_view value);

// Values by type: strings as their bytes, booleans as "true"/"false",
// unsigned integers (8-bit ones, characters and statuses included) as
// unsigned decimal numbers.
template <typename T>
void appendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    appendValue(out, static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(value));
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_unsigned_v<T> || std::is_same_v<T, char>,
                  "replay-log numbers are unsigned");
    // An 8-bit value is a number: the type 'f' is written as 102.
    out += std::to_string(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value)));
  } else {
    appendEscaped(out, std::string_view(value));
  }
}

// Appends "name=value".
template <typename T>
void appendArgument(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '=';
  appendValue(out, value);
}

}  // namespace replay_log_detail

class ReplayLogEntry {
 public:
  // An inert entry: writes nothing, ever.
  ReplayLogEntry() = default;
  // An entry whose finished text goes to `line`'s completion.
  explicit ReplayLogEntry(MessageStream line) : line_(std::move(line)), active_(true) {}

  ReplayLogEntry(ReplayLogEntry&& other) noexcept = default;
  ReplayLogEntry& operator=(ReplayLogEntry&&) = delete;
  ReplayLogEntry(const ReplayLogEntry&) = delete;
  ReplayLogEntry& operator=(const ReplayLogEntry&) = delete;

  // Completes the line (" -> EXCEPTION" when no outcome was recorded) and
  // hands it to the log.
  ~ReplayLogEntry() {
    if (!result_) {
      line_ << " -> EXCEPTION";
    }
  }

  // The outcomes; exactly one may be recorded.
  void finishOk() {
    markResult();
    line_ << " -> OK";
  }
  void finishWithError(VyrStatus status) {
    markResult();
    if (active_) {
      std::string text(" -> ERROR ");
      replay_log_detail::appendArgument(text, "status", status);
      line_ << text;
    }
  }
  template <typename T>
  void setResult(std::string_view name, const T& value) {
    markResult();
    if (active_) {
      std::string text(" -> ");
      replay_log_detail::appendArgument(text, name, value);
      line_ << text;
    }
  }

  static std::string escapeValue(std::string_view value) {
    std::string escaped;
    replay_log_detail::appendEscaped(escaped, value);
    return escaped;
  }

  // The line being built, for the log that writes the header and arguments.
  MessageStream& line() { return line_; }
  bool isActive() const { return active_; }

 private:
  void markResult() {
    VYR_ASSERT(!result_);
    result_ = true;
  }

  // Declared first so that it is destroyed last, after the destructor's body
  // appended to it.
  MessageStream line_{MessageStream::Completion{}};
  bool active_ = false;
  bool result_ = false;
};
