// The two disciplines that frame whole packets. The writer sizes the buffer
// once from `serializedSize` and fills it exactly; the reader insists on
// consuming the payload exactly. Both are pure and run on the calling thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/logger.h"
#include "protocol/packet_header.h"
#include "protocol/serialization_primitives.h"

// Builds one whole packet into the empty `buffer`: the header as given (the
// caller has set its length to the payload's size, or more where data follows
// the packet), then the values; the
// version word and the message ID are the first values where the message has
// them. The assertions catch size computations that disagree with the
// writing code, and a payload too large for the 32-bit length word, whose
// length would otherwise go out cut to its low bits.
template <typename... Ts>
void serializePacket(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                     const Ts&... values) {
  VYR_ASSERT(buffer.empty());
  const std::uint64_t payloadSize = serializedSize(values...);
  VYR_ASSERT(payloadSize <= std::numeric_limits<std::uint32_t>::max());
  buffer.resize(std::uint64_t{PacketHeader::kSize} + payloadSize);
  std::uint8_t* destination = buffer.data();
  serialize(destination, header.type, header.length, values...);
  VYR_ASSERT(static_cast<std::size_t>(destination - buffer.data()) == buffer.size());
}

// Decodes the payload of one whole packet whose type and version the caller
// has already confirmed: skips the header and, for a versioned type, the
// version word, reads the values and fails with "buffer longer than expected"
// when bytes are left.
template <typename... Ts>
void deserializePacket(std::span<const std::uint8_t> packet, Ts&... values) {
  const PacketHeader header = deserializePacketHeader(packet);
  std::span<const std::uint8_t> payload = packet.subspan(PacketHeader::kSize);
  if (header.isVersioned()) {
    if (payload.size() < 4) {
      wire_detail::throwUnexpectedEndOfBuffer();
    }
    payload = payload.subspan(4);
  }
  if (deserialize(payload, values...) != 0) {
    wire_detail::throwDeserializationError("buffer longer than expected");
  }
}
