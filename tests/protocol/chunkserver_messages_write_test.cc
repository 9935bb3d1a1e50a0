/*
 * Pins the bytes of the requests that make up a chunk write, writeInit, writeData and writeEnd,
 * and checks the decoding of the writeStatus reply. Serialized packets are compared with hex
 * dumps, and status packets are decoded into a struct or into the text of the failure. The lengths
 * in the headers vary with the part id, the chain and the data size, so a change to one field's
 * width shows up in the length as well as in the field.
 */
#include "protocol/chunkserver_messages_write.h"

#include <gtest/gtest.h>

#include <string>

#include "core/exceptions.h"
#include "protocol/wire_test_helpers.h"

namespace {

TEST(ChunkserverWriteMessages, GoldenRequests) {
  const struct {
    const char* what;
    NetworkPacket packet;
    const char* bytes;
  } cases[] = {
      {"writeInit, one-byte part and a chain of two",
       cltocs::writeInit::serialize(0x0102030405060708, 3, ChunkPart::makeData(3, 1),
                                    {{0x7f000001, 9422}, {0x0a000002, 9423}}),
       "00 00 04 ba 00 00 00 21 00 00 00 00 01 02 03 04 05 06 07 08 00 00 00 03 23"
       " 00 00 00 02 7f 00 00 01 24 ce 0a 00 00 02 24 cf"},
      {"writeInit, two-byte part and no chain",
       cltocs::writeInit::serialize(0x11, 7, ChunkPart::makeParity(12, 1), {}),
       "00 00 04 ba 00 00 00 16 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 07 8c 81"
       " 00 00 00 00"},
      {"writeInit, standard part", cltocs::writeInit::serialize(0x11, 7, ChunkPart::standard(), {}),
       "00 00 04 ba 00 00 00 15 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 07 00 00 00 00 00"},
      // The length counts the 200 data bytes that follow the head.
      {"writeData head", cltocs::writeData::serializeHead(0x11, 10, 2, 100, 200, 0xdeadbeef),
       "00 00 04 bc 00 00 00 ea 00 00 00 01 00 00 00 00 00 00 00 11 00 00 00 0a 00 02"
       " 00 00 00 64 00 00 00 c8 00 00 00 02 de ad be ef"},
      {"writeEnd", cltocs::writeEnd::serialize(0x0102030405060708),
       "00 00 04 bd 00 00 00 0c 00 00 00 00 01 02 03 04 05 06 07 08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
  // The packet object holds the head alone: announcing 65536 data bytes changes the length field
  // but not the number of bytes built here.
  EXPECT_EQ(cltocs::writeData::serializeHead(1, 1, 0, 0, 65536, 0).bytes().size(),
            cltocs::writeData::kHeadSize);
}

TEST(ChunkserverWriteMessages, WriteStatus) {
  EXPECT_EQ(cstocl::writeStatus::deserialize(hexBytes(
                "00 00 04 bb 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 0a 00")),
            (cstocl::writeStatus::Status{0x11, 10, VyrStatus::kOk}));
  // A write id of 0 and a failing status are ordinary values to the decoder; it returns the code
  // in the struct and leaves it to the caller to act on it.
  EXPECT_EQ(cstocl::writeStatus::deserialize(hexBytes(
                "00 00 04 bb 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 00 1d")),
            (cstocl::writeStatus::Status{0x11, 0, static_cast<VyrStatus>(29)}));
  // Codes beyond the status table read as the unknown status.
  EXPECT_EQ(
      cstocl::writeStatus::deserialize(
          hexBytes("00 00 04 bb 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 01 4a"))
          .status,
      static_cast<VyrStatus>(73));

  // Each row breaks one thing in an otherwise valid packet, so the expected text can come from one
  // check. The reply needs exactly 17 bytes after the header (version 4, chunk id 8, write id 4,
  // status 1): 18 is too long and 16 lacks the status.
  const struct {
    const char* what;
    const char* bytes;
    const char* failure;
  } bad[] = {
      {"wrong type", "00 00 04 b1 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 01 00",
       "unexpected packet type #1201 while trying to deserialize cstocl::writeStatus (#1211)"},
      {"wrong version",
       "00 00 04 bb 00 00 00 11 00 00 00 01 00 00 00 00 00 00 00 11 00 00 00 01 00",
       "expected packet version 0, got 1"},
      {"14-byte payload",
       "00 00 04 bb 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 01 00 00",
       "buffer longer than expected"},
      {"short", "00 00 04 bb 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 11 00 00 00 01",
       "can't deserialize, unexpected end of buffer"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf([&] { cstocl::writeStatus::deserialize(hexBytes(c.bytes)); }), c.failure);
  }
}

}  // namespace
