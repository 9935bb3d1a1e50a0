// Constant values that several subsystems share. They are compile-time
// constants: no start-up order, no lock, readable from any thread.

#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Digit alphabets of the path predictor's number modes 0, 1 and 2.
inline constexpr std::string_view kDecimalDigits = "0123456789";
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The number modes the chunk prefetch tries on a path, in this order:
// lower-case hexadecimal, upper-case hexadecimal, decimal.
inline constexpr std::array<std::int32_t, 3> kNumberModesToTry = {1, 2, 0};

// An opened file whose last path component begins with this is a companion
// file holding another file's metadata.
inline constexpr std::string_view kCompanionFilePrefix = "._";

// The master's UUID while no master is known.
inline constexpr std::string_view kUnknownMasterUuid = "???";

// The UUID given to a master without high-availability topology.
inline constexpr std::string_view kNonHaMasterUuid = "non-HA";

// What an open with sharing information returns in place of the master's text
// when the master is too old for sharing information.
inline constexpr std::string_view kPlaceholderText = "_";
