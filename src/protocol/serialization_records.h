// The small records that many messages carry: the file attributes pack, a
// directory entry, the location of a chunk part and a range lock.

#pragma once

#include <cstdint>

#include "core/network_address.h"
#include "protocol/chunk_part.h"
#include "protocol/serialization_primitives.h"

// The attributes of a node as the master sends them. Two wire forms: the old
// one of 35 bytes (first byte, the type letter, with bit 7 clear) and the new
// one of 47 bytes (type letter with bit 7 set, pack version 1, then the old
// fields and `flags`). Reading the old form leaves `flags` as it was; writing
// always uses the new form.
struct Attributes {
  static constexpr std::uint32_t kAttributesPackVersion = 1;
  static constexpr std::uint8_t kNewFormBit = 0x80;
  static constexpr std::uint32_t kNewFormSize = 47;

  std::uint8_t type = 'f';  // 'f' regular file, 'd' directory, ...
  std::uint16_t mode = 0;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  std::uint32_t atime = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t mtime = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t word5 = 0;
  std::uint32_t nlink = 0;
  std::uint64_t length = 0;
  std::uint64_t flags = 0;

  bool operator==(const Attributes&) const = default;
};

// One entry of a directory listing. A listing is a tarvelo_vector of these,
// the last field of its reply.
struct DirectoryEntry {
  tarvelo_string name;
  std::uint32_t inode = 0;
  Attributes attributes;

  bool operator==(const DirectoryEntry&) const = default;
};

// Where one part of a chunk is stored: IPv4 address, port and the part.
struct ChunkPartWithAddress {
  NetworkAddress address;
  ChunkPart chunkPart;

  bool operator==(const ChunkPartWithAddress&) const = default;
};

// One held range lock; on the wire the flags come first.
struct RangeLockEntry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint32_t flags = 0;

  bool operator==(const RangeLockEntry&) const = default;
};

template <>
struct WireCodec<Attributes> {
  static std::uint64_t size(const Attributes&) { return Attributes::kNewFormSize; }
  static void write(std::uint8_t*& destination, const Attributes& value);
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   Attributes& value);
};

template <>
struct WireCodec<DirectoryEntry> {
  static std::uint64_t size(const DirectoryEntry& value) {
    return serializedSize(value.name, value.inode, value.attributes);
  }
  static void write(std::uint8_t*& destination, const DirectoryEntry& value) {
    serialize(destination, value.name, value.inode, value.attributes);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   DirectoryEntry& value) {
    deserialize(source, bytesLeftInBuffer, value.name, value.inode, value.attributes);
  }
};

template <>
struct WireCodec<ChunkPartWithAddress> {
  static std::uint64_t size(const ChunkPartWithAddress& value) {
    return serializedSize(value.address.ip, value.address.port, value.chunkPart);
  }
  static void write(std::uint8_t*& destination, const ChunkPartWithAddress& value) {
    serialize(destination, value.address.ip, value.address.port, value.chunkPart);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   ChunkPartWithAddress& value) {
    deserialize(source, bytesLeftInBuffer, value.address.ip, value.address.port, value.chunkPart);
  }
};

template <>
struct WireCodec<RangeLockEntry> {
  static constexpr std::uint64_t size(const RangeLockEntry&) { return 20; }
  static void write(std::uint8_t*& destination, const RangeLockEntry& value) {
    serialize(destination, value.flags, value.start, value.end);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   RangeLockEntry& value) {
    deserialize(source, bytesLeftInBuffer, value.flags, value.start, value.end);
  }
};
