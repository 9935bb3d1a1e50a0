/*
 * Encodes the client's block read request and CRC report, and decodes the head of a data block and
 * the closing status. The decoders confirm the version before handing out fields, and a
 * chunkserver's error status is returned in the answer for the caller to examine.
 */
#include "protocol/chunkserver_messages_read.h"

#include "protocol/master_reply.h"
#include "protocol/master_request.h"
#include "protocol/packet_header.h"
#include "protocol/serialization_primitives.h"

NetworkPacket cltocs::read::serialize(std::uint64_t chunkId, std::uint32_t chunkVersion,
                                      ChunkPart part, std::uint32_t readOffset,
                                      std::uint32_t readSize, std::uint32_t crcPolynomialMask) {
  return buildPacket(kType, kVersion, chunkId, chunkVersion, part, readOffset, readSize,
                     crcPolynomialMask);
}

cstocl::readData::Head cstocl::readData::deserializeHead(std::span<const std::uint8_t> head) {
  // Must precede head.first, which is undefined on a span shorter than the count asked for.
  if (head.size() < kHeadSize) {
    wire_detail::throwUnexpectedEndOfBuffer();
  }
  verifyPacketVersion(head, kVersion);
  Head fields;
  // Cutting to the head first keeps block data out of the fields. Past the header and the 4-byte
  // version, 24 of the 36 bytes remain: the 8-byte chunk id and four 4-byte values.
  std::span<const std::uint8_t> payload = head.first(kHeadSize).subspan(PacketHeader::kSize + 4);
  ::deserialize(payload, fields.chunkId, fields.readOffset, fields.readSize, fields.crcPolynomial,
                fields.crc);
  return fields;
}

cstocl::readStatus::Status cstocl::readStatus::deserialize(std::span<const std::uint8_t> packet) {
  Status answer;
  MasterReply(packet, kType, kName).readVersion(kVersion, answer.chunkId, answer.status);
  return answer;
}

NetworkPacket cltocs::crcMismatch::serialize(std::uint64_t chunkId, std::uint32_t chunkVersion,
                                             ChunkPart part) {
  return buildPacket(kType, kVersion, chunkId, chunkVersion, part);
}
