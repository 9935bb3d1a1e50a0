// The framing of every TCP protocol of the system: an 8-byte header (u32 type,
// u32 length of the bytes that follow, both big-endian) and a payload. Types
// above 1000 carry a u32 version right after the header; a message that is
// matched with its reply carries a u32 message ID after the header, or after
// the version word.
//
// The functions below work on the bytes of one whole packet, header included,
// and touch only its first 16 bytes. They are pure and run on the calling
// thread.

#pragma once

#include <cstdint>
#include <span>

struct PacketHeader {
  static constexpr std::uint32_t kMinVyrPacketType = 1001;
  static constexpr std::uint32_t kMaxVyrPacketType = 20000;
  static constexpr std::uint32_t kSize = 8;

  std::uint32_t type = 0;
  std::uint32_t length = 0;  // bytes after the header

  // Whether a version word follows the header.
  bool isVersioned() const { return type > 1000; }
  // The size of the whole packet, computed in 64 bits so that a length near
  // 2^32 cannot wrap into a small packet.
  std::uint64_t packetSize() const { return std::uint64_t{kSize} + length; }
};

// Reads the header of a whole packet. Fails for a buffer above 0x20000000
// bytes ("can't deserialize, too much data") and for one shorter than the
// header; the length field is returned as read, not compared with the buffer.
PacketHeader deserializePacketHeader(std::span<const std::uint8_t> packet);

// The message ID: the u32 after the header, or after the version word.
std::uint32_t getMessageId(std::span<const std::uint8_t> packet);

// Overwrites the message ID in place; fails with "packet does not contain a
// message ID" when the packet is too short to hold one.
void setMessageId(std::span<std::uint8_t> packet, std::uint32_t messageId);

// The u32 at offset 8, whatever the type; callers use it on versioned types.
std::uint32_t getPacketVersion(std::span<const std::uint8_t> packet);

// Fails with "expected packet version <expected>, got <found>" unless the
// packet's version is `expected`.
void verifyPacketVersion(std::span<const std::uint8_t> packet, std::uint32_t expected);
