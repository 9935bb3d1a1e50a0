// Packets and outgoing objects written byte by byte for the transport tests,
// kept in strings so that streams of several packets are easy to build, cut
// and compare.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/writable.h"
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

// An outgoing object made of text, as the write cache's blocks are queued.
class TextWritable : public Writable {
 public:
  explicit TextWritable(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::uint8_t* data() const override {
    return reinterpret_cast<const std::uint8_t*>(bytes_.data());
  }
  std::uint32_t size() const override { return static_cast<std::uint32_t>(bytes_.size()); }

 private:
  std::string bytes_;
};

inline std::shared_ptr<Writable> writableOf(std::string bytes) {
  return std::make_shared<TextWritable>(std::move(bytes));
}
