/*
 * Pins the requests that read, write, truncate and rate-limit chunks through the master, and the
 * decoding of their replies. Some requests take the master's version and pick a packet version
 * from it, so these are tested on both sides of the switch. Replies are told apart by their
 * version word: for most messages here version 0 is a status and a higher version an answer. Fixed
 * packets cover the answers, while shared tables of readers cover the statuses and the malformed
 * packets.
 */
#include "protocol/master_messages_chunks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/master_reply_test_helpers.h"
#include "protocol/wire_test_helpers.h"

namespace {

// The two versions are neighbours, so together they pin the exact release at which the longer
// request forms begin.
constexpr VyrVersion kOlderMaster{5, 4, 8};
constexpr VyrVersion kNewerMaster{5, 4, 9};

// For a master at 5.4.8 writeChunk and writeChunkEnd use packet version 0 and drop the last
// argument, although the caller passes true. From 5.4.9 on they use version 1 and append it as one
// byte: writeChunk grows from 20 (0x14) to 21 (0x15) bytes, writeChunkEnd from 32 to 33. A false
// flag is still written, as 00. The iolimit request has version 1 and eight zero bytes before the
// name which come from none of the arguments shown, and its text length of 3 counts the
// terminating zero of "ab".
TEST(ChunkMessages, GoldenRequests) {
  const struct {
    const char* what;
    NetworkPacket packet;
    const char* bytes;
  } cases[] = {
      {"readChunk", cltoma::readChunk::serialize(5, 2),
       "00 00 05 98 00 00 00 10 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 02"},
      {"writeChunk, older master: no flag",
       cltoma::writeChunk::serialize(kOlderMaster, 5, 2, 9, true),
       "00 00 05 9a 00 00 00 14 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 02 00 00 00 09"},
      {"writeChunk, newer master", cltoma::writeChunk::serialize(kNewerMaster, 5, 2, 9, true),
       "00 00 05 9a 00 00 00 15 00 00 00 01 de ad 70 ad 00 00 00 05 00 00 00 02 00 00 00 09 01"},
      {"writeChunk, much newer master", cltoma::writeChunk::serialize({6, 0, 0}, 5, 2, 0, false),
       "00 00 05 9a 00 00 00 15 00 00 00 01 de ad 70 ad 00 00 00 05 00 00 00 02 00 00 00 00 00"},
      {"writeChunkEnd, older master",
       cltoma::writeChunkEnd::serialize(kOlderMaster, 0x0102030405060708, 9, 5, 0x1000, true),
       "00 00 05 9c 00 00 00 20 00 00 00 00 de ad 70 ad 01 02 03 04 05 06 07 08 00 00 00 09"
       " 00 00 00 05 00 00 00 00 00 00 10 00"},
      {"writeChunkEnd, newer master",
       cltoma::writeChunkEnd::serialize(kNewerMaster, 0x0102030405060708, 9, 5, 0x1000, true),
       "00 00 05 9c 00 00 00 21 00 00 00 01 de ad 70 ad 01 02 03 04 05 06 07 08 00 00 00 09"
       " 00 00 00 05 00 00 00 00 00 00 10 00 01"},
      {"truncate, file held open", cltoma::truncate::serialize(5, true, 1000, 100, 0x2000),
       "00 00 05 b8 00 00 00 1d 00 00 00 00 de ad 70 ad 00 00 00 05 01 00 00 03 e8 00 00 00 64"
       " 00 00 00 00 00 00 20 00"},
      {"truncate, file not held open", cltoma::truncate::serialize(5, false, 1000, 100, 0x2000),
       "00 00 05 b8 00 00 00 1d 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 03 e8 00 00 00 64"
       " 00 00 00 00 00 00 20 00"},
      {"truncateEnd", cltoma::truncateEnd::serialize(5, 1000, 100, 0x2000, 9),
       "00 00 05 d9 00 00 00 20 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 03 e8 00 00 00 64"
       " 00 00 00 00 00 00 20 00 00 00 00 09"},
      {"iolimit", cltoma::iolimit::serialize(1000, 100, "ab", 0x1000),
       "00 00 05 f9 00 00 00 27 00 00 00 01 de ad 70 ad 00 00 03 e8 00 00 00 64"
       " 00 00 00 00 00 00 00 00 00 00 00 03 61 62 00 00 00 00 00 00 00 10 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
}

// Message ID 7, file length 0x10000, chunk 0x11 of version 3, then the parts.
const char kReadChunkFields[] =
    "00 00 00 07 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 11 00 00 00 03";

// Part entries vary in size, so the decoder must read each part id before it knows where the next
// entry starts. Here they take 7 and 8 bytes: address 4, port 2, then 00 for the standard part or
// 9f 05 for the wide one. With 32 bytes before them, version and part count included, the length
// is 47 (0x2f).
TEST(ChunkMessages, ReadChunkAnswerKeepsThePartsAsSent) {
  // A standard part at 10.0.0.1:9422, and a two-byte data part 5 of a stripe
  // of 31, wider than any stripe the client builds, at 10.0.0.2:9423.
  const ReadChunkAnswer answer = matocl::readChunk::deserialize(
      hexBytes(std::string("00 00 05 99 00 00 00 2f 00 00 00 01 ") + kReadChunkFields +
               " 00 00 00 02 0a 00 00 01 24 ce 00 0a 00 00 02 24 cf 9f 05"));
  EXPECT_EQ(answer.fileLength, 0x10000u);
  EXPECT_EQ(answer.chunk.chunkId, 0x11u);
  EXPECT_EQ(answer.chunk.chunkVersion, 3u);
  // Stops the test on a wrong count, because the lines below index the list.
  ASSERT_EQ(answer.chunk.locations.size(), 2u);
  EXPECT_EQ(answer.chunk.locations[0],
            (ChunkPartWithAddress{{0x0a000001, 9422}, ChunkPart::standard()}));
  const ChunkPartWithAddress& wide = answer.chunk.locations[1];
  EXPECT_EQ(wide.address, (NetworkAddress{0x0a000002, 9423}));
  EXPECT_EQ(wide.chunkPart.blocksInStripe(), 31);
  // Must hold before the data part index is read; a parity part would have no such index.
  ASSERT_TRUE(wide.chunkPart.isErasureData());
  EXPECT_EQ(wide.chunkPart.dataPartIndex(), 5);

  // A chunk with no part anywhere is a valid answer, not a failure: the version and length still
  // come through, and the location list is empty.
  const ReadChunkAnswer empty = matocl::readChunk::deserialize(hexBytes(
      std::string("00 00 05 99 00 00 00 20 00 00 00 01 ") + kReadChunkFields + " 00 00 00 00"));
  EXPECT_EQ(empty.chunk.chunkVersion, 3u);
  EXPECT_TRUE(empty.chunk.locations.empty());
}

// The lock id sits between the chunk version and the part count, which is the difference from the
// readChunk answer. Part byte 22 is data part 0 of 3, the neighbour of 23 for data part 1.
TEST(ChunkMessages, WriteChunkAnswerCarriesTheLock) {
  // Message ID 7, file length 0x10000, chunk 0x11 of version 3, lock 9, data
  // part 0 of a stripe of 3 at 10.0.0.1:9422.
  const WriteChunkAnswer answer = matocl::writeChunk::deserialize(hexBytes(
      "00 00 05 9b 00 00 00 2b 00 00 00 01 00 00 00 07 00 00 00 00 00 01 00 00"
      " 00 00 00 00 00 00 00 11 00 00 00 03 00 00 00 09 00 00 00 01 0a 00 00 01 24 ce 22"));
  EXPECT_EQ(answer.fileLength, 0x10000u);
  EXPECT_EQ(answer.lockId, 9u);
  EXPECT_EQ(answer.chunk,
            (ChunkLocationInfo{0x11, 3, {{{0x0a000001, 9422}, ChunkPart::makeData(3, 0)}}}));
}

// The version word selects the meaning. Version 1 carries 35 bytes of attributes, which must be
// consumed although the result is {0, 0}. Version 2 carries a 64-bit length and a lock id, 4 + 4 +
// 8 + 4 = 20 (0x14) bytes. A caller has to look at the lock to see whether work remains: 0x3000
// with lock 9 means it does, 0x3000 with lock 0 means it does not.
TEST(ChunkMessages, TruncateResults) {
  const struct {
    const char* what;
    const char* bytes;
    TruncateResult result;
  } cases[] = {
      {"version 1: done, attributes dropped",
       "00 00 05 b9 00 00 00 2b 00 00 00 01 00 00 00 07 66 00 00 00 00 00 00 00 00 00 00 00 00"
       " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       {0, 0}},
      {"version 2: the end of the last chunk to rewrite",
       "00 00 05 b9 00 00 00 14 00 00 00 02 00 00 00 07 00 00 00 00 00 00 30 00 00 00 00 09",
       {0x3000, 9}},
      {"version 2 without a lock: nothing left to do",
       "00 00 05 b9 00 00 00 14 00 00 00 02 00 00 00 07 00 00 00 00 00 00 30 00 00 00 00 00",
       {0x3000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matocl::truncate::deserialize(hexBytes(c.bytes)), c.result);
  }
}

// Success is simply a return without an exception, so no expectation is needed. The 35 bytes after
// the message ID are the attributes.
TEST(ChunkMessages, TruncateEndVersion1IsSuccess) {
  matocl::truncateEnd::deserialize(hexBytes(
      "00 00 05 da 00 00 00 2b 00 00 00 01 00 00 00 07 66 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

// Five 64-bit values follow the message ID, giving 4 + 4 + 5 * 8 = 48 (0x30) bytes. The last three
// are 0xf4240, 0x1e8480 and 0x2710, that is 1000000, 2000000 and 10000.
TEST(ChunkMessages, IoLimitGrant) {
  const IoLimitGrant grant = matocl::iolimit::deserialize(
      hexBytes("00 00 05 fa 00 00 00 30 00 00 00 01 00 00 00 07 00 00 00 00 00 00 00 01"
               " 00 00 00 00 00 00 10 00 00 00 00 00 00 0f 42 40 00 00 00 00 00 1e 84 80"
               " 00 00 00 00 00 00 27 10"));
  EXPECT_EQ(grant, (IoLimitGrant{1, 0x1000, 1000000, 2000000, 10000}));
}

TEST(ChunkMessages, StatusForms) {
  // Rows pair a reader with a status reply of its own type and the code it must throw. For
  // writeChunk the success path is an answer with a lock, so a bare status 0 is thrown as kOk and
  // not mistaken for a granted write.
  const StatusCase cases[] = {
      {"readChunk", readReply<matocl::readChunk::deserialize>,
       statusReply(matocl::readChunk::kType, "08"), VyrStatus::kChunkLost},
      {"writeChunk", readReply<matocl::writeChunk::deserialize>,
       statusReply(matocl::writeChunk::kType, "0b"), VyrStatus::kChunkLocked},
      {"writeChunk, status 0 still fails", readReply<matocl::writeChunk::deserialize>,
       statusReply(matocl::writeChunk::kType, "00"), VyrStatus::kOk},
      {"writeChunkEnd", readReply<matocl::writeChunkEnd::deserialize>,
       statusReply(matocl::writeChunkEnd::kType, "0e"), VyrStatus::kChunkBusy},
      {"truncate", readReply<matocl::truncate::deserialize>,
       statusReply(matocl::truncate::kType, "0c"), VyrStatus::kNotEnoughChunkServers},
      {"truncateEnd", readReply<matocl::truncateEnd::deserialize>,
       statusReply(matocl::truncateEnd::kType, "31"), VyrStatus::kOperationTemporarilyNotPossible},
  };
  expectStatuses(cases);
  // For writeChunkEnd a status is the whole reply, so here 0 returns normally, unlike the
  // writeChunk row above.
  matocl::writeChunkEnd::deserialize(statusReply(matocl::writeChunkEnd::kType, "00"));
}

// Text lengths count the terminating zero: "g1" has length 3 and the empty name length 1, so the
// empty name still adds an entry to the list. A group count of 0 gives an empty list. The message
// ID in both packets is 0.
TEST(ChunkMessages, IoLimitsConfig) {
  // Flags 1, the groups "g1" and "" (an empty name is still a name).
  EXPECT_EQ(matocl::iolimitsConfig::deserialize(
                hexBytes("00 00 05 f8 00 00 00 1c 00 00 00 01 00 00 00 00 00 00 00 01"
                         " 00 00 00 02 00 00 00 03 67 31 00 00 00 00 01 00")),
            (IoLimitsConfig{1, {"g1", ""}}));
  EXPECT_EQ(matocl::iolimitsConfig::deserialize(
                hexBytes("00 00 05 f8 00 00 00 10 00 00 00 01 00 00 00 00 00 00 00 00"
                         " 00 00 00 00")),
            (IoLimitsConfig{0, {}}));
}

TEST(ChunkMessages, DecodingFailures) {
  // The length 0x27 (39) leaves room for the 28 bytes up to the chunk version, a part count and
  // one seven-byte part. Both rows that use this prefix add 11 bytes, even the one whose count
  // promises two parts.
  const std::string readChunkAnswer =
      std::string("00 00 05 99 00 00 00 27 00 00 00 01 ") + kReadChunkFields;
  // Version rows often have no fields or junk after the version word, which shows that the version
  // is rejected before the fields are read; a wrong type is reported ahead of a wrong version. The
  // number expected depends on the fallback: truncate treats version 3 as a status and wants 0,
  // truncateEnd treats version 5 as an answer and wants 1. iolimit accepts no status form, so
  // version 0 is an error there. The group count 0xf4241 is 1000001 and is refused for its size,
  // not for the missing data.
  const FailureCase cases[] = {
      {"writeChunk answer of version 2", readReply<matocl::writeChunk::deserialize>,
       hexBytes("00 00 05 9b 00 00 00 04 00 00 00 02"), "expected packet version 1, got 2"},
      {"readChunk of another type", readReply<matocl::readChunk::deserialize>,
       hexBytes("00 00 05 9b 00 00 00 04 00 00 00 01"),
       "unexpected packet type #1435 while trying to deserialize matocl::readChunk (#1433)"},
      {"readChunk with an unknown part id", readReply<matocl::readChunk::deserialize>,
       hexBytes(readChunkAnswer + " 00 00 00 01 0a 00 00 01 24 ce 19"),
       "unknown chunk part id: 25"},
      {"readChunk with a part missing", readReply<matocl::readChunk::deserialize>,
       hexBytes(readChunkAnswer + " 00 00 00 02 0a 00 00 01 24 ce 00"),
       "can't deserialize, unexpected end of buffer"},
      {"writeChunkEnd status form of version 1", readReply<matocl::writeChunkEnd::deserialize>,
       hexBytes("00 00 05 9d 00 00 00 09 00 00 00 01 00 00 00 07 00"),
       "expected packet version 0, got 1"},
      {"truncate of version 3", readReply<matocl::truncate::deserialize>,
       hexBytes("00 00 05 b9 00 00 00 09 00 00 00 03 00 00 00 07 00"),
       "expected packet version 0, got 3"},
      {"truncate version 2 with a trailing byte", readReply<matocl::truncate::deserialize>,
       hexBytes("00 00 05 b9 00 00 00 15 00 00 00 02 00 00 00 07 00 00 00 00 00 00 30 00"
                " 00 00 00 09 00"),
       "buffer longer than expected"},
      // A truncation the client cannot confirm must not pass for a finished one.
      {"truncateEnd of version 5", readReply<matocl::truncateEnd::deserialize>,
       hexBytes("00 00 05 da 00 00 00 05 00 00 00 05 ff"), "expected packet version 1, got 5"},
      {"truncateEnd of version 3 and another type", readReply<matocl::truncateEnd::deserialize>,
       hexBytes("00 00 05 db 00 00 00 05 00 00 00 03 ff"),
       "unexpected packet type #1499 while trying to deserialize matocl::truncateEnd (#1498)"},
      {"iolimit status form", readReply<matocl::iolimit::deserialize>,
       statusReply(matocl::iolimit::kType, "00"), "expected packet version 1, got 0"},
      {"iolimit of another type", readReply<matocl::iolimit::deserialize>,
       hexBytes("00 00 05 fb 00 00 00 04 00 00 00 01"),
       "unexpected packet type #1531 while trying to deserialize matocl::iolimit (#1530)"},
      {"iolimitsConfig of version 2", readReply<matocl::iolimitsConfig::deserialize>,
       hexBytes("00 00 05 f8 00 00 00 04 00 00 00 02"), "expected packet version 1, got 2"},
      {"iolimitsConfig with too many groups", readReply<matocl::iolimitsConfig::deserialize>,
       hexBytes("00 00 05 f8 00 00 00 10 00 00 00 01 00 00 00 00 00 00 00 00 00 0f 42 41"),
       "can't deserialize, untrustworthy vector size"},
      {"iolimitsConfig with a group cut short", readReply<matocl::iolimitsConfig::deserialize>,
       hexBytes("00 00 05 f8 00 00 00 16 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01"
                " 00 00 00 03 67 31"),
       "can't deserialize, unexpected end of buffer"},
      {"iolimitsConfig of another type", readReply<matocl::iolimitsConfig::deserialize>,
       hexBytes("00 00 05 fa 00 00 00 04 00 00 00 01"),
       "unexpected packet type #1530 while trying to deserialize matocl::iolimitsConfig "
       "(#1528)"},
  };
  expectFailures(cases);
}

}  // namespace
