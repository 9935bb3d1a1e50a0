/*
 * Builds the requests for object-storage links, subtree settings and permissions, and decodes
 * their replies. Each serialize hands its arguments to buildVersionedRequest in wire order; each
 * deserialize wraps the packet in a short-lived MasterReply, which tells a refusal from a success
 * and throws on the refusal. Where an answer is read, the message ID is read first and dropped,
 * because it precedes the answer's fields. No state is kept between calls.
 */
#include "protocol/master_messages_storage.h"

#include "core/exception.h"
#include "protocol/master_message_conventions.h"

namespace {

// The answers of this family come as version 1.
constexpr std::uint32_t kAnswerVersion = 1;

// Shared by the create and get replies, whose answers have the same layout. Version 0 throws even
// when its status is 0, so a returned record came from a version 1 answer; version 2 passes that
// first test and then fails the check against kAnswerVersion.
ObjectStorageLinkRecord readLinkAnswer(const MasterReply& reply) {
  std::uint32_t messageId = 0;
  ObjectStorageLinkRecord record;
  reply.readStatusWithTextsElseAnswer(kAnswerVersion, messageId, record);
  return record;
}

}  // namespace

NetworkPacket cltoma::readObject::serialize(std::uint32_t inode) {
  return buildVersionedRequest(kType, 0, inode);
}

ObjectLocation matocl::readObject::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  ObjectLocation location;
  // The argument order is the wire order. The key and the access name are both strings, so
  // swapping them would still decode and return each in the other's place.
  MasterReply(packet, kType, kName)
      .readStatusElseAnswer(kAnswerVersion, messageId, location.size, location.objectKey,
                            location.accessName);
  return location;
}

NetworkPacket cltoma::getObjectStorageLinkAccess::serialize(std::string_view accessName) {
  return buildVersionedRequest(kType, 0, accessName);
}

AwsS3AccessInfo matocl::getObjectStorageLinkAccess::deserialize(
    std::span<const std::uint8_t> packet) {
  const MasterReply reply(packet, kType, kName);
  // Tested before the type or any field. Version 2 gives kOperationNotSupported here, where the
  // other answers in these functions treat it as a decoding failure; versions 0 and 1 go on to the
  // read below.
  if (reply.version() > kAnswerVersion) {
    throw VyrError(VyrStatus::kOperationNotSupported);
  }
  std::uint32_t messageId = 0;
  AwsS3AccessInfo access;
  // The first five fields are all strings, so only their order tells the secret key from the rest.
  reply.readStatusWithTextsElseAnswer(kAnswerVersion, messageId, access.bucket, access.region,
                                      access.accessKeyId, access.secretAccessKey,
                                      access.sessionToken, access.expiry);
  return access;
}

NetworkPacket cltoma::createObjectStorageLink::serialize(
    std::uint32_t inode, std::uint32_t uid, std::uint32_t gid, std::uint64_t value,
    const ObjectStorageLink::AmazonS3Metadata& metadata) {
  // The metadata travels as five separate strings after the value, in the order of their numbers.
  return buildVersionedRequest(kType, 0, inode, uid, gid, value, metadata.metadataString1,
                               metadata.metadataString2, metadata.metadataString3,
                               metadata.metadataString4, metadata.metadataString5);
}

