/*
 * Converts between text and the atomics of the configuration record. The parsers are strict and
 * throw on bad text, and each `set` parses completely before it stores, so a refused text never
 * reaches the atomic.
 */
#include "control/settable_value.h"

#include <charconv>

#include "core/exceptions.h"

// The comparison is exact: "Yes", "1" and "on " all fall through both lists and throw.
bool SettableValue::parseBool(const std::string& text) {
  for (const char* word : {"yes", "on", "true", "enabled"}) {
    if (text == word) {
      return true;
    }
  }
  for (const char* word : {"no", "off", "false", "disabled"}) {
    if (text == word) {
      return false;
    }
  }
  throw ConfigurationException("invalid boolean value: '" + text + "'");
}

std::uint64_t SettableValue::parseUnsigned(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes neither a sign nor leading blanks, and stops at the
  // first non-digit, which the end check then refuses.
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Overflow needs the error check: for 18446744073709551616, one above the maximum, from_chars
  // consumes every digit, so the end check alone would accept it.
  if (text.empty() || error != std::errc() || stop != end) {
    throw ConfigurationException("invalid unsigned integer value: '" + text + "'");
  }
  return value;
}

template <>
std::string SettableAtomicValue<bool>::toString() const {
  return value_->load() ? "true" : "false";
}

template <>
void SettableAtomicValue<bool>::set(const std::string& text) {
  value_->exchange(parseBool(text));
}

template <>
std::string SettableAtomicValue<std::uint64_t>::toString() const {
  return std::to_string(value_->load());
}

template <>
void SettableAtomicValue<std::uint64_t>::set(const std::string& text) {
  value_->exchange(parseUnsigned(text));
}
