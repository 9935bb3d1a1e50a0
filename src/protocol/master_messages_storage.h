// The master messages of object storage, subtrees and permissions. The
// object-storage reader of file data learns where a file's object lies and
// obtains credentials for it; the master proxy creates, fetches, deletes and
// lists object-storage links, reads and sets per-subtree flags and special
// IDs, and sets permissions for the cluster's command-line tools. The values
// that pass through for a tool are carried unchanged and given no meaning
// here. Builders and readers are pure and run on the calling thread.

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/network_packet.h"
#include "protocol/object_storage_link.h"
#include "protocol/serialization_enumerations.h"

// Where a file's object lies.
struct ObjectLocation {
  std::uint64_t size = 0;  // bytes
  std::string objectKey;   // the object's key in its bucket
  // The name under which its credentials are asked for.
  std::string accessName;

  bool operator==(const ObjectLocation&) const = default;
};

// The credentials of one access name, refreshed before they expire. They
// hold a secret: never log or show them.
struct AwsS3AccessInfo {
  std::string bucket;
  std::string region;
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  std::uint64_t expiry = 0;  // milliseconds

  bool operator==(const AwsS3AccessInfo&) const = default;
};

// One link as the master answers for it; the proxy hands all four values to
// the tool unchanged.
struct ObjectStorageLinkRecord {
  std::string text;
  ObjectStorageLink link;
  std::uint64_t value1 = 0;
  std::uint64_t value2 = 0;
};

// The permissions a tool sets, carried unchanged.
struct PermissionBody {
  std::vector<std::uint32_t> ids;
  std::uint64_t value = 0;
  std::uint8_t byte = 0;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  std::uint32_t word3 = 0;
  std::vector<std::tuple<std::uint64_t, PermissionType, std::uint32_t, std::uint32_t>> entries;
  std::vector<std::tuple<std::uint64_t, PermissionType, std::uint32_t>> shortEntries;

  bool operator==(const PermissionBody&) const = default;
};

template <>
struct WireCodec<ObjectStorageLinkRecord> {
  static std::uint64_t size(const ObjectStorageLinkRecord& value) {
    return serializedSize(value.text, value.link, value.value1, value.value2);
  }
  static void write(std::uint8_t*& destination, const ObjectStorageLinkRecord& value) {
    serialize(destination, value.text, value.link, value.value1, value.value2);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   ObjectStorageLinkRecord& value) {
    deserialize(source, bytesLeftInBuffer, value.text, value.link, value.value1, value.value2);
  }
};

template <>
struct WireCodec<PermissionBody> {
  static std::uint64_t size(const PermissionBody& value) {
    return serializedSize(value.ids, value.value, value.byte, value.word1, value.word2, value.word3,
                          value.entries, value.shortEntries);
  }
  static void write(std::uint8_t*& destination, const PermissionBody& value) {
    serialize(destination, value.ids, value.value, value.byte, value.word1, value.word2,
              value.word3, value.entries, value.shortEntries);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   PermissionBody& value) {
    deserialize(source, bytesLeftInBuffer, value.ids, value.value, value.byte, value.word1,
                value.word2, value.word3, value.entries, value.shortEntries);
  }
};

// The object of a file held in object storage.
namespace cltoma::readObject {
inline constexpr std::uint32_t kType = 4636;
NetworkPacket serialize(std::uint32_t inode);
}  // namespace cltoma::readObject

