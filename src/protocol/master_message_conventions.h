// The conventions that every message of the master catalogue follows, and how
// to write one with them.
//
// Naming: a request lives in namespace `cltoma::<name>` and its reply, of the
// request's type plus 1, in `matocl::<name>`. Each namespace holds `kType`; the
// reply's also holds `kName`, its full name "matocl::<name>", which the type
// failure shows. The request's builder is `serialize(...)`, returning the
// whole NetworkPacket; the reply's reader is `deserialize(packet)`, returning
// the decoded answer (or nothing) and raising what the reply form says.
//
// Requests (protocol/master_request.h): build with `buildRequest` (types up to
// 1000) or `buildVersionedRequest` (above 1000), which write the header with
// the exact length, the version word where there is one and the placeholder
// message ID before the fields. Requests without a message ID use
// `buildPacket`. The user and group are arguments: the master client takes them
// from the calling thread's request context. A name sent as a short string is
// passed as `ShortName`, whose constructor refuses a name above 255 bytes with
// VyrError status 53 before anything is built (`requireShortName` checks a name
// that travels in another form but obeys the same limit).
//
// Replies (protocol/master_reply.h): a MasterReply over the packet, the reply's
// kType and kName. By reply form:
//   status                       reply.expectOk()   (or readStatus() when the
//                                status goes back to the caller)
//   status or answer, by version readAnswerElseStatus(1, messageId, ...) where
//                                every version but the answer's is the status
//                                form (confirmed as version 0);
//                                readStatusElseAnswer(1, messageId, ...) where
//                                version 0 is the status form and every other
//                                must be the answer's
//                                (readStatusWithTextsElseAnswer with texts);
//                                for several answer versions, switch on
//                                reply.version(): readVersion(v, ...) for the
//                                answer versions, raiseStatus() for the rest
//   status or answer, by length  readAnswerByLength(messageId, ...)
//   status with texts            raiseStatusWithTexts() (expectOkWithTexts()
//                                where status 0 is success)
//   answer only                  read(...) or readVersion(v, ...)
// Fields are read in wire order, the message ID first.
//
// Master-version thresholds (protocol/master_version_thresholds.h): the first
// master version that takes each newer form, as VyrVersion constants.
//
// Example, the unversioned status message pair cltoma::access/matocl::access
// (protocol/master_messages_namespace.cc):
//
//   NetworkPacket cltoma::access::serialize(std::uint32_t inode, std::uint32_t uid,
//                                           std::uint32_t gid, std::uint8_t mask) {
//     return buildRequest(kType, inode, uid, gid, mask);
//   }
//   void matocl::access::deserialize(std::span<const std::uint8_t> packet) {
//     MasterReply(packet, kType, kName).expectOk();
//   }

#pragma once

#include "protocol/master_reply.h"
#include "protocol/master_request.h"
#include "protocol/master_version_thresholds.h"
