// Strict parsers of option values: booleans, decimal integers, decimal
// fractions and colon-separated pairs. They accept exactly the written forms
// below and throw with a text that says what is wrong. Pure functions: any
// thread may call them.

#pragma once

#include <cstdint>
#include <string>

// "1", "true", "yes" and "0", "false", "no", byte for byte; anything else
// throws OptionsHandlerException.
void parseBool(const std::string& text, bool& out);

// Decimal numbers without leading zeros, blanks or "+"; throws
// ParseException. Defined for std::int32_t, std::uint32_t, std::uint64_t
// (integers) and double (digits, "-" and "." only).
template <typename T>
T parseNumber(const std::string& text);

template <>
std::int32_t parseNumber<std::int32_t>(const std::string& text);
template <>
std::uint32_t parseNumber<std::uint32_t>(const std::string& text);
template <>
std::uint64_t parseNumber<std::uint64_t>(const std::string& text);
template <>
double parseNumber<double>(const std::string& text);

inline void parseNumber(const std::string& text, double& out) { out = parseNumber<double>(text); }

// The value at `index` (from 0) of a text that holds exactly `count` values
// separated by colons; empty pieces do not count. Defined for std::uint32_t
// and double. A wrong count throws ConfigurationException.
template <typename T>
T parseColonSeparated(const std::string& text, std::size_t count, std::size_t index);

extern template std::uint32_t parseColonSeparated<std::uint32_t>(const std::string&, std::size_t,
                                                                 std::size_t);
extern template double parseColonSeparated<double>(const std::string&, std::size_t, std::size_t);
