// The small packets that the master connection exchanges around a session:
// the keep-alive, the question for a server's information, the TLS start and
// end markers, the chunk size, the list of chunkservers, the closing and
// refreshing forms of the registration and the answer to a demotion notice.
//
// None of them carries a message ID: they are sent on a connection before its
// session exists or without waiting for a reply, and their replies are
// recognised by their type. Builders and readers are pure and run on the
// calling thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_address.h"
#include "core/version.h"
#include "core/vyr_status.h"
#include "protocol/network_packet.h"
#include "protocol/serialization_enumerations.h"
#include "protocol/serialization_primitives.h"

// The keep-alive packet, sent both ways: the 8-byte header alone.
inline constexpr std::uint32_t kNopPacketType = 0;
NetworkPacket makeNopPacket();

// The markers around a registration sent inside TLS: the header and the
// version word 0. The start goes in plain text before the handshake, the end
// inside TLS after the registration reply; neither has a reply.
inline constexpr std::uint32_t kTlsStartPacketType = 4402;
inline constexpr std::uint32_t kTlsEndPacketType = 4403;
NetworkPacket makeTlsStartPacket();
NetworkPacket makeTlsEndPacket();

// Asks a metadata server on a fresh connection for its information (the
// reply belongs to the master session): the header alone.
namespace cltoma::info {
inline constexpr std::uint32_t kType = 510;
NetworkPacket serialize();
}  // namespace cltoma::info

// Asks for the cluster's chunk size.
namespace cltoma::chunkSizeBits {
inline constexpr std::uint32_t kType = 4005;
NetworkPacket serialize();
}  // namespace cltoma::chunkSizeBits

namespace matocl::chunkSizeBits {
inline constexpr std::uint32_t kType = 4006;
inline constexpr std::string_view kName = "matocl::chunkSizeBits";
// Version 0 only. The exponent: the chunk size is 1 << exponent bytes.
std::uint8_t deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::chunkSizeBits

// One chunkserver as the master lists it. Only the version and the address
// mean something to the client; the other values are kept as received.
struct ChunkserverEntry {
  // A chunkserver listed with this version has no version worth recording.
  static constexpr VyrVersion kUnknownVersion{256, 0, 0};

  VyrVersion version;
  NetworkAddress address;
  std::uint64_t value6 = 0;
  std::uint64_t value7 = 0;
  std::uint32_t value8 = 0;
  std::uint64_t value9 = 0;
  std::uint64_t value10 = 0;
  std::uint32_t value11 = 0;
  std::uint32_t value12 = 0;
  std::string value13;

  bool operator==(const ChunkserverEntry&) const = default;
};

// Asks for the list of chunkservers, on the registration connection and
// periodically; the periodic lists arrive unasked.
namespace cltoma::listChunkservers {
inline constexpr std::uint32_t kType = 1549;
NetworkPacket serialize();
}  // namespace cltoma::listChunkservers

namespace matocl::listChunkservers {
inline constexpr std::uint32_t kType = 1550;
inline constexpr std::string_view kName = "matocl::listChunkservers";
// Version 0 only; the type is checked before anything is read.
std::vector<ChunkserverEntry> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::listChunkservers

// The forms of the registration message that close or refresh a session;
// the forms that open one belong to the master session. No reply is awaited.
// The refresh form is sent only to masters from kMasterWithSessionRefresh on.
namespace cltoma::registerClient {
inline constexpr std::uint32_t kType = 4400;
inline constexpr std::uint32_t kCloseSessionVersion = 2;
inline constexpr std::uint32_t kRefreshSessionVersion = 7;
NetworkPacket serializeCloseSession(std::uint32_t sessionId);
NetworkPacket serializeRefreshSession(std::uint32_t sessionId, std::uint64_t registrationFlags);
}  // namespace cltoma::registerClient

// The answer to a metadata server's notice that it is no longer the master.
namespace cltoma::markNotMaster {
inline constexpr std::uint32_t kType = 4014;
NetworkPacket serialize();
}  // namespace cltoma::markNotMaster

// ---------------------------------------------------------------------------
// The messages of the master session itself: finding the master through the
// cluster topology, registering, reclaiming and ending a session, joining a
// shadow, and the error reply of a request.

// The version this client announces in every message that carries one.
inline constexpr VyrVersion kClientVersion = clientProtocolVersion;

// The version of a server, as its info reply (511, unversioned, length 76)
// carries it first; the remaining 72 bytes are not interpreted.
namespace matocl::info {
inline constexpr std::uint32_t kType = 511;
inline constexpr std::string_view kName = "matocl::info";
}  // namespace matocl::info
VyrVersion deserializeInfoReply(std::span<const std::uint8_t> packet);

// One metadata server of a cluster topology. Only the first address is used.
struct HaNodeInfo {
  std::string uuid;
  HaNodeRole role = HaNodeRole::kMaster;
  VyrVersion version;
  NetworkAddress address;
  NetworkAddress address2;
  NetworkAddress address3;

  bool operator==(const HaNodeInfo&) const = default;
};

struct HaClusterTopology {
  std::uint64_t epoch = 0;
  std::vector<HaNodeInfo> entries;

