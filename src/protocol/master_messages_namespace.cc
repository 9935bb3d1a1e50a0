/*
 * Builds the requests that look up, create, rename, remove and describe nodes in the master's
 * tree, and reads the replies. Older messages go through buildRequest and their replies are told
 * apart by length or read as a status; newer ones carry a version that selects the reply's form.
 * Helpers in the unnamed namespace hold the layouts that several messages share, so a change there
 * reaches all of them. Refusals mostly leave as VyrError, but the removal checks and
 * deserializeOrStatus hand the status back as a value. No state is kept between calls.
 */
#include "protocol/master_messages_namespace.h"

#include <string>
#include <utility>

#include "core/exceptions.h"
#include "protocol/master_message_conventions.h"

namespace {

// The request of unlink, rmdir, canUnlink and canRmdir.
NetworkPacket removalRequest(std::uint32_t type, std::uint32_t parentInode, std::string_view name,
                             std::uint32_t uid, std::uint32_t gid) {
  // The name goes out as given, without the short-name check of the legacy form. The four callers
  // differ only in the packet type.
  return buildVersionedRequest(type, 0, parentInode, name, uid, gid);
}

// The request of unlinkLegacy and rmdirLegacy.
NetworkPacket legacyRemovalRequest(std::uint32_t type, std::uint32_t parentInode,
                                   std::string_view name, std::uint32_t uid, std::uint32_t gid) {
  // ShortName applies the limit on names while the arguments are being built, so a name beyond it
  // fails before there is a packet to send.
  return buildRequest(type, parentInode, ShortName(name), uid, gid);
}

// The reply of mknod and mkdir: version 1 is the new node, anything else the
// status form.
NodeResult nodeAnswer(const MasterReply& reply) {
  std::uint32_t messageId = 0;
  NodeResult result;
  // A refusal throws here, so a returned NodeResult has been filled from the answer.
  reply.readAnswerElseStatus(1, messageId, result.inode, result.attributes);
  return result;
}

// The reply of unlink and rmdir: version 1 carries the parent's attributes, a
// status form with status 0 is success without them.
std::optional<Attributes> removalAnswer(const MasterReply& reply) {
  // Both forms can mean success. With the status form, expectOk throws on a refusal, so an empty
  // optional tells the caller that the removal was done but the parent's attributes must be
  // obtained in another way. It must not be taken for a failure.
  if (reply.version() != 1) {
    reply.expectOk();
    return std::nullopt;
  }
  std::uint32_t messageId = 0;
  Attributes parentAttributes;
  reply.readVersion(1, messageId, parentAttributes);
  return parentAttributes;
}

}  // namespace

NetworkPacket cltoma::fsStats::serialize() { return buildRequest(kType); }

VyrVolumeStats matocl::fsStats::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  VyrVolumeStats stats;
  // Read directly as the answer, with no branch for a status form. The five values follow the
  // message ID in this order.
  MasterReply(packet, kType, kName)
      .read(messageId, stats.totalSpace, stats.availableSpace, stats.value3, stats.value4,
            stats.value5);
  return stats;
}

NetworkPacket cltoma::access::serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                                        std::uint8_t mask) {
  return buildRequest(kType, inode, uid, gid, mask);
}

void matocl::access::deserialize(std::span<const std::uint8_t> packet) {
  // Permission is granted by returning normally; a denial arrives as VyrError.
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::setattr::serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                                         const AttributeChanges& changes) {
  // The new values are all sent whatever setMask says, so the packet has the same layout for each
  // combination of changes. The mask goes ahead of the values.
  return buildRequest(kType, inode, uid, gid, changes.setMask, changes.newMode, changes.newUid,
                      changes.newGid, changes.newAtime, changes.newMtime, changes.sugidClearMode);
}

Attributes matocl::setattr::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  Attributes attributes;
  // No version field here: the length alone separates the attributes from a bare status.
  MasterReply(packet, kType, kName).readAnswerByLength(messageId, attributes);
  return attributes;
}

NetworkPacket cltoma::unlinkLegacy::serialize(std::uint32_t parentInode, std::string_view name,
                                              std::uint32_t uid, std::uint32_t gid) {
  return legacyRemovalRequest(kType, parentInode, name, uid, gid);
}

void matocl::unlinkLegacy::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::rmdirLegacy::serialize(std::uint32_t parentInode, std::string_view name,
                                             std::uint32_t uid, std::uint32_t gid) {
  return legacyRemovalRequest(kType, parentInode, name, uid, gid);
}

void matocl::rmdirLegacy::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::renameLegacy::serialize(std::uint32_t sourceParentInode,
                                              std::string_view sourceName,
                                              std::uint32_t destinationParentInode,
                                              std::string_view destinationName, std::uint32_t uid,
                                              std::uint32_t gid) {
  // The destination is checked first: its limit holds for both forms of
  // renaming.
  const ShortName destination(destinationName);
  // C++ does not fix the order in which arguments are evaluated, so the destination has to be
  // checked in a statement of its own. When both names exceed the limit, the failure is then the
  // destination's, as it is in cltoma::rename.
  return buildRequest(kType, sourceParentInode, ShortName(sourceName), destinationParentInode,
                      destination, uid, gid);
}

