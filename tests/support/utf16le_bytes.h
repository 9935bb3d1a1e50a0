// Text as the bytes of UTF-16LE, the encoding that control files take
// commands in, for tests that write such commands.

#pragma once

#include <string>

// The UTF-16LE bytes of `text`, low byte first, without a byte-order mark.
std::string utf16le(const std::u16string& text);
