/*
 * Pins the wire format of the namespace messages exchanged with the master, in both directions.
 * Request tests call serialize and compare the packet with hex text; reply tests build bytes by
 * hand and compare either the decoded value or the status carried by the exception. A packet
 * starts with a big-endian u32 type and a u32 length that leaves out those eight bytes, and
 * versioned messages then put a u32 packet version before the message ID. Version 0 of a versioned
 * reply is the status form, while unversioned replies that have both forms are told apart by their
 * payload length. The attribute packs and their decoded twins are used across the reply tests, so
 * a change to one needs the same change in the other.
 */
#include "protocol/master_messages_namespace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/exceptions.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_reply_test_helpers.h"
#include "protocol/wire_test_helpers.h"

namespace {

// Placeholder message ID and the message ID of the replies.
const std::string kPlaceholder = " de ad 70 ad ";
const std::string kReplyId = " 00 00 00 07 ";
// Regular file, mode 0644, one link, 10 bytes: old attributes pack.
const std::string kFileAttributes =
    " 66 01 a4 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
    " 00 00 00 00 00 00 00 0a ";
// Directory, mode 0755, two links, length 0.
const std::string kDirectoryAttributes =
    " 64 01 ed 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02"
    " 00 00 00 00 00 00 00 00 ";

// Decoded twin of kFileAttributes: 'f' is 0x66, 0644 is 0x01a4 and the length 10 is the final 0a.
// The members not set here must keep defaults that compare equal to the zero bytes in the pack, so
// a new nonzero default in Attributes would break the reply tests.
Attributes fileAttributes() {
  Attributes a;
  a.type = 'f';
  a.mode = 0644;
  a.nlink = 1;
  a.length = 10;
  return a;
}

// Decoded twin of kDirectoryAttributes: 'd' is 0x64, 0755 is 0x01ed. The length is left at its
// default, which has to equal the zero u64 that ends the pack.
Attributes directoryAttributes() {
  Attributes a;
  a.type = 'd';
  a.mode = 0755;
  a.nlink = 2;
  return a;
}

// Two string encodings appear here. The short form is a u8 length and the bare bytes, so "x" is 01
// 78; the long form is a u32 length that counts a closing NUL, so "x" is 00 00 00 02 78 00. Which
// one a message uses does not follow from its being versioned: mkdir has a packet version and
// still sends the short form.
TEST(NamespaceRequests, GoldenBytes) {
  AttributeChanges times;
  // 0x60 sets two mask bits, 0x20 and 0x40. The setattr body has a fixed size, so the mode, user
  // and group that are not being changed still go out as ten zero bytes between the mask and the
  // times. That makes 16 bytes of ID, inode, uid and gid, plus 1 + 10 + 8 + 1, which is the length
  // 0x24.
  times.setMask = 0x60;
  times.newAtime = 0x5f5e1000;
  times.newMtime = 0x5f5e1001;
  times.sugidClearMode = SugidClearMode{4};
  const std::string longName(300, 'n');

  // The requests are built while this table is initialised, before the loop sets a trace. A
  // serialize call that throws therefore ends the test without naming its case; a wrong byte is
  // reported with the case's text.
  const struct {
    const char* what;
    NetworkPacket request;
    std::string bytes;
  } cases[] = {
      {"fsStats", cltoma::fsStats::serialize(), "00 00 01 92 00 00 00 04" + kPlaceholder},
      {"access from a volume callback", cltoma::access::serialize(7, 0, 0, 4),
       "00 00 01 94 00 00 00 11" + kPlaceholder + "00 00 00 07 00 00 00 00 00 00 00 00 04"},
      {"access for a tool's user", cltoma::access::serialize(7, 1000, 100, 2),
       "00 00 01 94 00 00 00 11" + kPlaceholder + "00 00 00 07 00 00 03 e8 00 00 00 64 02"},
      {"setattr of both times", cltoma::setattr::serialize(9, 1000, 100, times),
       "00 00 01 9a 00 00 00 24" + kPlaceholder +
           "00 00 00 09 00 00 03 e8 00 00 00 64 60 00 00 00 00 00 00 00 00 00 00"
           " 5f 5e 10 00 5f 5e 10 01 04"},
      {"getDir", cltoma::getDir::serialize(1, 0, 0),
       "00 00 01 ac 00 00 00 11" + kPlaceholder + "00 00 00 01 00 00 00 00 00 00 00 00 01"},
      {"lookupPath", cltoma::lookupPath::serialize(1, "a/b", 5, 0, 0),
       "00 00 11 37 00 00 00 1d 00 00 00 00" + kPlaceholder +
           "00 00 00 01 00 00 00 04 61 2f 62 00 05 00 00 00 00 00 00 00 00"},
      {"mknod", cltoma::mknod::serialize(1, "f", 'f', 0644, 022, 1000, 100, 0),
       "00 00 05 88 00 00 00 1f 00 00 00 00" + kPlaceholder +
           "00 00 00 01 01 66 66 01 a4 00 12 00 00 03 e8 00 00 00 64 00 00 00 00"},
      {"mkdir", cltoma::mkdir::serialize(1, "d", 0755, 2, 1000, 100, true),
       "00 00 05 8a 00 00 00 1b 00 00 00 00" + kPlaceholder +
           "00 00 00 01 01 64 01 ed 00 02 00 00 03 e8 00 00 00 64 01"},
      {"unlink", cltoma::unlink::serialize(1, "x", 1000, 100),
       "00 00 11 48 00 00 00 1a 00 00 00 00" + kPlaceholder +
           "00 00 00 01 00 00 00 02 78 00 00 00 03 e8 00 00 00 64"},
      {"rmdir", cltoma::rmdir::serialize(1, "x", 1000, 100),
       "00 00 11 4a 00 00 00 1a 00 00 00 00" + kPlaceholder +
           "00 00 00 01 00 00 00 02 78 00 00 00 03 e8 00 00 00 64"},
      {"canUnlink", cltoma::canUnlink::serialize(1, "x", 1000, 100),
       "00 00 11 44 00 00 00 1a 00 00 00 00" + kPlaceholder +
           "00 00 00 01 00 00 00 02 78 00 00 00 03 e8 00 00 00 64"},
      {"canRmdir", cltoma::canRmdir::serialize(1, "x", 1000, 100),
       "00 00 11 46 00 00 00 1a 00 00 00 00" + kPlaceholder +
           "00 00 00 01 00 00 00 02 78 00 00 00 03 e8 00 00 00 64"},
      {"unlinkLegacy", cltoma::unlinkLegacy::serialize(1, "x", 1000, 100),
       "00 00 01 a4 00 00 00 12" + kPlaceholder + "00 00 00 01 01 78 00 00 03 e8 00 00 00 64"},
      {"rmdirLegacy", cltoma::rmdirLegacy::serialize(1, "x", 1000, 100),
       "00 00 01 a6 00 00 00 12" + kPlaceholder + "00 00 00 01 01 78 00 00 03 e8 00 00 00 64"},
      {"rename", cltoma::rename::serialize(1, "a", 2, "b", 1000, 100),
       "00 00 11 4c 00 00 00 24 00 00 00 00" + kPlaceholder +
           "00 00 00 01 00 00 00 02 61 00 00 00 00 02 00 00 00 02 62 00"
           " 00 00 03 e8 00 00 00 64"},
      {"renameLegacy", cltoma::renameLegacy::serialize(1, "a", 2, "b", 1000, 100),
       "00 00 01 a8 00 00 00 18" + kPlaceholder +
           "00 00 00 01 01 61 00 00 00 02 01 62 00 00 03 e8 00 00 00 64"},
      {"makeSnapshot", cltoma::makeSnapshot::serialize(7, 1, "s", 1000, 100, 3),
       "00 00 01 d4 00 00 00 17" + kPlaceholder +
           "00 00 00 07 00 00 00 01 01 73 00 00 03 e8 00 00 00 64 03"},
      {"getQuota of the group", cltoma::getQuota::serialize(1000, 100, 1, QuotaOwnerType::kGroup),
       "00 00 06 05 00 00 00 15 00 00 00 02" + kPlaceholder +
           "00 00 03 e8 00 00 00 64 00 00 00 01 01"},
  };
  // The comparison covers the header as well, so a wrong length field fails even when the body is
  // right. For unlink of "x" the length is 4 version + 4 ID + 4 inode + 6 name + 4 uid + 4 gid =
  // 26, or 0x1a.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.request.bytes(), hexBytes(c.bytes));
  }

