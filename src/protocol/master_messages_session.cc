/*
 * Builds the packets with which a client registers, refreshes, reclaims and closes a session,
 * switches TLS on and off, and asks for server information, chunkservers and topology, and decodes
 * the replies. Most requests hand buildPacket the packet type and then the values in wire order. A
 * reply is wrapped in a MasterReply with its expected type and name, which fills locals that are
 * then returned. The two codecs let whole structures be passed like single values, so they stand
 * before the functions that use them. The functions keep no state between calls, so the caller
 * must choose the decoder that fits the form of the answer.
 */
#include "protocol/master_messages_session.h"

#include "protocol/master_message_conventions.h"

// Only read: the client never lists chunkservers itself.
template <>
struct WireCodec<ChunkserverEntry> {
  // Reads one entry and moves the shared cursor on, so entries of a list can follow each other
  // without separators. The argument order is the wire order: the version's three parts, then the
  // address, then the eight kept values.
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   ChunkserverEntry& value) {
    deserialize(source, bytesLeftInBuffer, value.version.major, value.version.minor,
                value.version.micro, value.address.ip, value.address.port, value.value6,
                value.value7, value.value8, value.value9, value.value10, value.value11,
                value.value12, value.value13);
  }
};

template <>
struct WireCodec<VyrVersion> {
  // Must match what `write` emits: the three version parts take 4 bytes together. Widening one of
  // the fields in VyrVersion would change both the wire layout and this number.
  static std::uint64_t size(const VyrVersion&) { return 4; }
  static void write(std::uint8_t*& destination, const VyrVersion& value) {
    serialize(destination, value.major, value.minor, value.micro);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   VyrVersion& value) {
    deserialize(source, bytesLeftInBuffer, value.major, value.minor, value.micro);
  }
};

NetworkPacket makeNopPacket() { return buildPacket(kNopPacketType); }

NetworkPacket makeTlsStartPacket() { return NetworkPacket(kTlsStartPacketType, 0); }

NetworkPacket makeTlsEndPacket() { return NetworkPacket(kTlsEndPacketType, 0); }

NetworkPacket cltoma::info::serialize() { return buildPacket(kType); }

NetworkPacket cltoma::chunkSizeBits::serialize() { return NetworkPacket(kType, 0); }

std::uint8_t matocl::chunkSizeBits::deserialize(std::span<const std::uint8_t> packet) {
  std::uint8_t exponent = 0;
  MasterReply(packet, kType, kName).readVersion(0, exponent);
  return exponent;
}

NetworkPacket cltoma::listChunkservers::serialize() {
  // The type of each argument decides its width on the wire, so the zero is held in a one-byte
  // variable; a bare 0 would be an int.
  const std::uint8_t reserved = 0;
  return buildPacket(kType, std::uint32_t{0}, reserved);
}

std::vector<ChunkserverEntry> matocl::listChunkservers::deserialize(
    std::span<const std::uint8_t> packet) {
  std::vector<ChunkserverEntry> entries;
  MasterReply(packet, kType, kName).readVersion(0, entries);
  return entries;
}

// Closing shares its packet type with registration and refreshing; the version passed as the first
// value tells them apart. Only the session ID follows, without the client version that the
// registration forms carry.
NetworkPacket cltoma::registerClient::serializeCloseSession(std::uint32_t sessionId) {
  return buildPacket(kType, kCloseSessionVersion, sessionId);
}

NetworkPacket cltoma::registerClient::serializeRefreshSession(std::uint32_t sessionId,
                                                              std::uint64_t registrationFlags) {
  return buildPacket(kType, kRefreshSessionVersion, sessionId, registrationFlags);
}

NetworkPacket cltoma::markNotMaster::serialize() { return NetworkPacket(kType, 0); }

