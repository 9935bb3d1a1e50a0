// Packets written by hand for the message tests: the payload as hex text, the
// header (and version word) put in front of it with the length computed here.

#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/wire_test_helpers.h"

inline Bytes handmadePacket(std::uint32_t type, std::string_view payloadHex) {
  const Bytes payload = hexBytes(payloadHex);
  Bytes packet = encode(type, static_cast<std::uint32_t>(payload.size()));
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The length counts the version word.
inline Bytes handmadePacket(std::uint32_t type, std::uint32_t version,
                            std::string_view payloadHex) {
  const Bytes payload = hexBytes(payloadHex);
  Bytes packet = encode(type, static_cast<std::uint32_t>(4 + payload.size()), version);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}