  // Names in u32-length strings have no limit of their own.
  EXPECT_EQ(cltoma::unlink::serialize(1, longName, 0, 0).size(), 8u + 25 + 300);
  // The 34 fixed bytes are the version, the ID, two inodes, uid and gid (24), plus a u32 length
  // and a NUL for each of the two names (10). The names add 300 + 1. A long source name is
  // accepted here, while the next test shows that a long destination is not.
  EXPECT_EQ(cltoma::rename::serialize(1, longName, 2, "b", 0, 0).size(), 8u + 34 + 301);
}

// A u8 length can express at most 255, so a longer name has to be refused: 256 would wrap to 0 and
// the name bytes would then be read as the fields that follow.
TEST(NamespaceRequests, ShortNameLimitRefusesBeforeBuilding) {
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  // 255 is the last length that fits. The golden mkdir packet has a payload of 27 bytes with a
  // one-letter name, so 26 are fixed.
  EXPECT_EQ(cltoma::mkdir::serialize(1, longest, 0755, 0, 0, 0, false).size(), 8u + 26 + 255);

  // The builders are wrapped in functions so that the exception arises inside vyrErrorOf in the
  // loop, not while the table is set up. They capture tooLong by reference and so must not outlive
  // this test.
  const struct {
    const char* what;
    std::function<void()> build;
  } refused[] = {
      {"mknod", [&] { cltoma::mknod::serialize(1, tooLong, 'f', 0644, 0, 0, 0, 0); }},
      {"mkdir", [&] { cltoma::mkdir::serialize(1, tooLong, 0755, 0, 0, 0, false); }},
      {"makeSnapshot", [&] { cltoma::makeSnapshot::serialize(7, 1, tooLong, 0, 0, 0); }},
      {"unlinkLegacy", [&] { cltoma::unlinkLegacy::serialize(1, tooLong, 0, 0); }},
      {"rmdirLegacy", [&] { cltoma::rmdirLegacy::serialize(1, tooLong, 0, 0); }},
      {"renameLegacy source", [&] { cltoma::renameLegacy::serialize(1, tooLong, 2, "b", 0, 0); }},
      {"renameLegacy destination",
       [&] { cltoma::renameLegacy::serialize(1, "a", 2, tooLong, 0, 0); }},
      {"rename destination, even in the newer form",
       [&] { cltoma::rename::serialize(1, "a", 2, tooLong, 0, 0); }},
  };
  // The last case differs in kind: rename writes a u32 length that could hold 256, yet its
  // destination gets the same limit. Only the status is compared, so the cases do not depend on
  // the wording of the exception.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vyrErrorOf(c.build), VyrStatus::kNameTooLong);
  }
}

