// The notices that the master pushes about open files and locks, and the
// reports that the client's data service sends to the master at intervals
// about the locks it holds and the files it keeps open. None of them carries a
// message ID and none is answered; a mandatory-lock notice may ask for an
// acknowledgement, which travels as a request of its own.
//
// Readers take a whole packet whose type and version 0 the caller has
// confirmed; writers build a whole packet into an empty buffer from a header
// whose length the caller computed with the matching `...Header` function.
// All functions are pure and run on the calling thread.

#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "core/vyr_status.h"
#include "protocol/packet_header.h"
#include "protocol/serialization_enumerations.h"
#include "protocol/serialization_primitives.h"
#include "protocol/serialization_records.h"

// Pushes from the master, all of version 0. The name is what a handler's
// type failure shows.
namespace matocl::fileUnlocked {
inline constexpr std::uint32_t kType = 4574;
inline constexpr std::string_view kName = "matocl::fileUnlocked";
}  // namespace matocl::fileUnlocked
namespace matocl::rangeLocksChanged {
inline constexpr std::uint32_t kType = 4592;
inline constexpr std::string_view kName = "matocl::rangeLocksChanged";
}  // namespace matocl::rangeLocksChanged
namespace matocl::fileLengthChanged {
inline constexpr std::uint32_t kType = 4551;
inline constexpr std::string_view kName = "matocl::fileLengthChanged";
}  // namespace matocl::fileLengthChanged
namespace matocl::mandatoryLocksChanged {
inline constexpr std::uint32_t kType = 4605;
inline constexpr std::string_view kName = "matocl::mandatoryLocksChanged";
}  // namespace matocl::mandatoryLocksChanged
namespace matocl::reservedInodesErrors {
inline constexpr std::uint32_t kType = 4496;
inline constexpr std::string_view kName = "matocl::reservedInodesErrors";
}  // namespace matocl::reservedInodesErrors

// Reports from the client; all but the legacy one carry version 0.
namespace cltoma::heldBsdLocks {
inline constexpr std::uint32_t kType = 4575;
}  // namespace cltoma::heldBsdLocks
namespace cltoma::heldRangeLocks {
inline constexpr std::uint32_t kType = 4595;
}  // namespace cltoma::heldRangeLocks
namespace cltoma::reservedInodes {
inline constexpr std::uint32_t kType = 4499;
}  // namespace cltoma::reservedInodes
namespace cltoma::reservedInodesLegacy {
inline constexpr std::uint32_t kType = 499;
}  // namespace cltoma::reservedInodesLegacy

inline constexpr std::uint32_t kNotificationVersion = 0;

// Range locks by inode (or by session ID), in ascending key order on the wire.
using RangeLockMap = std::map<std::uint32_t, std::vector<RangeLockEntry>>;

// The complete set of other sessions' mandatory range locks on one inode.
struct MandatoryLocksNotice {
  // The mode that asks the client to acknowledge the notice.
  static constexpr ConfirmationMode kAcknowledge{1};

  std::uint32_t inode = 0;
  std::uint64_t lockStateNumber = 0;
  ConfirmationMode mode{};
  RangeLockMap locksBySession;

  bool wantsAcknowledgement() const { return mode == kAcknowledge; }
};

// The master's verdict on the client's sharing state of one inode; status 63
// (sharing violation) means that the inode's restrictions must be dropped.
struct ReservedInodeError {
  std::uint32_t inode = 0;
  VyrStatus status = VyrStatus::kOk;

  bool operator==(const ReservedInodeError&) const = default;

  std::uint64_t serializedSize() const { return ::serializedSize(inode, status); }
  void serialize(std::uint8_t*& destination) const { ::serialize(destination, inode, status); }
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
    ::deserialize(source, bytesLeftInBuffer, inode, status);
  }
};

// The mode of the first whole-file lock that the client holds on an inode.
struct HeldBsdLock {
  static constexpr std::uint8_t kShared = 1;  // any other value is exclusive

  std::uint32_t inode = 0;
  std::uint8_t lockMode = 0;

  bool operator==(const HeldBsdLock&) const = default;

  std::uint64_t serializedSize() const { return ::serializedSize(inode, lockMode); }
  void serialize(std::uint8_t*& destination) const { ::serialize(destination, inode, lockMode); }
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
    ::deserialize(source, bytesLeftInBuffer, inode, lockMode);
  }
};

// An inode that the client holds open with the sharing state of its open
// descriptors; (0, 7) means no restriction.
struct ReservedInode {
  std::uint32_t inode = 0;
  std::uint32_t accessMask = 0;
  std::uint32_t shareMode = 0;

  bool operator==(const ReservedInode&) const = default;

  std::uint64_t serializedSize() const { return ::serializedSize(inode, accessMask, shareMode); }
  void serialize(std::uint8_t*& destination) const {
    ::serialize(destination, inode, accessMask, shareMode);
  }
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
    ::deserialize(source, bytesLeftInBuffer, inode, accessMask, shareMode);
  }
};

// The inode of a file-unlocked or range-locks-changed push.
std::uint32_t readSingleWordPush(std::span<const std::uint8_t> packet);

struct FileLengthChange {
  std::uint32_t inode = 0;
  std::uint64_t length = 0;
};
FileLengthChange readFileLengthChanged(std::span<const std::uint8_t> packet);

// Fails with ConfirmationModeOutOfRangeException for a mode above 2.
MandatoryLocksNotice readMandatoryLocksChanged(std::span<const std::uint8_t> packet);

// Status bytes above the status table read as VyrStatus::kUnknownStatus.
std::vector<ReservedInodeError> readReservedInodesErrors(std::span<const std::uint8_t> packet);

// The headers of the reports, their lengths computed from the entry counts.
PacketHeader heldBsdLocksHeader(const std::vector<HeldBsdLock>& entries);
PacketHeader heldRangeLocksHeader(const RangeLockMap& locksByInode);
PacketHeader reservedInodesHeader(const std::vector<ReservedInode>& entries);
PacketHeader reservedInodesLegacyHeader(const tarvelo_vector<std::uint32_t>& inodes);

// The writers. Entries go out in the order given: the caller lists the
// inodes of `entries` in ascending order. A header whose length disagrees
// with the payload is a broken invariant (fatal).
void writeHeldBsdLocks(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                       std::uint32_t version, const std::vector<HeldBsdLock>& entries);
void writeHeldRangeLocks(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                         std::uint32_t version, const RangeLockMap& locksByInode);
void writeReservedInodes(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                         std::uint32_t version, const std::vector<ReservedInode>& entries);
// Unversioned: the inodes as bare words, without a count.
void writeReservedInodesLegacy(std::vector<std::uint8_t>& buffer, const PacketHeader& header,
                               const tarvelo_vector<std::uint32_t>& inodes);
