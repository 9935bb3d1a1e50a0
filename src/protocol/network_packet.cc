/*
 * Builds a whole packet inside the vector it owns: the field constructors hand their values,
 * version first, to one template that sizes them and then writes them. The argument order is the
 * wire order and each value's static type picks its encoding, so a changed parameter type changes
 * the packet.
 */
#include "protocol/network_packet.h"

#include "core/logger.h"
#include "protocol/packet_serialization.h"

template <typename... Ts>
void NetworkPacket::build(std::uint32_t type, const Ts&... values) {
  VYR_ASSERT(type >= PacketHeader::kMinVyrPacketType && type <= PacketHeader::kMaxVyrPacketType);
  // Counts the payload without the header: version, message ID and one value give 3 * 4 = 12.
  const PacketHeader header{type, static_cast<std::uint32_t>(serializedSize(values...))};
  serializePacket(bytes_, header, values...);
}

NetworkPacket::NetworkPacket(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

NetworkPacket::NetworkPacket(std::uint32_t type, std::uint32_t version) { build(type, version); }

NetworkPacket::NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                             std::uint32_t value) {
  build(type, version, messageId, value);
}

NetworkPacket::NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                             std::uint32_t value1, std::uint32_t value2) {
  build(type, version, messageId, value1, value2);
}

NetworkPacket::NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                             std::uint32_t value1, std::uint32_t value2, std::uint32_t value3) {
  build(type, version, messageId, value1, value2, value3);
}

// The five words take 20 bytes and the string form adds 5 to its text, so "abc" gives a header
// length of 28.
NetworkPacket::NetworkPacket(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                             std::uint32_t value1, std::string_view text, std::uint32_t value2,
                             std::uint32_t value3) {
  build(type, version, messageId, value1, text, value2, value3);
}
