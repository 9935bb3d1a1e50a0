/*
 * Pins the exact bytes of the chunkserver read and crcMismatch requests and checks how the replies
 * to a read are decoded. Requests are serialized and compared with hex dumps; replies go the other
 * way, from a hex dump to a struct or to the text of the exception thrown. A packet starts with a
 * big-endian 32-bit type and a 32-bit length, and the length counts what follows those eight
 * bytes, beginning with the version word.
 */
#include "protocol/chunkserver_messages_read.h"

#include <gtest/gtest.h>

#include <string>

#include "core/exceptions.h"
#include "protocol/wire_test_helpers.h"

namespace {

// The part id takes one or two bytes and the length follows it: 29 (0x1d) for data part 1 of 3,
// written as 23, but 30 (0x1e) for data part 3 of 12, written as 8c 03. In the long form the first
// byte is 0x80 plus the stripe width.
TEST(ChunkserverReadMessages, GoldenRequests) {
  const struct {
    const char* what;
    NetworkPacket packet;
    const char* bytes;
  } cases[] = {
      {"read, one-byte part",
       cltocs::read::serialize(0x0102030405060708, 3, ChunkPart::makeData(3, 1), 0x20000, 0x30000,
                               2),
       "00 00 04 b0 00 00 00 1d 00 00 00 01 01 02 03 04 05 06 07 08 00 00 00 03 23"
       " 00 02 00 00 00 03 00 00 00 00 00 02"},
      {"read, two-byte part",
       cltocs::read::serialize(0x11, 3, ChunkPart::makeData(12, 3), 0, 0x10000, 2),
       "00 00 04 b0 00 00 00 1e 00 00 00 01 00 00 00 00 00 00 00 11 00 00 00 03 8c 03"
       " 00 00 00 00 00 01 00 00 00 00 00 02"},
      {"crcMismatch", cltocs::crcMismatch::serialize(0x11, 3, ChunkPart::makeParity(3, 0)),
       "00 00 04 be 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 03 21"},
      {"crcMismatch, standard part", cltocs::crcMismatch::serialize(0x11, 3, ChunkPart::standard()),
       "00 00 04 be 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 03 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
}

TEST(ChunkserverReadMessages, ReadDataHead) {
  // The length 0x1001c is 28 bytes of fields plus 0x10000 bytes of data. Decoding the head
  // succeeds although none of that data is in the buffer.
  const Bytes head = hexBytes(
      "00 00 04 b2 00 01 00 1c 00 00 00 01 00 00 00 00 00 00 00 11 00 02 00 00 00 01 00 00"
      " 00 00 00 02 de ad be ef");
  EXPECT_EQ(cstocl::readData::deserializeHead(head),
            (cstocl::readData::Head{0x11, 0x20000, 0x10000, 2, 0xdeadbeef}));

  Bytes version2 = head;
  // Byte 11 is the low byte of the version word, which follows the type and length in bytes 0 to
  // 7.
  version2[11] = 2;
  EXPECT_EQ(failureOf([&] { cstocl::readData::deserializeHead(version2); }),
            "expected packet version 1, got 2");
  // Twenty bytes end right after the chunk id, so the next field has nothing to read.
  EXPECT_EQ(failureOf([&] { cstocl::readData::deserializeHead(std::span(head).first(20)); }),
            "can't deserialize, unexpected end of buffer");
}

TEST(ChunkserverReadMessages, ReadStatus) {
  EXPECT_EQ(cstocl::readStatus::deserialize(
                hexBytes("00 00 04 b1 00 00 00 0d 00 00 00 00 00 00 00 00 00 00 00 11 0d")),
            (cstocl::readStatus::Status{0x11, VyrStatus::kNoSuchChunk}));
  // Status byte 0xff has no code of its own and comes back as 73 instead of 255.
  EXPECT_EQ(cstocl::readStatus::deserialize(
                hexBytes("00 00 04 b1 00 00 00 0d 00 00 00 00 00 00 00 00 00 00 00 11 ff"))
                .status,
            static_cast<VyrStatus>(73));
  EXPECT_EQ(failureOf([] {
              cstocl::readStatus::deserialize(
                  hexBytes("00 00 04 b2 00 00 00 0d 00 00 00 00 00 00 00 00 00 00 00 11 00"));
            }),
            "unexpected packet type #1202 while trying to deserialize cstocl::readStatus (#1201)");
  EXPECT_EQ(failureOf([] {
              cstocl::readStatus::deserialize(
                  hexBytes("00 00 04 b1 00 00 00 0d 00 00 00 01 00 00 00 00 00 00 00 11 00"));
            }),
            "expected packet version 0, got 1");
}

}  // namespace
