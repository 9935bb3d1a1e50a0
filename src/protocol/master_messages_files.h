// The messages of the master catalogue with which the client opens and closes
// files under sharing restrictions, takes and releases locks, lists the locks
// and open files that a tool asks about, swaps the data of two files, and
// subscribes to and announces changes of metadata. The pushes about open
// files and the periodic reports are in protocol/notification_messages.h.
//
// Builders and readers follow protocol/master_message_conventions.h; they are
// pure and run on the calling thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "core/vyr_status.h"
#include "protocol/network_packet.h"
#include "protocol/serialization_records.h"

// What the master answers an open with: the file's attributes, and the
// storage node group of the file, whose I/O bandwidth the file's reads and
// writes are granted from (empty from the answers that carry none).
struct OpenedFile {
  Attributes attributes;
  std::string nodeGroup;
};

// Opens a file with the sharing pair: the access the opener wants and the
// access it allows others; (0, 7) asks for nothing and shares everything.
// Sent to masters from kMasterWithSharingOpen on.
namespace cltoma::sharingOpen {
inline constexpr std::uint32_t kType = 4430;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint8_t mode, std::uint32_t accessMask, std::uint32_t shareMode);
}  // namespace cltoma::sharingOpen

namespace matocl::sharingOpen {
inline constexpr std::uint32_t kType = 4431;
inline constexpr std::string_view kName = "matocl::sharingOpen";
// Version 2: attributes and text; version 1: attributes; anything else is
// confirmed as the version 0 status form and raises VyrError.
OpenedFile deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::sharingOpen

// Opens a file on a master older than kMasterWithSharingOpen; only the mode
// bits 0x80, 0x04, 0x02 and 0x01 travel.
namespace cltoma::open {
inline constexpr std::uint32_t kType = 430;
inline constexpr std::uint8_t kModeBits = 0x87;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t uid, std::uint32_t gid,
                        std::uint8_t mode);
}  // namespace cltoma::open

namespace matocl::open {
inline constexpr std::uint32_t kType = 431;
inline constexpr std::string_view kName = "matocl::open";
// Status or attributes, by length; the text of the result is empty.
OpenedFile deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::open

// Tells the master that the client no longer holds a file open. Masters older
// than kMasterWithRelease are told nothing.
namespace cltoma::release {
inline constexpr std::uint32_t kType = 4600;
NetworkPacket serialize(std::uint32_t inode);
}  // namespace cltoma::release

namespace matocl::release {
inline constexpr std::uint32_t kType = 4601;
inline constexpr std::string_view kName = "matocl::release";
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::release

// The sharing pair that a file's remaining descriptors need together, after a
// close changed it. Not sent to masters older than kMasterWithSharingOpen.
namespace cltoma::updateAccess {
inline constexpr std::uint32_t kType = 4602;
NetworkPacket serialize(std::uint32_t inode, std::uint32_t accessMask, std::uint32_t shareMode);
}  // namespace cltoma::updateAccess

namespace matocl::updateAccess {
inline constexpr std::uint32_t kType = 4603;
inline constexpr std::string_view kName = "matocl::updateAccess";
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::updateAccess

// Releases this client's whole-file lock on a file.
namespace cltoma::unlockFile {
inline constexpr std::uint32_t kType = 4572;
NetworkPacket serialize(std::uint32_t inode);
}  // namespace cltoma::unlockFile

namespace matocl::unlockFile {
inline constexpr std::uint32_t kType = 4573;
inline constexpr std::string_view kName = "matocl::unlockFile";
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::unlockFile

// The byte-range locks this client holds on a file after a change (all of
// them: an empty list releases every range). `blocking` is the word after the
// inode, whose name here follows the lock protocol's tables while the master
// client calls the same word `nonBlocking`: the value is the same either way.
// It is 1 when the lock request that caused the change must fail at once
// instead of waiting for a conflicting holder (blockingMode 1), and for every
// unlock; 0 lets the master remember the request as a waiter.
namespace cltoma::updateRangeLocks {
inline constexpr std::uint32_t kType = 4590;
NetworkPacket serialize(std::uint32_t inode, bool blocking,
                        const std::vector<RangeLockEntry>& ranges);
}  // namespace cltoma::updateRangeLocks

namespace matocl::updateRangeLocks {
inline constexpr std::uint32_t kType = 4591;
inline constexpr std::string_view kName = "matocl::updateRangeLocks";
// Returns status 0, or 60 when another holder has the range locked; any other
// status raises VyrError.
VyrStatus deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::updateRangeLocks

// One lock on a file as the master lists it, for a tool. Start and end are
// both 0 for a whole-file lock; the flags are those of a held range lock.
struct LockEntry {
  std::uint32_t inode = 0;
  std::string path;
  // The master session that holds the lock.
  std::uint32_t sessionId = 0;
  std::uint32_t flags = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const LockEntry&) const = default;
};

namespace cltoma::listLocks {
inline constexpr std::uint32_t kType = 4576;
NetworkPacket serialize(std::uint32_t inode);
}  // namespace cltoma::listLocks

namespace matocl::listLocks {
inline constexpr std::uint32_t kType = 4577;
inline constexpr std::string_view kName = "matocl::listLocks";
// Version 0 is the status form (VyrError); anything else is confirmed as the
// version 1 answer.
std::vector<LockEntry> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::listLocks

// The sessions that hold a file open, for a tool; passed on unchanged.
struct OpenFileListEntry {
  std::uint32_t inode = 0;
  std::string text;
  std::uint32_t sessionId = 0;
  std::uint32_t fourthValue = 0;
  std::uint32_t fifthValue = 0;

