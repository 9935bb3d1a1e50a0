// The packet types that the test peers speak, by name. The peers keep their
// own catalogue, apart from the client's message catalogue in src/protocol,
// so that a wrong number there shows up as a conversation that fails rather
// than hiding behind the same wrong number here. A reply's type is its
// request's type plus one; the names follow the direction of the packet
// (cltoma: client to master, matocl: master to client, cltocs and cstocl:
// client and chunkserver, matoan: master to anyone, tltocl and cltotl: a
// command-line tool and the client's master proxy). Plain constants.

#pragma once

#include <cstdint>

namespace wire {

using PacketType = std::uint32_t;

// Session set-up packets without a name of the message kind.
inline constexpr PacketType kNopPacketType = 0;
// Its plus-one partner, 4009, is matoan::kHaClusterTopology and not a constant in matocl.
inline constexpr PacketType kTopologyRequestType = 4008;
// The next number, 4014, is cltoma::kMarkNotMaster, so the plus-one rule yields no reply type for
// this one.
inline constexpr PacketType kDemotionPacketType = 4013;
inline constexpr PacketType kTlsStartPacketType = 4402;
inline constexpr PacketType kTlsEndPacketType = 4403;

namespace cltoma {
// A request and its reply share one constant name, so the namespace alone tells them apart:
// cltoma::kFsStats is 402, matocl::kFsStats 403. Both are plain PacketType values, and a mix-up
// compiles.
inline constexpr PacketType kFsStats = 402;
inline constexpr PacketType kAccess = 404;
inline constexpr PacketType kSetattr = 410;
// The newer number is not the legacy one plus 4000. 4420, 4422 and 4424 are kCanUnlink, kCanRmdir
// and kUnlink, so unlinking went from 420 to 4424, not to 4420.
inline constexpr PacketType kUnlinkLegacy = 420;
inline constexpr PacketType kRmdirLegacy = 422;
inline constexpr PacketType kRenameLegacy = 424;
inline constexpr PacketType kGetDir = 428;
inline constexpr PacketType kOpen = 430;
inline constexpr PacketType kMakeSnapshot = 468;
// Has no entry in matocl: 500 is not in this catalogue. Here the newer constant, kReservedInodes,
// is exactly 4000 higher.
inline constexpr PacketType kReservedInodesLegacy = 499;
inline constexpr PacketType kInfo = 510;
inline constexpr PacketType kMknod = 1416;
inline constexpr PacketType kMkdir = 1418;
inline constexpr PacketType kReadChunk = 1432;
inline constexpr PacketType kWriteChunk = 1434;
inline constexpr PacketType kWriteChunkEnd = 1436;
inline constexpr PacketType kTruncate = 1464;
// An odd number for a request, with the even 1498 as its reply. Whether a type is odd or even
// therefore does not tell its direction.
inline constexpr PacketType kTruncateEnd = 1497;
// Odd as well: 1528, just below, is matocl::kIolimitsConfig, and the reply is 1530.
inline constexpr PacketType kIolimit = 1529;
inline constexpr PacketType kGetQuota = 1541;
inline constexpr PacketType kListChunkservers = 1549;
inline constexpr PacketType kChunkSizeBits = 4005;
// No reply is listed; 4015 does not occur here.
inline constexpr PacketType kMarkNotMaster = 4014;
inline constexpr PacketType kRegisterClient = 4400;
inline constexpr PacketType kLookupPath = 4407;
inline constexpr PacketType kCanUnlink = 4420;
inline constexpr PacketType kCanRmdir = 4422;
inline constexpr PacketType kUnlink = 4424;
inline constexpr PacketType kRmdir = 4426;
inline constexpr PacketType kRename = 4428;
inline constexpr PacketType kSharingOpen = 4430;
// A type of its own beside kRegisterClient, with its own reply, 4439, so a peer has to tell the
// two registrations apart by type.
inline constexpr PacketType kRegisterClientToShadow = 4438;
inline constexpr PacketType kExchangeData = 4484;
// An exception to the plus-one rule: 4500 is not listed, and matocl::kReservedInodesErrors is
// 4496, three below this number.
inline constexpr PacketType kReservedInodes = 4499;
inline constexpr PacketType kMetadataChangeSubscribe = 4554;
inline constexpr PacketType kMetadataChangeUnsubscribe = 4556;
// One above matocl::kMetadataChanged, 4558, so in this neighbouring pair the higher number is the
// client's. No 4560 is listed.
inline constexpr PacketType kBroadcastMetadataChange = 4559;
inline constexpr PacketType kUnlockFile = 4572;
// Has no reply type: the next number, 4576, is itself a request, kListLocks.
inline constexpr PacketType kHeldBsdLocks = 4575;
inline constexpr PacketType kListLocks = 4576;
inline constexpr PacketType kListOpenFiles = 4578;
inline constexpr PacketType kUpdateRangeLocks = 4590;
// Has no reply type either, as 4596 is the request kSubtreeSetSpecialIds.
inline constexpr PacketType kHeldRangeLocks = 4595;
inline constexpr PacketType kSubtreeSetSpecialIds = 4596;
inline constexpr PacketType kSubtreeGetSpecialIds = 4598;
inline constexpr PacketType kRelease = 4600;
inline constexpr PacketType kUpdateAccess = 4602;
// Follows the master's kMandatoryLocksChanged, 4605, so here too the client's packet has the
// higher number. 4607 is not listed.
inline constexpr PacketType kAcknowledgeRemoteMandatoryLocks = 4606;
inline constexpr PacketType kSetPermissions = 4620;
inline constexpr PacketType kCreateObjectStorageLink = 4624;
inline constexpr PacketType kGetObjectStorageLink = 4626;
inline constexpr PacketType kDeleteObjectStorageLink = 4628;
inline constexpr PacketType kFindObjectStorageLinks = 4630;
// The step from the request before is four, not two: 4632 and 4633 are absent, so the number
// cannot be found by counting on.
inline constexpr PacketType kGetObjectStorageLinkAccess = 4634;
inline constexpr PacketType kReadObject = 4636;
inline constexpr PacketType kSubtreeSetFlags = 4638;
inline constexpr PacketType kSubtreeGetFlags = 4640;
}  // namespace cltoma

// The replies, and the pushes that the master sends unasked.
namespace matocl {
inline constexpr PacketType kFsStats = 403;
inline constexpr PacketType kAccess = 405;
inline constexpr PacketType kSetattr = 411;
inline constexpr PacketType kUnlinkLegacy = 421;
inline constexpr PacketType kRmdirLegacy = 423;
inline constexpr PacketType kRenameLegacy = 425;
inline constexpr PacketType kGetDir = 429;
inline constexpr PacketType kOpen = 431;
inline constexpr PacketType kMakeSnapshot = 469;
inline constexpr PacketType kInfo = 511;
inline constexpr PacketType kMknod = 1417;
inline constexpr PacketType kMkdir = 1419;
inline constexpr PacketType kReadChunk = 1433;
inline constexpr PacketType kWriteChunk = 1435;
inline constexpr PacketType kWriteChunkEnd = 1437;
inline constexpr PacketType kTruncate = 1465;
inline constexpr PacketType kTruncateEnd = 1498;
// Not a reply by the plus-one rule: no request 1527 is listed in cltoma.
inline constexpr PacketType kIolimitsConfig = 1528;
inline constexpr PacketType kIolimit = 1530;
inline constexpr PacketType kGetQuota = 1542;
inline constexpr PacketType kListChunkservers = 1550;
inline constexpr PacketType kChunkSizeBits = 4006;
inline constexpr PacketType kRegisterClient = 4401;
inline constexpr PacketType kLookupPath = 4408;
inline constexpr PacketType kCanUnlink = 4421;
inline constexpr PacketType kCanRmdir = 4423;
inline constexpr PacketType kUnlink = 4425;
inline constexpr PacketType kRmdir = 4427;
inline constexpr PacketType kRename = 4429;
inline constexpr PacketType kSharingOpen = 4431;
inline constexpr PacketType kRegisterClientToShadow = 4439;
inline constexpr PacketType kExchangeData = 4485;
// No request 4495 exists in cltoma; this number has to be looked up, not derived from
// kReservedInodes.
inline constexpr PacketType kReservedInodesErrors = 4496;
// No request 4550 is listed, so a peer cannot reach this type by adding one to a request.
inline constexpr PacketType kFileLengthChanged = 4551;
inline constexpr PacketType kMetadataChangeSubscribe = 4555;
inline constexpr PacketType kMetadataChangeUnsubscribe = 4557;
// The number before it, 4557, is itself a reply, so this one answers no listed request.
inline constexpr PacketType kMetadataChanged = 4558;
inline constexpr PacketType kUnlockFile = 4573;
// Comes right after the reply to kUnlockFile, 4573, and is a separate type: 4572 plus one never
// gives it.
inline constexpr PacketType kFileUnlocked = 4574;
inline constexpr PacketType kListLocks = 4577;
inline constexpr PacketType kListOpenFiles = 4579;
inline constexpr PacketType kUpdateRangeLocks = 4591;
// Follows the reply 4591 in the same way; the reply to kUpdateRangeLocks is 4591, not this.
inline constexpr PacketType kRangeLocksChanged = 4592;
inline constexpr PacketType kSubtreeSetSpecialIds = 4597;
inline constexpr PacketType kSubtreeGetSpecialIds = 4599;
inline constexpr PacketType kRelease = 4601;
inline constexpr PacketType kUpdateAccess = 4603;
// No request 4604 is listed; the client's 4606 comes after it.
inline constexpr PacketType kMandatoryLocksChanged = 4605;
inline constexpr PacketType kSetPermissions = 4621;
inline constexpr PacketType kCreateObjectStorageLink = 4625;
inline constexpr PacketType kGetObjectStorageLink = 4627;
inline constexpr PacketType kDeleteObjectStorageLink = 4629;
inline constexpr PacketType kFindObjectStorageLinks = 4631;
inline constexpr PacketType kGetObjectStorageLinkAccess = 4635;
inline constexpr PacketType kReadObject = 4637;
inline constexpr PacketType kSubtreeSetFlags = 4639;
inline constexpr PacketType kSubtreeGetFlags = 4641;
}  // namespace matocl

namespace matoan {
// Partner of kTopologyRequestType, 4008, which stands outside the namespaces.
inline constexpr PacketType kHaClusterTopology = 4009;
// No request 4011 is listed, so this type belongs to no single request.
inline constexpr PacketType kError = 4012;
}  // namespace matoan

namespace cltocs {
// Two types in cstocl follow this one, 1201 for the status and 1202 for data, so plus one finds
// only the first.
inline constexpr PacketType kRead = 1200;
inline constexpr PacketType kWriteInit = 1210;
// Adding one works for kWriteInit, 1210 to 1211, but not here: 1213 is kWriteEnd, another packet
// from the client. The only write type in cstocl is 1211.
inline constexpr PacketType kWriteData = 1212;
inline constexpr PacketType kWriteEnd = 1213;
inline constexpr PacketType kCrcMismatch = 1214;
}  // namespace cltocs

namespace cstocl {
inline constexpr PacketType kReadStatus = 1201;
inline constexpr PacketType kReadData = 1202;
inline constexpr PacketType kWriteStatus = 1211;
}  // namespace cstocl

// What a tool asks the client's master proxy to serve itself.
namespace tltocl {
// This and kExchangeData are the cltoma numbers plus 10000: 468 gives 10468 and 4484 gives 14484.
inline constexpr PacketType kSnapshot = 10468;
inline constexpr PacketType kExchangeData = 14484;
// From here on the plus-10000 pattern no longer holds. cltoma::kListLocks is 4576, yet 14576 is
// kSubtreeSetSpecialIds in this namespace.
inline constexpr PacketType kListLocks = 14570;
inline constexpr PacketType kListOpenFiles = 14572;
inline constexpr PacketType kOpenFile = 14574;
inline constexpr PacketType kSubtreeSetSpecialIds = 14576;
inline constexpr PacketType kSubtreeGetSpecialIds = 14578;
inline constexpr PacketType kSetPermissions = 14580;
inline constexpr PacketType kCreateObjectStorageLink = 14582;
inline constexpr PacketType kGetObjectStorageLink = 14584;
inline constexpr PacketType kDeleteObjectStorageLink = 14586;
inline constexpr PacketType kFindObjectStorageLinks = 14588;
inline constexpr PacketType kSubtreeSetFlags = 14590;
inline constexpr PacketType kSubtreeGetFlags = 14592;
}  // namespace tltocl

// The proxy's replies to them.
namespace cltotl {
// The plus-one rule holds throughout this namespace, from 10468 and 10469 to 14592 and 14593. A
// new request in tltocl therefore needs the number after it free as well.
inline constexpr PacketType kSnapshot = 10469;
inline constexpr PacketType kExchangeData = 14485;
inline constexpr PacketType kListLocks = 14571;
inline constexpr PacketType kListOpenFiles = 14573;
inline constexpr PacketType kOpenFile = 14575;
inline constexpr PacketType kSubtreeSetSpecialIds = 14577;
inline constexpr PacketType kSubtreeGetSpecialIds = 14579;
inline constexpr PacketType kSetPermissions = 14581;
inline constexpr PacketType kCreateObjectStorageLink = 14583;
inline constexpr PacketType kGetObjectStorageLink = 14585;
inline constexpr PacketType kDeleteObjectStorageLink = 14587;
inline constexpr PacketType kFindObjectStorageLinks = 14589;
inline constexpr PacketType kSubtreeSetFlags = 14591;
inline constexpr PacketType kSubtreeGetFlags = 14593;
}  // namespace cltotl

}  // namespace wire
