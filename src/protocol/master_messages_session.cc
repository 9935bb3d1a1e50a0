#include "protocol/master_messages_session.h"

#include "protocol/master_message_conventions.h"

// Only read: the client never lists chunkservers itself.
template <>
struct WireCodec<ChunkserverEntry> {
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   ChunkserverEntry& value) {
    deserialize(source, bytesLeftInBuffer, value.version.major, value.version.minor,
                value.version.micro, value.address.ip, value.address.port, value.value6,
                value.value7, value.value8, value.value9, value.value10, value.value11,
                value.value12, value.value13);
  }
};

NetworkPacket makeNopPacket() { return buildPacket(kNopPacketType); }

NetworkPacket makeTlsStartPacket() { return NetworkPacket(kTlsStartPacketType, 0); }

NetworkPacket makeTlsEndPacket() { return NetworkPacket(kTlsEndPacketType, 0); }

NetworkPacket cltoma::info::serialize() { return buildPacket(kType); }

NetworkPacket cltoma::chunkSizeBits::serialize() { return NetworkPacket(kType, 0); }

std::uint8_t matocl::chunkSizeBits::deserialize(std::span<const std::uint8_t> packet) {
  std::uint8_t exponent = 0;
  MasterReply(packet, kType, kName).readVersion(0, exponent);
  return exponent;
}

NetworkPacket cltoma::listChunkservers::serialize() {
  const std::uint8_t reserved = 0;
  return buildPacket(kType, std::uint32_t{0}, reserved);
}

std::vector<ChunkserverEntry> matocl::listChunkservers::deserialize(
    std::span<const std::uint8_t> packet) {
  std::vector<ChunkserverEntry> entries;
  MasterReply(packet, kType, kName).readVersion(0, entries);
  return entries;
}

NetworkPacket cltoma::registerClient::serializeCloseSession(std::uint32_t sessionId) {
  return buildPacket(kType, kCloseSessionVersion, sessionId);
}

NetworkPacket cltoma::registerClient::serializeRefreshSession(std::uint32_t sessionId,
                                                              std::uint64_t registrationFlags) {
  return buildPacket(kType, kRefreshSessionVersion, sessionId, registrationFlags);
}

NetworkPacket cltoma::markNotMaster::serialize() { return NetworkPacket(kType, 0); }