// Modes 0, 1 and 2 give the base flags 0, 4 and 5. Case insensitivity adds 2, but only from master
// 2.14.5 on: mode 2 gives 5 + 2 = 7 there and stays 5 for 2.14.4. An older master is thus asked
// for an ordinary lookup instead of causing an error.
TEST(LookupPath, FlagsFromModeCaseAndMasterVersion) {
  const VyrVersion older{2, 14, 4};
  const VyrVersion newer{2, 14, 5};
  const struct {
    std::uint8_t mode;
    bool caseInsensitive;
    VyrVersion master;
    std::uint8_t flags;
  } cases[] = {
      {0, false, newer, 0}, {0, true, newer, 2}, {0, true, older, 0},
      {1, false, newer, 4}, {1, true, newer, 6}, {1, true, older, 4},
      {2, false, newer, 5}, {2, true, newer, 7}, {2, true, older, 5},
  };
  for (const auto& c : cases) {
    // A std::uint8_t would be streamed as a character, so the mode is widened to int to show as a
    // number in the trace.
    SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << " case-insensitive "
                                    << c.caseInsensitive << " master " << c.master.toString());
    EXPECT_EQ(cltoma::lookupPath::lookupFlags(c.mode, c.caseInsensitive, c.master), c.flags);
  }
  // The root lookup mode also depends on the master: 2 is passed through for 5.10.9 and becomes 0
  // from 5.11.0 on. The two versions are neighbours of the switch, so they fix the boundary from
  // both sides.
  EXPECT_EQ(cltoma::lookupPath::rootLookupMode(2, VyrVersion{5, 10, 9}), 2);
  EXPECT_EQ(cltoma::lookupPath::rootLookupMode(2, VyrVersion{5, 11, 0}), 0);
}

