/*
 * Connects option text to typed storage: each binder wraps a parser in a lambda that holds a
 * reference to the target and hands it to setter(). Nothing is parsed or stored at bind time. That
 * happens when the definition's applyValue() runs the lambda, so a later value overrides an
 * earlier one.
 */
#include "config/option_binders.h"

#include "config/option_value_parsers.h"
#include "core/units.h"

OptionDefinition& bindUInt32(OptionDefinition& definition, std::uint32_t& field) {
  return definition.setter(
      [&field](const std::string& value) { field = parseNumber<std::uint32_t>(value); });
}

OptionDefinition& bindString(OptionDefinition& definition, std::string& field) {
  return definition.setter([&field](const std::string& value) { field = value; });
}

OptionDefinition& bindDuration(OptionDefinition& definition, std::int64_t& microseconds) {
  return definition.setter(
      [&microseconds](const std::string& value) { microseconds = parseDuration(value); });
}

OptionDefinition& bindSize(OptionDefinition& definition, std::uint64_t& bytes) {
  return definition.setter([&bytes](const std::string& value) { bytes = parseSize(value); });
}

OptionDefinition& bindUInt64(OptionDefinition& definition, std::uint64_t& field) {
  return definition.setter(
      [&field](const std::string& value) { field = parseNumber<std::uint64_t>(value); });
}

OptionDefinition& bindFlag(OptionDefinition& definition, std::atomic<std::uint64_t>& word,
                           std::uint64_t mask) {
  // The mask is captured by value because the parameter is gone by the time the lambda runs; the
  // word is captured by reference.
  return definition.setter([&word, mask](const std::string& value) {
    bool set;
    parseBool(value, set);
    const std::uint64_t current = word.load();
    // Bits outside the mask survive, so several options can share one word: with word 5 and mask
    // 4, false stores 1 and true stores 5.
    word.store(set ? (current | mask) : (current & ~mask));
  });
}

OptionDefinition& bindAtomicBool(OptionDefinition& definition, std::atomic<bool>& field) {
  return definition.setter([&field](const std::string& value) {
    bool parsed;
    parseBool(value, parsed);
    field.store(parsed);
  });
}

OptionDefinition& bindBool(OptionDefinition& definition, bool& field) {
  return definition.setter([&field](const std::string& value) {
    bool parsed;
    parseBool(value, parsed);
    field = parsed;
  });
}