  bool operator==(const HaClusterTopology&) const = default;
};

// Reads one entry; a role above 1 fails with HaNodeRoleOutOfRangeException
// "Bad HaNodeRole value = <n>".
void deserializeHaNodeInfo(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                           HaNodeInfo& value);

template <>
struct WireCodec<HaNodeInfo> {
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   HaNodeInfo& value) {
    deserializeHaNodeInfo(source, bytesLeftInBuffer, value);
  }
};

// The topology request (4008, version 0, the client version) and the
// topology (4009, version 0), the reply or a push: epoch and entries.
inline constexpr std::uint32_t kTopologyRequestType = 4008;
namespace matoan::haClusterTopology {
inline constexpr std::uint32_t kType = 4009;
inline constexpr std::string_view kName = "matoan::haClusterTopology";
}  // namespace matoan::haClusterTopology
NetworkPacket serializeTopologyRequestPacket();
HaClusterTopology deserializeHaClusterTopologyReply(std::span<const std::uint8_t> packet);

// The error reply of a request (4012, version 1): the request's message ID,
// a status and a text.
namespace matoan::error {
inline constexpr std::uint32_t kType = 4012;
inline constexpr std::string_view kName = "matoan::error";
}  // namespace matoan::error
struct ErrorPacket {
  std::uint32_t messageId = 0;
  VyrStatus status = VyrStatus::kOk;
  std::string text;
};
ErrorPacket deserializeErrorPacket(std::span<const std::uint8_t> packet);

// The demotion notice of a master (no field is read).
inline constexpr std::uint32_t kDemotionPacketType = 4013;

// The registration forms that open or reclaim a session (type 4400, see
// cltoma::registerClient for the closing and refreshing forms). The password
// and the tokens travel as they are; callers keep them out of every log.
NetworkPacket serializeRegisterClientPacketLegacy(std::string_view user, std::string_view password,
                                                  std::string_view mountPoint,
                                                  std::string_view subfolder);
NetworkPacket serializeReclaimSessionPacket(std::uint32_t sessionId, std::string_view user,
                                            std::string_view sessionToken);
NetworkPacket serializeGssRegisterClientPacketLegacy(std::string_view mountPoint,
                                                     std::string_view subfolder,
                                                     const std::vector<std::uint8_t>& token);
NetworkPacket serializeRegisterClientPacketV5(std::string_view user, std::string_view password,
                                              std::string_view mountPoint,
                                              std::string_view subfolder,
                                              std::uint64_t registrationFlags);
NetworkPacket serializeGssRegisterClientPacketMid(std::string_view mountPoint,
                                                  std::string_view subfolder,
                                                  std::uint64_t registrationFlags,
                                                  const std::vector<std::uint8_t>& token);
NetworkPacket serializeRegisterClientPacketV8(std::string_view user, std::string_view password,
                                              std::string_view mountPoint,
                                              std::string_view subfolder,
                                              std::uint64_t registrationFlags,
                                              std::string_view localHostname);
NetworkPacket serializeGssRegisterClientPacketV9(std::string_view mountPoint,
                                                 std::string_view subfolder,
                                                 std::uint64_t registrationFlags,
                                                 std::string_view localHostname,
                                                 const std::vector<std::uint8_t>& token);

// The reply forms of registerClient (4401), by version: 0 a status and a
// message (a refusal, or the result of a reclaim), 1 a new session, 2 a new
// session with a token, 3 a Kerberos session with the master's token. The
// master version of a reply is read but not used.
namespace matocl::registerClient {
inline constexpr std::uint32_t kType = 4401;
inline constexpr std::string_view kName = "matocl::registerClient";
}  // namespace matocl::registerClient
struct RegisterClientStatus {
  VyrStatus status = VyrStatus::kOk;
  std::string message;
};
struct RegisterClientGrant {
  VyrVersion masterVersion;
  std::uint32_t sessionId = 0;
  std::string sessionToken;               // empty for version 1
  std::vector<std::uint8_t> masterToken;  // version 3 only
};
RegisterClientStatus deserializeRegisterClientStatusReply(std::span<const std::uint8_t> packet);
RegisterClientGrant deserializeRegisterClientReply(std::span<const std::uint8_t> packet);
RegisterClientGrant deserializeRegisterClientReplyV2(std::span<const std::uint8_t> packet);
RegisterClientGrant deserializeGssRegisterClientReply(std::span<const std::uint8_t> packet);

// Announces a session to a shadow master (4438, version 0) and its reply
// (4439, version 0): a status.
inline constexpr std::uint32_t kRegisterToShadowType = 4438;
namespace matocl::registerClientToShadow {
inline constexpr std::uint32_t kType = 4439;
inline constexpr std::string_view kName = "matocl::registerClientToShadow";
}  // namespace matocl::registerClientToShadow
NetworkPacket serializeRegisterToShadowPacket(std::uint32_t sessionId, std::string_view user,
                                              std::string_view sessionToken);
VyrStatus deserializeRegisterToShadowReply(std::span<const std::uint8_t> packet);
