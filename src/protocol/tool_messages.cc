/*
 * Decodes the requests of the tools and builds the replies to them. Each request reader fills a
 * fresh request through readRequest, which checks the version before it reads the fields in wire
 * order. Replies go out under the request's type plus one, as a status or as an answer with data.
 * The records carried inside answers supply their own size, write and read members, which the
 * codecs call.
 */
#include "protocol/tool_messages.h"

#include "protocol/master_request.h"
#include "protocol/packet_serialization.h"

namespace tltocl {

namespace {

// The only version of the locally served requests and of status replies.
constexpr std::uint32_t kRequestVersion = 0;
constexpr std::uint32_t kStatusVersion = 0;
// A status and an answer to the same request share one packet type, so the version word is what
// tells them apart: 0 for a status, 1 for data.
constexpr std::uint32_t kAnswerVersion = 1;

template <typename... Ts>
void readRequest(std::span<const std::uint8_t> packet, Ts&... fields) {
  // This check has to come first, since deserializePacket skips the version word without looking
  // at it. Bytes left after the last field make the request fail as well.
  verifyPacketVersion(packet, kRequestVersion);
  deserializePacket(packet, fields...);
}

// Serves the requests that consist of credentials and a path only. The request starts out empty
// because the string reader asserts an empty target.
PathRequest readPathRequest(std::span<const std::uint8_t> packet) {
  PathRequest request;
  readRequest(packet, request.credentials, request.path);
  return request;
}

// Builds a data reply; the fields follow the version word in the order of the arguments, which is
// therefore part of the wire format.
template <typename... Ts>
NetworkPacket answer(std::uint32_t requestType, const Ts&... fields) {
  return buildPacket(requestType + 1, kAnswerVersion, fields...);
}

}  // namespace

// The leading :: is needed here and in the records below: inside a member function the plain name
// finds the member itself and hides the variadic function.
void Credentials::serialize(std::uint8_t*& destination) const {
  ::serialize(destination, uid, gid, pid);
}

void Credentials::deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
  ::deserialize(source, bytesLeftInBuffer, uid, gid, pid);
}

// Must name the same fields as serialize. The buffer is sized from this sum and the writers do not
// check its end, so a field missing here would be written past it.
std::uint64_t LockInfo::serializedSize() const {
  return ::serializedSize(inode, path, sessionId, owner, lockType, rangeStart, rangeEnd);
}

void LockInfo::serialize(std::uint8_t*& destination) const {
  ::serialize(destination, inode, path, sessionId, owner, lockType, rangeStart, rangeEnd);
}

void LockInfo::deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
  ::deserialize(source, bytesLeftInBuffer, inode, path, sessionId, owner, lockType, rangeStart,
                rangeEnd);
}

// The same rule as for LockInfo: a field added to one of these three functions belongs in all of
// them, at the same place in the order of serialize and deserialize.
std::uint64_t OpenFileInfo::serializedSize() const {
  return ::serializedSize(inode, path, value1, value2, value3);
}

void OpenFileInfo::serialize(std::uint8_t*& destination) const {
  ::serialize(destination, inode, path, value1, value2, value3);
}

void OpenFileInfo::deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
  ::deserialize(source, bytesLeftInBuffer, inode, path, value1, value2, value3);
}

NetworkPacket nopReply() { return buildPacket(kNopType); }

// The payload after the version word is the single status byte.
NetworkPacket statusReply(std::uint32_t requestType, VyrStatus status) {
  return buildPacket(requestType + 1, kStatusVersion, status);
}

// Both texts are sent whatever the status. An empty one still takes 5 bytes, a length word of 1
// and the zero byte.
NetworkPacket statusWithTextsReply(std::uint32_t requestType, VyrStatus status,
                                   std::string_view text, std::string_view detail) {
  return buildPacket(requestType + 1, kStatusVersion, status, text, detail);
}

// The credentials follow the two paths here, whereas most readers below take them first; the order
// of the arguments is the wire order.
snapshot::Request snapshot::deserialize(std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.source, request.destination, request.credentials, request.flag);
  return request;
}

exchangeData::Request exchangeData::deserialize(std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.lhsPath, request.rhsPath, request.credentials);
  return request;
}

PathRequest listLocks::deserialize(std::span<const std::uint8_t> packet) {
  return readPathRequest(packet);
}