// The packet version picks the layout: 2 holds inode, attributes and a name, 1 holds the same
// without the name, and 0 holds a status.
TEST(LookupPath, ReplyForms) {
  const std::string found = "00 00 00 2a" + kFileAttributes;
  EXPECT_EQ(
      matocl::lookupPath::deserialize(handmadePacket(
          matocl::lookupPath::kType, "00 00 00 02" + kReplyId + found + "00 00 00 03 41 62 00")),
      (LookupResult{42, fileAttributes(), "Ab"}));
  // Version 1 has no name field, so the name comes back empty. A caller cannot tell this from a
  // version 2 reply whose name is empty.
  EXPECT_EQ(matocl::lookupPath::deserialize(
                handmadePacket(matocl::lookupPath::kType, "00 00 00 01" + kReplyId + found)),
            (LookupResult{42, fileAttributes(), ""}));
  EXPECT_EQ(vyrErrorOf([] {
              matocl::lookupPath::deserialize(statusReply(matocl::lookupPath::kType, "03"));
            }),
            VyrStatus::kNoSuchFileOrDirectory);
  // A status of 0 brings no inode or attributes to return, so it is raised too. Code that catches
  // this exception has to expect kOk as its status.
  EXPECT_EQ(vyrErrorOf([] {
              matocl::lookupPath::deserialize(statusReply(matocl::lookupPath::kType, "00"));
            }),
            VyrStatus::kOk);

  // The form that returns a refusal: the answer fills the result, a refusal
  // leaves it alone, and a status form claiming success is still raised.
  LookupResult result{7, {}, "kept"};
  EXPECT_EQ(
      matocl::lookupPath::deserializeOrStatus(statusReply(matocl::lookupPath::kType, "03"), result),
      VyrStatus::kNoSuchFileOrDirectory);
  // Comparing the whole object shows that a refusal overwrites no member, neither the inode 7 nor
  // the name.
  EXPECT_EQ(result, (LookupResult{7, {}, "kept"}));
  EXPECT_EQ(matocl::lookupPath::deserializeOrStatus(
                handmadePacket(matocl::lookupPath::kType,
                               "00 00 00 02" + kReplyId + found + "00 00 00 03 41 62 00"),
                result),
            VyrStatus::kOk);
  EXPECT_EQ(result, (LookupResult{42, fileAttributes(), "Ab"}));
  EXPECT_EQ(vyrErrorOf([&] {
              matocl::lookupPath::deserializeOrStatus(statusReply(matocl::lookupPath::kType, "00"),
                                                      result);
            }),
            VyrStatus::kOk);
}

