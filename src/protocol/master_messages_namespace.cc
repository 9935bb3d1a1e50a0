#include "protocol/master_messages_namespace.h"

#include "protocol/master_message_conventions.h"

NetworkPacket cltoma::access::serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                                        std::uint8_t mask) {
  return buildRequest(kType, inode, uid, gid, mask);
}

void matocl::access::deserialize(std::span<const std::uint8_t> packet) {
  MasterReply(packet, kType, kName).expectOk();
}
