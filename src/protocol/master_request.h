// Building the requests of the master catalogue.
//
// A request is one whole packet, sized once and written in place. Requests
// that are matched with their reply carry the placeholder message ID, which
// the master connection replaces with its running number just before sending;
// nothing here reads the calling thread's request context: the user and group
// of a request are arguments of its builder. All functions are pure and run on
// the calling thread.

#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "protocol/network_packet.h"
#include "protocol/packet_header.h"
#include "protocol/packet_serialization.h"
#include "protocol/serialization_primitives.h"

// The message ID that every request is built with; the master connection
// refuses to send a request that does not carry it.
inline constexpr std::uint32_t kPlaceholderMessageId = 0xDEAD70AD;

// One whole packet of `type` whose payload is `payload` (the version word
// first for a versioned type); the header length is the payload's size.
template <typename... Ts>
NetworkPacket buildPacket(std::uint32_t type, const Ts&... payload) {
  std::vector<std::uint8_t> bytes;
  serializePacket(bytes, PacketHeader{type, static_cast<std::uint32_t>(serializedSize(payload...))},
                  payload...);
  return NetworkPacket(std::move(bytes));
}

// A request of an unversioned type (1000 or less): the placeholder message ID,
// then the fields.
template <typename... Ts>
NetworkPacket buildRequest(std::uint32_t type, const Ts&... fields) {
  VYR_ASSERT(type < PacketHeader::kMinVyrPacketType);
  return buildPacket(type, kPlaceholderMessageId, fields...);
}

// A request of a versioned type: the version word, the placeholder message ID,
// then the fields.
template <typename... Ts>
NetworkPacket buildVersionedRequest(std::uint32_t type, std::uint32_t version,
                                    const Ts&... fields) {
  VYR_ASSERT(type >= PacketHeader::kMinVyrPacketType && type <= PacketHeader::kMaxVyrPacketType);
  return buildPacket(type, version, kPlaceholderMessageId, fields...);
}

// Fails with VyrError status 53 ("Name too long") when `name` has more than
// 255 bytes, the most a short string holds.
void requireShortName(std::string_view name);

// A name written as a short string: one length byte, then at most 255 bytes.
// Building one from a longer name fails with VyrError status 53 ("Name too
// long"), so the request that would carry it is never built. It views the
// caller's text, which must outlive it.
class ShortName {
 public:
  explicit ShortName(std::string_view name);

  std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

template <>
struct WireCodec<ShortName> {
  static std::uint64_t size(const ShortName& value) { return 1 + value.view().size(); }
  static void write(std::uint8_t*& destination, const ShortName& value);
};
