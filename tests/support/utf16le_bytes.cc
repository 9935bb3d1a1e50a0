/*
 * Splits each UTF-16 code unit into two bytes: U+20AC gives AC 20.
 */
#include "support/utf16le_bytes.h"

std::string utf16le(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}
