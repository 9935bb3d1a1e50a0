// The master messages of chunk data: where a chunk's parts lie for reading,
// locking a chunk for writing and releasing it with the file's new length,
// the two-step truncation, and the byte budgets of a storage node group.
// Builders and readers are pure and run on the calling thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "protocol/network_packet.h"
#include "protocol/serialization_records.h"

// What the readers and writers of a chunk need to reach it. The parts are
// kept exactly as the master sent them: a two-byte part may name any stripe
// width and index, and chunk I/O checks them against the stripes it builds.
struct ChunkLocationInfo {
  std::uint64_t chunkId = 0;
  // Sent to the chunkservers with every read and write of the chunk.
  std::uint32_t chunkVersion = 0;
  std::vector<ChunkPartWithAddress> locations;

  bool operator==(const ChunkLocationInfo&) const = default;
};

struct ReadChunkAnswer {
  std::uint64_t fileLength = 0;  // as the master knows it
  ChunkLocationInfo chunk;
};

struct WriteChunkAnswer {
  std::uint64_t fileLength = 0;  // as the master knows it
  // The lock now held, sent back with cltoma::writeChunkEnd and later locks.
  std::uint32_t lockId = 0;
  ChunkLocationInfo chunk;
};

namespace cltoma::readChunk {
inline constexpr std::uint32_t kType = 1432;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t chunkIndex);
}  // namespace cltoma::readChunk

namespace matocl::readChunk {
inline constexpr std::uint32_t kType = 1433;
inline constexpr std::string_view kName = "matocl::readChunk";
// Version 0: VyrError with its status; any other version is the answer.
ReadChunkAnswer deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::readChunk

// Locks a chunk for writing. `lockId` is the lock the writer already holds,
// 0 when none. Masters older than kMasterWithWriteChunkVersion1 get version 0,
// which has no disable-mtime flag.
namespace cltoma::writeChunk {
inline constexpr std::uint32_t kType = 1434;
NetworkPacket serialize(VyrVersion masterVersion, std::uint32_t inode, std::uint32_t chunkIndex,
                        std::uint32_t lockId, bool disableMtime);
}  // namespace cltoma::writeChunk

namespace matocl::writeChunk {
inline constexpr std::uint32_t kType = 1435;
inline constexpr std::string_view kName = "matocl::writeChunk";
// Version 0: VyrError with its status; any other version is the answer.
WriteChunkAnswer deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::writeChunk

// Releases a chunk's lock with the file's length after the writes made under
// it; versions chosen as for cltoma::writeChunk.
namespace cltoma::writeChunkEnd {
inline constexpr std::uint32_t kType = 1436;
NetworkPacket serialize(VyrVersion masterVersion, std::uint64_t chunkId, std::uint32_t lockId,
                        std::uint32_t inode, std::uint64_t fileLength, bool disableMtime);
}  // namespace cltoma::writeChunkEnd

namespace matocl::writeChunkEnd {
inline constexpr std::uint32_t kType = 1437;
inline constexpr std::string_view kName = "matocl::writeChunkEnd";
// Status: any status but 0 raises VyrError.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::writeChunkEnd

// Changes a file's length. `opened` tells the master that the file is held
// open by this client (the data service always says so).
namespace cltoma::truncate {
inline constexpr std::uint32_t kType = 1464;
NetworkPacket serialize(std::uint32_t inode, bool opened, std::uint32_t uid, std::uint32_t gid,
                        std::uint64_t length);
}  // namespace cltoma::truncate

// What is left to do after cltoma::truncate. A lock ID of 0 means the master
// has done the whole truncation. Otherwise it has locked the chunk that now
// ends the file: the client rewrites the chunk's end under that lock (zeros
// from the new length on, when the file shrinks below `currentFileLength`)
// and then sends cltoma::truncateEnd with the lock.
struct TruncateResult {
  std::uint64_t currentFileLength = 0;
  std::uint32_t lockId = 0;

  bool operator==(const TruncateResult&) const = default;
};

namespace matocl::truncate {
inline constexpr std::uint32_t kType = 1465;
inline constexpr std::string_view kName = "matocl::truncate";
// Version 1 (the master did it all; its attributes are dropped): {0, 0}.
// Version 2: the length and the lock. Anything else is confirmed as the
// version 0 status form and raises VyrError.
TruncateResult deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::truncate

// Finishes a truncation under the lock of a version 2 matocl::truncate.
namespace cltoma::truncateEnd {
inline constexpr std::uint32_t kType = 1497;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint64_t length, std::uint32_t lockId);
}  // namespace cltoma::truncateEnd

namespace matocl::truncateEnd {
inline constexpr std::uint32_t kType = 1498;
inline constexpr std::string_view kName = "matocl::truncateEnd";
// Version 1 is success (its attributes are dropped); version 0 raises
// VyrError with its status. Any other version is a form this client cannot
// read and fails decoding ("expected packet version 1, got <v>"): it must not
// pass for a finished truncation.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::truncateEnd

// The storage node groups whose I/O the master limits, pushed after
// registration and whenever the configuration changes. No message ID.
struct IoLimitsConfig {
  // Bit 0: one limit per requester inside a group.
  std::uint64_t flags = 0;
  std::vector<std::string> groups;

  bool operator==(const IoLimitsConfig&) const = default;
};

namespace matocl::iolimitsConfig {
inline constexpr std::uint32_t kType = 1528;
inline constexpr std::string_view kName = "matocl::iolimitsConfig";
// Version 1 only; the caller decides what other versions mean.
IoLimitsConfig deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::iolimitsConfig

// Asks for a byte budget of a storage node group.
namespace cltoma::iolimit {
inline constexpr std::uint32_t kType = 1529;
NetworkPacket serialize(std::uint32_t uid, std::uint32_t gid, std::string_view group,
                        std::uint64_t requestedBytes);
}  // namespace cltoma::iolimit

struct IoLimitGrant {
  std::uint64_t firstValue = 0;  // no meaning for the client
  // Added to the group's available budget.
  std::uint64_t grantedBytes = 0;
  // Microseconds from now during which the granted bytes may be used.
  std::uint64_t validity = 0;
  // Microseconds over which the group's throughput is measured.
  std::uint64_t window = 0;
  // When fewer bytes were granted than requested: microseconds to wait before
  // asking again.
  std::uint64_t retryAfter = 0;

  bool operator==(const IoLimitGrant&) const = default;
};

namespace matocl::iolimit {
inline constexpr std::uint32_t kType = 1530;
inline constexpr std::string_view kName = "matocl::iolimit";
// Answer only, version 1.
IoLimitGrant deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::iolimit
