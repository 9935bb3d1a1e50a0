/*
 * Encodes the client's chunk, truncate and I/O limit requests to the master and decodes the
 * replies. The write requests choose their version from the master's through writeLockVersion; the
 * other builders send a fixed one. Readers list the fields in wire order, so reordering the
 * arguments changes what is decoded. A write or truncate spans two exchanges, and the lock id from
 * the first reply is passed by the caller into the closing request.
 */
#include "protocol/master_messages_chunks.h"

#include "protocol/master_message_conventions.h"

namespace {

// The version of the write-lock messages that a master takes; version 1 adds
// the disable-mtime flag.
std::uint32_t writeLockVersion(VyrVersion masterVersion) {
  // Shared by writeChunk and writeChunkEnd, so both ends of one write use the same form for a
  // given master.
  return masterVersion >= kMasterWithWriteChunkVersion1 ? 1 : 0;
}

}  // namespace

NetworkPacket cltoma::readChunk::serialize(std::uint32_t inode, std::uint32_t chunkIndex) {
  return buildVersionedRequest(kType, 0, inode, chunkIndex);
}

ReadChunkAnswer matocl::readChunk::deserialize(std::span<const std::uint8_t> packet) {
  // Read because it comes first on the wire, then dropped; a caller that matches replies by
  // message ID must get it elsewhere.
  std::uint32_t messageId = 0;
  ReadChunkAnswer answer;
  ChunkLocationInfo& chunk = answer.chunk;
  // A version 0 reply carries a status in place of these fields and is raised, so a returned
  // answer was filled from the wire.
  MasterReply(packet, kType, kName)
      .readStatusElseAnswer(1, messageId, answer.fileLength, chunk.chunkId, chunk.chunkVersion,
                            chunk.locations);
  return answer;
}

NetworkPacket cltoma::writeChunk::serialize(VyrVersion masterVersion, std::uint32_t inode,
                                            std::uint32_t chunkIndex, std::uint32_t lockId,
                                            bool disableMtime) {
  const std::uint32_t version = writeLockVersion(masterVersion);
  if (version == 0) {
    // The older form has no field for `disableMtime`, so the caller's choice is silently left out.
    return buildVersionedRequest(kType, version, inode, chunkIndex, lockId);
  }
  return buildVersionedRequest(kType, version, inode, chunkIndex, lockId, disableMtime);
}

WriteChunkAnswer matocl::writeChunk::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  WriteChunkAnswer answer;
  ChunkLocationInfo& chunk = answer.chunk;
  // Unlike in readChunk's reply, the lock id stands between the chunk version and the locations.
  MasterReply(packet, kType, kName)
      .readStatusElseAnswer(1, messageId, answer.fileLength, chunk.chunkId, chunk.chunkVersion,
                            answer.lockId, chunk.locations);
  return answer;
}

NetworkPacket cltoma::writeChunkEnd::serialize(VyrVersion masterVersion, std::uint64_t chunkId,
                                               std::uint32_t lockId, std::uint32_t inode,
                                               std::uint64_t fileLength, bool disableMtime) {
  const std::uint32_t version = writeLockVersion(masterVersion);
  if (version == 0) {
    // As in writeChunk, `disableMtime` is not sent to a master that takes version 0.
    return buildVersionedRequest(kType, version, chunkId, lockId, inode, fileLength);
  }
  return buildVersionedRequest(kType, version, chunkId, lockId, inode, fileLength, disableMtime);
}

void matocl::writeChunkEnd::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}

NetworkPacket cltoma::truncate::serialize(std::uint32_t inode, bool opened, std::uint32_t uid,
                                          std::uint32_t gid, std::uint64_t length) {
  return buildVersionedRequest(kType, 0, inode, opened, uid, gid, length);
}

TruncateResult matocl::truncate::deserialize(std::span<const std::uint8_t> packet) {
  const MasterReply reply(packet, kType, kName);
  std::uint32_t messageId = 0;
  TruncateResult result;
  // The version tells how the truncate went: 1 is an answer with attributes, 2 an answer with the
  // current length and a lock id for truncateEnd, and the rest is a status.
  switch (reply.version()) {
    case 1: {
      Attributes attributes;
      reply.readVersion(1, messageId, attributes);
      // The attributes are decoded but not passed on, so the result keeps its default values.
      return result;
    }
    case 2:
      reply.readVersion(2, messageId, result.currentFileLength, result.lockId);
      return result;
    default:
      // Nothing is returned after this call, so it has to leave by throwing.
      reply.raiseStatus();
  }
}

NetworkPacket cltoma::truncateEnd::serialize(std::uint32_t inode, std::uint32_t uid,
                                             std::uint32_t gid, std::uint64_t length,
                                             std::uint32_t lockId) {
  return buildVersionedRequest(kType, 0, inode, uid, gid, length, lockId);
}

void matocl::truncateEnd::deserialize(std::span<const std::uint8_t> packet) {
  const MasterReply reply(packet, kType, kName);
  // The status form is handled first; any other version must then be 1, which readVersion
  // confirms.
  if (reply.version() == 0) {
    reply.raiseStatus();
  }
  std::uint32_t messageId = 0;
  Attributes attributes;
  reply.readVersion(1, messageId, attributes);
}

IoLimitsConfig matocl::iolimitsConfig::deserialize(std::span<const std::uint8_t> packet) {
  IoLimitsConfig config;
  // The fields start with the flags: this message has no message ID to read before them.
  MasterReply(packet, kType, kName).readVersion(1, config.flags, config.groups);
  return config;
}

NetworkPacket cltoma::iolimit::serialize(std::uint32_t uid, std::uint32_t gid,
                                         std::string_view group, std::uint64_t requestedBytes) {
  // The variable's type sets its width on the wire, so it must stay 64 bits; a plain literal 0
  // would be an int.
  const std::uint64_t reserved = 0;
  return buildVersionedRequest(kType, 1, uid, gid, reserved, group, requestedBytes);
}

IoLimitGrant matocl::iolimit::deserialize(std::span<const std::uint8_t> packet) {
  std::uint32_t messageId = 0;
  IoLimitGrant grant;
  // No status form is accepted here: a version other than 1 is a failure.
  MasterReply(packet, kType, kName)
      .readVersion(1, messageId, grant.firstValue, grant.grantedBytes, grant.validity, grant.window,
                   grant.retryAfter);
  return grant;
}
