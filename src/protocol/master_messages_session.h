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
#include "protocol/network_packet.h"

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
