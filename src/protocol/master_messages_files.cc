/*
 * Turns opens, locks, listings, data swaps and change subscriptions into packets for the master,
 * and turns its replies into results or exceptions. The builders pass their fields on in wire
 * order, so the order and the width of the arguments are part of the protocol. The readers wrap a
 * packet in a MasterReply and pick its form by version, by length or as a bare status. The two
 * codecs at the top let the shared list reader fill typed entries. Nothing is kept between calls,
 * and matching a reply to its request by message ID is not done here.
 */
#include "protocol/master_messages_files.h"

#include "core/exception.h"
#include "protocol/master_message_conventions.h"

// Must stay ahead of the code that reads a list of LockEntry: a specialization has to be declared
// before its first use would instantiate the general template.
template <>
struct WireCodec<LockEntry> {
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   LockEntry& value) {
    // The arguments follow the wire, not just the struct: reordering them would still compile,
    // since several have the same type, and would swap values silently.
    deserialize(source, bytesLeftInBuffer, value.inode, value.path, value.sessionId, value.flags,
                value.start, value.end);
  }
};

template <>
struct WireCodec<OpenFileListEntry> {
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   OpenFileListEntry& value) {
    // The last two values are 32 bits wide here, where a LockEntry ends in two 64-bit offsets, so
    // the two layouts cannot share a codec.
    deserialize(source, bytesLeftInBuffer, value.inode, value.text, value.sessionId,
                value.fourthValue, value.fifthValue);
  }
};

namespace {

constexpr std::uint32_t kRequestVersion = 0;
constexpr std::uint32_t kListAnswerVersion = 1;

// Shared by both listings. A refusal leaves as VyrError, so an empty vector means that the master
// listed nothing.
template <typename Entry>
std::vector<Entry> readList(const MasterReply& reply) {
  // Read only because it stands in front of the entries; its value is dropped.
  std::uint32_t messageId = 0;
  std::vector<Entry> entries;
  reply.readStatusElseAnswer(kListAnswerVersion, messageId, entries);
  return entries;
}

}  // namespace

NetworkPacket cltoma::sharingOpen::serialize(std::uint32_t inode, std::uint32_t uid,
                                             std::uint32_t gid, std::uint8_t mode,
                                             std::uint32_t accessMask, std::uint32_t shareMode) {
  return buildVersionedRequest(kType, kRequestVersion, inode, uid, gid, mode, accessMask,
                               shareMode);
}

OpenedFile matocl::sharingOpen::deserialize(std::span<const std::uint8_t> packet) {
  const MasterReply reply(packet, kType, kName);
  std::uint32_t messageId = 0;
  OpenedFile opened;
  // The version decides whether a node group follows the attributes. Asking a version 1 packet for
  // one would read past its fields, so each form has its own read.
  switch (reply.version()) {
    case 2:
      reply.readVersion(2, messageId, opened.attributes, opened.nodeGroup);
      return opened;
    case 1:
      reply.readVersion(1, messageId, opened.attributes);
      // nodeGroup stays empty here, which callers must take as "none sent".
      return opened;
    default:
      // Does not return, which is why this branch needs no result.
      reply.raiseStatus();
  }
}

NetworkPacket cltoma::open::serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                                      std::uint8_t mode) {
  // The AND promotes both bytes to int; without the cast back, the mode would be written with the
  // width of an int instead of one byte. Bits outside the mask are dropped without an error: mode
  // 0x0F goes out as 0x07.
  return buildRequest(kType, inode, uid, gid, static_cast<std::uint8_t>(mode & kModeBits));
}

OpenedFile matocl::open::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  OpenedFile opened;
  // This older reply is told from a bare status by its length, so there is no version to switch
  // on.
  MasterReply(packet, kType, kName).readAnswerByLength(messageId, opened.attributes);
  return opened;
}

NetworkPacket cltoma::release::serialize(std::uint32_t inode) {
  return buildVersionedRequest(kType, kRequestVersion, inode);
}

