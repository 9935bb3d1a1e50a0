/*
 * Checks the functions that look into a raw packet without decoding its payload: the 8-byte header
 * of type and length, the version word and the message ID. The type decides where the ID lies, at
 * offset 8 in an unversioned packet and at offset 12, behind the version, in a versioned one.
 * These functions go by the size of the buffer they are given and not by the length field, so many
 * packets here carry lengths that do not fit.
 */
#include "protocol/packet_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "protocol/wire_test_helpers.h"

namespace {

const char kEnd[] = "can't deserialize, unexpected end of buffer";

TEST(PacketHeader, ReadsTypeAndLengthAsTheyStand) {
  const PacketHeader header =
      deserializePacketHeader(hexBytes("00 00 11 32 ff ff ff ff 00 00 00 00"));
  EXPECT_EQ(header.type, 4402u);
  EXPECT_EQ(header.length, 0xffffffffu);
  // 64-bit arithmetic: a huge length does not wrap into a small packet.
  EXPECT_EQ(header.packetSize(), 0x100000007u);

  // The cuts fall before the type, inside it, right after it and inside the length; a header is
  // never returned half read.
  for (const char* bytes : {"", "00 00 11", "00 00 11 32", "00 00 11 32 00 00 00"}) {
    SCOPED_TRACE(bytes);
    EXPECT_THAT([&] { deserializePacketHeader(hexBytes(bytes)); }, failsWith(kEnd));
  }
}

// The size limit is checked on the buffer, whatever its header says. The
// buffer is reserved, not touched, beyond its first page.
TEST(PacketHeader, BufferAboveTheLimitIsTooMuchData) {
  constexpr std::size_t kLimit = 0x20000000;
  // One byte more than the limit is mapped so that the same memory serves both sides of it.
  // Anonymous memory reads as zero, which supplies the rest of the header.
  void* memory = mmap(nullptr, kLimit + 1, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(memory);
  // The fields are big-endian, so the lowest byte of the type is at index 3.
  bytes[3] = 1;  // type 1, length 0

  // The limit itself is still accepted; only the byte beyond it is too much.
  EXPECT_EQ(deserializePacketHeader({bytes, kLimit}).type, 1u);
  EXPECT_THAT(
      [&] {
        deserializePacketHeader({bytes, kLimit + 1});
      },
      failsWith("can't deserialize, too much data"));
  munmap(memory, kLimit + 1);
}

TEST(PacketHeader, MessageIdFollowsTheHeaderOrTheVersion) {
  // Type 1000 is unversioned, 1001 versioned; the length fields disagree with
  // the buffers on purpose.
  Bytes unversioned = hexBytes("00 00 03 e8 00 00 00 00 00 00 00 07 00 00 00 09");
  // The second word is 7 and the third is 9 in both buffers, so the value returned shows which
  // offset was used. Here the 7 is the version.
  Bytes versioned = hexBytes("00 00 03 e9 00 00 00 63 00 00 00 07 00 00 00 09");
  EXPECT_EQ(getMessageId(unversioned), 7u);
  EXPECT_EQ(getMessageId(versioned), 9u);

  setMessageId(unversioned, 0xdead70ad);
  setMessageId(versioned, 0xdead70ad);
  // Only the four ID bytes may change; the 9 behind them stays, as does the version 7 in the
  // versioned packet.
  EXPECT_EQ(unversioned, hexBytes("00 00 03 e8 00 00 00 00 de ad 70 ad 00 00 00 09"));
  EXPECT_EQ(versioned, hexBytes("00 00 03 e9 00 00 00 63 00 00 00 07 de ad 70 ad"));
}

// Reading and writing differ in their texts. setMessageId fails with the end-of-buffer text while
// the header or the version of a versioned type is incomplete, and reports a missing ID once those
// are present but four bytes do not follow.
TEST(PacketHeader, MessageIdOfShortPackets) {
  const struct {
    const char* what;
    const char* bytes;
    const char* getText;
    const char* setText;
  } cases[] = {
      {"unversioned header only", "00 00 01 f4 00 00 00 00", kEnd,
       "packet does not contain a message ID"},
      {"unversioned, 3 bytes of ID", "00 00 01 f4 00 00 00 00 01 02 03", kEnd,
       "packet does not contain a message ID"},
      {"versioned header only", "00 00 11 32 00 00 00 00", kEnd, kEnd},
      {"versioned without ID", "00 00 11 32 00 00 00 04 00 00 00 00", kEnd,
       "packet does not contain a message ID"},
      {"header cut short", "00 00 11 32 00", kEnd, kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes packet = hexBytes(c.bytes);
    const Bytes original = packet;
    EXPECT_THAT([&] { getMessageId(packet); }, failsWith(c.getText));
    EXPECT_THAT([&] { setMessageId(packet, 1); }, failsWith(c.setText));
    // A refused write must leave the packet as it was, including the row with three of the four ID
    // bytes, where a partial write would show.
    EXPECT_EQ(packet, original);
  }
}

TEST(PacketHeader, Version) {
  const Bytes version0 = hexBytes("00 00 11 32 00 00 00 04 00 00 00 00");
  // Type 500 is unversioned, but getPacketVersion takes the word after the header all the same;
  // the caller has to know whether that word is a version.
  const Bytes version2 = hexBytes("00 00 01 f4 00 00 00 04 00 00 00 02");
  EXPECT_EQ(getPacketVersion(version0), 0u);
  EXPECT_EQ(getPacketVersion(version2), 2u);  // read whatever the type
  // A matching version returns normally; an exception here would fail the test.
  verifyPacketVersion(version0, 0);
  EXPECT_THAT([&] { verifyPacketVersion(version0, 1); },
              failsWith("expected packet version 1, got 0"));
  EXPECT_THAT([] { getPacketVersion(hexBytes("00 00 11 32 00 00 00 04 00 00 00")); },
              failsWith(kEnd));
}

}  // namespace