  bool operator==(const OpenFileListEntry&) const = default;
};

namespace cltoma::listOpenFiles {
inline constexpr std::uint32_t kType = 4578;
NetworkPacket serialize(std::uint32_t inode);
}  // namespace cltoma::listOpenFiles

namespace matocl::listOpenFiles {
inline constexpr std::uint32_t kType = 4579;
inline constexpr std::string_view kName = "matocl::listOpenFiles";
// As matocl::listLocks.
std::vector<OpenFileListEntry> deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::listOpenFiles

// Swaps the data of two files, which the data service has flushed.
namespace cltoma::exchangeData {
inline constexpr std::uint32_t kType = 4484;
NetworkPacket serialize(std::uint32_t firstInode, std::uint32_t secondInode, std::uint32_t uid,
                        std::uint32_t gid);
}  // namespace cltoma::exchangeData

namespace matocl::exchangeData {
inline constexpr std::uint32_t kType = 4485;
inline constexpr std::string_view kName = "matocl::exchangeData";
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::exchangeData

// Acknowledges a mandatory-lock notice that asked for it; no message ID, no
// reply.
namespace cltoma::acknowledgeRemoteMandatoryLocks {
inline constexpr std::uint32_t kType = 4606;
NetworkPacket serialize(std::uint32_t inode, std::uint64_t lockStateNumber);
}  // namespace cltoma::acknowledgeRemoteMandatoryLocks

// The event of a change subscription or announcement that the client sends
// itself: a node's metadata file changed.
inline constexpr std::uint16_t kMetafileEvent = 0x40;

// Announces a change of a node to the other clients; no message ID, no reply.
namespace cltoma::broadcastMetadataChange {
inline constexpr std::uint32_t kType = 4559;
NetworkPacket serialize(std::uint32_t inode, std::uint16_t events);
// Fails with Exception "master server (version <master>) does not support
// broadcasting metadata changes; required master version is 2.14.4" for a
// master older than kMasterWithMetadataBroadcast.
void requireSupport(const VyrVersion& masterVersion);
}  // namespace cltoma::broadcastMetadataChange

// Watches a directory for changes: of its own entries (kDirectoryScope) or
// anywhere in its subtree (kSubtreeScope).
namespace cltoma::metadataChangeSubscribe {
inline constexpr std::uint32_t kType = 4554;
inline constexpr std::uint16_t kDirectoryScope = 2;
inline constexpr std::uint16_t kSubtreeScope = 3;
NetworkPacket serialize(std::uint32_t inode, std::uint16_t events, std::uint16_t scope);
}  // namespace cltoma::metadataChangeSubscribe

namespace matocl::metadataChangeSubscribe {
inline constexpr std::uint32_t kType = 4555;
inline constexpr std::string_view kName = "matocl::metadataChangeSubscribe";
// Also the typed reader of the subscriptions renewed at registration.
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::metadataChangeSubscribe

namespace cltoma::metadataChangeUnsubscribe {
inline constexpr std::uint32_t kType = 4556;
NetworkPacket serialize(std::uint32_t inode);
}  // namespace cltoma::metadataChangeUnsubscribe

namespace matocl::metadataChangeUnsubscribe {
inline constexpr std::uint32_t kType = 4557;
inline constexpr std::string_view kName = "matocl::metadataChangeUnsubscribe";
void deserialize(std::span<const std::uint8_t> packet);
}  // namespace matocl::metadataChangeUnsubscribe
