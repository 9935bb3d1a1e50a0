/*
 * Unpacks the master's pushes into plain values and builds the client's reports in two steps. A
 * header function first derives the payload length from the entries, then the matching writer
 * serializes the same entries behind that header. The entries must not change between the two
 * calls, since the writer compares the header's length with the real size.
 */
#include "protocol/notification_messages.h"

#include "core/logger.h"
#include "protocol/packet_serialization.h"

namespace {

constexpr std::uint32_t kWordSize = 4;
// Must follow the serialized size of RangeLockEntry, or the check in writeReport fails.
constexpr std::uint32_t kRangeLockEntrySize = 20;

// The lengths are computed from the entry counts, independently of the
// writing code, so that the writer's check below compares two computations.
PacketHeader reportHeader(std::uint32_t type, std::uint64_t length) {
  // The sum stays in 64 bits up to here; one too large for the header field would be cut and no
  // longer match in writeReport.
  return PacketHeader{type, static_cast<std::uint32_t>(length)};
}

template <typename... Ts>
void writeReport(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                 const Ts&... values) {
  VYR_ASSERT(header.length == serializedSize(values...));
  serializePacket(buffer, header, values...);
}

}  // namespace

std::uint32_t readSingleWordPush(std::span<const std::uint8_t> packet) {
  std::uint32_t inode = 0;
  deserializePacket(packet, inode);
  return inode;
}

FileLengthChange readFileLengthChanged(std::span<const std::uint8_t> packet) {
  FileLengthChange change;
  deserializePacket(packet, change.inode, change.length);
  return change;
}

MandatoryLocksNotice readMandatoryLocksChanged(std::span<const std::uint8_t> packet) {
  MandatoryLocksNotice notice;
  // The argument order is the wire order: the mode comes before the map of locks.
  deserializePacket(packet, notice.inode, notice.lockStateNumber, notice.mode,
                    notice.locksBySession);
  return notice;
}

std::vector<ReservedInodeError> readReservedInodesErrors(std::span<const std::uint8_t> packet) {
  std::vector<ReservedInodeError> errors;
  deserializePacket(packet, errors);
  return errors;
}

PacketHeader heldBsdLocksHeader(const std::vector<HeldBsdLock>& entries) {
  // Version and entry count take 8 bytes, each entry 5 (inode 4, lock mode 1): three locks give 8
  // + 5 * 3 = 23.
  return reportHeader(cltoma::heldBsdLocks::kType, 8 + 5 * std::uint64_t{entries.size()});
}

PacketHeader heldRangeLocksHeader(const RangeLockMap& locksByInode) {
  std::uint64_t length = kWordSize + kWordSize;
  for (const auto& [inode, ranges] : locksByInode) {
    // Each inode adds its key, its range count and its ranges: one inode with two ranges makes 8 +
    // 8 + 20 * 2 = 56 in all.
    length += kWordSize + kWordSize + kRangeLockEntrySize * std::uint64_t{ranges.size()};
  }
  return reportHeader(cltoma::heldRangeLocks::kType, length);
}

PacketHeader reservedInodesHeader(const std::vector<ReservedInode>& entries) {
  return reportHeader(cltoma::reservedInodes::kType, 8 + 12 * std::uint64_t{entries.size()});
}

// With neither version nor count, an empty list gives length 0 and three inodes give 12.
PacketHeader reservedInodesLegacyHeader(const tarvelo_vector<std::uint32_t>& inodes) {
  return reportHeader(cltoma::reservedInodesLegacy::kType,
                      kWordSize * std::uint64_t{inodes.size()});
}

void writeHeldBsdLocks(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                       std::uint32_t version, const std::vector<HeldBsdLock>& entries) {
  writeReport(buffer, header, version, entries);
}

void writeHeldRangeLocks(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                         std::uint32_t version, const RangeLockMap& locksByInode) {
  writeReport(buffer, header, version, locksByInode);
}

void writeReservedInodes(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                         std::uint32_t version, const std::vector<ReservedInode>& entries) {
  writeReport(buffer, header, version, entries);
}

// The container type is what leaves out the count; a std::vector would be written with one and
// fail the length check.
void writeReservedInodesLegacy(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                               const tarvelo_vector<std::uint32_t>& inodes) {
  writeReport(buffer, header, inodes);
}
