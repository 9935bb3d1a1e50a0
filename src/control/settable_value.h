// The run-time parameters that "/.-params" can change: a value of the
// configuration record, shown as text and set from text.
//
// The values live in the configuration record, which outlives every
// settable value; they are read and written atomically, so that the threads
// that consult them see either the old or the new value.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class SettableValue {
 public:
  SettableValue() = default;
  SettableValue(const SettableValue&) = delete;
  SettableValue& operator=(const SettableValue&) = delete;
  virtual ~SettableValue() = default;

  virtual std::string toString() const = 0;
  // Throws `ConfigurationException` for a text that is no value of the
  // parameter's type; the value then stays.
  virtual void set(const std::string& text) = 0;

  // "yes", "on", "true", "enabled" and "no", "off", "false", "disabled",
  // exactly; anything else throws `ConfigurationException` "invalid boolean
  // value: '" + text + "'".
  static bool parseBool(const std::string& text);
  // A whole unsigned decimal number that fits 64 bits; anything else
  // (a sign, "0x10", "16abc", an empty text) throws `ConfigurationException`
  // "invalid unsigned integer value: '" + text + "'".
  static std::uint64_t parseUnsigned(const std::string& text);
};

// A value of type T (bool or std::uint64_t) in the configuration record.
template <typename T>
class SettableAtomicValue : public SettableValue {
 public:
  explicit SettableAtomicValue(std::atomic<T>* value) : value_(value) {}

  std::string toString() const override;
  void set(const std::string& text) override;

 private:
  std::atomic<T>* const value_;
};

template <>
std::string SettableAtomicValue<bool>::toString() const;
template <>
void SettableAtomicValue<bool>::set(const std::string& text);
template <>
std::string SettableAtomicValue<std::uint64_t>::toString() const;
template <>
void SettableAtomicValue<std::uint64_t>::set(const std::string& text);
