// The namespace messages of the master catalogue: lookup, attributes,
// directory listing, creation, removal, renaming, snapshots, statistics and
// quotas. Builders and readers are pure and run on the calling thread.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/network_packet.h"

// Whether the user may access a node with the bits of `mask`.
namespace cltoma::access {
inline constexpr std::uint32_t kType = 404;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint8_t mask);
}  // namespace cltoma::access

namespace matocl::access {
inline constexpr std::uint32_t kType = 405;
inline constexpr std::string_view kName = "matocl::access";
// Status: any status but 0 raises VyrError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::access
