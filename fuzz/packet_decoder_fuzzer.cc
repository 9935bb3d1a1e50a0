// Feeds arbitrary bytes to the decoders of received packets: the header and
// message-ID readers and the whole-packet readers of the shared records.
// Malformed input must end in IncorrectDeserializationException (or one of
// its subclasses); any other exception, crash or sanitizer report is a
// finding. Where a wire form is canonical, a value that decodes must encode
// back to the very same bytes.
//
// Input: the first byte picks the decoder, the rest is the packet.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "protocol/chunk_part.h"
#include "protocol/object_storage_link.h"
#include "protocol/packet_header.h"
#include "protocol/packet_serialization.h"
#include "protocol/serialization_enumerations.h"
#include "protocol/serialization_records.h"

namespace {

using Packet = std::span<const std::uint8_t>;

// Rebuilds the packet from its header, version word and the decoded values.
template <typename... Ts>
void expectSameBytes(Packet packet, const Ts&... values) {
  const PacketHeader header = deserializePacketHeader(packet);
  std::vector<std::uint8_t> rebuilt;
  if (header.isVersioned()) {
    serializePacket(rebuilt, header, getPacketVersion(packet), values...);
  } else {
    serializePacket(rebuilt, header, values...);
  }
  if (rebuilt.size() != packet.size() ||
      !std::equal(rebuilt.begin(), rebuilt.end(), packet.begin())) {
    std::abort();
  }
}

template <typename... Ts>
void decode(Packet packet) {
  std::tuple<Ts...> values;
  std::apply([&](Ts&... v) { deserializePacket(packet, v...); }, values);
}

template <typename... Ts>
void decodeCanonical(Packet packet) {
  std::tuple<Ts...> values;
  std::apply([&](Ts&... v) { deserializePacket(packet, v...); }, values);
  std::apply([&](const Ts&... v) { expectSameBytes(packet, v...); }, values);
}

void decodeFraming(Packet packet) {
  try {
    deserializePacketHeader(packet);
  } catch (const IncorrectDeserializationException&) {
  }
  try {
    getMessageId(packet);
  } catch (const IncorrectDeserializationException&) {
  }
  try {
    verifyPacketVersion(packet, 1);
  } catch (const IncorrectDeserializationException&) {
  }
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  try {
    setMessageId(copy, 0xdead70ad);
    if (getMessageId(copy) != 0xdead70ad) {
      std::abort();
    }
  } catch (const IncorrectDeserializationException&) {
  }
}

void decodeRecords(std::uint8_t selector, Packet packet) {
  switch (selector % 16) {
    case 0:
      decode<Attributes>(packet);
      break;
    case 1:
      decode<std::uint32_t, tarvelo_vector<DirectoryEntry>>(packet);
      break;
    case 2:
      decode<std::uint32_t, std::uint64_t, std::uint32_t, std::vector<ChunkPartWithAddress>>(
          packet);
      break;
    case 3:
      decodeCanonical<std::vector<RangeLockEntry>>(packet);
      break;
    case 4:
      decode<std::uint32_t, std::uint64_t, ConfirmationMode,
             std::map<std::uint32_t, std::vector<RangeLockEntry>>>(packet);
      break;
    case 5:
      decodeCanonical<std::uint32_t, ObjectStorageLink>(packet);
      break;
    case 6:
      decodeCanonical<std::uint32_t, std::vector<ObjectStorageLink>>(packet);
      break;
    case 7:
      decodeCanonical<std::uint32_t, std::string, std::string>(packet);
      break;
    case 8:
      decodeCanonical<std::uint32_t, tarvelo_string, std::uint32_t, bool>(packet);
      break;
    case 9:
      decode<std::vector<std::pair<std::uint32_t, VyrStatus>>>(packet);
      break;
    case 10:
      decode<QuotaOwnerType, PermissionType, SpecialIdRole, SugidClearMode, HaNodeRole,
             ObjectStorageProvider>(packet);
      break;
    case 11:
      decode<std::uint64_t, std::map<std::string, std::string>>(packet);
      break;
    case 12:
      decode<tarvelo_vector<ChunkPart>>(packet);
      break;
    case 13:
      decode<std::vector<std::tuple<std::uint64_t, PermissionType, std::uint32_t>>>(packet);
      break;
    case 14:
      decodeCanonical<tarvelo_vector<std::uint32_t>>(packet);
      break;
    default:
      decode<std::uint32_t, Attributes, std::vector<std::uint64_t>>(packet);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Packet packet(data + 1, size - 1);
  decodeFraming(packet);
  try {
    decodeRecords(data[0], packet);
  } catch (const IncorrectDeserializationException&) {
  }
  return 0;
}
