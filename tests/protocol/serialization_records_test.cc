/*
 * Covers records made of several fields, and whole packets that carry them. Attributes come in an
 * old and a new form, told apart by bit 7 of the type byte; both are read, and the new one is
 * written. The packet tests then join a header to its fields: serializePacket must fill its buffer
 * exactly, and deserializePacket must use up the payload exactly, skipping the version word of
 * versioned types. The last test gives the writer fields that lie about their size and expects its
 * assertions to fire.
 */
#include "protocol/serialization_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "protocol/packet_serialization.h"
#include "protocol/sample_attributes.h"
#include "protocol/wire_test_helpers.h"

namespace {

TEST(Attributes, ReadsBothFormsAndWritesTheNewOne) {
  // 1 byte of type, 2 of mode, six words of 4 and 8 of length make 35. The new form adds a 4-byte
  // pack version after the type and 8 bytes of flags at the end, 47.
  ASSERT_EQ(hexBytes(kOldAttributes).size(), 35u);
  ASSERT_EQ(hexBytes(kNewAttributes).size(), 47u);
  // The old form has no flags, so they read as 0.
  EXPECT_EQ(decode<Attributes>(hexBytes(kOldAttributes)), sampleAttributes(0));
  EXPECT_EQ(decode<Attributes>(hexBytes(kNewAttributes)), sampleAttributes(2));
  EXPECT_EQ(encode(sampleAttributes(2)), hexBytes(kNewAttributes));

  Attributes defaults;
  EXPECT_EQ(defaults.type, 'f');
  EXPECT_EQ(defaults.flags, 0u);
}

// Takes a copy, so the caller's bytes stay whole. The argument must not be empty, since pop_back
// on an empty vector is undefined.
Bytes withoutLastByte(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

TEST(Attributes, MalformedPacks) {
  const struct {
    const char* what;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"nothing", {}, "can't deserialize, unexpected end of buffer"},
      {"old form one byte short", withoutLastByte(hexBytes(kOldAttributes)),
       "can't deserialize, unexpected end of buffer"},
      {"new form one byte short", withoutLastByte(hexBytes(kNewAttributes)),
       "can't deserialize, unexpected end of buffer"},
      {"pack version 2, checked before the fields", hexBytes("e4 00 00 00 02"),
       "wrong version of file attributes pack"},
      {"pack version cut short", hexBytes("e4 00 00"),
       "can't deserialize, unexpected end of buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT([&] { decode<Attributes>(c.bytes); }, failsWith(c.text));
  }
}

TEST(DirectoryEntry, ListingRunsToTheEndOfThePayload) {
  // A listing has neither a count nor entry sizes. An entry here takes 42 bytes: 3 of name, 4 of
  // inode and 35 of old-form attributes, and the next one starts right behind it.
  const Bytes entry = hexBytes(std::string("02 61 62 00 00 00 07 ") + kOldAttributes);
  Bytes twoEntries = entry;
  twoEntries.insert(twoEntries.end(), entry.begin(), entry.end());

  DirectoryEntry expected{tarvelo_string("ab"), 7, sampleAttributes(0)};
  EXPECT_EQ(decode<tarvelo_vector<DirectoryEntry>>(twoEntries),
            (tarvelo_vector<DirectoryEntry>{expected, expected}));
  EXPECT_TRUE(decode<tarvelo_vector<DirectoryEntry>>({}).empty());

  Bytes trailing = entry;
  // The start of another entry: the name "a" and two of the four inode bytes. The whole list must
  // fail rather than come back with only the complete first entry.
  for (std::uint8_t b : hexBytes("01 61 00 00")) {
    trailing.push_back(b);
  }
  EXPECT_THAT([&] { decode<tarvelo_vector<DirectoryEntry>>(trailing); },
              failsWith("can't deserialize, unexpected end of buffer"));

  const DirectoryEntry defaults;
  EXPECT_EQ(defaults.name, "");
  EXPECT_EQ(defaults.inode, 0u);
  EXPECT_EQ(defaults.attributes, Attributes());
}

// The part has no fixed size: the standard one takes a single byte and the parity one two, so the
// records have 7 and 8 bytes. In a vector the reader must find the end of each part from its own
// bytes.
TEST(ChunkPartWithAddress, GoldenBytes) {
  const ChunkPartWithAddress standard{{0x0a000001, 9422}, ChunkPart::standard()};
  const ChunkPartWithAddress parity{{0xc0a80102, 1}, ChunkPart::makeParity(3, 1)};
  EXPECT_EQ(encode(standard), hexBytes("0a 00 00 01 24 ce 00"));
  EXPECT_EQ(encode(parity), hexBytes("c0 a8 01 02 00 01 83 81"));
  EXPECT_EQ(decode<ChunkPartWithAddress>(hexBytes("0a 00 00 01 24 ce 00")), standard);
  EXPECT_EQ(
      (decode<std::vector<ChunkPartWithAddress>>(hexBytes("00 00 00 01 c0 a8 01 02 00 01 83 81"))),
      (std::vector<ChunkPartWithAddress>{parity}));
}

TEST(RangeLockEntry, FlagsComeFirstOnTheWire) {
  // Designated initializers follow the order of declaration, so in memory flags is last, unlike on
  // the wire.
  const RangeLockEntry entry{.start = 0x10, .end = 0x20, .flags = 5};
  const Bytes golden = hexBytes("00 00 00 05 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 20");
  EXPECT_EQ(encode(entry), golden);
  EXPECT_EQ(decode<RangeLockEntry>(golden), entry);
}

TEST(WholePacket, WriterFillsTheBufferExactly) {
  Bytes legacy;
  serializePacket(legacy, PacketHeader{499, 8}, tarvelo_vector<std::uint32_t>{5, 7});
  EXPECT_EQ(legacy, hexBytes("00 00 01 f3 00 00 00 08 00 00 00 05 00 00 00 07"));

  Bytes noLocks;
  // The caller passes the version as the first field and counts it in the length: 4 bytes of
  // version 0 and 4 for the count of an empty vector. The writer adds no version of its own.
  serializePacket(noLocks, PacketHeader{4575, 8}, std::uint32_t{0},
                  std::vector<std::pair<std::uint32_t, std::uint8_t>>{});
  EXPECT_EQ(noLocks, hexBytes("00 00 11 df 00 00 00 08 00 00 00 00 00 00 00 00"));
}

TEST(WholePacket, ReaderConsumesThePayloadExactly) {
  std::uint32_t inode = 0;
  // Type 0x11de is versioned, so the first payload word is skipped and the second, 0x2a, is the
  // inode. The unversioned type 499 below has both its words read as data.
  deserializePacket(hexBytes("00 00 11 de 00 00 00 08 00 00 00 00 00 00 00 2a"), inode);
  EXPECT_EQ(inode, 42u);

  tarvelo_vector<std::uint32_t> inodes;
  deserializePacket(hexBytes("00 00 01 f3 00 00 00 08 00 00 00 05 00 00 00 07"), inodes);
  EXPECT_EQ(inodes, (tarvelo_vector<std::uint32_t>{5, 7}));

  // In the rows about a short or long payload the header's length agrees with the buffer, so the
  // failure comes from the fields not fitting. The last row has the payload that was accepted
  // above, but under type 1000: the first word becomes the value and four bytes remain.
  const struct {
    const char* what;
    const char* bytes;
    const char* text;
  } cases[] = {
      {"header cut short", "00 00 11 de 00 00 00", "can't deserialize, unexpected end of buffer"},
      {"versioned type without its version", "00 00 11 de 00 00 00 00",
       "can't deserialize, unexpected end of buffer"},
      {"payload one byte short", "00 00 11 de 00 00 00 07 00 00 00 00 00 00 00",
       "can't deserialize, unexpected end of buffer"},
      {"one byte after the payload", "00 00 11 de 00 00 00 09 00 00 00 00 00 00 00 2a 00",
       "buffer longer than expected"},
      {"unversioned: no version word is skipped", "00 00 03 e8 00 00 00 08 00 00 00 00 00 00 00 2a",
       "buffer longer than expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t value = 0;
    EXPECT_THAT([&] { deserializePacket(hexBytes(c.bytes), value); }, failsWith(c.text));
  }
}

// Announces two bytes and writes one: the writer's size check must catch it.
struct UndersizedField {
  std::uint64_t serializedSize() const { return 2; }
  void serialize(std::uint8_t*& destination) const { *destination++ = 1; }
  void deserialize(const std::uint8_t*&, std::uint32_t&) {}
};

// Announces more bytes than a packet's 32-bit length word can count.
struct OversizedField {
  // The 64-bit operand is needed, as shifting a 32-bit 1 by 32 is undefined. The result is one
  // more than the largest 32-bit value.
  std::uint64_t serializedSize() const { return std::uint64_t{1} << 32; }
  void serialize(std::uint8_t*&) const {}
  void deserialize(const std::uint8_t*&, std::uint32_t&) {}
};

// EXPECT_DEATH runs its statement in a child process, so buffer is still empty here after each
// call and can be used again without tripping the check for an empty buffer.
TEST(WholePacketDeathTest, WriterAssertsOnAMisfitBuffer) {
  Bytes notEmpty{1};
  EXPECT_DEATH(serializePacket(notEmpty, PacketHeader{1001, 4}, std::uint32_t{0}),
               "assertion failed: buffer.empty\\(\\)");
  Bytes buffer;
  // The buffer is sized for 8 header bytes and the 2 announced, 10, but the writer stops after 9.
  // The header's length of 2 matches the announced size, so only the missing byte is at fault.
  EXPECT_DEATH(serializePacket(buffer, PacketHeader{1001, 2}, UndersizedField{}),
               "assertion failed: static_cast<std::size_t>\\(destination - buffer.data\\(\\)\\) == "
               "buffer.size\\(\\)");
  // The header's length is the oversized payload's length cut to 32 bits.
  EXPECT_DEATH(serializePacket(buffer, PacketHeader{1001, 0}, OversizedField{}),
               "assertion failed: payloadSize <= std::numeric_limits<std::uint32_t>::max\\(\\)");
}

}  // namespace
