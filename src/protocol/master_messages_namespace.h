// The namespace messages of the master catalogue: lookup, attributes,
// directory listing, creation, removal, renaming, snapshots, statistics and
// quotas. Each request's `serialize` builds the whole packet with the
// placeholder message ID; each reply's `deserialize` checks the reply's type
// and form and returns the answer, raising VyrError for a status form as its
// comment says. The user and group of a request are the caller's (from the
// request context in the master client). All functions are pure and run on the
// calling thread.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "protocol/network_packet.h"
#include "protocol/serialization_enumerations.h"
#include "protocol/serialization_primitives.h"
#include "protocol/serialization_records.h"

// The volume statistics of matocl::fsStats; the last three values are kept as
// they came, not interpreted.
struct VyrVolumeStats {
  std::uint64_t totalSpace = 0;      // bytes
  std::uint64_t availableSpace = 0;  // bytes
  std::uint64_t value3 = 0;
  std::uint64_t value4 = 0;
  std::uint32_t value5 = 0;

  bool operator==(const VyrVolumeStats&) const = default;
};

// A node that a request found, created or moved.
struct NodeResult {
  std::uint32_t inode = 0;
  Attributes attributes;

  bool operator==(const NodeResult&) const = default;
};

// A looked-up node; `name` is the name as the master stores it, empty when
// the master's answer does not carry it.
struct LookupResult {
  std::uint32_t inode = 0;
  Attributes attributes;
  std::string name;

  bool operator==(const LookupResult&) const = default;
};

// The answer of cltoma::rename: the moved node and both parent directories
// after the move.
struct RenameResult {
  NodeResult node;
  Attributes sourceParentAttributes;
  Attributes destinationParentAttributes;

  bool operator==(const RenameResult&) const = default;
};

// The quota of one owner; the owner and values 1 to 4 are kept, not
// interpreted.
struct QuotaInformation {
  QuotaOwnerType ownerType = QuotaOwnerType::kUser;
  std::uint32_t owner = 0;
  std::uint64_t value1 = 0;
  std::uint64_t value2 = 0;
  std::uint64_t value3 = 0;
  std::uint64_t value4 = 0;
  std::uint64_t sizeLimit = 0;  // bytes; 0 = no limit
  std::uint64_t usedSize = 0;   // bytes

  bool operator==(const QuotaInformation&) const = default;
};

template <>
struct WireCodec<QuotaInformation> {
  static constexpr std::uint64_t size(const QuotaInformation&) { return 1 + 4 + 6 * 8; }
  static void write(std::uint8_t*& destination, const QuotaInformation& value) {
    serialize(destination, value.ownerType, value.owner, value.value1, value.value2, value.value3,
              value.value4, value.sizeLimit, value.usedSize);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   QuotaInformation& value) {
    deserialize(source, bytesLeftInBuffer, value.ownerType, value.owner, value.value1, value.value2,
                value.value3, value.value4, value.sizeLimit, value.usedSize);
  }
};

// The values of cltoma::setattr after the user and group. `setMask` tells
// which apply: 32 applies newMtime and 64 newAtime; the other bits are the
// caller's.
struct AttributeChanges {
  std::uint8_t setMask = 0;
  std::uint16_t newMode = 0;
  std::uint32_t newUid = 0;
  std::uint32_t newGid = 0;
  std::uint32_t newAtime = 0;  // seconds since 1970
  std::uint32_t newMtime = 0;  // seconds since 1970
  SugidClearMode sugidClearMode{};
};

namespace cltoma::fsStats {
inline constexpr std::uint32_t kType = 402;
NetworkPacket serialize();
}  // namespace cltoma::fsStats

namespace matocl::fsStats {
inline constexpr std::uint32_t kType = 403;
inline constexpr std::string_view kName = "matocl::fsStats";
// Answer only: a status reply fails while decoding.
VyrVolumeStats deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::fsStats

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

namespace cltoma::setattr {
inline constexpr std::uint32_t kType = 410;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        const AttributeChanges& changes);
}  // namespace cltoma::setattr

namespace matocl::setattr {
inline constexpr std::uint32_t kType = 411;
inline constexpr std::string_view kName = "matocl::setattr";
// The node's attributes after the change; the status form raises VyrError
// whatever its status.
Attributes deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::setattr

// Removal of a directory entry from masters older than 5.0.1: unlink 420,
// rmdir 422.
namespace cltoma::unlinkLegacy {
inline constexpr std::uint32_t kType = 420;
// VyrError 53 when the name has more than 255 bytes.
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint32_t uid,
                        std::uint32_t gid);
}  // namespace cltoma::unlinkLegacy

