/*
 * Encodes the messages of a block write and decodes their acknowledgements. A write starts with
 * writeInit, which carries the chain, goes on with one writeData head per block, and closes with
 * writeEnd. The chunk id runs through all of them, and the write id given to serializeHead is what
 * the matching writeStatus brings back.
 */
#include "protocol/chunkserver_messages_write.h"

#include <utility>

#include "protocol/master_reply.h"
#include "protocol/master_request.h"
#include "protocol/packet_header.h"
#include "protocol/packet_serialization.h"
#include "protocol/serialization_primitives.h"

namespace {

// One chunkserver of a write chain: address and port, 6 bytes.
struct ChainServer {
  NetworkAddress address;

  // Must equal the bytes that serialize writes, so a field added there has to be counted here.
  std::uint64_t serializedSize() const { return 6; }
  void serialize(std::uint8_t*& destination) const {
    ::serialize(destination, address.ip, address.port);
  }
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
    ::deserialize(source, bytesLeftInBuffer, address.ip, address.port);
  }
};

}  // namespace

NetworkPacket cltocs::writeInit::serialize(std::uint64_t chunkId, std::uint32_t chunkVersion,
                                           ChunkPart part,
                                           const std::vector<NetworkAddress>& chain) {
  std::vector<ChainServer> servers;
  servers.reserve(chain.size());
  // Keeps the caller's order, since the chain is forwarded in it; an empty chain becomes an empty
  // list.
  for (const NetworkAddress& address : chain) {
    servers.push_back(ChainServer{address});
  }
  return buildPacket(kType, kVersion, chunkId, chunkVersion, part, servers);
}

NetworkPacket cltocs::writeData::serializeHead(std::uint64_t chunkId, std::uint32_t writeId,
                                               std::uint16_t blockIndexInPart,
                                               std::uint32_t offsetInBlock, std::uint32_t size,
                                               std::uint32_t crc) {
  std::vector<std::uint8_t> bytes;
  // The length covers the data that the caller sends after the head.
  const std::uint32_t length = kHeadSize - PacketHeader::kSize + size;
  // The header is filled in by hand because its length counts more than this packet holds. For a
  // block of 65536 bytes it is 42 - 8 + 65536 = 65570, while 42 bytes are built here. The caller's
  // `crc` must be a CRC-32C, as that polynomial is what the head announces.
  serializePacket(bytes, PacketHeader{kType, length}, kVersion, chunkId, writeId, blockIndexInPart,
                  offsetInBlock, size, kCrc32cPolynomial, crc);
  return NetworkPacket(std::move(bytes));
}

cstocl::writeStatus::Status cstocl::writeStatus::deserialize(std::span<const std::uint8_t> packet) {
  Status answer;
  // The status is stored, not raised: the caller has to check it, using the write id to find the
  // block it belongs to.
  MasterReply(packet, kType, kName)
      .readVersion(kVersion, answer.chunkId, answer.writeId, answer.status);
  return answer;
}

NetworkPacket cltocs::writeEnd::serialize(std::uint64_t chunkId) {
  return buildPacket(kType, kVersion, chunkId);
}