NodeResult matocl::renameLegacy::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  NodeResult result;
  MasterReply(packet, kType, kName).readAnswerByLength(messageId, result.inode, result.attributes);
  return result;
}

NetworkPacket cltoma::getDir::serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid) {
  constexpr std::uint8_t kFlags = 1;
  // The same flags byte goes out for every caller. Its declared type matters, since a plain int
  // literal would take more than one byte.
  return buildRequest(kType, inode, uid, gid, kFlags);
}

tarvelo_vector<DirectoryEntry> matocl::getDir::deserialize(std::span<const std::uint8_t> packet) {
  const MasterReply reply(packet, kType, kName);
  // The message ID alone (header length 4) is an empty listing, not a short
  // status form.
  constexpr std::uint32_t kEmptyListingLength = 4;
  // An empty directory's reply is so short that its length also passes for a status. With header
  // length 4 the second test is false and the read below yields no entries; without that test,
  // listing an empty directory would raise an error. Other packets of status length are refusals.
  if (reply.hasStatusLength() && deserializePacketHeader(packet).length != kEmptyListingLength) {
    reply.raiseStatus();
  }
  std::uint32_t messageId = 0;
  tarvelo_vector<DirectoryEntry> entries;
  // No count stands in front of the entries, as a packet with nothing after the message ID is a
  // valid listing.
  reply.read(messageId, entries);
  return entries;
}

NetworkPacket cltoma::makeSnapshot::serialize(std::uint32_t sourceInode,
                                              std::uint32_t destinationParentInode,
                                              std::string_view destinationName, std::uint32_t uid,
                                              std::uint32_t gid, std::uint8_t flags) {
  // Only the destination has a name to check, because the source is given by its inode.
  return buildRequest(kType, sourceInode, destinationParentInode, ShortName(destinationName), uid,
                      gid, flags);
}

void matocl::makeSnapshot::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::mknod::serialize(std::uint32_t parentInode, std::string_view name,
                                       std::uint8_t type, std::uint16_t mode, std::uint16_t umask,
                                       std::uint32_t uid, std::uint32_t gid, std::uint32_t rdev) {
  // The widths matter as much as the order: type is one byte, mode and umask are two each, and the
  // IDs and rdev are four.
  return buildVersionedRequest(kType, 0, parentInode, ShortName(name), type, mode, umask, uid, gid,
                               rdev);
}