// Both creation messages share one body, inode 0x2b = 43 and an attribute pack, and differ in the
// packet type. The status form raises whatever it holds, since success without a node leaves
// nothing to return.
TEST(CreationReplies, NewNodeOrStatus) {
  const std::string answer = "00 00 00 01" + kReplyId + "00 00 00 2b" + kFileAttributes;
  EXPECT_EQ(matocl::mknod::deserialize(handmadePacket(matocl::mknod::kType, answer)),
            (NodeResult{43, fileAttributes()}));
  EXPECT_EQ(matocl::mkdir::deserialize(handmadePacket(matocl::mkdir::kType, answer)),
            (NodeResult{43, fileAttributes()}));
  EXPECT_EQ(vyrErrorOf([] { matocl::mknod::deserialize(statusReply(matocl::mknod::kType, "05")); }),
            VyrStatus::kFileExists);
  EXPECT_EQ(vyrErrorOf([] { matocl::mkdir::deserialize(statusReply(matocl::mkdir::kType, "00")); }),
            VyrStatus::kOk);
}

// The result is optional here. A data reply yields the attributes, and a status of 0 yields
// nullopt, unlike the creation replies, where 0 is raised. Callers must therefore check for a
// value before they use it.
TEST(RemovalReplies, ParentAttributesOrStatus) {
  const std::string answer = "00 00 00 01" + kReplyId + kDirectoryAttributes;
  EXPECT_EQ(matocl::unlink::deserialize(handmadePacket(matocl::unlink::kType, answer)),
            directoryAttributes());
  EXPECT_EQ(matocl::rmdir::deserialize(handmadePacket(matocl::rmdir::kType, answer)),
            directoryAttributes());
  EXPECT_EQ(matocl::unlink::deserialize(statusReply(matocl::unlink::kType, "00")), std::nullopt);
  EXPECT_EQ(vyrErrorOf([] { matocl::rmdir::deserialize(statusReply(matocl::rmdir::kType, "07")); }),
            VyrStatus::kDirectoryNotEmpty);

  // The question forms return the status.
  EXPECT_EQ(matocl::canRmdir::deserialize(statusReply(matocl::canRmdir::kType, "07")),
            VyrStatus::kDirectoryNotEmpty);
  EXPECT_EQ(matocl::canUnlink::deserialize(statusReply(matocl::canUnlink::kType, "00")),
            VyrStatus::kOk);

  // The legacy forms are plain status replies.
  matocl::unlinkLegacy::deserialize(hexBytes("00 00 01 a5 00 00 00 05" + kReplyId + "00"));
  EXPECT_EQ(
      vyrErrorOf([] {
        matocl::rmdirLegacy::deserialize(hexBytes("00 00 01 a7 00 00 00 05" + kReplyId + "04"));
      }),
      VyrStatus::kPermissionDenied);
}

// The versioned answer holds the inode 0x2c = 44 with its attributes and then two directory packs.
// The legacy answer stops after the first pack, so it decodes to a NodeResult and the directories'
// attributes are not available from it.
TEST(RenameReplies, NewAndLegacyForms) {
  EXPECT_EQ(matocl::rename::deserialize(handmadePacket(
                matocl::rename::kType, "00 00 00 01" + kReplyId + "00 00 00 2c" + kFileAttributes +
                                           kDirectoryAttributes + kDirectoryAttributes)),
            (RenameResult{{44, fileAttributes()}, directoryAttributes(), directoryAttributes()}));
  EXPECT_EQ(
      vyrErrorOf([] { matocl::rename::deserialize(statusReply(matocl::rename::kType, "03")); }),
      VyrStatus::kNoSuchFileOrDirectory);

  EXPECT_EQ(matocl::renameLegacy::deserialize(
                hexBytes("00 00 01 a9 00 00 00 2b" + kReplyId + "00 00 00 2c" + kFileAttributes)),
            (NodeResult{44, fileAttributes()}));
  // Five payload bytes, an ID and one status, mark the status form; the data form has 4 + 4 + 35 =
  // 43, or 0x2b. Zero is raised because no node came with it.
  EXPECT_EQ(
      vyrErrorOf([] {
        matocl::renameLegacy::deserialize(hexBytes("00 00 01 a9 00 00 00 05" + kReplyId + "00"));
      }),
      VyrStatus::kOk);
}

