/*
 * Checks the wire form of the storage, subtree and permission messages in both directions: a
 * serialized request must equal bytes written by hand, and a hand-written reply must decode to the
 * expected value or raise the expected error. A reply that returns data comes as version 1 with
 * its fields, or as version 0 with a status byte, to which the link messages add two texts. Tables
 * pair a packet with a reader that drops its result, so one loop can check replies of different
 * types. The lengths in the headers are literals, so they must be kept in step with the shared
 * byte runs.
 */
#include "protocol/master_messages_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/master_reply_test_helpers.h"
#include "protocol/wire_test_helpers.h"

namespace {

// Inode 7, uid 1000, gid 100.
const char kInodeUidGid[] = "00 00 00 07 00 00 03 e8 00 00 00 64 ";
// An empty string still takes five bytes: the length counts the closing zero, so it is 1 and not
// 0.
const char kEmptyString[] = "00 00 00 01 00 ";

// Puts version 0 and message ID 0xdead70ad, which the requests share, between the header and the
// fields. The length in `typeAndLength` counts those 8 bytes too: readObject has one 4-byte field,
// so its length is 0c, 12.
std::string request(const char* typeAndLength, std::string fields) {
  return std::string(typeAndLength) + " 00 00 00 00 de ad 70 ad " + fields;
}

TEST(StorageMessages, GoldenRequests) {
  // The single fields hold different numbers, so that swapping two of them can't give the same
  // bytes.
  PermissionBody permissions;
  permissions.ids = {3};
  permissions.value = 0x10;
  permissions.byte = 2;
  permissions.word1 = 4;
  permissions.word2 = 5;
  permissions.word3 = 6;
  // An entry takes 17 bytes (an 8-byte value, a type byte and two words); a short entry has one
  // word less and takes 13. With a count before each of the three lists the fields add up to 75
  // bytes, and version and message ID make it 83, the 0x53 of the header.
  permissions.entries = {{0x20, PermissionType{1}, 7, 8}};
  permissions.shortEntries = {{0x30, PermissionType{8}, 9}};

  const std::string empty3 = std::string(kEmptyString) + kEmptyString + kEmptyString;
  // Two rows fix what the arguments alone don't show. The search criteria are passed as b, a but
  // go out as a, b. An empty ID list is still sent, as a zero count, so its payload is 29 bytes
  // (0x1d) against 37 (0x25) with two IDs.
  const struct {
    const char* what;
    NetworkPacket packet;
    std::string bytes;
  } cases[] = {
      {"readObject", cltoma::readObject::serialize(7),
       request("00 00 12 1c 00 00 00 0c", "00 00 00 07")},
      {"getObjectStorageLinkAccess", cltoma::getObjectStorageLinkAccess::serialize("ab"),
       request("00 00 12 1a 00 00 00 0f", "00 00 00 03 61 62 00")},
      {"createObjectStorageLink",
       cltoma::createObjectStorageLink::serialize(7, 1000, 100, 0x55, {"a", "", "", "", "e"}),
       request("00 00 12 10 00 00 00 37",
               kInodeUidGid + std::string("00 00 00 00 00 00 00 55 00 00 00 02 61 00 ") + empty3 +
                   "00 00 00 02 65 00")},
      {"getObjectStorageLink", cltoma::getObjectStorageLink::serialize(7, 1000, 100),
       request("00 00 12 12 00 00 00 14", kInodeUidGid)},
      {"deleteObjectStorageLink", cltoma::deleteObjectStorageLink::serialize(7, 1000, 100, 0x55),
       request("00 00 12 14 00 00 00 1c", kInodeUidGid + std::string("00 00 00 00 00 00 00 55"))},
      {"findObjectStorageLinks, criteria in key order",
       cltoma::findObjectStorageLinks::serialize(7, 1000, 100, 0x55, {{"b", "2"}, {"a", "1"}}),
       request("00 00 12 16 00 00 00 38",
               kInodeUidGid + std::string("00 00 00 00 00 00 00 55 00 00 00 02"
                                          " 00 00 00 02 61 00 00 00 00 02 31 00"
                                          " 00 00 00 02 62 00 00 00 00 02 32 00"))},
      {"subtreeSetFlags", cltoma::subtreeSetFlags::serialize(7, 1000, 100, 1, 2),
       request("00 00 12 1e 00 00 00 24",
               kInodeUidGid + std::string("00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02"))},
      {"subtreeGetFlags", cltoma::subtreeGetFlags::serialize(7, 1000, 100),
       request("00 00 12 20 00 00 00 14", kInodeUidGid)},
      {"subtreeSetSpecialIds without IDs",
       cltoma::subtreeSetSpecialIds::serialize(7, 1000, 100, 5, SpecialIdRole{}, {}),
       request("00 00 11 f4 00 00 00 1d",
               kInodeUidGid + std::string("00 00 00 05 00 00 00 00 00"))},
      {"subtreeSetSpecialIds",
       cltoma::subtreeSetSpecialIds::serialize(7, 1000, 100, 5, SpecialIdRole{}, {1, 2}),
       request("00 00 11 f4 00 00 00 25",
               kInodeUidGid + std::string("00 00 00 05 00 00 00 00 02 00 00 00 01 00 00 00 02"))},
      {"subtreeGetSpecialIds",
       cltoma::subtreeGetSpecialIds::serialize(7, 1000, 100, 5, SpecialIdRole{}),
       request("00 00 11 f6 00 00 00 19", kInodeUidGid + std::string("00 00 00 05 00"))},
      {"setPermissions carries no group", cltoma::setPermissions::serialize(7, 1000, permissions),
       request(
           "00 00 12 0c 00 00 00 53",
           "00 00 00 07 00 00 03 e8"
           " 00 00 00 01 00 00 00 03 00 00 00 00 00 00 00 10 02 00 00 00 04 00 00 00 05 00 00 00 06"
           " 00 00 00 01 00 00 00 00 00 00 00 20 01 00 00 00 07 00 00 00 08"
           " 00 00 00 01 00 00 00 00 00 00 00 30 08 00 00 00 09")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
}

// The 29 bytes (0x1d) are version 1, message ID 7, the 8-byte 0x100 and two strings of 6 and 7
// bytes, with their lengths and closing zeros. The message ID is read past and is not part of the
// result.
TEST(StorageMessages, ReadObjectAnswer) {
  EXPECT_EQ(matocl::readObject::deserialize(
                hexBytes("00 00 12 1d 00 00 00 1d 00 00 00 01 00 00 00 07 00 00 00 00 00 00 01 00"
                         " 00 00 00 02 6b 00 00 00 00 03 61 63 00")),
            (ObjectLocation{0x100, "k", "ac"}));
}

// The version word picks one of three outcomes: 1 decodes the record, 0 raises the status with its
// two texts, and 2 raises kOperationNotSupported.
TEST(StorageMessages, LinkAccessAnswerAndForms) {
  EXPECT_EQ(
      matocl::getObjectStorageLinkAccess::deserialize(hexBytes(
          "00 00 12 1b 00 00 00 2e 00 00 00 01 00 00 00 07 00 00 00 02 62 00 00 00 00 02 72 00"
          " 00 00 00 02 69 00 00 00 00 02 73 00 00 00 00 02 74 00 00 00 01 8c 00 00 00 00")),
      (AwsS3AccessInfo{"b", "r", "i", "s", "t", 0x18c00000000}));

  EXPECT_EQ(vyrDetailedErrorOf([] {
              matocl::getObjectStorageLinkAccess::deserialize(
                  hexBytes("00 00 12 1b 00 00 00 19 00 00 00 00 00 00 00 07 06"
                           " 00 00 00 04 62 61 64 00 00 00 00 04 77 68 79 00"));
            }),
            (DetailedErrorValue{VyrStatus::kInvalidArgument, "bad", "why"}));
  // A newer form is refused before the type is looked at.
  EXPECT_EQ(vyrErrorOf([] {
              // 0x125c is 4700, while this reply's type is 4635 (0x121b). Checking the type first
              // would report a wrong type instead of the unsupported form.
              matocl::getObjectStorageLinkAccess::deserialize(
                  hexBytes("00 00 12 5c 00 00 00 04 00 00 00 02"));
            }),
            VyrStatus::kOperationNotSupported);
}

// Message ID 7, then the record: "x", the link "k" with empty metadata, 1, 2.
std::string linkRecord(const char* provider = "01") {
  // The bytes begin at the first string; version, message ID and the count of a find reply come
  // from the caller. A record is 54 bytes: two strings of 6, the provider byte, five empty strings
  // of 5 and two 8-byte numbers. So a single reply has length 62 (0x3e) and a find reply with two
  // records 120 (0x78); a change here needs new lengths in those headers.
  std::string bytes = "00 00 00 02 78 00 00 00 00 02 6b 00 ";
  bytes += provider;
  bytes += " ";
  for (int i = 0; i < 5; ++i) {
    bytes += kEmptyString;
  }
  return bytes + "00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02";
}

TEST(StorageMessages, LinkAnswers) {
  const struct {
    const char* what;
    // Both functions return the same record type, so one plain function pointer fits either and
    // the rows share their expected values.
    ObjectStorageLinkRecord (*read)(std::span<const std::uint8_t>);
    const char* type;
  } cases[] = {
      {"create", matocl::createObjectStorageLink::deserialize, "00 00 12 11"},
      {"get", matocl::getObjectStorageLink::deserialize, "00 00 12 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ObjectStorageLinkRecord record = c.read(
        hexBytes(std::string(c.type) + " 00 00 00 3e 00 00 00 01 00 00 00 07 " + linkRecord()));
    EXPECT_EQ(record.text, "x");
    EXPECT_EQ(record.link.key, "k");
    EXPECT_EQ(record.value1, 1u);
    EXPECT_EQ(record.value2, 2u);
  }

  // Reading the second record correctly shows that the first one consumed exactly its 54 bytes. A
  // count of 0 is a valid answer and gives an empty vector, not an error.
  const std::vector<ObjectStorageLinkRecord> found = matocl::findObjectStorageLinks::deserialize(
      hexBytes("00 00 12 17 00 00 00 78 00 00 00 01 00 00 00 07 00 00 00 02 " + linkRecord() + " " +
               linkRecord()));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].link.key, "k");
  EXPECT_TRUE(matocl::findObjectStorageLinks::deserialize(
                  hexBytes("00 00 12 17 00 00 00 0c 00 00 00 01 00 00 00 07 00 00 00 00"))
                  .empty());
}

// For delete, version 0 is the normal answer, so status 0 returns quietly. For create, get and
// find it stands in place of the record: there is nothing to return, so even status 0 raises, with
// kOk and empty texts.
TEST(StorageMessages, StatusWithTexts) {
  // `ok` is 15 bytes and `failed` 21; the version word adds 4, hence the lengths 0x13 and 0x19.
  const std::string ok = "00 00 00 07 00 " + std::string(kEmptyString) + kEmptyString;
  const std::string failed = "00 00 00 07 06 00 00 00 04 62 61 64 00 00 00 00 04 77 68 79 00";
  matocl::deleteObjectStorageLink::deserialize(
      hexBytes("00 00 12 15 00 00 00 13 00 00 00 00 " + ok));

  const DetailedErrorValue kFailed{VyrStatus::kInvalidArgument, "bad", "why"};
  const struct {
    const char* what;
    ReplyReader read;
    Bytes packet;
    DetailedErrorValue error;
  } cases[] = {
      {"delete", readReply<matocl::deleteObjectStorageLink::deserialize>,
       hexBytes("00 00 12 15 00 00 00 19 00 00 00 00 " + failed), kFailed},
      {"create, even status 0",
       readReply<matocl::createObjectStorageLink::deserialize>,
       hexBytes("00 00 12 11 00 00 00 13 00 00 00 00 " + ok),
       {VyrStatus::kOk, "", ""}},
      {"get", readReply<matocl::getObjectStorageLink::deserialize>,
       hexBytes("00 00 12 13 00 00 00 19 00 00 00 00 " + failed), kFailed},
      {"find", readReply<matocl::findObjectStorageLinks::deserialize>,
       hexBytes("00 00 12 17 00 00 00 19 00 00 00 00 " + failed), kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vyrDetailedErrorOf([&] { c.read(c.packet); }), c.error);
  }
}

// The three answers differ in shape: the flags are one 8-byte number, the special IDs a list with
// a count, and the permission result three words without a count.
TEST(StorageMessages, SubtreeAndPermissionAnswers) {
  EXPECT_EQ(matocl::subtreeGetFlags::deserialize(hexBytes(
                "00 00 12 21 00 00 00 10 00 00 00 01 00 00 00 07 00 00 00 00 00 00 00 2a")),
            0x2au);
  EXPECT_EQ(matocl::subtreeGetSpecialIds::deserialize(hexBytes(
                "00 00 11 f7 00 00 00 10 00 00 00 01 00 00 00 07 00 00 00 01 00 00 00 05")),
            std::vector<std::uint32_t>{5});
  EXPECT_EQ(
      matocl::setPermissions::deserialize(hexBytes(
          "00 00 12 0d 00 00 00 14 00 00 00 01 00 00 00 07 00 00 00 01 00 00 00 02 00 00 00 03")),
      (std::array<std::uint32_t, 3>{1, 2, 3}));
}

TEST(StorageMessages, StatusForms) {
  const StatusCase cases[] = {
      {"readObject", readReply<matocl::readObject::deserialize>,
       statusReply(matocl::readObject::kType, "03"), VyrStatus::kNoSuchFileOrDirectory},
      {"subtreeSetFlags", readReply<matocl::subtreeSetFlags::deserialize>,
       statusReply(matocl::subtreeSetFlags::kType, "01"), VyrStatus::kOperationNotPermitted},
      {"subtreeGetFlags, even status 0", readReply<matocl::subtreeGetFlags::deserialize>,
       statusReply(matocl::subtreeGetFlags::kType, "00"), VyrStatus::kOk},
      {"subtreeSetSpecialIds", readReply<matocl::subtreeSetSpecialIds::deserialize>,
       statusReply(matocl::subtreeSetSpecialIds::kType, "04"), VyrStatus::kPermissionDenied},
      {"subtreeGetSpecialIds", readReply<matocl::subtreeGetSpecialIds::deserialize>,
       statusReply(matocl::subtreeGetSpecialIds::kType, "04"), VyrStatus::kPermissionDenied},
      {"setPermissions", readReply<matocl::setPermissions::deserialize>,
       statusReply(matocl::setPermissions::kType, "04"), VyrStatus::kPermissionDenied},
  };
  expectStatuses(cases);
  // These two replies have no data to return, so status 0 means success. No EXPECT is needed,
  // since an exception leaving the test body fails the test.
  matocl::subtreeSetFlags::deserialize(statusReply(matocl::subtreeSetFlags::kType, "00"));
  matocl::subtreeSetSpecialIds::deserialize(statusReply(matocl::subtreeSetSpecialIds::kType, "00"));
}

TEST(StorageMessages, DecodingFailures) {
  // Each packet is wrong in one respect. The link record differs from the accepted one only in its
  // provider byte, 00 for 01. The two version rows carry nothing after the version word, so the
  // mismatch must be found before the message ID is read. Type 4636 is 0x121c, the readObject
  // request, and the last row has one byte after a list of count 0.
  const FailureCase cases[] = {
      {"link of an unknown provider", readReply<matocl::findObjectStorageLinks::deserialize>,
       hexBytes("00 00 12 17 00 00 00 42 00 00 00 01 00 00 00 07 00 00 00 01 " + linkRecord("00")),
       "Unknown object storage provider 0"},
      {"readObject answer of version 2", readReply<matocl::readObject::deserialize>,
       hexBytes("00 00 12 1d 00 00 00 04 00 00 00 02"), "expected packet version 1, got 2"},
      {"delete with an answer version", readReply<matocl::deleteObjectStorageLink::deserialize>,
       hexBytes("00 00 12 15 00 00 00 04 00 00 00 01"), "expected packet version 0, got 1"},
      {"link access of another type", readReply<matocl::getObjectStorageLinkAccess::deserialize>,
       hexBytes("00 00 12 1c 00 00 00 04 00 00 00 01"),
       "unexpected packet type #4636 while trying to deserialize "
       "matocl::getObjectStorageLinkAccess (#4635)"},
      {"special IDs with a trailing byte", readReply<matocl::subtreeGetSpecialIds::deserialize>,
       hexBytes("00 00 11 f7 00 00 00 0d 00 00 00 01 00 00 00 07 00 00 00 00 00"),
       "buffer longer than expected"},
  };
  expectFailures(cases);
}

}  // namespace
