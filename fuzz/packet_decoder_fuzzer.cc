// Feeds arbitrary bytes to the decoders of received packets: the header and
// message-ID readers, the whole-packet readers of the shared records, and the
// readers of every master reply and push, of the chunkservers' replies and of
// the tool requests that the master proxy takes from local users. Malformed input must end in
// IncorrectDeserializationException (or one of its subclasses), and a reply's
// status form in the VyrError or VyrDetailedError it stands for; any other
// exception, crash or sanitizer report is a finding. Where a wire form is
// canonical, a value that decodes must encode back to the very same bytes.
//
// Input: the first byte picks the decoder, the rest is the packet. For the
// typed readers, the high bit of that byte writes the reader's own type into
// the packet, so that the fuzzer reaches past the type check at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/exceptions.h"
#include "protocol/chunk_part.h"
#include "protocol/chunkserver_messages_read.h"
#include "protocol/chunkserver_messages_write.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_messages_storage.h"
#include "protocol/notification_messages.h"
#include "protocol/object_storage_link.h"
#include "protocol/packet_header.h"
#include "protocol/packet_serialization.h"
#include "protocol/serialization_enumerations.h"
#include "protocol/serialization_records.h"
#include "protocol/tool_messages.h"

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

constexpr std::size_t kRecordDecoders = 16;