void matocl::release::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::updateAccess::serialize(std::uint32_t inode, std::uint32_t accessMask,
                                              std::uint32_t shareMode) {
  return buildVersionedRequest(kType, kRequestVersion, inode, accessMask, shareMode);
}

void matocl::updateAccess::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::unlockFile::serialize(std::uint32_t inode) {
  return buildVersionedRequest(kType, kRequestVersion, inode);
}

void matocl::unlockFile::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::updateRangeLocks::serialize(std::uint32_t inode, bool blocking,
                                                  const std::vector<RangeLockEntry>& ranges) {
  // The flag is widened so that it fills a 32-bit word on the wire; passed as a bool it would be
  // encoded as one.
  return buildVersionedRequest(kType, kRequestVersion, inode, std::uint32_t{blocking}, ranges);
}

VyrStatus matocl::updateRangeLocks::deserialize(std::span<const std::uint8_t> packet) {
  const VyrStatus status = MasterReply(packet, kType, kName).readStatus();
  // A conflicting lock is an ordinary outcome that the caller has to handle, so it is returned
  // like success. Callers must therefore look at the result: the absence of an exception does not
  // mean that the ranges are held.
  if (status != VyrStatus::kOk && status != VyrStatus::kAlreadyLocked) {
    throw VyrError(status);
  }
  return status;
}

NetworkPacket cltoma::listLocks::serialize(std::uint32_t inode) {
  return buildVersionedRequest(kType, kRequestVersion, inode);
}

std::vector<LockEntry> matocl::listLocks::deserialize(std::span<const std::uint8_t> packet) {
  return readList<LockEntry>(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::listOpenFiles::serialize(std::uint32_t inode) {
  return buildVersionedRequest(kType, kRequestVersion, inode);
}

std::vector<OpenFileListEntry> matocl::listOpenFiles::deserialize(
    std::span<const std::uint8_t> packet) {
  return readList<OpenFileListEntry>(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::exchangeData::serialize(std::uint32_t firstInode, std::uint32_t secondInode,
                                              std::uint32_t uid, std::uint32_t gid) {
  return buildVersionedRequest(kType, kRequestVersion, firstInode, secondInode, uid, gid);
}

void matocl::exchangeData::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::acknowledgeRemoteMandatoryLocks::serialize(std::uint32_t inode,
                                                                 std::uint64_t lockStateNumber) {
  // buildPacket instead of buildVersionedRequest, because this message has no message ID and
  // nobody waits for a reply.
  return buildPacket(kType, kRequestVersion, inode, lockStateNumber);
}

NetworkPacket cltoma::broadcastMetadataChange::serialize(std::uint32_t inode,
                                                         std::uint16_t events) {
  // Does not look at the master's version; requireSupport has to be called first for that.
  return buildPacket(kType, kRequestVersion, inode, events);
}

void cltoma::broadcastMetadataChange::requireSupport(const VyrVersion& masterVersion) {
  // The bound itself passes: 2.14.4 is accepted and 2.14.3 throws.
  if (masterVersion < kMasterWithMetadataBroadcast) {
    std::string text = "master server (version ";
    text += masterVersion.toString();
    text += ") does not support broadcasting metadata changes; required master version is ";
    text += kMasterWithMetadataBroadcast.toString();
    throw Exception(std::move(text));
  }
}

NetworkPacket cltoma::metadataChangeSubscribe::serialize(std::uint32_t inode, std::uint16_t events,
                                                         std::uint16_t scope) {
  // Events and scope have the same type, so the compiler will not notice if they are swapped.
  return buildVersionedRequest(kType, kRequestVersion, inode, events, scope);
}

void matocl::metadataChangeSubscribe::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::metadataChangeUnsubscribe::serialize(std::uint32_t inode) {
  return buildVersionedRequest(kType, kRequestVersion, inode);
}

void matocl::metadataChangeUnsubscribe::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}
