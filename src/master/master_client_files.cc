// The file, chunk and lock requests of the master client. None of them
// retries: the callers decide with isRetryableStatus.

#include "core/request_context.h"
#include "master/master_client.h"
#include "protocol/master_version_thresholds.h"

// Turns file, chunk and lock calls into messages for the master. A method that expects an answer
// hands request() a lambda that serializes the packet, the reply type to wait for and the
// deserializer whose result becomes the return value; acknowledgeRemoteMandatoryLocks goes through
// sendWithoutReply() instead. Where a message carries a uid and gid, the lambda reads them from
// the current RequestContext, so the caller's context must be set before the call. The master
// version is compared first where an older master lacks the message, and the method then falls
// back to another request or does nothing.
OpenedFile MasterClient::open(std::uint32_t inode, std::uint8_t mode, const SharingInfo& sharing) {
  // An older master knows no sharing restrictions: the plain open does all
  // the work and its failures carry its own text only.
  if (getMasterVersion() < kMasterWithSharingOpen) {
    // Two arguments select the overload below, so this is no recursion; the access mask and share
    // mode are dropped.
    return open(inode, mode);
  }
  return request(
      "open (with sharing info)",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::sharingOpen::serialize(inode, context.uid(), context.gid(), mode,
                                              sharing.accessMask, sharing.shareMode);
      },
      matocl::sharingOpen::kType, matocl::sharingOpen::deserialize);
}

OpenedFile MasterClient::open(std::uint32_t inode, std::uint8_t mode) {
  return request(
      "open",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::open::serialize(inode, context.uid(), context.gid(), mode);
      },
      matocl::open::kType, matocl::open::deserialize);
}

void MasterClient::close(std::uint32_t inode) {
  // On an older master the method returns normally with nothing sent, so a normal return does not
  // prove that the master has recorded the close. A master exactly at the threshold gets the
  // message.
  if (getMasterVersion() < kMasterWithRelease) {
    return;
  }
  request(
      "close", [&] { return cltoma::release::serialize(inode); }, matocl::release::kType,
      matocl::release::deserialize);
}

void MasterClient::updateInodeAccess(std::uint32_t inode, const SharingInfo& sharing) {
  // This is the same threshold as in the open with sharing info: a master that was never told the
  // access mask and share mode at open gets no update of them either.
  if (getMasterVersion() < kMasterWithSharingOpen) {
    return;
  }
  request(
      "updateInodeAccess",
      [&] { return cltoma::updateAccess::serialize(inode, sharing.accessMask, sharing.shareMode); },
      matocl::updateAccess::kType, matocl::updateAccess::deserialize);
}

ReadChunkAnswer MasterClient::readChunk(std::uint32_t inode, std::uint32_t chunkIndex) {
  return request(
      "readChunk", [&] { return cltoma::readChunk::serialize(inode, chunkIndex); },
      matocl::readChunk::kType, matocl::readChunk::deserialize);
}

WriteChunkAnswer MasterClient::writeChunk(std::uint32_t inode, std::uint32_t chunkIndex,
                                          std::uint32_t lockId, bool noMtimeUpdate) {
  return request(
      "writeChunk",
      [&] {
        // The serializer receives the master version, so a difference between versions is its
        // concern and no branch is needed here.
        return cltoma::writeChunk::serialize(getMasterVersion(), inode, chunkIndex, lockId,
                                             noMtimeUpdate);
      },
      matocl::writeChunk::kType, matocl::writeChunk::deserialize);
}

// The lock id and file length are passed on as the caller gives them; nothing here remembers the
// lockId of an earlier writeChunk, so the caller has to keep it.
void MasterClient::writeChunkEnd(std::uint64_t chunkId, std::uint32_t inode, std::uint32_t lockId,
                                 std::uint64_t fileLength, bool noMtimeUpdate) {
  request(
      "writeChunkEnd",
      [&] {
        // The serializer takes lockId before inode, the reverse of this method's parameters. Both
        // are 32-bit integers, so a swap would compile without an error.
        return cltoma::writeChunkEnd::serialize(getMasterVersion(), chunkId, lockId, inode,
                                                fileLength, noMtimeUpdate);
      },
      matocl::writeChunkEnd::kType, matocl::writeChunkEnd::deserialize);
}

TruncateResult MasterClient::truncate(std::uint32_t inode, bool opened, std::uint64_t length) {
  return request(
      "truncate",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::truncate::serialize(inode, opened, context.uid(), context.gid(), length);
      },
      matocl::truncate::kType, matocl::truncate::deserialize);
}

// Unlike truncate, this takes a lockId and returns nothing: the caller must supply the id, and a
// failure can reach it only as an exception.
void MasterClient::truncateEnd(std::uint32_t inode, std::uint64_t length, std::uint32_t lockId) {
  request(
      "truncateEnd",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::truncateEnd::serialize(inode, context.uid(), context.gid(), length, lockId);
      },
      matocl::truncateEnd::kType, matocl::truncateEnd::deserialize);
}

void MasterClient::exchangeData(std::uint32_t inode1, std::uint32_t inode2) {
  request(
      "exchangeData",
      [&] {
        const RequestContext& context = RequestContext::current();
        // Four 32-bit integers follow one another here, the two inodes before uid and gid; the
        // compiler cannot notice a wrong order.
        return cltoma::exchangeData::serialize(inode1, inode2, context.uid(), context.gid());
      },
      matocl::exchangeData::kType, matocl::exchangeData::deserialize);
}

std::vector<LockEntry> MasterClient::listLocks(std::uint32_t inode) {
  return request(
      "listLocks", [&] { return cltoma::listLocks::serialize(inode); }, matocl::listLocks::kType,
      matocl::listLocks::deserialize);
}

std::vector<OpenFileListEntry> MasterClient::listOpenFiles(std::uint32_t inode) {
  return request(
      "listOpenFiles", [&] { return cltoma::listOpenFiles::serialize(inode); },
      matocl::listOpenFiles::kType, matocl::listOpenFiles::deserialize);
}

void MasterClient::unlockFile(std::uint32_t inode) {
  request(
      "unlockFile", [&] { return cltoma::unlockFile::serialize(inode); }, matocl::unlockFile::kType,
      matocl::unlockFile::deserialize);
}

// The master's answer comes back as a VyrStatus, so the caller has to test it: a return without an
// exception does not yet mean that the ranges were accepted.
VyrStatus MasterClient::updateRangeLocks(std::uint32_t inode, bool nonBlocking,
                                         const std::vector<RangeLockEntry>& ranges) {
  return request(
      "updateRangeLocks",
      [&] { return cltoma::updateRangeLocks::serialize(inode, nonBlocking, ranges); },
      matocl::updateRangeLocks::kType, matocl::updateRangeLocks::deserialize);
}

// No reply is awaited, so returning says nothing about whether the master has handled the
// acknowledgement.
void MasterClient::acknowledgeRemoteMandatoryLocks(std::uint32_t inode, std::uint64_t changeId) {
  sendWithoutReply("acknowledgeRemoteMandatoryLocks", [&] {
    return cltoma::acknowledgeRemoteMandatoryLocks::serialize(inode, changeId);
  });
}
