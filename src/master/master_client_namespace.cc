// The namespace requests of the master client: permission checks, lookups,
// listings, creation, removal, renaming, attribute changes, statistics,
// quotas and the subscriptions to metadata changes.

#include <string>

#include "master/master_client.h"

std::uint32_t MasterClient::lookupSubfolder(Socket& socket) {
  // Follows symbolic links; sent for the mount itself, hence uid and gid 0.
  constexpr std::uint8_t kSubfolderLookupFlags = 0x05;
  constexpr std::uint32_t kRootInode = 1;
  return guarded("lookupRelativePath", [&] {
    const NetworkPacket reply = exchangeSync(
        socket,
        cltoma::lookupPath::serialize(kRootInode, config_.subfolder, kSubfolderLookupFlags, 0, 0),
        matocl::lookupPath::kType);
    return matocl::lookupPath::deserialize(reply.bytes()).inode;
  });
}