namespace matocl::readObject {
inline constexpr std::uint32_t kType = 4637;
inline constexpr std::string_view kName = "matocl::readObject";
// Version 0: VyrError with its status; any other version is the answer.
ObjectLocation deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::readObject

namespace cltoma::getObjectStorageLinkAccess {
inline constexpr std::uint32_t kType = 4634;
NetworkPacket serialize(std::string_view accessName);
}  // namespace cltoma::getObjectStorageLinkAccess

namespace matocl::getObjectStorageLinkAccess {
inline constexpr std::uint32_t kType = 4635;
inline constexpr std::string_view kName = "matocl::getObjectStorageLinkAccess";
// Version 0: VyrDetailedError. Version 1: the credentials. A version above 1
// raises VyrError "Operation not supported" (39), whatever the type.
AwsS3AccessInfo deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::getObjectStorageLinkAccess

namespace cltoma::createObjectStorageLink {
inline constexpr std::uint32_t kType = 4624;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint64_t value, const ObjectStorageLink::AmazonS3Metadata& metadata);
}  // namespace cltoma::createObjectStorageLink

namespace matocl::createObjectStorageLink {
inline constexpr std::uint32_t kType = 4625;
inline constexpr std::string_view kName = "matocl::createObjectStorageLink";
// Version 0: VyrDetailedError, whatever the status; any other version is the
// link.
ObjectStorageLinkRecord deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::createObjectStorageLink

namespace cltoma::getObjectStorageLink {
inline constexpr std::uint32_t kType = 4626;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid);
}  // namespace cltoma::getObjectStorageLink

namespace matocl::getObjectStorageLink {
inline constexpr std::uint32_t kType = 4627;
inline constexpr std::string_view kName = "matocl::getObjectStorageLink";
// As matocl::createObjectStorageLink.
ObjectStorageLinkRecord deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::getObjectStorageLink

namespace cltoma::deleteObjectStorageLink {
inline constexpr std::uint32_t kType = 4628;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint64_t value);
}  // namespace cltoma::deleteObjectStorageLink

namespace matocl::deleteObjectStorageLink {
inline constexpr std::uint32_t kType = 4629;
inline constexpr std::string_view kName = "matocl::deleteObjectStorageLink";
// Status with texts: any status but 0 raises VyrDetailedError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::deleteObjectStorageLink

namespace cltoma::findObjectStorageLinks {
inline constexpr std::uint32_t kType = 4630;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint64_t value, const std::map<std::string, std::string>& criteria);
}  // namespace cltoma::findObjectStorageLinks

namespace matocl::findObjectStorageLinks {
inline constexpr std::uint32_t kType = 4631;
inline constexpr std::string_view kName = "matocl::findObjectStorageLinks";
// Version 0: VyrDetailedError, whatever the status; any other version is the
// list of links.
std::vector<ObjectStorageLinkRecord> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::findObjectStorageLinks

namespace cltoma::subtreeSetFlags {
inline constexpr std::uint32_t kType = 4638;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint64_t firstValue, std::uint64_t secondValue);
}  // namespace cltoma::subtreeSetFlags

namespace matocl::subtreeSetFlags {
inline constexpr std::uint32_t kType = 4639;
inline constexpr std::string_view kName = "matocl::subtreeSetFlags";
// Status: any status but 0 raises VyrError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::subtreeSetFlags

namespace cltoma::subtreeGetFlags {
inline constexpr std::uint32_t kType = 4640;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid);
}  // namespace cltoma::subtreeGetFlags

namespace matocl::subtreeGetFlags {
inline constexpr std::uint32_t kType = 4641;
inline constexpr std::string_view kName = "matocl::subtreeGetFlags";
// Version 0: VyrError with its status; any other version is the flags.
std::uint64_t deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::subtreeGetFlags

namespace cltoma::subtreeSetSpecialIds {
inline constexpr std::uint32_t kType = 4596;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint32_t value, SpecialIdRole role,
                        const std::vector<std::uint32_t>& ids);
}  // namespace cltoma::subtreeSetSpecialIds

namespace matocl::subtreeSetSpecialIds {
inline constexpr std::uint32_t kType = 4597;
inline constexpr std::string_view kName = "matocl::subtreeSetSpecialIds";
// Status: any status but 0 raises VyrError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::subtreeSetSpecialIds

namespace cltoma::subtreeGetSpecialIds {
inline constexpr std::uint32_t kType = 4598;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint32_t value, SpecialIdRole role);
}  // namespace cltoma::subtreeGetSpecialIds

namespace matocl::subtreeGetSpecialIds {
inline constexpr std::uint32_t kType = 4599;
inline constexpr std::string_view kName = "matocl::subtreeGetSpecialIds";
// Version 0: VyrError with its status; any other version is the IDs.
std::vector<std::uint32_t> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::subtreeGetSpecialIds

// Carries the user but not the group.
namespace cltoma::setPermissions {
inline constexpr std::uint32_t kType = 4620;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, const PermissionBody& body);
}  // namespace cltoma::setPermissions

namespace matocl::setPermissions {
inline constexpr std::uint32_t kType = 4621;
inline constexpr std::string_view kName = "matocl::setPermissions";
// Version 0: VyrError with its status; any other version is three values
// returned to the tool.
std::array<std::uint32_t, 3> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::setPermissions
