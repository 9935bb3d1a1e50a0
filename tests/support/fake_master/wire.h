// The fake master's own wire encoding: big-endian integers, the u32-length
// strings with their NUL, byte vectors and the packet header. Written apart
// from the client's codecs on purpose, so that a misreading there cannot hide
// behind the same misreading here. Plain values, no threads.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire/packet_types.h"
#include "support/wire/statuses.h"

namespace fake_master {

using Bytes = std::vector<std::uint8_t>;

// A server version: major, minor, micro (u16, u8, u8 on the wire).
struct Version {
  std::uint16_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t micro = 0;
  auto operator<=>(const Version&) const = default;
};

inline constexpr Version kDefaultVersion{5, 13, 1};

// Appends big-endian fields to a growing buffer.
class Writer {
 public:
  // Room for most answers: built a byte at a time, they would otherwise
  // grow through several allocations.
  Writer() { bytes_.reserve(64); }

  Writer& u8(std::uint8_t value);
  Writer& u16(std::uint16_t value);
  Writer& u32(std::uint32_t value);
  Writer& u64(std::uint64_t value);
  Writer& version(Version value);
  // u32 (n + 1), the n bytes, a NUL.
  Writer& string(std::string_view text);
  // u32 n, the n bytes.
  Writer& byteVector(std::span<const std::uint8_t> bytes);
  // The bytes as they are.
  Writer& raw(std::span<const std::uint8_t> bytes);

  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Reads big-endian fields from a buffer; every shortfall throws
// std::runtime_error("fake master: packet cut short").
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  Version version();
  std::string string();
  Bytes byteVector();
  Bytes raw(std::size_t count);

  std::size_t remaining() const { return bytes_.size() - position_; }
  // Throws std::runtime_error("fake master: N trailing bytes") unless all was read.
  void expectEnd() const;

 private:
  std::span<const std::uint8_t> take(std::size_t count);

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Types above this carry a u32 version right after the header.
inline constexpr std::uint32_t kLastUnversionedType = 1000;

// Whole packets: header (type, length of what follows) and payload.
Bytes makePacket(std::uint32_t type, std::span<const std::uint8_t> payload);
// A versioned packet: header, version word, payload.
Bytes makeVersioned(std::uint32_t type, std::uint32_t version,
                    std::span<const std::uint8_t> payload = {});

// Fields of a whole packet. The functions throw std::runtime_error when the
// packet is too short to hold the field.
std::uint32_t packetType(std::span<const std::uint8_t> packet);
std::uint32_t packetLength(std::span<const std::uint8_t> packet);
std::uint32_t packetVersion(std::span<const std::uint8_t> packet);
// What follows the header (and the version word for versioned types).
std::span<const std::uint8_t> packetPayload(std::span<const std::uint8_t> packet);

// Whether requests of this type carry a message ID: every request except the
// session set-up and keep-alive packets and the client's reports.
bool carriesMessageId(std::uint32_t type);
// The message ID where the type carries one and the packet holds it.
std::optional<std::uint32_t> messageIdOf(std::span<const std::uint8_t> packet);
// Overwrites the message ID of a packet whose type carries one.
void setMessageIdOf(Bytes& packet, std::uint32_t messageId);

// Replies built the same way for every request type with a message ID.
// The status form: type + 1, (version 0), message ID, status.
Bytes statusReply(std::uint32_t requestType, std::uint32_t messageId, std::uint8_t status);
// The status form with texts: type + 1, version 0, message ID, status, text, detail.
Bytes statusTextsReply(std::uint32_t requestType, std::uint32_t messageId, std::uint8_t status,
                       std::string_view text, std::string_view detail);
// matoan::error (4012, version 1): message ID, status, text.
Bytes errorPacket(std::uint32_t messageId, std::uint8_t status, std::string_view text);
// The NOP: type 0, length 0.
Bytes nopPacket();

}  // namespace fake_master
