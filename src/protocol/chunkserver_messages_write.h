// The write side of the chunkserver block protocol, as the client speaks it:
// a write init that names the part and the chain of further chunkservers the
// data travels through, one writeData per block (a 42-byte head, then the
// block's bytes), a writeStatus acknowledging each by its write id (0 for the
// init), and a writeEnd that closes the write. None of them carries a message
// ID: write ids match acknowledgements to blocks, in any order.
//
// The writeData head is built on its own, since the block writer sends the
// data that follows it straight from the block's buffer. Builders and
// readers are pure and run on the calling thread; readers fail with
// IncorrectDeserializationException as protocol/master_reply.h describes.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/network_address.h"
#include "core/vyr_status.h"
#include "protocol/chunk_part.h"
#include "protocol/network_packet.h"

// Opens a write of one part; `chain` lists the other chunkservers of the
// part, in the master's order, that the receiving one forwards to.
namespace cltocs::writeInit {
inline constexpr std::uint32_t kType = 1210;
inline constexpr std::uint32_t kVersion = 0;
NetworkPacket serialize(std::uint64_t chunkId, std::uint32_t chunkVersion, ChunkPart part,
                        const std::vector<NetworkAddress>& chain);
}  // namespace cltocs::writeInit

// One block of data: the head built here, then `size` bytes sent by the
// caller. The header's length counts those bytes.
namespace cltocs::writeData {
inline constexpr std::uint32_t kType = 1212;
inline constexpr std::uint32_t kVersion = 1;
// Header, version and the seven fields.
inline constexpr std::uint32_t kHeadSize = 42;
// CRC-32C, the only polynomial the client writes with.
inline constexpr std::uint32_t kCrc32cPolynomial = 2;
NetworkPacket serializeHead(std::uint64_t chunkId, std::uint32_t writeId,
                            std::uint16_t blockIndexInPart, std::uint32_t offsetInBlock,
                            std::uint32_t size, std::uint32_t crc);
}  // namespace cltocs::writeData

// The chunkserver's answer to the init (write id 0) or to one block.
namespace cstocl::writeStatus {
inline constexpr std::uint32_t kType = 1211;
inline constexpr std::string_view kName = "cstocl::writeStatus";
inline constexpr std::uint32_t kVersion = 0;

struct Status {
  std::uint64_t chunkId = 0;
  std::uint32_t writeId = 0;
  VyrStatus status = VyrStatus::kOk;

  bool operator==(const Status&) const = default;
};

// Type 1211 and version 0, or the failure of protocol/master_reply.h.
Status deserialize(std::span<const std::uint8_t> packet);
}  // namespace cstocl::writeStatus

// Ends the write; sent only after an init.
namespace cltocs::writeEnd {
inline constexpr std::uint32_t kType = 1213;
inline constexpr std::uint32_t kVersion = 0;
NetworkPacket serialize(std::uint64_t chunkId);
}  // namespace cltocs::writeEnd