void decodeRecords(std::size_t selector, Packet packet) {
  switch (selector) {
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

// A reader of one packet type (a master reply or push, a chunkserver reply,
// a tool request) with its result dropped, and the type it expects.
struct TypedReader {
  std::uint32_t type;
  void (*read)(Packet packet);
};

template <auto read>
void dropResult(Packet packet) {
  read(packet);
}

// The quota reader together with its check of the entry count, which raises
// MasterClientException on purpose.
void readOnlyQuotaEntry(Packet packet) {
  matocl::getQuota::onlyEntry(matocl::getQuota::deserialize(packet));
}

#define VYR_REPLY(name) \
  TypedReader { matocl::name::kType, dropResult<matocl::name::deserialize> }
#define VYR_TOOL_REQUEST(name) \
  TypedReader { tltocl::name::kType, dropResult<tltocl::name::deserialize> }

// Picked by first bytes from kRecordDecoders on, in this order, which the seed
// corpus relies on: new readers go at the end.
constexpr TypedReader kTypedReaders[] = {
    VYR_REPLY(fsStats),
    VYR_REPLY(access),
    VYR_REPLY(setattr),
    VYR_REPLY(unlinkLegacy),
    VYR_REPLY(rmdirLegacy),
    VYR_REPLY(renameLegacy),
    VYR_REPLY(getDir),
    VYR_REPLY(makeSnapshot),
    VYR_REPLY(mknod),
    VYR_REPLY(mkdir),
    TypedReader{matocl::getQuota::kType, readOnlyQuotaEntry},
    VYR_REPLY(lookupPath),
    VYR_REPLY(canUnlink),
    VYR_REPLY(canRmdir),
    VYR_REPLY(unlink),
    VYR_REPLY(rmdir),
    VYR_REPLY(rename),
    VYR_REPLY(sharingOpen),
    VYR_REPLY(open),
    VYR_REPLY(release),
    VYR_REPLY(updateAccess),
    VYR_REPLY(unlockFile),
    VYR_REPLY(updateRangeLocks),
    VYR_REPLY(listLocks),
    VYR_REPLY(listOpenFiles),
    VYR_REPLY(exchangeData),
    VYR_REPLY(metadataChangeSubscribe),
    VYR_REPLY(metadataChangeUnsubscribe),
    VYR_REPLY(readChunk),
    VYR_REPLY(writeChunk),
    VYR_REPLY(writeChunkEnd),
    VYR_REPLY(truncate),
    VYR_REPLY(truncateEnd),
    VYR_REPLY(iolimit),
    VYR_REPLY(readObject),
    VYR_REPLY(getObjectStorageLinkAccess),
    VYR_REPLY(createObjectStorageLink),
    VYR_REPLY(getObjectStorageLink),
    VYR_REPLY(deleteObjectStorageLink),
    VYR_REPLY(findObjectStorageLinks),
    VYR_REPLY(subtreeSetFlags),
    VYR_REPLY(subtreeGetFlags),
    VYR_REPLY(subtreeSetSpecialIds),
    VYR_REPLY(subtreeGetSpecialIds),
    VYR_REPLY(setPermissions),
    VYR_REPLY(chunkSizeBits),
    VYR_REPLY(listChunkservers),
    TypedReader{matocl::fileUnlocked::kType, dropResult<readSingleWordPush>},
    TypedReader{matocl::rangeLocksChanged::kType, dropResult<readSingleWordPush>},
    TypedReader{matocl::fileLengthChanged::kType, dropResult<readFileLengthChanged>},
    TypedReader{matocl::mandatoryLocksChanged::kType, dropResult<readMandatoryLocksChanged>},
    TypedReader{matocl::reservedInodesErrors::kType, dropResult<readReservedInodesErrors>},
    TypedReader{matocl::info::kType, dropResult<deserializeInfoReply>},
    TypedReader{matoan::haClusterTopology::kType, dropResult<deserializeHaClusterTopologyReply>},
    TypedReader{matoan::error::kType, dropResult<deserializeErrorPacket>},
    TypedReader{matocl::registerClient::kType, dropResult<deserializeRegisterClientStatusReply>},
    TypedReader{matocl::registerClient::kType, dropResult<deserializeRegisterClientReply>},
    TypedReader{matocl::registerClient::kType, dropResult<deserializeRegisterClientReplyV2>},
    TypedReader{matocl::registerClient::kType, dropResult<deserializeGssRegisterClientReply>},
    TypedReader{matocl::registerClientToShadow::kType,
                 dropResult<deserializeRegisterToShadowReply>},
    TypedReader{cstocl::readData::kType, dropResult<cstocl::readData::deserializeHead>},
    TypedReader{cstocl::readStatus::kType, dropResult<cstocl::readStatus::deserialize>},
    TypedReader{cstocl::writeStatus::kType, dropResult<cstocl::writeStatus::deserialize>},
    VYR_TOOL_REQUEST(snapshot),
    VYR_TOOL_REQUEST(exchangeData),
    VYR_TOOL_REQUEST(listLocks),
    VYR_TOOL_REQUEST(listOpenFiles),
    VYR_TOOL_REQUEST(openFile),
    VYR_TOOL_REQUEST(subtreeSetSpecialIds),
    VYR_TOOL_REQUEST(subtreeGetSpecialIds),
    VYR_TOOL_REQUEST(setPermissions),
    VYR_TOOL_REQUEST(createObjectStorageLink),
    VYR_TOOL_REQUEST(getObjectStorageLink),
    VYR_TOOL_REQUEST(deleteObjectStorageLink),
    VYR_TOOL_REQUEST(findObjectStorageLinks),
    VYR_TOOL_REQUEST(subtreeSetFlags),
    VYR_TOOL_REQUEST(subtreeGetFlags),
};

#undef VYR_TOOL_REQUEST
#undef VYR_REPLY

constexpr std::size_t kDecoders = kRecordDecoders + std::size(kTypedReaders);

void readTyped(const TypedReader& reader, bool stampType, Packet packet) {
  std::vector<std::uint8_t> copy;
  if (stampType && packet.size() >= 4) {
    copy.assign(packet.begin(), packet.end());
    for (int i = 0; i < 4; ++i) {
      copy[i] = static_cast<std::uint8_t>(reader.type >> (24 - 8 * i));
    }
    packet = copy;
  }
  try {
    reader.read(packet);
  } catch (const IncorrectDeserializationException&) {
  } catch (const VyrError&) {
  } catch (const VyrDetailedError&) {
  } catch (const MasterClientException& e) {
    // Only the quota reader raises it, for a count other than one.
    if (reader.read != readOnlyQuotaEntry) {
      throw;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Packet packet(data + 1, size - 1);
  decodeFraming(packet);
  const std::size_t selector = (data[0] & 0x7f) % kDecoders;
  if (selector < kRecordDecoders) {
    try {
      decodeRecords(selector, packet);
    } catch (const IncorrectDeserializationException&) {
    }
  } else {
    readTyped(kTypedReaders[selector - kRecordDecoders], (data[0] & 0x80) != 0, packet);
  }
  return 0;
}