namespace {

// One type serves every registration form below, and the first value selects the layout: 0, 5 and
// 8 carry user and password, 4, 6 and 9 carry a token, and 3 reclaims a session.
constexpr std::uint32_t kRegisterClientType = cltoma::registerClient::kType;

// The values of the info reply after the server's version, not interpreted.
struct InfoReplyRest {
  std::uint64_t words64[4] = {};
  std::uint32_t word32 = 0;
  std::uint64_t word64 = 0;
  std::uint32_t words32[7] = {};
};

}  // namespace

// Takes the cursor and the remaining count by reference, so a caller can decode consecutive nodes
// with repeated calls. The three addresses are read as ip and port pairs, in order.
void deserializeHaNodeInfo(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                           HaNodeInfo& value) {
  deserialize(source, bytesLeftInBuffer, value.uuid, value.role, value.version, value.address.ip,
              value.address.port, value.address2.ip, value.address2.port, value.address3.ip,
              value.address3.port);
}

VyrVersion deserializeInfoReply(std::span<const std::uint8_t> packet) {
  VyrVersion version;
  InfoReplyRest rest;
  const MasterReply reply(packet, matocl::info::kType, matocl::info::kName);
  // Uses `read`, not `readVersion`, as no packet version is expected here; the first value is
  // already the server's version. The array elements are listed one by one to keep the wire order
  // explicit.
  reply.read(version, rest.words64[0], rest.words64[1], rest.words64[2], rest.words64[3],
             rest.word32, rest.word64, rest.words32[0], rest.words32[1], rest.words32[2],
             rest.words32[3], rest.words32[4], rest.words32[5], rest.words32[6]);
  return version;
}

NetworkPacket serializeTopologyRequestPacket() {
  return buildPacket(kTopologyRequestType, std::uint32_t{0}, kClientVersion);
}

HaClusterTopology deserializeHaClusterTopologyReply(std::span<const std::uint8_t> packet) {
  HaClusterTopology topology;
  MasterReply(packet, matoan::haClusterTopology::kType, matoan::haClusterTopology::kName)
      .readVersion(0, topology.epoch, topology.entries);
  return topology;
}

ErrorPacket deserializeErrorPacket(std::span<const std::uint8_t> packet) {
  ErrorPacket error;
  // The message ID is read here as an ordinary first value of the body and returned to the caller
  // along with the status and text. The status is not tested here.
  MasterReply(packet, matoan::error::kType, matoan::error::kName)
      .readVersion(1, error.messageId, error.status, error.text);
  return error;
}

// User, password, mount point and subfolder all have the same type, so swapped arguments still
// compile and would only show up as a wrong registration.
NetworkPacket serializeRegisterClientPacketLegacy(std::string_view user, std::string_view password,
                                                  std::string_view mountPoint,
                                                  std::string_view subfolder) {
  return buildPacket(kRegisterClientType, std::uint32_t{0}, kClientVersion, user, password,
                     mountPoint, subfolder);
}

NetworkPacket serializeReclaimSessionPacket(std::uint32_t sessionId, std::string_view user,
                                            std::string_view sessionToken) {
  return buildPacket(kRegisterClientType, std::uint32_t{3}, kClientVersion, sessionId, user,
                     sessionToken);
}

NetworkPacket serializeGssRegisterClientPacketLegacy(std::string_view mountPoint,
                                                     std::string_view subfolder,
                                                     const std::vector<std::uint8_t>& token) {
  return buildPacket(kRegisterClientType, std::uint32_t{4}, kClientVersion, mountPoint, subfolder,
                     token);
}

// The layout of version 0 with the registration flags appended.
NetworkPacket serializeRegisterClientPacketV5(std::string_view user, std::string_view password,
                                              std::string_view mountPoint,
                                              std::string_view subfolder,
                                              std::uint64_t registrationFlags) {
  return buildPacket(kRegisterClientType, std::uint32_t{5}, kClientVersion, user, password,
                     mountPoint, subfolder, registrationFlags);
}

// Version 4 with the flags put before the token, so the token stays the last value.
NetworkPacket serializeGssRegisterClientPacketMid(std::string_view mountPoint,
                                                  std::string_view subfolder,
                                                  std::uint64_t registrationFlags,
                                                  const std::vector<std::uint8_t>& token) {
  return buildPacket(kRegisterClientType, std::uint32_t{6}, kClientVersion, mountPoint, subfolder,
                     registrationFlags, token);
}

