// One whole packet (header, version word where present, payload) in a byte
// vector that it owns exclusively, while it is built, queued, sent, received
// and decoded. It belongs to one thread at a time and is never shared by two
// owners: it moves, it does not copy.
//
// Every live packet, moved-from ones included, counts in the object counter
// "objects.NetworkPacket"; the counter is updated atomically from any thread.
//
// The field constructors build a request of a versioned type in one step:
// they size the vector once from their fields and write header, version,
// message ID and fields in place. Building a packet of a type outside
// kMinVyrPacketType..kMaxVyrPacketType is a broken invariant (fatal).

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/stats_countable.h"
#include "protocol/packet_header.h"

class NetworkPacket : public StatsCountable<NetworkPacket> {
 public:
  static std::string statsTypeName() { return "NetworkPacket"; }

  // Adopts the bytes of a whole packet (received, or built by serializePacket).
  explicit NetworkPacket(std::vector<std::uint8_t> bytes);

  // A version word only: header length 4.
  NetworkPacket(std::uint32_t type, std::uint32_t version);
  // Header length 12.
  NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                std::uint32_t value);
  // Header length 16.
  NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                std::uint32_t value1, std::uint32_t value2);
  // Header length 20.
  NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                std::uint32_t value1, std::uint32_t value2, std::uint32_t value3);
  // Header length 25 plus the text's length (u32-length string form).
  NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                std::uint32_t value1, std::string_view text, std::uint32_t value2,
                std::uint32_t value3);

  NetworkPacket(NetworkPacket&&) = default;
  NetworkPacket& operator=(NetworkPacket&&) = default;
  NetworkPacket(const NetworkPacket&) = delete;
  NetworkPacket& operator=(const NetworkPacket&) = delete;
  ~NetworkPacket() = default;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

  std::uint32_t messageId() const { return getMessageId(bytes_); }

 private:
  template <typename... Ts>
  void build(std::uint32_t type, const Ts&... values);

  std::vector<std::uint8_t> bytes_;
};

inline std::uint32_t getMessageId(const NetworkPacket& packet) { return packet.messageId(); }
inline void setMessageId(NetworkPacket& packet, std::uint32_t messageId) {
  setMessageId(packet.bytes(), messageId);
}
inline std::uint32_t getPacketVersion(const NetworkPacket& packet) {
  return getPacketVersion(packet.bytes());
}
inline void verifyPacketVersion(const NetworkPacket& packet, std::uint32_t expected) {
  verifyPacketVersion(packet.bytes(), expected);
}