TEST(AttributeReplies, SetattrAndAccess) {
  EXPECT_EQ(matocl::setattr::deserialize(
                hexBytes("00 00 01 9b 00 00 00 27" + kReplyId + kFileAttributes)),
            fileAttributes());
  // The status form of a reply that otherwise carries data raises even 0.
  EXPECT_EQ(vyrErrorOf([] {
              matocl::setattr::deserialize(hexBytes("00 00 01 9b 00 00 00 05" + kReplyId + "00"));
            }),
            VyrStatus::kOk);

  // An access reply has no data form, so its zero status returns normally, in contrast to setattr
  // just above. The same holds for makeSnapshot below.
  matocl::access::deserialize(hexBytes("00 00 01 95 00 00 00 05" + kReplyId + "00"));
  EXPECT_EQ(vyrErrorOf([] {
              matocl::access::deserialize(hexBytes("00 00 01 95 00 00 00 05" + kReplyId + "04"));
            }),
            VyrStatus::kPermissionDenied);
  matocl::makeSnapshot::deserialize(hexBytes("00 00 01 d5 00 00 00 05" + kReplyId + "00"));
}

// The listing has no count, so entries are read until the payload is used up. An entry is a u8
// name length, the name, a u32 inode and 35 attribute bytes, at least 40 in total, so a single
// byte after the ID cannot be mistaken for one.
TEST(GetDir, ListingRunsToTheEndOfTheReply) {
  const std::string entryA = "01 61 00 00 00 0a" + kFileAttributes;
  const std::string entryB = "02 62 63 00 00 00 0b" + kDirectoryAttributes;
  const tarvelo_vector<DirectoryEntry> expected{{"a", 10, fileAttributes()},
                                                {"bc", 11, directoryAttributes()}};
  EXPECT_EQ(matocl::getDir::deserialize(
                handmadePacket(matocl::getDir::kType, kReplyId + entryA + entryB)),
            expected);
  // The message ID alone is an empty listing...
  EXPECT_TRUE(matocl::getDir::deserialize(hexBytes("00 00 01 ad 00 00 00 04" + kReplyId)).empty());
  // ...one more byte makes it the status form.
  EXPECT_EQ(vyrErrorOf([] {
              matocl::getDir::deserialize(hexBytes("00 00 01 ad 00 00 00 05" + kReplyId + "03"));
            }),
            VyrStatus::kNoSuchFileOrDirectory);
  // The second entry stops after two of its inode's four bytes. The whole reply then fails, and
  // the complete first entry is not returned as a partial listing.
  EXPECT_THAT(
      [&] {
        matocl::getDir::deserialize(
            handmadePacket(matocl::getDir::kType, kReplyId + entryA + "01 62 00 00"));
      },
      failsWith("can't deserialize, unexpected end of buffer"));
}

// The body is four u64 values and a u32, 36 bytes after the ID. There is no status branch, so a
// five-byte reply is read as the start of the first u64 and fails for lack of bytes.
TEST(Statistics, AnswerOnly) {
  EXPECT_EQ(matocl::fsStats::deserialize(handmadePacket(
                matocl::fsStats::kType,
                kReplyId + "00 00 00 00 00 00 10 00 00 00 00 00 00 00 08 00"
                           " 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 05")),
            (VyrVolumeStats{4096, 2048, 3, 4, 5}));
  // A status reply is not a form of this message.
  EXPECT_THAT(
      [] { matocl::fsStats::deserialize(hexBytes("00 00 01 93 00 00 00 05 00 00 00 07 03")); },
      failsWith("can't deserialize, unexpected end of buffer"));
}

