/*
 * Pins the requests for opening, locking, exchanging and watching files, and the decoding of the
 * master's replies. Requests are compared with full hex dumps. Replies are assembled by
 * handmadePacket(), which computes the length, so a test spells out just the payload; its overload
 * with a version number adds the version word. Answers with attributes share one sample payload,
 * and messages answered by a bare status share one set of checks.
 */
#include "protocol/master_messages_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/handmade_packet.h"
#include "protocol/master_reply_test_helpers.h"
#include "protocol/sample_attributes.h"
#include "protocol/wire_test_helpers.h"

namespace {

// Requests differ in what follows the header. open has no version word, while the others shown
// start with version 0. acknowledgeRemoteMandatoryLocks and broadcastMetadataChange carry the
// caller's value 9 where the rest have the placeholder de ad 70 ad. Widths vary too: the 3 in
// sharingOpen is one byte, the event masks are 16 bits, and the boolean of updateRangeLocks takes
// a full 32-bit word. In open the mode 0xff is cut to 0x87, and 0x05 passes unchanged.
TEST(FileMessageRequests, GoldenBytes) {
  // The members are start, end and type, but the wire puts the type first: {16, 32, 4} is sent as
  // 4, 0x10, 0x20. An entry takes 4 + 8 + 8 = 20 bytes, so two of them on top of the 20 fixed
  // bytes give the length 60 (0x3c).
  const std::vector<RangeLockEntry> ranges{{0, 10, 1}, {16, 32, 4}};
  const struct {
    const char* what;
    NetworkPacket packet;
    const char* bytes;
  } cases[] = {
      {"sharingOpen", cltoma::sharingOpen::serialize(5, 1000, 100, 3, 1, 7),
       "00 00 11 4e 00 00 00 1d 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 03 e8 00 00 00 64"
       " 03 00 00 00 01 00 00 00 07"},
      {"open keeps only the mode bits 0x87", cltoma::open::serialize(7, 0, 0, 0xff),
       "00 00 01 ae 00 00 00 11 de ad 70 ad 00 00 00 07 00 00 00 00 00 00 00 00 87"},
      {"open", cltoma::open::serialize(7, 2, 3, 0x05),
       "00 00 01 ae 00 00 00 11 de ad 70 ad 00 00 00 07 00 00 00 02 00 00 00 03 05"},
      {"release", cltoma::release::serialize(42),
       "00 00 11 f8 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 2a"},
      {"updateAccess", cltoma::updateAccess::serialize(42, 3, 1),
       "00 00 11 fa 00 00 00 14 00 00 00 00 de ad 70 ad 00 00 00 2a 00 00 00 03 00 00 00 01"},
      {"unlockFile", cltoma::unlockFile::serialize(42),
       "00 00 11 dc 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 2a"},
      {"updateRangeLocks", cltoma::updateRangeLocks::serialize(42, true, ranges),
       "00 00 11 ee 00 00 00 3c 00 00 00 00 de ad 70 ad 00 00 00 2a 00 00 00 01 00 00 00 02"
       " 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0a"
       " 00 00 00 04 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 20"},
      {"updateRangeLocks without ranges", cltoma::updateRangeLocks::serialize(42, false, {}),
       "00 00 11 ee 00 00 00 14 00 00 00 00 de ad 70 ad 00 00 00 2a 00 00 00 00 00 00 00 00"},
      {"listLocks", cltoma::listLocks::serialize(42),
       "00 00 11 e0 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 2a"},
      {"listOpenFiles", cltoma::listOpenFiles::serialize(42),
       "00 00 11 e2 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 2a"},
      {"exchangeData", cltoma::exchangeData::serialize(3, 4, 1000, 100),
       "00 00 11 84 00 00 00 18 00 00 00 00 de ad 70 ad 00 00 00 03 00 00 00 04 00 00 03 e8"
       " 00 00 00 64"},
      {"acknowledgeRemoteMandatoryLocks",
       cltoma::acknowledgeRemoteMandatoryLocks::serialize(9, 0x0102030405060708),
       "00 00 11 fe 00 00 00 10 00 00 00 00 00 00 00 09 01 02 03 04 05 06 07 08"},
      {"broadcastMetadataChange", cltoma::broadcastMetadataChange::serialize(9, kMetafileEvent),
       "00 00 11 cf 00 00 00 0a 00 00 00 00 00 00 00 09 00 40"},
      {"metadataChangeSubscribe",
       cltoma::metadataChangeSubscribe::serialize(1, 0x0003,
                                                  cltoma::metadataChangeSubscribe::kSubtreeScope),
       "00 00 11 ca 00 00 00 10 00 00 00 00 de ad 70 ad 00 00 00 01 00 03 00 03"},
      {"metadataChangeUnsubscribe", cltoma::metadataChangeUnsubscribe::serialize(1),
       "00 00 11 cc 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
}

// Message ID 7 and the attributes in the new form, then `after`.
std::string withAttributes(const std::string& after = "") {
  // The first operand must be a std::string for the joining to compile. With nothing to append,
  // the result ends in a blank, which hexBytes has to tolerate.
  return std::string("00 00 00 07 ") + kNewAttributes + " " + after;
}

TEST(FileMessageReplies, SharingOpenAnswers) {
  // Version 2 adds a text after the attributes. Its length of 4 counts the terminating zero, so
  // the node group is the three characters "abc".
  const OpenedFile withText = matocl::sharingOpen::deserialize(
      handmadePacket(matocl::sharingOpen::kType, 2, withAttributes("00 00 00 04 61 62 63 00")));
  EXPECT_EQ(withText.attributes, sampleAttributes(2));
  EXPECT_EQ(withText.nodeGroup, "abc");

  // An empty text and no text at all give the same result.
  for (std::uint32_t version : {1u, 2u}) {
    // Version 2 gets the shortest possible text, a length of 1 and a zero byte; version 1 ends
    // right after the attributes. The same payload under the other version would be too long or
    // too short.
    const OpenedFile opened = matocl::sharingOpen::deserialize(handmadePacket(
        matocl::sharingOpen::kType, version, withAttributes(version == 2 ? "00 00 00 01 00" : "")));
    EXPECT_EQ(opened.attributes, sampleAttributes(2)) << version;
    EXPECT_EQ(opened.nodeGroup, "") << version;
  }

  // Version 0 is a status: byte 0x3f becomes kSharingViolation and is thrown, so a caller never
  // receives an OpenedFile without attributes.
  EXPECT_EQ(vyrErrorOf([] {
              matocl::sharingOpen::deserialize(
                  handmadePacket(matocl::sharingOpen::kType, 0, "00 00 00 07 3f"));
            }),
            VyrStatus::kSharingViolation);
  // The status form raises even a status of 0.
  EXPECT_EQ(vyrErrorOf([] {
              matocl::sharingOpen::deserialize(
                  handmadePacket(matocl::sharingOpen::kType, 0, "00 00 00 07 00"));
            }),
            VyrStatus::kOk);
}

// The reply to open has no version word, so its length decides: five bytes are a status, anything
// else is read as an answer. This answer has no text, and the node group stays empty.
TEST(FileMessageReplies, OpenAnswersByLength) {
  const OpenedFile opened =
      matocl::open::deserialize(handmadePacket(matocl::open::kType, withAttributes()));
  EXPECT_EQ(opened.attributes, sampleAttributes(2));
  EXPECT_EQ(opened.nodeGroup, "");

  EXPECT_EQ(vyrErrorOf([] {
              matocl::open::deserialize(handmadePacket(matocl::open::kType, "00 00 00 07 03"));
            }),
            VyrStatus::kNoSuchFileOrDirectory);
  // Status 0 is thrown here as well, because a successful open has to come with attributes.
  EXPECT_EQ(vyrErrorOf([] {
              matocl::open::deserialize(handmadePacket(matocl::open::kType, "00 00 00 07 00"));
            }),
            VyrStatus::kOk);
}

// These messages are answered by a status alone, so 0 means success and returns normally. The name
// in a row must match the name the decoder reports, since the expected text for a wrong type is
// built from it.
TEST(FileMessageReplies, StatusReplies) {
  using Reader = std::function<void(const Bytes&)>;
  const struct {
    const char* name;
    std::uint32_t type;
    Reader read;
  } messages[] = {
      {"release", matocl::release::kType, [](const Bytes& p) { matocl::release::deserialize(p); }},
      {"updateAccess", matocl::updateAccess::kType,
       [](const Bytes& p) { matocl::updateAccess::deserialize(p); }},
      {"unlockFile", matocl::unlockFile::kType,
       [](const Bytes& p) { matocl::unlockFile::deserialize(p); }},
      {"exchangeData", matocl::exchangeData::kType,
       [](const Bytes& p) { matocl::exchangeData::deserialize(p); }},
      {"metadataChangeSubscribe", matocl::metadataChangeSubscribe::kType,
       [](const Bytes& p) { matocl::metadataChangeSubscribe::deserialize(p); }},
      {"metadataChangeUnsubscribe", matocl::metadataChangeUnsubscribe::kType,
       [](const Bytes& p) { matocl::metadataChangeUnsubscribe::deserialize(p); }},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.name);
    // Version 0, message ID 7 and status 0: the one packet in this loop that must be accepted,
    // shown by no exception escaping.
    m.read(handmadePacket(m.type, 0, "00 00 00 07 00"));
    EXPECT_EQ(vyrErrorOf([&] { m.read(handmadePacket(m.type, 0, "00 00 00 07 04")); }),
              VyrStatus::kPermissionDenied);
    EXPECT_THAT([&] { m.read(handmadePacket(m.type, 1, "00 00 00 07 00")); },
                failsWith("expected packet version 0, got 1"));
    // A byte after the status is rejected, although the status itself reads as success.
    EXPECT_THAT([&] { m.read(handmadePacket(m.type, 0, "00 00 00 07 00 00")); },
                failsWith("buffer longer than expected"));
    // For release, for instance, the text names the type one above matocl::release::kType as
    // received and kType itself as expected.
    std::string typeText = "unexpected packet type #";
    typeText += std::to_string(m.type + 1);
    typeText += " while trying to deserialize matocl::";
    typeText += m.name;
    typeText += " (#";
    typeText += std::to_string(m.type);
    typeText += ")";
    EXPECT_THAT([&] { m.read(handmadePacket(m.type + 1, 0, "00 00 00 07 00")); },
                failsWith(typeText));
  }
}

// Status 0x3c (60) is an expected outcome of asking for a lock, so it is returned like success for
// the caller to handle. Other failures still throw, as 0x0b does; a caller needs both a check of
// the result and a path for exceptions.
TEST(FileMessageReplies, RangeLockUpdateReturnsAlreadyLocked) {
  const auto read = [](const char* status) {
    return matocl::updateRangeLocks::deserialize(
        handmadePacket(matocl::updateRangeLocks::kType, 0, std::string("00 00 00 07 ") + status));
  };
  EXPECT_EQ(read("00"), VyrStatus::kOk);
  EXPECT_EQ(read("3c"), VyrStatus::kAlreadyLocked);
  EXPECT_EQ(vyrErrorOf([&] { read("0b"); }), VyrStatus::kChunkLocked);
}

TEST(FileMessageReplies, LockAndOpenFileLists) {
  // Inode 5, path "ab", session 3, flags 4, start 5, end 6.
  const std::vector<LockEntry> locks = matocl::listLocks::deserialize(handmadePacket(
      matocl::listLocks::kType, 1,
      "00 00 00 07 00 00 00 01 00 00 00 05 00 00 00 03 61 62 00 00 00 00 03 00 00 00 04"
      " 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 06"));
  EXPECT_EQ(locks, (std::vector<LockEntry>{{5, "ab", 3, 4, 5, 6}}));

  // Paths make the entries differ in size, so the second can be found only by reading the first to
  // its end. The first path is empty (length 1), the second is "z" (length 2).
  const std::vector<OpenFileListEntry> openFiles =
      matocl::listOpenFiles::deserialize(handmadePacket(
          matocl::listOpenFiles::kType, 1,
          "00 00 00 07 00 00 00 02 00 00 00 05 00 00 00 01 00 00 00 00 03 00 00 00 04"
          " 00 00 00 05 00 00 00 06 00 00 00 02 7a 00 00 00 00 07 00 00 00 08 00 00 00 09"));
  EXPECT_EQ(openFiles, (std::vector<OpenFileListEntry>{{5, "", 3, 4, 5}, {6, "z", 7, 8, 9}}));

  // A count of 0 is a valid answer and gives an empty list; having no open files is not reported
  // as a status.
  EXPECT_TRUE(matocl::listOpenFiles::deserialize(
                  handmadePacket(matocl::listOpenFiles::kType, 1, "00 00 00 07 00 00 00 00"))
                  .empty());
  EXPECT_EQ(vyrErrorOf([] {
              matocl::listLocks::deserialize(
                  handmadePacket(matocl::listLocks::kType, 0, "00 00 00 07 03"));
            }),
            VyrStatus::kNoSuchFileOrDirectory);
  // Version 0 is taken for a status and any other version for an answer, which must then be
  // version 1. That is why the text expects 1 and not 0.
  EXPECT_THAT(
      [] {
        matocl::listLocks::deserialize(
            handmadePacket(matocl::listLocks::kType, 5, "00 00 00 07 00 00 00 00"));
      },
      failsWith("expected packet version 1, got 5"));
  // The count promises one entry but the packet ends there, so decoding fails instead of returning
  // a shorter list.
  EXPECT_THAT(
      [] {
        matocl::listOpenFiles::deserialize(
            handmadePacket(matocl::listOpenFiles::kType, 1, "00 00 00 07 00 00 00 01"));
      },
      failsWith("can't deserialize, unexpected end of buffer"));
}

TEST(FileMessageReplies, VersionedFailures) {
  // sharingOpen knows versions 1 and 2 as answers and checks the rest as a status, so version 3 is
  // told that 0 was expected. Version 1 has no text, which makes the single byte after its
  // attributes a trailing one. The short open answer has seven payload bytes; as that is not the
  // status length it is read as attributes and runs out of data. The last row feeds open its own
  // request type, 430, where the reply type is 431.
  const struct {
    const char* what;
    std::function<void()> read;
    const char* text;
  } cases[] = {
      {"sharingOpen of version 3",
       [] {
         matocl::sharingOpen::deserialize(
             handmadePacket(matocl::sharingOpen::kType, 3, withAttributes()));
       },
       "expected packet version 0, got 3"},
      {"sharingOpen with a trailing byte",
       [] {
         matocl::sharingOpen::deserialize(
             handmadePacket(matocl::sharingOpen::kType, 1, withAttributes("00")));
       },
       "buffer longer than expected"},
      {"sharingOpen of another type",
       [] { matocl::sharingOpen::deserialize(handmadePacket(4432, 1, withAttributes())); },
       "unexpected packet type #4432 while trying to deserialize matocl::sharingOpen (#4431)"},
      {"sharingOpen without a version word",
       [] { matocl::sharingOpen::deserialize(hexBytes("00 00 11 4f 00 00 00 00")); },
       "can't deserialize, unexpected end of buffer"},
      {"open answer cut short",
       [] {
         matocl::open::deserialize(handmadePacket(matocl::open::kType, "00 00 00 07 e4 00 00"));
       },
       "can't deserialize, unexpected end of buffer"},
      {"open of another type",
       [] { matocl::open::deserialize(handmadePacket(cltoma::open::kType, withAttributes())); },
       "unexpected packet type #430 while trying to deserialize matocl::open (#431)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.read, failsWith(c.text));
  }
}

TEST(FileMessageRequests, MetadataBroadcastNeedsARecentMaster) {
  // 2.14.4 is the oldest master accepted, so the limit itself is included. Both calls pass by
  // returning, and 2.14.3 below is the closest version that must throw.
  cltoma::broadcastMetadataChange::requireSupport({2, 14, 4});
  cltoma::broadcastMetadataChange::requireSupport({5, 0, 0});
  // StrEq compares the whole message, so both version numbers and the wording are fixed by this
  // test.
  EXPECT_THAT(
      [] {
        cltoma::broadcastMetadataChange::requireSupport({2, 14, 3});
      },
      testing::ThrowsMessage<Exception>(
          testing::StrEq("master server (version 2.14.3) does not support broadcasting metadata "
                         "changes; required master version is 2.14.4")));
}

}  // namespace