ObjectStorageLinkRecord matocl::createObjectStorageLink::deserialize(
    std::span<const std::uint8_t> packet) {
  return readLinkAnswer(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::getObjectStorageLink::serialize(std::uint32_t inode, std::uint32_t uid,
                                                      std::uint32_t gid) {
  return buildVersionedRequest(kType, 0, inode, uid, gid);
}

ObjectStorageLinkRecord matocl::getObjectStorageLink::deserialize(
    std::span<const std::uint8_t> packet) {
  return readLinkAnswer(MasterReply(packet, kType, kName));
}

NetworkPacket cltoma::deleteObjectStorageLink::serialize(std::uint32_t inode, std::uint32_t uid,
                                                         std::uint32_t gid, std::uint64_t value) {
  return buildVersionedRequest(kType, 0, inode, uid, gid, value);
}

void matocl::deleteObjectStorageLink::deserialize(std::span<const std::uint8_t> packet) {
  // There is no answer form to choose: the reply must be version 0, and a version 1 reply is a
  // decoding failure. On status 0 both texts are read and dropped.
  MasterReply(packet, kType, kName).expectOkWithTexts();
}

NetworkPacket cltoma::findObjectStorageLinks::serialize(
    std::uint32_t inode, std::uint32_t uid, std::uint32_t gid, std::uint64_t value,
    const std::map<std::string, std::string>& criteria) {
  return buildVersionedRequest(kType, 0, inode, uid, gid, value, criteria);
}

std::vector<ObjectStorageLinkRecord> matocl::findObjectStorageLinks::deserialize(
    std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  std::vector<ObjectStorageLinkRecord> records;
  // One message ID precedes the whole list, not each record.
  MasterReply(packet, kType, kName)
      .readStatusWithTextsElseAnswer(kAnswerVersion, messageId, records);
  return records;
}

NetworkPacket cltoma::subtreeSetFlags::serialize(std::uint32_t inode, std::uint32_t uid,
                                                 std::uint32_t gid, std::uint64_t firstValue,
                                                 std::uint64_t secondValue) {
  return buildVersionedRequest(kType, 0, inode, uid, gid, firstValue, secondValue);
}

void matocl::subtreeSetFlags::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::subtreeGetFlags::serialize(std::uint32_t inode, std::uint32_t uid,
                                                 std::uint32_t gid) {
  return buildVersionedRequest(kType, 0, inode, uid, gid);
}

std::uint64_t matocl::subtreeGetFlags::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  std::uint64_t flags = 0;
  // A returned 0 is the value the master sent, since a refusal or a decoding failure throws before
  // the return.
  MasterReply(packet, kType, kName).readStatusElseAnswer(kAnswerVersion, messageId, flags);
  return flags;
}

NetworkPacket cltoma::subtreeSetSpecialIds::serialize(std::uint32_t inode, std::uint32_t uid,
                                                      std::uint32_t gid, std::uint32_t value,
                                                      SpecialIdRole role,
                                                      const std::vector<std::uint32_t>& ids) {
  return buildVersionedRequest(kType, 0, inode, uid, gid, value, role, ids);
}

void matocl::subtreeSetSpecialIds::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::subtreeGetSpecialIds::serialize(std::uint32_t inode, std::uint32_t uid,
                                                      std::uint32_t gid, std::uint32_t value,
                                                      SpecialIdRole role) {
  return buildVersionedRequest(kType, 0, inode, uid, gid, value, role);
}

std::vector<std::uint32_t> matocl::subtreeGetSpecialIds::deserialize(
    std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  std::vector<std::uint32_t> ids;
  MasterReply(packet, kType, kName).readStatusElseAnswer(kAnswerVersion, messageId, ids);
  return ids;
}

NetworkPacket cltoma::setPermissions::serialize(std::uint32_t inode, std::uint32_t uid,
                                                const PermissionBody& body) {
  // The body is one argument, laid out by WireCodec<PermissionBody>. A field added to it must go
  // into that codec's size, write and read at the same position, or the size and the bytes written
  // no longer agree.
  return buildVersionedRequest(kType, 0, inode, uid, body);
}

std::array<std::uint32_t, 3> matocl::setPermissions::deserialize(
    std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  std::array<std::uint32_t, 3> values{};
  // The elements are passed one by one, so they are read as three separate 32-bit fields after the
  // message ID.
  MasterReply(packet, kType, kName)
      .readStatusElseAnswer(kAnswerVersion, messageId, values[0], values[1], values[2]);
  return values;
}
