/*
 * Reads the header, version and message ID of a packet held as raw bytes, and overwrites the
 * message ID in place. Getting and setting the ID share one lookup, which parses the header to
 * learn whether a version word comes before the ID. The version functions skip that parse and read
 * the word right after the header, so their caller must already know that the type is versioned.
 */
#include "protocol/packet_header.h"

#include <string>

#include "core/exceptions.h"
#include "protocol/serialization_primitives.h"

namespace {

// A cursor standing after the header and, for a versioned type, after the
// version word; the header's own checks come first.
struct MessageIdPosition {
  // Counted from the start of the packet, header included.
  std::uint32_t offset;
  std::uint32_t bytesLeftInBuffer;
};

MessageIdPosition locateMessageId(std::span<const std::uint8_t> packet) {
  const PacketHeader header = deserializePacketHeader(packet);
  const std::uint8_t* source = packet.data() + PacketHeader::kSize;
  // Cannot wrap below zero: parsing the header has already failed for a packet shorter than that.
  auto bytesLeftInBuffer = static_cast<std::uint32_t>(packet.size() - PacketHeader::kSize);
  // The ID stands at kSize + 4 in a versioned packet and at kSize in others.
  if (header.isVersioned()) {
    std::uint32_t version = 0;
    deserialize(source, bytesLeftInBuffer, version);
  }
  return {static_cast<std::uint32_t>(source - packet.data()), bytesLeftInBuffer};
}

}  // namespace

PacketHeader deserializePacketHeader(std::span<const std::uint8_t> packet) {
  PacketHeader header;
  // Must come before the cast below, which could turn a huge size into a small one.
  if (packet.size() > kMaxDeserializedPayloadSize) {
    wire_detail::throwDeserializationError("can't deserialize, too much data");
  }
  const std::uint8_t* source = packet.data();
  auto bytesLeftInBuffer = static_cast<std::uint32_t>(packet.size());
  deserialize(source, bytesLeftInBuffer, header.type, header.length);
  return header;
}

std::uint32_t getMessageId(std::span<const std::uint8_t> packet) {
  const MessageIdPosition position = locateMessageId(packet);
  const std::uint8_t* source = packet.data() + position.offset;
  std::uint32_t bytesLeftInBuffer = position.bytesLeftInBuffer;
  std::uint32_t messageId = 0;
  deserialize(source, bytesLeftInBuffer, messageId);
  return messageId;
}

void setMessageId(std::span<std::uint8_t> packet, std::uint32_t messageId) {
  const MessageIdPosition position = locateMessageId(packet);
  // The lookup proves only that header and version are there, and serialize gets no buffer size,
  // so the room for the ID is checked here. getMessageId needs no such test because deserialize
  // counts the bytes left.
  if (position.bytesLeftInBuffer < 4) {
    wire_detail::throwDeserializationError("packet does not contain a message ID");
  }
  std::uint8_t* destination = packet.data() + position.offset;
  serialize(destination, messageId);
}

std::uint32_t getPacketVersion(std::span<const std::uint8_t> packet) {
  if (packet.size() < PacketHeader::kSize + 4) {
    wire_detail::throwUnexpectedEndOfBuffer();
  }
  return wire_detail::loadBigEndian<std::uint32_t>(packet.data() + PacketHeader::kSize);
}

void verifyPacketVersion(std::span<const std::uint8_t> packet, std::uint32_t expected) {
  const std::uint32_t version = getPacketVersion(packet);
  if (version != expected) {
    throw IncorrectDeserializationException("expected packet version " + std::to_string(expected) +
                                            ", got " + std::to_string(version));
  }
}