namespace matocl::unlinkLegacy {
inline constexpr std::uint32_t kType = 421;
inline constexpr std::string_view kName = "matocl::unlinkLegacy";
// Status: any status but 0 raises VyrError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::unlinkLegacy

namespace cltoma::rmdirLegacy {
inline constexpr std::uint32_t kType = 422;
// VyrError 53 when the name has more than 255 bytes.
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint32_t uid,
                        std::uint32_t gid);
}  // namespace cltoma::rmdirLegacy

namespace matocl::rmdirLegacy {
inline constexpr std::uint32_t kType = 423;
inline constexpr std::string_view kName = "matocl::rmdirLegacy";
// Status: any status but 0 raises VyrError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::rmdirLegacy

// Renaming on masters older than 5.4.6.
namespace cltoma::renameLegacy {
inline constexpr std::uint32_t kType = 424;
// VyrError 53 when either name has more than 255 bytes.
NetworkPacket serialize(std::uint32_t sourceParentInode, std::string_view sourceName,
                        std::uint32_t destinationParentInode, std::string_view destinationName,
                        std::uint32_t uid, std::uint32_t gid);
}  // namespace cltoma::renameLegacy

namespace matocl::renameLegacy {
inline constexpr std::uint32_t kType = 425;
inline constexpr std::string_view kName = "matocl::renameLegacy";
// The moved node; the status form raises VyrError whatever its status.
NodeResult deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::renameLegacy

namespace cltoma::getDir {
inline constexpr std::uint32_t kType = 428;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid);
}  // namespace cltoma::getDir

namespace matocl::getDir {
inline constexpr std::uint32_t kType = 429;
inline constexpr std::string_view kName = "matocl::getDir";
// The entries in the master's order. An answer of the message ID alone is an
// empty listing; the status form (header length 5) raises VyrError whatever
// its status.
tarvelo_vector<DirectoryEntry> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::getDir

namespace cltoma::makeSnapshot {
inline constexpr std::uint32_t kType = 468;
// VyrError 53 when the destination name has more than 255 bytes. `flags` are
// passed through from the tool that asked.
NetworkPacket serialize(std::uint32_t sourceInode, std::uint32_t destinationParentInode,
                        std::string_view destinationName, std::uint32_t uid, std::uint32_t gid,
                        std::uint8_t flags);
}  // namespace cltoma::makeSnapshot

namespace matocl::makeSnapshot {
inline constexpr std::uint32_t kType = 469;
inline constexpr std::string_view kName = "matocl::makeSnapshot";
// Status: any status but 0 raises VyrError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::makeSnapshot

namespace cltoma::mknod {
inline constexpr std::uint32_t kType = 1416;
// VyrError 53 when the name has more than 255 bytes. `type` is the node type
// letter ('f' for a regular file).
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint8_t type,
                        std::uint16_t mode, std::uint16_t umask, std::uint32_t uid,
                        std::uint32_t gid, std::uint32_t rdev);
}  // namespace cltoma::mknod

namespace matocl::mknod {
inline constexpr std::uint32_t kType = 1417;
inline constexpr std::string_view kName = "matocl::mknod";
// Version 1: the new node. Any other version is the status form (confirmed as
// version 0), which raises VyrError whatever its status.
NodeResult deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::mknod

namespace cltoma::mkdir {
inline constexpr std::uint32_t kType = 1418;
// VyrError 53 when the name has more than 255 bytes.
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint16_t mode,
                        std::uint16_t umask, std::uint32_t uid, std::uint32_t gid, bool copySetGid);
}  // namespace cltoma::mkdir

namespace matocl::mkdir {
inline constexpr std::uint32_t kType = 1419;
inline constexpr std::string_view kName = "matocl::mkdir";
// As matocl::mknod.
NodeResult deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::mkdir

namespace cltoma::getQuota {
inline constexpr std::uint32_t kType = 1541;
NetworkPacket serialize(std::uint32_t uid, std::uint32_t gid, std::uint32_t inode,
                        QuotaOwnerType ownerType);
}  // namespace cltoma::getQuota

namespace matocl::getQuota {
inline constexpr std::uint32_t kType = 1542;
inline constexpr std::string_view kName = "matocl::getQuota";
// Version 1: the entries as listed. Any other version is the status form
// (confirmed as version 0), which raises VyrError whatever its status.
std::vector<QuotaInformation> deserialize(std::span<const std::uint8_t> packet);
// The one entry that an answer must hold; MasterClientException "Expected
// exactly one QuotaInformation entry, but got <count>" otherwise. Kept apart
// from decoding: a wrong count is not a malformed reply.
QuotaInformation onlyEntry(std::vector<QuotaInformation> entries);
}  // namespace matocl::getQuota

namespace cltoma::lookupPath {
inline constexpr std::uint32_t kType = 4407;
// The lookup flags for a lookup mode (0, 1 or 2) and case flag: mode 0 gives
// 0, mode 2 gives 5, any other mode 4; 2 is added when case-insensitive
// matching is asked for and the master supports it.
std::uint8_t lookupFlags(std::uint8_t mode, bool caseInsensitive, VyrVersion master);
// The lookup mode of a lookup from the root of the mount: 0 with masters that
// take it, the configured mode with older ones.
std::uint8_t rootLookupMode(std::uint8_t configuredMode, VyrVersion master);
// `path` is one or more components separated by "/", resolved from
// `parentInode`.
NetworkPacket serialize(std::uint32_t parentInode, std::string_view path, std::uint8_t lookupFlags,
                        std::uint32_t uid, std::uint32_t gid);
}  // namespace cltoma::lookupPath

namespace matocl::lookupPath {
inline constexpr std::uint32_t kType = 4408;
inline constexpr std::string_view kName = "matocl::lookupPath";
// Version 2: inode, attributes and stored name; version 1: inode and
// attributes. Any other version is the status form (confirmed as version 0),
// which raises VyrError whatever its status.
LookupResult deserialize(std::span<const std::uint8_t> packet);
// The same, except that a status form with a status other than 0 is returned
// instead of raised, `result` left as it was: a name that does not exist,
// which every create looks up first, costs no exception. 0 for an answer.
VyrStatus deserializeOrStatus(std::span<const std::uint8_t> packet, LookupResult& result);
}  // namespace matocl::lookupPath

// Whether removing an entry would be allowed; the layout of cltoma::unlink.
namespace cltoma::canUnlink {
inline constexpr std::uint32_t kType = 4420;
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint32_t uid,
                        std::uint32_t gid);
}  // namespace cltoma::canUnlink

namespace matocl::canUnlink {
inline constexpr std::uint32_t kType = 4421;
inline constexpr std::string_view kName = "matocl::canUnlink";
// Status, returned and never raised.
VyrStatus deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::canUnlink

namespace cltoma::canRmdir {
inline constexpr std::uint32_t kType = 4422;
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint32_t uid,
                        std::uint32_t gid);
}  // namespace cltoma::canRmdir

namespace matocl::canRmdir {
inline constexpr std::uint32_t kType = 4423;
inline constexpr std::string_view kName = "matocl::canRmdir";
// Status, returned and never raised.
VyrStatus deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::canRmdir

namespace cltoma::unlink {
inline constexpr std::uint32_t kType = 4424;
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint32_t uid,
                        std::uint32_t gid);
}  // namespace cltoma::unlink

namespace matocl::unlink {
inline constexpr std::uint32_t kType = 4425;
inline constexpr std::string_view kName = "matocl::unlink";
// Version 1: the parent directory's attributes after the removal. Any other
// version is the status form (confirmed as version 0): status 0 is success
// without attributes, any other raises VyrError.
std::optional<Attributes> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::unlink

namespace cltoma::rmdir {
inline constexpr std::uint32_t kType = 4426;
NetworkPacket serialize(std::uint32_t parentInode, std::string_view name, std::uint32_t uid,
                        std::uint32_t gid);
}  // namespace cltoma::rmdir

namespace matocl::rmdir {
inline constexpr std::uint32_t kType = 4427;
inline constexpr std::string_view kName = "matocl::rmdir";
// As matocl::unlink.
std::optional<Attributes> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::rmdir

namespace cltoma::rename {
inline constexpr std::uint32_t kType = 4428;
// Both names travel as strings without a length limit, but a destination name
// of more than 255 bytes is refused with VyrError 53 whichever form the master
// takes.
NetworkPacket serialize(std::uint32_t sourceParentInode, std::string_view sourceName,
                        std::uint32_t destinationParentInode, std::string_view destinationName,
                        std::uint32_t uid, std::uint32_t gid);
}  // namespace cltoma::rename

namespace matocl::rename {
inline constexpr std::uint32_t kType = 4429;
inline constexpr std::string_view kName = "matocl::rename";
// Version 1: the moved node and both parents. Any other version is the status
// form (confirmed as version 0), which raises VyrError whatever its status.
RenameResult deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::rename
