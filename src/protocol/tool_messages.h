// The tool protocol: what the cluster's command-line tools send to the master
// proxy of this client (`tltocl::<name>`, version 0) and the replies the proxy
// builds for them (the request's type plus 1). Every other packet of a tool is
// passed to the master unread, so only the locally served requests are here.
//
// Readers take one whole packet whose type the caller has matched: they insist
// on version 0 ("expected packet version 0, got <v>") and apply the common
// limits of the wire (short and long payloads, vector and map counts,
// enumeration ranges). Reply builders size their packet once and write it
// exactly (protocol/packet_serialization.h). Status replies are version 0 and
// the status byte, followed by two texts for the object-storage-link
// requests; answers are version 1.
//
// Pure functions and plain values; any thread.

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vyr_status.h"
#include "protocol/master_messages_storage.h"
#include "protocol/network_packet.h"
#include "protocol/object_storage_link.h"
#include "protocol/serialization_enumerations.h"

namespace tltocl {

// Who a tool runs the request as; stored in the worker thread's request
// context before the request is served.
struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t pid = 0;

  std::uint64_t serializedSize() const { return 12; }
  void serialize(std::uint8_t*& destination) const;
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer);
  bool operator==(const Credentials&) const = default;
};

// One held lock as a tool sees it (41 bytes plus the path).
struct LockInfo {
  std::uint32_t inode = 0;
  std::string path;
  std::uint32_t sessionId = 0;
  // 0 when this client keeps no record of the owner.
  std::uint64_t owner = 0;
  std::uint32_t lockType = 0;
  std::uint64_t rangeStart = 0;
  std::uint64_t rangeEnd = 0;

  std::uint64_t serializedSize() const;
  void serialize(std::uint8_t*& destination) const;
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer);
  bool operator==(const LockInfo&) const = default;
};

// One open file as the master reports it (21 bytes plus the path); the three
// values are the master's.
struct OpenFileInfo {
  std::uint32_t inode = 0;
  std::string path;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;

  std::uint64_t serializedSize() const;
  void serialize(std::uint8_t*& destination) const;
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer);
  bool operator==(const OpenFileInfo&) const = default;
};

// The requests that carry only the credentials and a path.
struct PathRequest {
  Credentials credentials;
  std::string path;
};

// A header-only packet of type 0, answered in kind.
inline constexpr std::uint32_t kNopType = 0;
NetworkPacket nopReply();

// Version 0 and the status: the reply of `requestType` + 1.
NetworkPacket statusReply(std::uint32_t requestType, VyrStatus status);
// Version 0, the status and two texts: the status form of the
// object-storage-link requests.
NetworkPacket statusWithTextsReply(std::uint32_t requestType, VyrStatus status,
                                   std::string_view text, std::string_view detail);

namespace snapshot {
inline constexpr std::uint32_t kType = 10468;
struct Request {
  std::string source;
  std::string destination;
  Credentials credentials;
  bool flag = false;
};
Request deserialize(std::span<const std::uint8_t> packet);
}  // namespace snapshot

namespace exchangeData {
inline constexpr std::uint32_t kType = 14484;
struct Request {
  std::string lhsPath;
  std::string rhsPath;
  Credentials credentials;
};
Request deserialize(std::span<const std::uint8_t> packet);
}  // namespace exchangeData

namespace listLocks {
inline constexpr std::uint32_t kType = 14570;
PathRequest deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(const std::vector<LockInfo>& locks);
}  // namespace listLocks

namespace listOpenFiles {
inline constexpr std::uint32_t kType = 14572;
PathRequest deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(std::uint32_t sessionId, const std::vector<OpenFileInfo>& files);
}  // namespace listOpenFiles

namespace openFile {
inline constexpr std::uint32_t kType = 14574;
struct Request {
  Credentials credentials;
  std::string path;
  std::uint8_t mode = 0;
  std::uint32_t accessMask = 0;
  std::uint32_t shareMode = 0;
};
Request deserialize(std::span<const std::uint8_t> packet);
}  // namespace openFile

namespace subtreeSetSpecialIds {
inline constexpr std::uint32_t kType = 14576;
struct Request {
  Credentials credentials;
  std::string path;
  std::uint32_t value = 0;
  SpecialIdRole role{};
  std::vector<std::uint32_t> ids;
};
// A role other than 0 fails with SpecialIdRoleOutOfRangeException.
Request deserialize(std::span<const std::uint8_t> packet);
}  // namespace subtreeSetSpecialIds

namespace subtreeGetSpecialIds {
inline constexpr std::uint32_t kType = 14578;
struct Request {
  Credentials credentials;
  std::string path;
  std::uint32_t value = 0;
  SpecialIdRole role{};
};
Request deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(const std::vector<std::uint32_t>& ids);
}  // namespace subtreeGetSpecialIds

namespace setPermissions {
inline constexpr std::uint32_t kType = 14580;
struct Request {
  std::string path;
  Credentials credentials;
  std::vector<std::uint32_t> groups;
  // Everything after the groups; its own id list stays empty (the master
  // client sends `groups` in its place). Bit 0 of `value` asks for the whole
  // cached subtree to be dropped afterwards.
  PermissionBody change;
};
// A SugidClearMode above 6 or a PermissionType above 8 fails with the
// enumeration's exception.
Request deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(const std::array<std::uint32_t, 3>& values);
}  // namespace setPermissions

namespace createObjectStorageLink {
inline constexpr std::uint32_t kType = 14582;
struct Request {
  Credentials credentials;
  std::string path;
  std::uint64_t value = 0;
  ObjectStorageLink::AmazonS3Metadata metadata;
};
Request deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(const ObjectStorageLinkRecord& record);
}  // namespace createObjectStorageLink

namespace getObjectStorageLink {
inline constexpr std::uint32_t kType = 14584;
PathRequest deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(const ObjectStorageLinkRecord& record);
}  // namespace getObjectStorageLink

namespace deleteObjectStorageLink {
inline constexpr std::uint32_t kType = 14586;
struct Request {
  Credentials credentials;
  std::string path;
  std::uint64_t value = 0;
};
Request deserialize(std::span<const std::uint8_t> packet);
}  // namespace deleteObjectStorageLink

namespace findObjectStorageLinks {
inline constexpr std::uint32_t kType = 14588;
struct Request {
  Credentials credentials;
  std::string path;
  std::uint64_t value = 0;
  std::map<std::string, std::string> criteria;
};
Request deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(const std::vector<ObjectStorageLinkRecord>& records);
}  // namespace findObjectStorageLinks

namespace subtreeSetFlags {
inline constexpr std::uint32_t kType = 14590;
struct Request {
  Credentials credentials;
  std::string path;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
Request deserialize(std::span<const std::uint8_t> packet);
}  // namespace subtreeSetFlags

namespace subtreeGetFlags {
inline constexpr std::uint32_t kType = 14592;
PathRequest deserialize(std::span<const std::uint8_t> packet);
NetworkPacket serializeReply(std::uint64_t flags);
}  // namespace subtreeGetFlags

}  // namespace tltocl
