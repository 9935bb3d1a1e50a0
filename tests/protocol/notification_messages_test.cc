/*
 * Checks the pushes that are read and the reports that are written, against bytes given by hand.
 * Pushes are built with push() and must decode to the exact value, or fail with a set text when
 * bytes are missing, left over or out of range. Reports are written in two steps, first a header
 * computed from the entries and then the packet from that header and the same entries, because the
 * writer requires the header's length to match the payload.
 */
#include "protocol/notification_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/handmade_packet.h"
#include "protocol/wire_test_helpers.h"

namespace {

// The two texts mark opposite faults: kEnd when the payload stops before a field is complete,
// kLonger when bytes remain after the last one.
const char kEnd[] = "can't deserialize, unexpected end of buffer";
const char kLonger[] = "buffer longer than expected";

// A push of version 0.
Bytes push(std::uint32_t type, const std::string& payloadHex) {
  return handmadePacket(type, 0, payloadHex);
}

// One reader serves several push types, so the types vary here while the payload stays one word.
// 0xfffffffe has its top bit set and must come back unsigned.
TEST(NotificationPushes, SingleWordPushes) {
  EXPECT_EQ(readSingleWordPush(hexBytes("00 00 11 de 00 00 00 08 00 00 00 00 00 00 00 2a")), 42u);
  EXPECT_EQ(readSingleWordPush(push(matocl::rangeLocksChanged::kType, "ff ff ff fe")), 0xfffffffeu);

  EXPECT_THAT([] { readSingleWordPush(push(matocl::fileUnlocked::kType, "00 00 00 2a 00")); },
              failsWith(kLonger));
  EXPECT_THAT([] { readSingleWordPush(push(matocl::fileUnlocked::kType, "00 00 2a")); },
              failsWith(kEnd));
  // The version word itself is missing.
  EXPECT_THAT([] { readSingleWordPush(hexBytes("00 00 11 de 00 00 00 00")); }, failsWith(kEnd));
}

TEST(NotificationPushes, FileLengthChanged) {
  const FileLengthChange change = readFileLengthChanged(
      push(matocl::fileLengthChanged::kType, "00 00 00 07 00 00 00 01 00 00 00 02"));
  EXPECT_EQ(change.inode, 7u);
  // The length is 8 bytes with the high word first, so the words 1 and 2 give 0x100000002. Keeping
  // only 32 bits would give 2.
  EXPECT_EQ(change.length, 0x100000002u);

  EXPECT_THAT(
      [] {
        readFileLengthChanged(
            push(matocl::fileLengthChanged::kType, "00 00 00 07 00 00 00 01 00 00 00"));
      },
      failsWith(kEnd));
  EXPECT_THAT(
      [] {
        readFileLengthChanged(
            push(matocl::fileLengthChanged::kType, "00 00 00 07 00 00 00 01 00 00 00 02 00"));
      },
      failsWith(kLonger));
}

// Inode 9, lock-state number 0x0102030405060708, then the mode byte and the
// map given to `notice`.
Bytes mandatoryLocks(const std::string& modeAndMap) {
  // The tail is passed on unchecked, which lets MalformedMandatoryLocks cut it off anywhere, even
  // before the mode byte.
  return push(matocl::mandatoryLocksChanged::kType,
              "00 00 00 09 01 02 03 04 05 06 07 08 " + modeAndMap);
}

// On the wire a lock entry is 20 bytes and starts with the word that RangeLockEntry holds last: 5,
// then 16 (0x10), then 4096 (0x1000). A session without locks keeps its key, with an empty list.
TEST(NotificationPushes, MandatoryLocksChanged) {
  // Session 3 holds one shared mandatory lock on [16, 4096), session 2 none;
  // the map arrives out of order and is kept by key.
  const MandatoryLocksNotice notice = readMandatoryLocksChanged(mandatoryLocks(
      "01 00 00 00 02"
      " 00 00 00 03 00 00 00 01 00 00 00 05 00 00 00 00 00 00 00 10 00 00 00 00 00 00 10 00"
      " 00 00 00 02 00 00 00 00"));
  EXPECT_EQ(notice.inode, 9u);
  EXPECT_EQ(notice.lockStateNumber, 0x0102030405060708u);
  EXPECT_TRUE(notice.wantsAcknowledgement());
  const RangeLockMap expected{{2, {}}, {3, {RangeLockEntry{16, 4096, 5}}}};
  EXPECT_EQ(notice.locksBySession, expected);

  // Of the valid modes 0 to 2, only 1 asks for an acknowledgement.
  for (const char* mode : {"00", "02"}) {
    const MandatoryLocksNotice cleared =
        readMandatoryLocksChanged(mandatoryLocks(std::string(mode) + " 00 00 00 00"));
    EXPECT_FALSE(cleared.wantsAcknowledgement()) << mode;
    EXPECT_TRUE(cleared.locksBySession.empty());
  }
}

TEST(NotificationPushes, MalformedMandatoryLocks) {
  EXPECT_THAT([] { readMandatoryLocksChanged(mandatoryLocks("03 00 00 00 00")); },
              failsWith<ConfirmationModeOutOfRangeException>("Bad ConfirmationMode value = 3"));

  // 0x0f4241 is 1,000,001, one above the limit, and is refused by its size before any entry is
  // read. The third row puts the same number in the lock list of session 2, which has its own
  // check and text. The fourth promises one lock but brings 4 of its 20 bytes.
  const struct {
    const char* modeAndMap;
    const char* text;
  } cases[] = {
      {"00 00 0f 42 41", "untrustworthy map size"},
      {"00 00 0f 42 40", kEnd},  // 1,000,000 entries are allowed, but missing
      {"00 00 00 00 01 00 00 00 02 00 0f 42 41", "can't deserialize, untrustworthy vector size"},
      {"00 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 01", kEnd},
      {"00 00 00 00 00 00", kLonger},
      {"", kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modeAndMap);
    EXPECT_THAT([&] { readMandatoryLocksChanged(mandatoryLocks(c.modeAndMap)); },
                failsWith(c.text));
  }
}

TEST(NotificationPushes, ReservedInodesErrors) {
  // An entry is 5 bytes, an inode and a status byte: 3f is 63, 63 is 99 and 48 is 72. A status
  // without a known value doesn't fail the push; it becomes kUnknownStatus and the entries after
  // it are still read.
  const std::vector<ReservedInodeError> expected{
      {5, VyrStatus::kSharingViolation},
      {6, VyrStatus::kUnknownStatus},  // 99 is above the status table
      {7, VyrStatus::kNoDisksForChunk},
  };
  EXPECT_EQ(readReservedInodesErrors(push(matocl::reservedInodesErrors::kType,
                                          "00 00 00 03 00 00 00 05 3f 00 00 00 06 63"
                                          " 00 00 00 07 48")),
            expected);
  EXPECT_TRUE(
      readReservedInodesErrors(push(matocl::reservedInodesErrors::kType, "00 00 00 00")).empty());

  // The count promises one entry, but the payload ends after the inode, without its status byte.
  EXPECT_THAT(
      [] {
        readReservedInodesErrors(
            push(matocl::reservedInodesErrors::kType, "00 00 00 01 00 00 00 05"));
      },
      failsWith(kEnd));
  EXPECT_THAT(
      [] {
        readReservedInodesErrors(
            push(matocl::reservedInodesErrors::kType, "00 00 00 01 00 00 00 05 3f 00"));
      },
      failsWith(kLonger));
  EXPECT_THAT(
      [] { readReservedInodesErrors(push(matocl::reservedInodesErrors::kType, "00 0f 42 41")); },
      failsWith("can't deserialize, untrustworthy vector size"));
}

TEST(NotificationReports, GoldenBytes) {
  // Inode 9 is listed before 4, yet the report must write 4 first. Its length 0x40 is 64: 8 for
  // version and count, 48 for inode 4 with two locks of 20 bytes, and 8 for inode 9 with none.
  const RangeLockMap rangeLocks{{9, {}},
                                {4, {RangeLockEntry{0, 100, 1}, RangeLockEntry{200, 300, 4}}}};
  const std::vector<HeldBsdLock> bsdLocks{{3, HeldBsdLock::kShared}, {8, 2}};
  const std::vector<ReservedInode> reserved{{5, 0, 7}, {6, 3, 1}};
  const tarvelo_vector<std::uint32_t> open{5, 7};

  // The lambdas give both calls the same entries and return the finished bytes, so that the table
  // can hold reports of different types.
  const auto held = [](const std::vector<HeldBsdLock>& entries) {
    Bytes buffer;
    writeHeldBsdLocks(buffer, heldBsdLocksHeader(entries), 0, entries);
    return buffer;
  };
  const auto heldRanges = [](const RangeLockMap& map) {
    Bytes buffer;
    writeHeldRangeLocks(buffer, heldRangeLocksHeader(map), 0, map);
    return buffer;
  };
  const auto reservedInodes = [](const std::vector<ReservedInode>& entries) {
    Bytes buffer;
    writeReservedInodes(buffer, reservedInodesHeader(entries), 0, entries);
    return buffer;
  };
  // The legacy report has neither version nor count. The header's length alone tells how many
  // inodes follow, 8 bytes for two, and an empty list is a bare header of length 0.
  const auto legacy = [](const tarvelo_vector<std::uint32_t>& inodes) {
    Bytes buffer;
    writeReservedInodesLegacy(buffer, reservedInodesLegacyHeader(inodes), inodes);
    return buffer;
  };

  const struct {
    const char* what;
    Bytes packet;
    const char* bytes;
  } cases[] = {
      {"no held locks", held({}), "00 00 11 df 00 00 00 08 00 00 00 00 00 00 00 00"},
      {"held locks", held(bsdLocks),
       "00 00 11 df 00 00 00 12 00 00 00 00 00 00 00 02 00 00 00 03 01 00 00 00 08 02"},
      {"no range locks", heldRanges({}), "00 00 11 f3 00 00 00 08 00 00 00 00 00 00 00 00"},
      {"range locks in inode order", heldRanges(rangeLocks),
       "00 00 11 f3 00 00 00 40 00 00 00 00 00 00 00 02"
       " 00 00 00 04 00 00 00 02"
       " 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 64"
       " 00 00 00 04 00 00 00 00 00 00 00 c8 00 00 00 00 00 00 01 2c"
       " 00 00 00 09 00 00 00 00"},
      {"reserved inodes", reservedInodes(reserved),
       "00 00 11 93 00 00 00 20 00 00 00 00 00 00 00 02"
       " 00 00 00 05 00 00 00 00 00 00 00 07 00 00 00 06 00 00 00 03 00 00 00 01"},
      {"no reserved inodes", reservedInodes({}), "00 00 11 93 00 00 00 08 00 00 00 00 00 00 00 00"},
      {"legacy reserved inodes", legacy(open), "00 00 01 f3 00 00 00 08 00 00 00 05 00 00 00 07"},
      {"no legacy reserved inodes", legacy({}), "00 00 01 f3 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet, hexBytes(c.bytes));
  }
}

// The header is made for no entries, so its length is 8, while the one entry passed to the writer
// needs 13. The mismatch must end the process, as a reader relying on the length would lose its
// place in the stream.
TEST(NotificationReportsDeathTest, HeaderLengthMustMatchThePayload) {
  const std::vector<HeldBsdLock> entries{{3, 1}};
  EXPECT_DEATH(
      {
        Bytes buffer;
        writeHeldBsdLocks(buffer, heldBsdLocksHeader({}), 0, entries);
      },
      "assertion failed: header.length == serializedSize");
}

}  // namespace