// The layout of version 5 with the local hostname appended after the flags.
NetworkPacket serializeRegisterClientPacketV8(std::string_view user, std::string_view password,
                                              std::string_view mountPoint,
                                              std::string_view subfolder,
                                              std::uint64_t registrationFlags,
                                              std::string_view localHostname) {
  return buildPacket(kRegisterClientType, std::uint32_t{8}, kClientVersion, user, password,
                     mountPoint, subfolder, registrationFlags, localHostname);
}

// Version 6 with the local hostname put between the flags and the token.
NetworkPacket serializeGssRegisterClientPacketV9(std::string_view mountPoint,
                                                 std::string_view subfolder,
                                                 std::uint64_t registrationFlags,
                                                 std::string_view localHostname,
                                                 const std::vector<std::uint8_t>& token) {
  VYR_ASSERT(kRegisterClientType >= PacketHeader::kMinVyrPacketType &&
             kRegisterClientType <= PacketHeader::kMaxVyrPacketType);
  return buildPacket(kRegisterClientType, std::uint32_t{9}, kClientVersion, mountPoint, subfolder,
                     registrationFlags, localHostname, token);
}

// Returns the status and its message as data; turning a refusal into an error is left to the
// caller.
RegisterClientStatus deserializeRegisterClientStatusReply(std::span<const std::uint8_t> packet) {
  RegisterClientStatus form;
  MasterReply(packet, matocl::registerClient::kType, matocl::registerClient::kName)
      .readVersion(0, form.status, form.message);
  return form;
}

RegisterClientGrant deserializeRegisterClientReply(std::span<const std::uint8_t> packet) {
  RegisterClientGrant grant;
  // This byte has to be read to account for the whole layout, though its value is dropped. Version
  // 1 brings no tokens, so those fields of the grant keep their defaults.
  std::uint8_t notInterpreted = 0;
  MasterReply(packet, matocl::registerClient::kType, matocl::registerClient::kName)
      .readVersion(1, grant.masterVersion, grant.sessionId, notInterpreted);
  return grant;
}

RegisterClientGrant deserializeRegisterClientReplyV2(std::span<const std::uint8_t> packet) {
  RegisterClientGrant grant;
  std::uint8_t notInterpreted = 0;
  // The dropped byte sits between the session ID and the session token; leaving it out would shift
  // the token by one byte. The master token keeps its default in this form.
  MasterReply(packet, matocl::registerClient::kType, matocl::registerClient::kName)
      .readVersion(2, grant.masterVersion, grant.sessionId, notInterpreted, grant.sessionToken);
  return grant;
}

RegisterClientGrant deserializeGssRegisterClientReply(std::span<const std::uint8_t> packet) {
  RegisterClientGrant grant;
  std::uint8_t notInterpreted = 0;
  // Version 3 is version 2 with the master token appended, which makes it the only form here that
  // fills both tokens.
  MasterReply(packet, matocl::registerClient::kType, matocl::registerClient::kName)
      .readVersion(3, grant.masterVersion, grant.sessionId, notInterpreted, grant.sessionToken,
                   grant.masterToken);
  return grant;
}

NetworkPacket serializeRegisterToShadowPacket(std::uint32_t sessionId, std::string_view user,
                                              std::string_view sessionToken) {
  return buildPacket(kRegisterToShadowType, std::uint32_t{0}, kClientVersion, sessionId, user,
                     sessionToken);
}

VyrStatus deserializeRegisterToShadowReply(std::span<const std::uint8_t> packet) {
  // The initial kOk is only a starting value that the read replaces. The caller must check the
  // returned status, since a refusal is not tested for here.
  VyrStatus status = VyrStatus::kOk;
  MasterReply(packet, matocl::registerClientToShadow::kType, matocl::registerClientToShadow::kName)
      .readVersion(0, status);
  return status;
}