// The vector codec puts a u32 count before the records, so an empty list is still an answer, with
// a count of 0.
NetworkPacket listLocks::serializeReply(const std::vector<LockInfo>& locks) {
  return answer(kType, locks);
}

PathRequest listOpenFiles::deserialize(std::span<const std::uint8_t> packet) {
  return readPathRequest(packet);
}

// The session ID precedes the count of the files.
NetworkPacket listOpenFiles::serializeReply(std::uint32_t sessionId,
                                            const std::vector<OpenFileInfo>& files) {
  return answer(kType, sessionId, files);
}

openFile::Request openFile::deserialize(std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.credentials, request.path, request.mode, request.accessMask,
              request.shareMode);
  return request;
}

subtreeSetSpecialIds::Request subtreeSetSpecialIds::deserialize(
    std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.credentials, request.path, request.value, request.role, request.ids);
  return request;
}

subtreeGetSpecialIds::Request subtreeGetSpecialIds::deserialize(
    std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.credentials, request.path, request.value, request.role);
  return request;
}

NetworkPacket subtreeGetSpecialIds::serializeReply(const std::vector<std::uint32_t>& ids) {
  return answer(kType, ids);
}

// The path comes before the credentials in this request. The reader goes through a local
// enumeration for one field, so that a byte above 6 raises SugidClearModeOutOfRangeException and
// no request is returned.
setPermissions::Request setPermissions::deserialize(std::span<const std::uint8_t> packet) {
  Request request;
  PermissionBody& change = request.change;
  // Read as the enumeration for its range check, carried as the byte.
  SugidClearMode sugidClearMode{};
  readRequest(packet, request.path, request.credentials, request.groups, change.value,
              sugidClearMode, change.word1, change.word2, change.word3, change.entries,
              change.shortEntries);
  // Runs only after the whole packet has been read, so the byte stored here is within 0 to 6.
  change.byte = static_cast<std::uint8_t>(sugidClearMode);
  return request;
}

// Passing the elements one by one puts three u32 words, 12 bytes, on the wire with no count before
// them.
NetworkPacket setPermissions::serializeReply(const std::array<std::uint32_t, 3>& values) {
  return answer(kType, values[0], values[1], values[2]);
}

createObjectStorageLink::Request createObjectStorageLink::deserialize(
    std::span<const std::uint8_t> packet) {
  Request request;
  // A reference, so the five strings below are read straight into the request that is returned.
  ObjectStorageLink::AmazonS3Metadata& m = request.metadata;
  readRequest(packet, request.credentials, request.path, request.value, m.metadataString1,
              m.metadataString2, m.metadataString3, m.metadataString4, m.metadataString5);
  return request;
}

NetworkPacket createObjectStorageLink::serializeReply(const ObjectStorageLinkRecord& record) {
  return answer(kType, record);
}

PathRequest getObjectStorageLink::deserialize(std::span<const std::uint8_t> packet) {
  return readPathRequest(packet);
}

NetworkPacket getObjectStorageLink::serializeReply(const ObjectStorageLinkRecord& record) {
  return answer(kType, record);
}

deleteObjectStorageLink::Request deleteObjectStorageLink::deserialize(
    std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.credentials, request.path, request.value);
  return request;
}

findObjectStorageLinks::Request findObjectStorageLinks::deserialize(
    std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.credentials, request.path, request.value, request.criteria);
  return request;
}

// Unlike the create and get replies, which carry one bare record, this one carries a count and
// then the records; finding nothing gives a count of 0.
NetworkPacket findObjectStorageLinks::serializeReply(
    const std::vector<ObjectStorageLinkRecord>& records) {
  return answer(kType, records);
}

// The two values are told apart by position alone, so swapping the arguments would go unnoticed by
// the reader if their types match.
subtreeSetFlags::Request subtreeSetFlags::deserialize(std::span<const std::uint8_t> packet) {
  Request request;
  readRequest(packet, request.credentials, request.path, request.first, request.second);
  return request;
}

PathRequest subtreeGetFlags::deserialize(std::span<const std::uint8_t> packet) {
  return readPathRequest(packet);
}

// The flags travel as one 8-byte big-endian integer after the version word.
NetworkPacket subtreeGetFlags::serializeReply(std::uint64_t flags) { return answer(kType, flags); }

}  // namespace tltocl
