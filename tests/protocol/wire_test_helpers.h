// Helpers of the wire-format tests: bytes written by hand as hex text, and the
// round trip of one value through its codec.

#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/exceptions.h"
#include "protocol/serialization_primitives.h"

using Bytes = std::vector<std::uint8_t>;

// Matches a callable that fails with exactly `text`, raised as E.
template <typename E = IncorrectDeserializationException>
auto failsWith(const std::string& text) {
  return testing::ThrowsMessage<E>(testing::StrEq(text));
}

// The text of the decoding failure of `decode()`, for tables of malformed
// packets; "<decoded>" when it decodes.
inline std::string failureOf(auto decode) {
  try {
    decode();
  } catch (const IncorrectDeserializationException& e) {
    return e.what();
  }
  return "<decoded>";
}

// "00 0a ff" -> {0x00, 0x0a, 0xff}; blanks are ignored.
inline Bytes hexBytes(std::string_view text) {
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ') {
      continue;
    }
    const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return bytes;
}

// Writes the values into a buffer of exactly serializedSize bytes and checks
// that the writer filled it.
template <typename... Ts>
Bytes encode(const Ts&... values) {
  Bytes bytes(serializedSize(values...));
  std::uint8_t* destination = bytes.data();
  serialize(destination, values...);
  EXPECT_EQ(destination, bytes.data() + bytes.size());
  return bytes;
}

// Reads one value that must take up all the bytes.
template <typename T>
T decode(const Bytes& bytes) {
  T value{};
  EXPECT_EQ(deserialize(bytes, value), 0u);
  return value;
}