TEST(Quota, OneEntryAnswer) {
  const std::string groupEntry =
      "01 00 00 00 64 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03"
      " 00 00 00 00 00 00 00 04 00 00 00 00 00 00 10 00 00 00 00 00 00 00 04 00";
  // The entry decodes in wire order: owner type 01, owner ID 0x64 = 100, then six u64 values, the
  // last two being 0x1000 = 4096 and 0x400 = 1024.
  const QuotaInformation expected{QuotaOwnerType::kGroup, 100, 1, 2, 3, 4, 4096, 1024};

  const auto one = matocl::getQuota::deserialize(handmadePacket(
      matocl::getQuota::kType, "00 00 00 01" + kReplyId + "00 00 00 01" + groupEntry));
  // Decoding and counting are separate steps: deserialize accepts a list of another size, and
  // onlyEntry insists on one. A caller that skips onlyEntry must handle zero or several entries
  // itself.
  EXPECT_EQ(matocl::getQuota::onlyEntry(one), expected);

  const auto two = matocl::getQuota::deserialize(handmadePacket(
      matocl::getQuota::kType, "00 00 00 01" + kReplyId + "00 00 00 02" + groupEntry + groupEntry));
  EXPECT_THAT(
      [&] { matocl::getQuota::onlyEntry(two); },
      failsWith<MasterClientException>("Expected exactly one QuotaInformation entry, but got 2"));
  EXPECT_THAT(
      [] { matocl::getQuota::onlyEntry({}); },
      failsWith<MasterClientException>("Expected exactly one QuotaInformation entry, but got 0"));

  // The entry consists of its owner type alone, yet the error is about the value 3 and not about
  // missing bytes. The type is thus checked as soon as it is read, before the rest of the entry.
  EXPECT_THAT(
      [] {
        matocl::getQuota::deserialize(
            handmadePacket(matocl::getQuota::kType, "00 00 00 01" + kReplyId + "00 00 00 01 03"));
      },
      failsWith<QuotaOwnerTypeOutOfRangeException>("Bad QuotaOwnerType value = 3"));
  EXPECT_EQ(
      vyrErrorOf([] { matocl::getQuota::deserialize(statusReply(matocl::getQuota::kType, "22")); }),
      VyrStatus::kQuotaExceeded);
}

// The type is compared before the body is decoded. An unknown version of a message with several
// forms falls through to the status form, which is why the text says that 0 was expected although
// lookupPath also accepts 1 and 2. Data left over after a complete answer is an error as well.
TEST(NamespaceReplies, WrongTypeOrVersion) {
  const struct {
    const char* what;
    std::function<void()> decode;
    const char* text;
  } cases[] = {
      {"lookupPath of another type",
       [] { matocl::lookupPath::deserialize(statusReply(4409, "00")); },
       "unexpected packet type #4409 while trying to deserialize matocl::lookupPath (#4408)"},
      {"lookupPath version 3",
       [] {
         matocl::lookupPath::deserialize(
             handmadePacket(matocl::lookupPath::kType, "00 00 00 03" + kReplyId + "00"));
       },
       "expected packet version 0, got 3"},
      {"mkdir version 2",
       [] {
         matocl::mkdir::deserialize(
             handmadePacket(matocl::mkdir::kType, "00 00 00 02" + kReplyId + "00"));
       },
       "expected packet version 0, got 2"},
      {"canUnlink answer version",
       [] {
         matocl::canUnlink::deserialize(
             handmadePacket(matocl::canUnlink::kType, "00 00 00 01" + kReplyId + "00"));
       },
       "expected packet version 0, got 1"},
      {"access of another type",
       [] { matocl::access::deserialize(hexBytes("00 00 01 96 00 00 00 05 00 00 00 07 00")); },
       "unexpected packet type #406 while trying to deserialize matocl::access (#405)"},
      {"getDir of another type",
       [] { matocl::getDir::deserialize(handmadePacket(matocl::open::kType, kReplyId)); },
       "unexpected packet type #431 while trying to deserialize matocl::getDir (#429)"},
      {"rename answer with a trailing byte",
       [] {
         matocl::rename::deserialize(handmadePacket(
             matocl::rename::kType, "00 00 00 01" + kReplyId + "00 00 00 2c" + kFileAttributes +
                                        kDirectoryAttributes + kDirectoryAttributes + "00"));
       },
       "buffer longer than expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.decode, failsWith(c.text));
  }
}

}  // namespace
