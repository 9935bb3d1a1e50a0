// The read side of the chunkserver block protocol, as the client speaks it: a
// read request for a run of part blocks, the answer of one readData per block
// (a 36-byte head, then the 65536 bytes of the block) and a closing
// readStatus, and the report of a block whose CRC did not match. None of them
// carries a message ID; the chunkserver answers reads in order.
//
// The readData head is decoded on its own, since the block reader receives
// the data that follows it straight into a block buffer. Builders and readers
// are pure and run on the calling thread; readers fail with
// IncorrectDeserializationException as protocol/master_reply.h describes.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/vyr_status.h"
#include "protocol/chunk_part.h"
#include "protocol/network_packet.h"

// Asks for part blocks [readOffset, readOffset + readSize) / 65536 of a part;
// the mask names the CRC polynomials the client accepts (bit 2: CRC-32C).
namespace cltocs::read {
inline constexpr std::uint32_t kType = 1200;
inline constexpr std::uint32_t kVersion = 1;
NetworkPacket serialize(std::uint64_t chunkId, std::uint32_t chunkVersion, ChunkPart part,
                        std::uint32_t readOffset, std::uint32_t readSize,
                        std::uint32_t crcPolynomialMask);
}  // namespace cltocs::read

// One block: the head, then the block's bytes.
namespace cstocl::readData {
inline constexpr std::uint32_t kType = 1202;
inline constexpr std::string_view kName = "cstocl::readData";
inline constexpr std::uint32_t kVersion = 1;
// Header, version and the five fields.
inline constexpr std::uint32_t kHeadSize = 36;
// The header's length: version, fields and a whole block.
inline constexpr std::uint32_t kLength = 65564;

struct Head {
  std::uint64_t chunkId = 0;
  std::uint32_t readOffset = 0;
  std::uint32_t readSize = 0;
  std::uint32_t crcPolynomial = 0;
  std::uint32_t crc = 0;

  bool operator==(const Head&) const = default;
};

// The fields of the first kHeadSize bytes of a readData, after the version
// is confirmed as 1; the header itself is the caller's to check.
Head deserializeHead(std::span<const std::uint8_t> head);
}  // namespace cstocl::readData

// The end of a read: status 0 after the last block, or an error in place of
// the blocks not sent.
namespace cstocl::readStatus {
inline constexpr std::uint32_t kType = 1201;
inline constexpr std::string_view kName = "cstocl::readStatus";
inline constexpr std::uint32_t kVersion = 0;
inline constexpr std::uint32_t kLength = 13;
inline constexpr std::uint32_t kSize = 21;

struct Status {
  std::uint64_t chunkId = 0;
  VyrStatus status = VyrStatus::kOk;

  bool operator==(const Status&) const = default;
};

// Type 1201 and version 0, or the failure of protocol/master_reply.h.
Status deserialize(std::span<const std::uint8_t> packet);
}  // namespace cstocl::readStatus

// Tells a chunkserver that a block it sent failed the CRC check; sent on a
// connection of its own, never answered.
namespace cltocs::crcMismatch {
inline constexpr std::uint32_t kType = 1214;
inline constexpr std::uint32_t kVersion = 0;
NetworkPacket serialize(std::uint64_t chunkId, std::uint32_t chunkVersion, ChunkPart part);
}  // namespace cltocs::crcMismatch
