// The QoS request of the master client: a byte budget of a storage node group.

#include <span>
#include <string>

#include "core/request_context.h"
#include "master/master_client.h"
#include "protocol/master_messages_chunks.h"

IoLimitGrant MasterClient::iolimit(const std::string& group, std::uint64_t bytes) {
  return request(
      "iolimit",
      [&] {
        const RequestContext& context = RequestContext::current();
        return cltoma::iolimit::serialize(context.uid(), context.gid(), group, bytes);
      },
      matocl::iolimit::kType,
      [](std::span<const std::uint8_t> reply) { return matocl::iolimit::deserialize(reply); });
}
