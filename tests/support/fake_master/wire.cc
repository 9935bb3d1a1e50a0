/*
 * Turns values into big-endian bytes and back, and builds and inspects whole packets on top of
 * that. Writer appends to its own buffer and returns itself for chaining; Reader moves a position
 * over bytes it does not own, so the buffer must outlive it. A packet is an 8-byte header of type
 * and length, followed by a version word when the type is above kLastUnversionedType. The reply
 * helpers at the end combine these pieces.
 */
#include "support/fake_master/wire.h"

#include <algorithm>

namespace fake_master {

Writer& Writer::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

Writer& Writer::u16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  // The shifts 24, 16, 8 and 0 put the high byte first: 0x01020304 becomes 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::version(Version value) { return u16(value.major).u8(value.minor).u8(value.micro); }

Writer& Writer::string(std::string_view text) {
  // The length counts the NUL: "ab" is written as 00 00 00 03 61 62 00, and an empty text as
  // length 1 and the NUL.
  u32(static_cast<std::uint32_t>(text.size() + 1));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
  return *this;
}

Writer& Writer::byteVector(std::span<const std::uint8_t> bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  return raw(bytes);
}

Writer& Writer::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// All reads pass through here. The length is checked before the position moves, so position_ never
// passes the end and remaining() cannot wrap around. The result is a view into the caller's
// buffer, not a copy.
std::span<const std::uint8_t> Reader::take(std::size_t count) {
  if (remaining() < count) throw std::runtime_error("fake master: packet cut short");
  auto part = bytes_.subspan(position_, count);
  position_ += count;
  return part;
}

std::uint8_t Reader::u8() { return take(1)[0]; }

std::uint16_t Reader::u16() {
  auto b = take(2);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t Reader::u32() {
  std::uint32_t value = 0;
  for (std::uint8_t b : take(4)) value = value << 8 | b;
  return value;
}

std::uint64_t Reader::u64() {
  std::uint64_t value = 0;
  for (std::uint8_t b : take(8)) value = value << 8 | b;
  return value;
}

Version Reader::version() {
  Version v;
  v.major = u16();
  v.minor = u8();
  v.micro = u8();
  return v;
}

std::string Reader::string() {
  const std::uint32_t size = u32();
  // The length includes the NUL, so 0 is malformed; it also has to be caught before back() is
  // called on an empty span.
  if (size == 0) throw std::runtime_error("fake master: string without its NUL");
  auto b = take(size);
  if (b.back() != 0) throw std::runtime_error("fake master: string without its NUL");
  // Drops the closing NUL. Only the last byte was checked, so NULs inside the text are kept.
  return std::string(b.begin(), b.end() - 1);
}

// A length larger than what is left throws in take(), before memory is allocated for it.
Bytes Reader::byteVector() { return raw(u32()); }

Bytes Reader::raw(std::size_t count) {
  auto b = take(count);
  return Bytes(b.begin(), b.end());
}

void Reader::expectEnd() const {
  if (remaining() != 0) {
    throw std::runtime_error("fake master: " + std::to_string(remaining()) + " trailing bytes");
  }
}

Bytes makePacket(std::uint32_t type, std::span<const std::uint8_t> payload) {
  Writer w;
  w.u32(type).u32(static_cast<std::uint32_t>(payload.size())).raw(payload);
  return w.take();
}

Bytes makeVersioned(std::uint32_t type, std::uint32_t version,
                    std::span<const std::uint8_t> payload) {
  Writer w;
  // The announced length includes the version word: a payload of 5 bytes gives a length of 9 and a
  // packet of 17 bytes.
  w.u32(type).u32(static_cast<std::uint32_t>(payload.size() + 4)).u32(version).raw(payload);
  return w.take();
}

std::uint32_t packetType(std::span<const std::uint8_t> packet) { return Reader(packet).u32(); }

// Returns the length as announced, without comparing it to the bytes present. It needs just the
// header, which lets TlsEndpoint::readPacket() call it before the body has arrived.
std::uint32_t packetLength(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  r.u32();
  return r.u32();
}

// Meaningful for versioned types only; in other packets this word is the start of the payload.
std::uint32_t packetVersion(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  r.raw(8);
  return r.u32();
}

std::span<const std::uint8_t> packetPayload(std::span<const std::uint8_t> packet) {
  const std::size_t skip = packetType(packet) > kLastUnversionedType ? 12 : 8;
  if (packet.size() < skip) throw std::runtime_error("fake master: packet cut short");
  return packet.subspan(skip);
}

// Types not listed count as carrying an ID. A new type without one must be added here, or
// messageIdOf() will take its first field for a message ID.
bool carriesMessageId(std::uint32_t type) {
  switch (type) {
    case wire::kNopPacketType:
    case wire::cltoma::kReservedInodesLegacy:
    case wire::cltoma::kInfo:
    case wire::cltoma::kListChunkservers:
    case wire::cltoma::kChunkSizeBits:
    case wire::kTopologyRequestType:
    case wire::cltoma::kMarkNotMaster:
    case wire::cltoma::kRegisterClient:  // every form
    case wire::kTlsStartPacketType:
    case wire::kTlsEndPacketType:
    case wire::cltoma::kRegisterClientToShadow:
    case wire::cltoma::kReservedInodes:
    case wire::cltoma::kBroadcastMetadataChange:
    case wire::cltoma::kHeldBsdLocks:
    case wire::cltoma::kHeldRangeLocks:
    case wire::cltoma::kAcknowledgeRemoteMandatoryLocks:
      return false;
    default:
      return true;
  }
}

std::optional<std::uint32_t> messageIdOf(std::span<const std::uint8_t> packet) {
  // The size is tested first because packetType() throws on a shorter packet, while this function
  // answers with nullopt.
  if (packet.size() < 8 || !carriesMessageId(packetType(packet))) return std::nullopt;
  const std::size_t offset = packetType(packet) > kLastUnversionedType ? 12 : 8;
  if (packet.size() < offset + 4) return std::nullopt;
  Reader r(packet.subspan(offset));
  return r.u32();
}

void setMessageIdOf(Bytes& packet, std::uint32_t messageId) {
  // The type is not checked against carriesMessageId(); for a type without an ID this would
  // overwrite its first field, so the caller must know.
  const std::size_t offset = packetType(packet) > kLastUnversionedType ? 12 : 8;
  if (packet.size() < offset + 4) throw std::runtime_error("fake master: no message ID to set");
  for (int i = 0; i < 4; ++i)
    packet[offset + i] = static_cast<std::uint8_t>(messageId >> (24 - 8 * i));
}

Bytes statusReply(std::uint32_t requestType, std::uint32_t messageId, std::uint8_t status) {
  Writer w;
  w.u32(messageId).u8(status);
  // The type of the reply, not of the request, decides whether a version word is written.
  const std::uint32_t type = requestType + 1;
  return type > kLastUnversionedType ? makeVersioned(type, 0, w.bytes())
                                     : makePacket(type, w.bytes());
}

Bytes statusTextsReply(std::uint32_t requestType, std::uint32_t messageId, std::uint8_t status,
                       std::string_view text, std::string_view detail) {
  Writer w;
  w.u32(messageId).u8(status).string(text).string(detail);
  return makeVersioned(requestType + 1, 0, w.bytes());
}

Bytes errorPacket(std::uint32_t messageId, std::uint8_t status, std::string_view text) {
  Writer w;
  w.u32(messageId).u8(status).string(text);
  // Uses a fixed type instead of request type + 1, so the message ID is what links it to the
  // request.
  return makeVersioned(wire::matoan::kError, 1, w.bytes());
}

Bytes nopPacket() { return makePacket(wire::kNopPacketType, {}); }

}  // namespace fake_master
