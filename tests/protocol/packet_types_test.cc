// The packet types of the master, chunkserver and tool catalogues as they
// stand on the wire: each constant once, against the four bytes of a packet
// header written by hand, so that the other tests may name the types.

#include <gtest/gtest.h>

#include <cstdint>

#include "protocol/chunkserver_messages_read.h"
#include "protocol/chunkserver_messages_write.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_messages_storage.h"
#include "protocol/notification_messages.h"
#include "protocol/packet_header.h"
#include "protocol/tool_messages.h"
#include "protocol/wire_test_helpers.h"

namespace {

// One row of the table: a constant as the program sees it beside the bytes a peer sees. The two
// are written independently of each other, because bytes derived from the constant would agree
// with it whatever its value.
struct PacketTypeCase {
  // Used only to label a failure. The compiler does not tie this text to the constant in the same
  // row, so a copied row needs both changed by hand.
  const char* name;
  // Taken from the message headers, never typed as a number here. As the table is constexpr, each
  // of these has to be a compile-time constant.
  std::uint32_t type;
  // Exactly four bytes, most significant first. With three, the header built from it would have 7
  // bytes and reading it would throw; a fifth would go unnoticed, since the header reader accepts
  // longer buffers.
  const char* onTheWire;  // the header's type field
};

// Rows stand in ascending order of value, which the test does not need but which makes a clash or
// a gap easy to see. Only the first two share a value, 0. Where cltoma and matocl rows have the
// same name, the matocl value is one higher, as with fsStats, 0x192 and 0x193. Values of tltocl
// follow no such rule: exchangeData is 0x3894, 10000 above its cltoma namesake, while listLocks is
// 0x38ea, 9994 above. Take a new value from the protocol, not from its neighbours.
constexpr PacketTypeCase kPacketTypes[] = {
    {"tltocl::kNopType", tltocl::kNopType, "00 00 00 00"},
    {"kNopPacketType", kNopPacketType, "00 00 00 00"},
    {"cltoma::fsStats", cltoma::fsStats::kType, "00 00 01 92"},
    {"matocl::fsStats", matocl::fsStats::kType, "00 00 01 93"},
    {"cltoma::access", cltoma::access::kType, "00 00 01 94"},
    {"matocl::access", matocl::access::kType, "00 00 01 95"},
    {"cltoma::setattr", cltoma::setattr::kType, "00 00 01 9a"},
    {"matocl::setattr", matocl::setattr::kType, "00 00 01 9b"},
    {"cltoma::unlinkLegacy", cltoma::unlinkLegacy::kType, "00 00 01 a4"},
    {"matocl::unlinkLegacy", matocl::unlinkLegacy::kType, "00 00 01 a5"},
    {"cltoma::rmdirLegacy", cltoma::rmdirLegacy::kType, "00 00 01 a6"},
    {"matocl::rmdirLegacy", matocl::rmdirLegacy::kType, "00 00 01 a7"},
    {"cltoma::renameLegacy", cltoma::renameLegacy::kType, "00 00 01 a8"},
    {"matocl::renameLegacy", matocl::renameLegacy::kType, "00 00 01 a9"},
    {"cltoma::getDir", cltoma::getDir::kType, "00 00 01 ac"},
    {"matocl::getDir", matocl::getDir::kType, "00 00 01 ad"},
    {"cltoma::open", cltoma::open::kType, "00 00 01 ae"},
    {"matocl::open", matocl::open::kType, "00 00 01 af"},
    {"cltoma::makeSnapshot", cltoma::makeSnapshot::kType, "00 00 01 d4"},
    {"matocl::makeSnapshot", matocl::makeSnapshot::kType, "00 00 01 d5"},
    {"cltoma::reservedInodesLegacy", cltoma::reservedInodesLegacy::kType, "00 00 01 f3"},
    {"cltoma::info", cltoma::info::kType, "00 00 01 fe"},
    {"matocl::info", matocl::info::kType, "00 00 01 ff"},
    {"cltocs::read", cltocs::read::kType, "00 00 04 b0"},
    {"cstocl::readStatus", cstocl::readStatus::kType, "00 00 04 b1"},
    {"cstocl::readData", cstocl::readData::kType, "00 00 04 b2"},
    {"cltocs::writeInit", cltocs::writeInit::kType, "00 00 04 ba"},
    {"cstocl::writeStatus", cstocl::writeStatus::kType, "00 00 04 bb"},
    {"cltocs::writeData", cltocs::writeData::kType, "00 00 04 bc"},
    {"cltocs::writeEnd", cltocs::writeEnd::kType, "00 00 04 bd"},
    {"cltocs::crcMismatch", cltocs::crcMismatch::kType, "00 00 04 be"},
    {"cltoma::mknod", cltoma::mknod::kType, "00 00 05 88"},
    {"matocl::mknod", matocl::mknod::kType, "00 00 05 89"},
    {"cltoma::mkdir", cltoma::mkdir::kType, "00 00 05 8a"},
    {"matocl::mkdir", matocl::mkdir::kType, "00 00 05 8b"},
    {"cltoma::readChunk", cltoma::readChunk::kType, "00 00 05 98"},
    {"matocl::readChunk", matocl::readChunk::kType, "00 00 05 99"},
    {"cltoma::writeChunk", cltoma::writeChunk::kType, "00 00 05 9a"},
    {"matocl::writeChunk", matocl::writeChunk::kType, "00 00 05 9b"},
    {"cltoma::writeChunkEnd", cltoma::writeChunkEnd::kType, "00 00 05 9c"},
    {"matocl::writeChunkEnd", matocl::writeChunkEnd::kType, "00 00 05 9d"},
    {"cltoma::truncate", cltoma::truncate::kType, "00 00 05 b8"},
    {"matocl::truncate", matocl::truncate::kType, "00 00 05 b9"},
    {"cltoma::truncateEnd", cltoma::truncateEnd::kType, "00 00 05 d9"},
    {"matocl::truncateEnd", matocl::truncateEnd::kType, "00 00 05 da"},
    {"matocl::iolimitsConfig", matocl::iolimitsConfig::kType, "00 00 05 f8"},
    {"cltoma::iolimit", cltoma::iolimit::kType, "00 00 05 f9"},
    {"matocl::iolimit", matocl::iolimit::kType, "00 00 05 fa"},
    {"cltoma::getQuota", cltoma::getQuota::kType, "00 00 06 05"},
    {"matocl::getQuota", matocl::getQuota::kType, "00 00 06 06"},
    {"cltoma::listChunkservers", cltoma::listChunkservers::kType, "00 00 06 0d"},
    {"matocl::listChunkservers", matocl::listChunkservers::kType, "00 00 06 0e"},
    {"cltoma::chunkSizeBits", cltoma::chunkSizeBits::kType, "00 00 0f a5"},
    {"matocl::chunkSizeBits", matocl::chunkSizeBits::kType, "00 00 0f a6"},
    {"kTopologyRequestType", kTopologyRequestType, "00 00 0f a8"},
    {"matoan::haClusterTopology", matoan::haClusterTopology::kType, "00 00 0f a9"},
    {"matoan::error", matoan::error::kType, "00 00 0f ac"},
    {"kDemotionPacketType", kDemotionPacketType, "00 00 0f ad"},
    {"cltoma::markNotMaster", cltoma::markNotMaster::kType, "00 00 0f ae"},
    {"cltoma::registerClient", cltoma::registerClient::kType, "00 00 11 30"},
    {"matocl::registerClient", matocl::registerClient::kType, "00 00 11 31"},
    {"kTlsStartPacketType", kTlsStartPacketType, "00 00 11 32"},
    {"kTlsEndPacketType", kTlsEndPacketType, "00 00 11 33"},
    {"cltoma::lookupPath", cltoma::lookupPath::kType, "00 00 11 37"},
    {"matocl::lookupPath", matocl::lookupPath::kType, "00 00 11 38"},
    {"cltoma::canUnlink", cltoma::canUnlink::kType, "00 00 11 44"},
    {"matocl::canUnlink", matocl::canUnlink::kType, "00 00 11 45"},
    {"cltoma::canRmdir", cltoma::canRmdir::kType, "00 00 11 46"},
    {"matocl::canRmdir", matocl::canRmdir::kType, "00 00 11 47"},
    {"cltoma::unlink", cltoma::unlink::kType, "00 00 11 48"},
    {"matocl::unlink", matocl::unlink::kType, "00 00 11 49"},
    {"cltoma::rmdir", cltoma::rmdir::kType, "00 00 11 4a"},
    {"matocl::rmdir", matocl::rmdir::kType, "00 00 11 4b"},
    {"cltoma::rename", cltoma::rename::kType, "00 00 11 4c"},
    {"matocl::rename", matocl::rename::kType, "00 00 11 4d"},
    {"cltoma::sharingOpen", cltoma::sharingOpen::kType, "00 00 11 4e"},
    {"matocl::sharingOpen", matocl::sharingOpen::kType, "00 00 11 4f"},
    {"kRegisterToShadowType", kRegisterToShadowType, "00 00 11 56"},
    {"matocl::registerClientToShadow", matocl::registerClientToShadow::kType, "00 00 11 57"},
    {"cltoma::exchangeData", cltoma::exchangeData::kType, "00 00 11 84"},
    {"matocl::exchangeData", matocl::exchangeData::kType, "00 00 11 85"},
    {"matocl::reservedInodesErrors", matocl::reservedInodesErrors::kType, "00 00 11 90"},
    {"cltoma::reservedInodes", cltoma::reservedInodes::kType, "00 00 11 93"},
    {"matocl::fileLengthChanged", matocl::fileLengthChanged::kType, "00 00 11 c7"},
    {"cltoma::metadataChangeSubscribe", cltoma::metadataChangeSubscribe::kType, "00 00 11 ca"},
    {"matocl::metadataChangeSubscribe", matocl::metadataChangeSubscribe::kType, "00 00 11 cb"},
    {"cltoma::metadataChangeUnsubscribe", cltoma::metadataChangeUnsubscribe::kType, "00 00 11 cc"},
    {"matocl::metadataChangeUnsubscribe", matocl::metadataChangeUnsubscribe::kType, "00 00 11 cd"},
    {"cltoma::broadcastMetadataChange", cltoma::broadcastMetadataChange::kType, "00 00 11 cf"},
    {"cltoma::unlockFile", cltoma::unlockFile::kType, "00 00 11 dc"},
    {"matocl::unlockFile", matocl::unlockFile::kType, "00 00 11 dd"},
    {"matocl::fileUnlocked", matocl::fileUnlocked::kType, "00 00 11 de"},
    {"cltoma::heldBsdLocks", cltoma::heldBsdLocks::kType, "00 00 11 df"},
    {"cltoma::listLocks", cltoma::listLocks::kType, "00 00 11 e0"},
    {"matocl::listLocks", matocl::listLocks::kType, "00 00 11 e1"},
    {"cltoma::listOpenFiles", cltoma::listOpenFiles::kType, "00 00 11 e2"},
    {"matocl::listOpenFiles", matocl::listOpenFiles::kType, "00 00 11 e3"},
    {"cltoma::updateRangeLocks", cltoma::updateRangeLocks::kType, "00 00 11 ee"},
    {"matocl::updateRangeLocks", matocl::updateRangeLocks::kType, "00 00 11 ef"},
    {"matocl::rangeLocksChanged", matocl::rangeLocksChanged::kType, "00 00 11 f0"},
    {"cltoma::heldRangeLocks", cltoma::heldRangeLocks::kType, "00 00 11 f3"},
    {"cltoma::subtreeSetSpecialIds", cltoma::subtreeSetSpecialIds::kType, "00 00 11 f4"},
    {"matocl::subtreeSetSpecialIds", matocl::subtreeSetSpecialIds::kType, "00 00 11 f5"},
    {"cltoma::subtreeGetSpecialIds", cltoma::subtreeGetSpecialIds::kType, "00 00 11 f6"},
    {"matocl::subtreeGetSpecialIds", matocl::subtreeGetSpecialIds::kType, "00 00 11 f7"},
    {"cltoma::release", cltoma::release::kType, "00 00 11 f8"},
    {"matocl::release", matocl::release::kType, "00 00 11 f9"},
    {"cltoma::updateAccess", cltoma::updateAccess::kType, "00 00 11 fa"},
    {"matocl::updateAccess", matocl::updateAccess::kType, "00 00 11 fb"},
    {"matocl::mandatoryLocksChanged", matocl::mandatoryLocksChanged::kType, "00 00 11 fd"},
    {"cltoma::acknowledgeRemoteMandatoryLocks", cltoma::acknowledgeRemoteMandatoryLocks::kType,
     "00 00 11 fe"},
    {"cltoma::setPermissions", cltoma::setPermissions::kType, "00 00 12 0c"},
    {"matocl::setPermissions", matocl::setPermissions::kType, "00 00 12 0d"},
    {"cltoma::createObjectStorageLink", cltoma::createObjectStorageLink::kType, "00 00 12 10"},
    {"matocl::createObjectStorageLink", matocl::createObjectStorageLink::kType, "00 00 12 11"},
    {"cltoma::getObjectStorageLink", cltoma::getObjectStorageLink::kType, "00 00 12 12"},
    {"matocl::getObjectStorageLink", matocl::getObjectStorageLink::kType, "00 00 12 13"},
    {"cltoma::deleteObjectStorageLink", cltoma::deleteObjectStorageLink::kType, "00 00 12 14"},
    {"matocl::deleteObjectStorageLink", matocl::deleteObjectStorageLink::kType, "00 00 12 15"},
    {"cltoma::findObjectStorageLinks", cltoma::findObjectStorageLinks::kType, "00 00 12 16"},
    {"matocl::findObjectStorageLinks", matocl::findObjectStorageLinks::kType, "00 00 12 17"},
    {"cltoma::getObjectStorageLinkAccess", cltoma::getObjectStorageLinkAccess::kType,
     "00 00 12 1a"},
    {"matocl::getObjectStorageLinkAccess", matocl::getObjectStorageLinkAccess::kType,
     "00 00 12 1b"},
    {"cltoma::readObject", cltoma::readObject::kType, "00 00 12 1c"},
    {"matocl::readObject", matocl::readObject::kType, "00 00 12 1d"},
    {"cltoma::subtreeSetFlags", cltoma::subtreeSetFlags::kType, "00 00 12 1e"},
    {"matocl::subtreeSetFlags", matocl::subtreeSetFlags::kType, "00 00 12 1f"},
    {"cltoma::subtreeGetFlags", cltoma::subtreeGetFlags::kType, "00 00 12 20"},
    {"matocl::subtreeGetFlags", matocl::subtreeGetFlags::kType, "00 00 12 21"},
    {"tltocl::snapshot", tltocl::snapshot::kType, "00 00 28 e4"},
    {"tltocl::exchangeData", tltocl::exchangeData::kType, "00 00 38 94"},
    {"tltocl::listLocks", tltocl::listLocks::kType, "00 00 38 ea"},
    {"tltocl::listOpenFiles", tltocl::listOpenFiles::kType, "00 00 38 ec"},
    {"tltocl::openFile", tltocl::openFile::kType, "00 00 38 ee"},
    {"tltocl::subtreeSetSpecialIds", tltocl::subtreeSetSpecialIds::kType, "00 00 38 f0"},
    {"tltocl::subtreeGetSpecialIds", tltocl::subtreeGetSpecialIds::kType, "00 00 38 f2"},
    {"tltocl::setPermissions", tltocl::setPermissions::kType, "00 00 38 f4"},
    {"tltocl::createObjectStorageLink", tltocl::createObjectStorageLink::kType, "00 00 38 f6"},
    {"tltocl::getObjectStorageLink", tltocl::getObjectStorageLink::kType, "00 00 38 f8"},
    {"tltocl::deleteObjectStorageLink", tltocl::deleteObjectStorageLink::kType, "00 00 38 fa"},
    {"tltocl::findObjectStorageLinks", tltocl::findObjectStorageLinks::kType, "00 00 38 fc"},
    {"tltocl::subtreeSetFlags", tltocl::subtreeSetFlags::kType, "00 00 38 fe"},
    {"tltocl::subtreeGetFlags", tltocl::subtreeGetFlags::kType, "00 00 39 00"},
};

// Renumbering a constant breaks peers that still use the old number, while tests that name the
// constant on both sides would go on passing; this is the test that fails. It can check only the
// rows it is given, so a new message needs a row of its own. The number also bears on framing: the
// header tests have type 1000 unversioned and 1001 versioned, and the rows jump from 511
// (matocl::info) to 1200 (cltocs::read) across that boundary. Moving a type over it would change
// how its packets are read as well.
TEST(PacketTypes, EveryConstantIsTheTypeOnTheWire) {
  // The check in the loop is not fatal, so one run reports each row whose value differs instead of
  // stopping at the first.
  for (const PacketTypeCase& c : kPacketTypes) {
    // The values alone would not tell which message is wrong, above all where one name occurs in
    // several namespaces: listLocks is 0x11e0 in cltoma, 0x11e1 in matocl and 0x38ea in tltocl.
    // The trace lasts for one pass of the loop, so it names only the current row.
    SCOPED_TRACE(c.name);
    // The reader needs all 8 header bytes, so a length of 0 is added to the four of the type. Its
    // value does not matter, as the header reader does not compare it with the buffer. The
    // std::string is needed because two character pointers cannot be joined with a plus sign.
    const Bytes header = hexBytes(std::string(c.onTheWire) + " 00 00 00 00");
    // The bytes go through the real header reader, so its byte order is tested along with the
    // constants. For cltoma::fsStats, 00 00 01 92 must read as 0x192, which is 402; read in the
    // opposite order it would be 0x92010000.
    EXPECT_EQ(deserializePacketHeader(header).type, c.type);
  }
}

}  // namespace
