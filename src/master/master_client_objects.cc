// The object-storage, subtree and tool requests of the master client. The
// values that a tool passes through them are carried unchanged; uid and gid
// come from the calling thread's request context, which the master proxy
// fills with the tool's.

#include "core/request_context.h"
#include "master/master_client.h"
#include "protocol/master_request.h"

// Sends requests about object-storage links, subtree flags and ids, permissions and snapshots, and
// passes on ready-made packets from tools. The typed methods serialize their arguments inside a
// lambda given to request(), which returns the deserialized reply. forward() works on raw packets
// instead: it uses the connection directly and swaps the message id on the way out and back. The
// methods keep no state between calls.
ObjectStorageLinkRecord MasterClient::createObjectStorageLink(
    std::uint32_t inode, std::uint64_t value, const ObjectStorageLink::AmazonS3Metadata& metadata) {
  return request(
      "createObjectStorageLink",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::createObjectStorageLink::serialize(inode, context.uid(), context.gid(),
                                                          value, metadata);
      },
      matocl::createObjectStorageLink::kType, matocl::createObjectStorageLink::deserialize);
}

ObjectStorageLinkRecord MasterClient::getObjectStorageLink(std::uint32_t inode) {
  return request(
      "getObjectStorageLink",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::getObjectStorageLink::serialize(inode, context.uid(), context.gid());
      },
      matocl::getObjectStorageLink::kType, matocl::getObjectStorageLink::deserialize);
}

// value is sent along with the inode, so the caller has to supply the one it means; this method
// does not look it up with getObjectStorageLink.
void MasterClient::deleteObjectStorageLink(std::uint32_t inode, std::uint64_t value) {
  request(
      "deleteObjectStorageLink",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::deleteObjectStorageLink::serialize(inode, context.uid(), context.gid(),
                                                          value);
      },
      matocl::deleteObjectStorageLink::kType, matocl::deleteObjectStorageLink::deserialize);
}

// Returns a list, so a caller must be ready for none or several records, unlike
// getObjectStorageLink with its single one.
std::vector<ObjectStorageLinkRecord> MasterClient::findObjectStorageLinks(
    std::uint32_t inode, std::uint64_t value, const std::map<std::string, std::string>& criteria) {
  return request(
      "findObjectStorageLinks",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::findObjectStorageLinks::serialize(inode, context.uid(), context.gid(), value,
                                                         criteria);
      },
      matocl::findObjectStorageLinks::kType, matocl::findObjectStorageLinks::deserialize);
}

// Keyed by accessId alone: neither an inode nor the caller's uid and gid is part of the message.
AwsS3AccessInfo MasterClient::getObjectStorageLinkAccess(std::string_view accessId) {
  return request(
      "getObjectStorageLinkAccess",
      [&] { return cltoma::getObjectStorageLinkAccess::serialize(accessId); },
      matocl::getObjectStorageLinkAccess::kType, matocl::getObjectStorageLinkAccess::deserialize);
}

// Sends no uid or gid, so the request context has no influence on what is asked.
ObjectLocation MasterClient::readObject(std::uint32_t inode) {
  return request(
      "readObject", [&] { return cltoma::readObject::serialize(inode); }, matocl::readObject::kType,
      matocl::readObject::deserialize);
}

std::uint64_t MasterClient::subtreeGetFlags(std::uint32_t inode) {
  return request(
      "subtreeGetFlags",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::subtreeGetFlags::serialize(inode, context.uid(), context.gid());
      },
      matocl::subtreeGetFlags::kType, matocl::subtreeGetFlags::deserialize);
}

// first and second are both 64-bit and keep their order down to the serializer; exchanging them
// would compile and send a different request.
void MasterClient::subtreeSetFlags(std::uint32_t inode, std::uint64_t first, std::uint64_t second) {
  request(
      "subtreeSetFlags",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::subtreeSetFlags::serialize(inode, context.uid(), context.gid(), first,
                                                  second);
      },
      matocl::subtreeSetFlags::kType, matocl::subtreeSetFlags::deserialize);
}

std::vector<std::uint32_t> MasterClient::subtreeGetSpecialIds(std::uint32_t inode,
                                                              std::uint32_t value,
                                                              SpecialIdRole role) {
  return request(
      "subtreeGetSpecialIds",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::subtreeGetSpecialIds::serialize(inode, context.uid(), context.gid(), value,
                                                       role);
      },
      matocl::subtreeGetSpecialIds::kType, matocl::subtreeGetSpecialIds::deserialize);
}

// ids is sent as one list with the value and role it belongs to. An empty list is not filtered out
// here; it is sent like any other.
void MasterClient::subtreeSetSpecialIds(std::uint32_t inode, std::uint32_t value,
                                        SpecialIdRole role, const std::vector<std::uint32_t>& ids) {
  request(
      "subtreeSetSpecialIds",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::subtreeSetSpecialIds::serialize(inode, context.uid(), context.gid(), value,
                                                       role, ids);
      },
      matocl::subtreeSetSpecialIds::kType, matocl::subtreeSetSpecialIds::deserialize);
}

std::array<std::uint32_t, 3> MasterClient::setPermissions(std::uint32_t inode,
                                                          const std::vector<std::uint32_t>& groups,
                                                          const PermissionBody& change) {
  return request(
      "setPermissions",
      [&] {
        // The caller's body is const, so a copy is changed. Its ids are replaced, not extended:
        // with change.ids {7} and groups {100, 200} the message holds {100, 200}, and with empty
        // groups it holds none.
        PermissionBody body = change;
        body.ids = groups;
        // Only the uid of the request context is sent here, without the gid that the neighbouring
        // requests add.
        return cltoma::setPermissions::serialize(inode, RequestContext::current().uid(), body);
      },
      matocl::setPermissions::kType, matocl::setPermissions::deserialize);
}

void MasterClient::makeSnapshot(std::uint32_t dstParent, std::string_view dstName,
                                std::uint32_t src, std::uint8_t flag) {
  request(
      "makeSnapshot",
      [&] {
        const RequestContext& context = RequestContext::current();
        // The source goes first in the message though it is the third parameter here: for
        // dstParent 3 and src 7 the serializer receives 7, then 3. Both have the same type, so the
        // compiler would accept the wrong order.
        return cltoma::makeSnapshot::serialize(src, dstParent, dstName, context.uid(),
                                               context.gid(), flag);
      },
      matocl::makeSnapshot::kType, matocl::makeSnapshot::deserialize);
}

// Sends a tool's packet without interpreting its contents and returns the raw reply, so an error
// status inside the reply is left for the tool to read. There is no guarded() around it:
// exceptions from the connection reach the caller as they are.
NetworkPacket MasterClient::forward(NetworkPacket packet) {
  // A tool's request carries 0; any other value would be matched with
  // another request's reply.
  if (getMessageId(packet) != 0) {
    // Thrown before the packet is altered or sent, so a rejected request does not touch the
    // connection.
    throw MasterClientException("trying to forward a packet with a non-zero message ID");
  }
  // This must come before the next line, which moves the packet away.
  setMessageId(packet, kPlaceholderMessageId);
  MasterResponse response = connection_->sendAndReceive(std::move(packet), 0);
  // The tool sent id 0 and gets 0 back, so the id used on the shared connection stays hidden from
  // it.
  setMessageId(response.packet, 0);
  // The move is needed because a member of a local object is not moved implicitly on return;
  // without it the packet would be copied, if it can be copied at all.
  return std::move(response.packet);
}
