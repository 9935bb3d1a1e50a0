// Conversions between the UTF-8 text used everywhere inside the client and
// the UTF-16 text of the volume kit, and the lower-casing of UTF-8 names.
//
// Plain functions without state: any number of threads may call them at once.
// Malformed input is never an error: an invalid UTF-8 sequence or an unpaired
// surrogate becomes U+FFFD. A text longer than 2^31 - 1 code units cannot be
// converted and gives an empty result.

#pragma once

#include <string>
#include <string_view>

std::u16string toWide(std::string_view utf8);
std::string toNarrow(std::u16string_view utf16);

// UTF-8 from either character width, for code written once for both: the
// UTF-16 form is converted, the 8-bit form is copied byte for byte.
inline std::string toNarrowString(std::u16string_view utf16) { return toNarrow(utf16); }
inline std::string toNarrowString(std::string_view text) { return std::string(text); }

// Lower case by the simple, length-keeping mapping of every code point. Pure
// ASCII (most names) is folded byte by byte without conversion. When the text
// cannot be folded (a text too long to convert) a warning is logged and the
// text comes back unchanged.
std::string toLowerUtf8(std::string_view utf8);
