// Packets written byte by byte for the transport tests, kept in strings so
// that streams of several packets are easy to build, cut and compare.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/network_packet.h"

// The 8-byte header: type and length, big-endian.
inline std::string headerBytes(std::uint32_t type, std::uint32_t length) {
  std::string bytes;
  for (std::uint32_t word : {type, length}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>(word >> shift));
    }
  }
  return bytes;
}

inline std::string packetBytes(std::uint32_t type, std::string_view payload) {
  return headerBytes(type, static_cast<std::uint32_t>(payload.size())).append(payload);
}

inline NetworkPacket packetOf(std::string_view bytes) {
  return NetworkPacket(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

inline std::string textOf(const NetworkPacket& packet) {
  return std::string(packet.bytes().begin(), packet.bytes().end());
}
