/*
 * Pins down how a chunk part is encoded, decoded, named, ordered and validated. The encoding tests
 * go both ways between parts and bytes, in a short one-byte form and a general two-byte form,
 * while the decoder is also fed longer forms, unknown ids and cut-off input. Bad input to the
 * decoder raises an error that can be caught, but breaking a precondition in code ends the
 * process.
 */
#include "protocol/chunk_part.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "protocol/wire_test_helpers.h"

namespace {

// One byte holds width * 11 plus 0 for the first parity part, or plus index + 1 for data: data
// index 2 of width 3 is 33 + 3 = 36, hex 24. Widths above 10 and later parity parts take two
// bytes: the width with its high bit set, then the index, whose high bit marks parity. So 95 83 is
// width 21, parity index 3. Names count parts from 1, indexes from 0.
TEST(ChunkPart, WireFormsAndNames) {
  const struct {
    ChunkPart part;
    const char* bytes;
    const char* name;
  } cases[] = {
      {ChunkPart::standard(), "00", "standard"},
      {ChunkPart::makeData(3, 0), "22", "ec_stripe_3_data_1"},
      {ChunkPart::makeData(3, 2), "24", "ec_stripe_3_data_3"},
      {ChunkPart::makeParity(3, 0), "21", "ec_stripe_3_parity_1"},
      {ChunkPart::makeParity(3, 1), "83 81", "ec_stripe_3_parity_2"},
      {ChunkPart::makeParity(2, 0), "16", "ec_stripe_2_parity_1"},
      {ChunkPart::makeData(10, 9), "78", "ec_stripe_10_data_10"},
      {ChunkPart::makeParity(10, 0), "6e", "ec_stripe_10_parity_1"},
      {ChunkPart::makeData(12, 0), "8c 00", "ec_stripe_12_data_1"},
      {ChunkPart::makeParity(21, 3), "95 83", "ec_stripe_21_parity_4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hexBytes(c.bytes);
    EXPECT_EQ(encode(c.part), bytes);
    EXPECT_EQ(c.part.serializedSize(), bytes.size());
    EXPECT_EQ(c.part.canSerializeIntoSingleByte(), bytes.size() == 1);
    EXPECT_EQ(decode<ChunkPart>(bytes), c.part);
    EXPECT_EQ(c.part.toString(), c.name);
  }
}

TEST(ChunkPart, KindsAndIndexes) {
  EXPECT_TRUE(ChunkPart::standard().isStandard());
  EXPECT_FALSE(ChunkPart::standard().isErasure());
  const ChunkPart data = ChunkPart::makeData(4, 2);
  EXPECT_TRUE(data.isErasure() && data.isErasureData() && !data.isErasureParity());
  EXPECT_EQ(data.dataPartIndex(), 2);
  EXPECT_EQ(data.blocksInStripe(), 4);
  const ChunkPart parity = ChunkPart::makeParity(4, 3);
  EXPECT_TRUE(parity.isErasure() && parity.isErasureParity() && !parity.isErasureData());
  EXPECT_EQ(parity.parityPartIndex(), 3);
}

// The decoder accepts two bytes even where the encoder would write one: 83 00 equals the part
// written as 22. Width 1 decodes to the standard part although its part byte is 01.
TEST(ChunkPart, TwoByteFormIsTakenAsItStands) {
  EXPECT_EQ(decode<ChunkPart>(hexBytes("81 01")), ChunkPart::standard());
  EXPECT_EQ(decode<ChunkPart>(hexBytes("83 00")), ChunkPart::makeData(3, 0));
}

TEST(ChunkPart, OneByteIds) {
  std::vector<int> valid;
  // Ids stop at 127 because a set high bit announces the two-byte form.
  for (int id = 0; id < 128; ++id) {
    if (ChunkPart::isValidChunkPartId(static_cast<std::uint8_t>(id))) {
      valid.push_back(id);
    }
  }
  std::vector<int> expected{0};
  // Each width owns width + 1 ids, one parity and the rest data: width 2 has 22 to 24, then
  // nothing is valid until 33.
  for (int k = 2; k <= 10; ++k) {
    for (int id = k * 11; id <= k * 11 + k; ++id) {
      expected.push_back(id);
    }
  }
  EXPECT_EQ(valid, expected);

  for (const char* id : {"01", "0b", "19", "79"}) {  // 1, 11, 25 and 121
    SCOPED_TRACE(id);
    const Bytes bytes = hexBytes(id);
    EXPECT_THAT([&] { decode<ChunkPart>(bytes); },
                failsWith("unknown chunk part id: " + std::to_string(bytes[0])));
  }
  // 83 has its high bit set, so a second byte must follow; running out of input is reported
  // differently from an unknown id.
  for (const char* missing : {"", "83"}) {
    EXPECT_THAT([&] { decode<ChunkPart>(hexBytes(missing)); },
                failsWith("can't deserialize, unexpected end of buffer"));
  }
}

TEST(ChunkPart, OrdersByStripeWidthThenPartByte) {
  // Inserted out of order on purpose. Parity sorts after the data of its width, though its
  // one-byte id is lower (33 against 34 to 36), so the order can't be taken from those ids.
  const std::set<ChunkPart> parts{ChunkPart::makeParity(3, 0), ChunkPart::makeData(4, 0),
                                  ChunkPart::makeData(3, 2), ChunkPart::standard(),
                                  ChunkPart::makeData(3, 0)};
  EXPECT_THAT(parts, testing::ElementsAre(ChunkPart::standard(), ChunkPart::makeData(3, 0),
                                          ChunkPart::makeData(3, 2), ChunkPart::makeParity(3, 0),
                                          ChunkPart::makeData(4, 0)));
}

// Widths 1 and 22 lie just outside the limits, as 2 and 21 are accepted above. Asking a data part
// for its parity index is fatal too, so callers must check the kind first.
TEST(ChunkPartDeathTest, BrokenInvariantsAreFatal) {
  EXPECT_DEATH(ChunkPart::makeData(1, 0),
               "assertion failed: blocksInStripe >= goal_limits::kMinDataParts");
  EXPECT_DEATH(ChunkPart::makeParity(22, 0),
               "assertion failed: blocksInStripe <= goal_limits::kMaxDataParts");
  EXPECT_DEATH(ChunkPart::makeData(3, 0).parityPartIndex(),
               "assertion failed: isErasureParity\\(\\)");
}

}  // namespace
