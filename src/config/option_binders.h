// Binders: setters that parse an option's value and store it into one field
// of the configuration record. Each installs its setter in the definition,
// replacing any earlier one, and returns the definition so that it chains with
// the definition's builders. A setter parses before it stores, so a refused
// value leaves the field as it was.
//
// The bound field must outlive the definition. Setters run on the main thread
// at start-up; `bindFlag` and `bindAtomicBool` write atomics that other
// threads read later.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "config/option_definition.h"

OptionDefinition& bindUInt32(OptionDefinition& definition, std::uint32_t& field);
OptionDefinition& bindString(OptionDefinition& definition, std::string& field);
OptionDefinition& bindDuration(OptionDefinition& definition, std::int64_t& microseconds);
OptionDefinition& bindSize(OptionDefinition& definition, std::uint64_t& bytes);
OptionDefinition& bindUInt64(OptionDefinition& definition, std::uint64_t& field);
// True sets the mask's bits in the word, false clears them: one atomic load,
// then one atomic store of the whole word.
OptionDefinition& bindFlag(OptionDefinition& definition, std::atomic<std::uint64_t>& word,
                           std::uint64_t mask);
OptionDefinition& bindAtomicBool(OptionDefinition& definition, std::atomic<bool>& field);
OptionDefinition& bindBool(OptionDefinition& definition, bool& field);