NodeResult matocl::mknod::deserialize(std::span<const std::uint8_t> packet) {
  return nodeAnswer(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::mkdir::serialize(std::uint32_t parentInode, std::string_view name,
                                       std::uint16_t mode, std::uint16_t umask, std::uint32_t uid,
                                       std::uint32_t gid, bool copySetGid) {
  // Close to the mknod layout, but with no type after the name, and with copySetGid in the place
  // of rdev.
  return buildVersionedRequest(kType, 0, parentInode, ShortName(name), mode, umask, uid, gid,
                               copySetGid);
}

NodeResult matocl::mkdir::deserialize(std::span<const std::uint8_t> packet) {
  return nodeAnswer(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::getQuota::serialize(std::uint32_t uid, std::uint32_t gid, std::uint32_t inode,
                                          QuotaOwnerType ownerType) {
  // Request and reply are versioned separately: this sends version 2, while the reader below
  // expects version 1.
  return buildVersionedRequest(kType, 2, uid, gid, inode, ownerType);
}

std::vector<QuotaInformation> matocl::getQuota::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  std::vector<QuotaInformation> entries;
  // An empty vector is a valid answer here. Callers that need one entry pass the result to
  // onlyEntry.
  MasterReply(packet, kType, kName).readAnswerElseStatus(1, messageId, entries);
  return entries;
}

QuotaInformation matocl::getQuota::onlyEntry(std::vector<QuotaInformation> entries) {
  // Guards front(), which is undefined on an empty vector, and also rejects several entries
  // instead of silently picking the first. The message gives the count found, such as 0 or 2.
  if (entries.size() != 1) {
    std::string text = "Expected exactly one QuotaInformation entry, but got ";
    text += std::to_string(entries.size());
    throw MasterClientException(std::move(text));
  }
  return entries.front();
}

std::uint8_t cltoma::lookupPath::lookupFlags(std::uint8_t mode, bool caseInsensitive,
                                             VyrVersion master) {
  // Mode 0 gives 0, mode 2 gives 5 and any other mode gives 4.
  std::uint8_t flags = mode == 0 ? 0 : mode == 2 ? 5 : 4;
  if (caseInsensitive && master >= kMasterWithCaseInsensitiveLookup) {
    // Adding works like setting a bit, because 0, 4 and 5 all have the bit of value 2 clear: mode
    // 2 becomes 7 and mode 0 becomes 2. For a master below the bound the bit is left out and the
    // caller is not told, so the lookup is then requested without it.
    flags += 2;
  }
  return flags;
}

std::uint8_t cltoma::lookupPath::rootLookupMode(std::uint8_t configuredMode, VyrVersion master) {
  // From the bound on, the configured mode is ignored; it counts only for older masters. The
  // result is a mode and still has to go through lookupFlags.
  return master >= kMasterWithRootLookupMode0 ? 0 : configuredMode;
}

NetworkPacket cltoma::lookupPath::serialize(std::uint32_t parentInode, std::string_view path,
                                            std::uint8_t lookupFlags, std::uint32_t uid,
                                            std::uint32_t gid) {
  // lookupFlags here is the finished byte, not a mode, and it is sent as it stands. The path is
  // not put through ShortName.
  return buildVersionedRequest(kType, 0, parentInode, path, lookupFlags, uid, gid);
}

LookupResult matocl::lookupPath::deserialize(std::span<const std::uint8_t> packet) {
  LookupResult result;
  // The throwing form of deserializeOrStatus, for callers that treat a failed lookup as an error.
  // Both share one reader, so they accept the same packets.
  if (const VyrStatus refused = deserializeOrStatus(packet, result); refused != VyrStatus::kOk) {
    throw VyrError(refused);
  }
  return result;
}

VyrStatus matocl::lookupPath::deserializeOrStatus(std::span<const std::uint8_t> packet,
                                                  LookupResult& result) {
  const MasterReply reply(packet, kType, kName);
  std::uint32_t messageId = 0;
  // Filled first and moved into the caller's result only after a complete read. A refusal or a
  // decoding error thus leaves result as it was.
  LookupResult answer;
  switch (reply.version()) {
    case 2:
      reply.readVersion(2, messageId, answer.inode, answer.attributes, answer.name);
      result = std::move(answer);
      return VyrStatus::kOk;
    case 1:
      // Version 1 has no name, so answer.name keeps its default value.
      reply.readVersion(1, messageId, answer.inode, answer.attributes);
      result = std::move(answer);
      return VyrStatus::kOk;
    default:
      // A refusal is returned instead of thrown, so callers can test for it without an exception.
      // kOk must not be returned from this branch: the caller would use a result that was never
      // filled.
      if (const VyrStatus status = reply.readStatus(); status != VyrStatus::kOk) {
        return status;
      }
      // A status form that claims success carries no answer.
      reply.raiseStatus();
  }
}

NetworkPacket cltoma::canUnlink::serialize(std::uint32_t parentInode, std::string_view name,
                                           std::uint32_t uid, std::uint32_t gid) {
  return removalRequest(kType, parentInode, name, uid, gid);
}

VyrStatus matocl::canUnlink::deserialize(std::span<const std::uint8_t> packet) {
  // The status is the answer to the question, so a refusal is returned and not thrown. The caller
  // has to compare it with kOk.
  return MasterReply(packet, kType, kName).readStatus();
}

NetworkPacket cltoma::canRmdir::serialize(std::uint32_t parentInode, std::string_view name,
                                          std::uint32_t uid, std::uint32_t gid) {
  return removalRequest(kType, parentInode, name, uid, gid);
}

VyrStatus matocl::canRmdir::deserialize(std::span<const std::uint8_t> packet) {
  return MasterReply(packet, kType, kName).readStatus();
}

NetworkPacket cltoma::unlink::serialize(std::uint32_t parentInode, std::string_view name,
                                        std::uint32_t uid, std::uint32_t gid) {
  return removalRequest(kType, parentInode, name, uid, gid);
}

std::optional<Attributes> matocl::unlink::deserialize(std::span<const std::uint8_t> packet) {
  // As with rmdir, an empty optional is a successful removal without the parent's attributes.
  return removalAnswer(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::rmdir::serialize(std::uint32_t parentInode, std::string_view name,
                                       std::uint32_t uid, std::uint32_t gid) {
  return removalRequest(kType, parentInode, name, uid, gid);
}

std::optional<Attributes> matocl::rmdir::deserialize(std::span<const std::uint8_t> packet) {
  return removalAnswer(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::rename::serialize(std::uint32_t sourceParentInode,
                                        std::string_view sourceName,
                                        std::uint32_t destinationParentInode,
                                        std::string_view destinationName, std::uint32_t uid,
                                        std::uint32_t gid) {
  requireShortName(destinationName);  // the limit holds for both forms of renaming
  // Only the destination has been checked; the source name is sent as given, where renameLegacy
  // puts it through ShortName too.
  return buildVersionedRequest(kType, 0, sourceParentInode, sourceName, destinationParentInode,
                               destinationName, uid, gid);
}

RenameResult matocl::rename::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  RenameResult result;
  // The moved node comes first, then the old parent and then the new one. Both parents' attributes
  // have the same type, so swapping them would compile and give each directory the other's
  // attributes.
  MasterReply(packet, kType, kName)
      .readAnswerElseStatus(1, messageId, result.node.inode, result.node.attributes,
                            result.sourceParentAttributes, result.destinationParentAttributes);
  return result;
}
