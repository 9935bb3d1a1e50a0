/*
 * Checks the erasure coder against a slow bit-by-bit reference encoder. TestStripe fills k random
 * data blocks, has the reference compute four parity blocks, and numbers them as slots: data
 * first, then parity. Each test registers source and destination buffers with a fresh coder, then
 * calls computeParity or recoverData and compares the output with the stripe byte for byte. The
 * last tests cover the matrix behind a single-part rebuild, an implicit zero part and the coder's
 * aborts on bad input.
 */
#include "chunkio/erasure_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "chunkio/galois_matrix.h"
#include "core/block_buffer.h"

namespace {

// GF(2^8) with polynomial 0x11D, written out bit by bit: the reference that
// the coder's tables must agree with.
std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
  unsigned product = 0;
  unsigned x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    // Addition in this field is XOR, so shifted copies of a are combined without carries.
    if (y & 1) product ^= x;
    x <<= 1;
    // Brings x back to eight bits before the next round: 0x80 shifts to 0x100, which the XOR turns
    // into 0x1D.
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(product);
}

// An exponent of 0 gives 1 whatever the base, so data part 0 has coefficient 1 in all four parity
// parts.
std::uint8_t gfPower(std::uint8_t base, unsigned exponent) {
  std::uint8_t result = 1;
  for (unsigned i = 0; i < exponent; ++i) result = gfMultiply(result, base);
  return result;
}

// Parity part j of a stripe: sum over c of (2^j)^c * data[c].
std::vector<std::uint8_t> referenceParity(const std::vector<BlockBuffer>& data, unsigned j) {
  std::vector<std::uint8_t> parity(kVyrBlockSize, 0);
  std::uint8_t generator = gfPower(2, j);
  for (unsigned c = 0; c < data.size(); ++c) {
    // For j = 0 each coefficient is 1, making parity 0 a plain XOR; for j = 1 they run 1, 2, 4, 8
    // and so on.
    std::uint8_t coefficient = gfPower(generator, c);
    // The coefficient is fixed for the whole block, so 256 products computed once replace a
    // bitwise multiplication per byte.
    std::uint8_t table[256];
    for (unsigned v = 0; v < 256; ++v)
      table[v] = gfMultiply(coefficient, static_cast<std::uint8_t>(v));
    const std::uint8_t* source = data[c].data();
    for (std::size_t i = 0; i < kVyrBlockSize; ++i) parity[i] ^= table[source[i]];
  }
  return parity;
}

bool sameBytes(const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a, b, kVyrBlockSize) == 0;
}

// A stripe of k random data blocks and its 4 parity blocks, computed by the
// reference.
struct TestStripe {
  explicit TestStripe(unsigned k, unsigned seed = 1) : k(k) {
    // A fixed seed makes a failure repeatable, and k in the sum gives each width its own data:
    // seed 1 with k = 5 yields 105.
    std::mt19937 random(seed * 100 + k);
    for (unsigned i = 0; i < k + 4; ++i) {
      parts.emplace_back();
      if (i < k) {
        for (std::size_t b = 0; b < kVyrBlockSize; ++b)
          parts.back().data()[b] = static_cast<std::uint8_t>(random());
      }
    }
    std::vector<BlockBuffer> data;
    // The reference takes a vector of data blocks alone, so they are moved out here; parts[0..k-1]
    // are moved-from until the last loop of the constructor puts them back.
    for (unsigned i = 0; i < k; ++i) data.push_back(std::move(parts[i]));
    for (unsigned j = 0; j < 4; ++j) {
      auto parity = referenceParity(data, j);
      std::memcpy(parts[k + j].data(), parity.data(), kVyrBlockSize);
    }
    for (unsigned i = 0; i < k; ++i) parts[i] = std::move(data[i]);
  }

  // Turns a slot into the part identity the coder expects. With k = 5, slot 3 is data part 3 and
  // slot 7 is parity part 2.
  ChunkPart part(unsigned slot) const {
    auto width = static_cast<std::uint8_t>(k);
    return slot < k ? ChunkPart::makeData(width, static_cast<std::uint8_t>(slot))
                    : ChunkPart::makeParity(width, static_cast<std::uint8_t>(slot - k));
  }

  // Rebuilds the data parts in `missing` from every other part and checks
  // them byte for byte.
  void checkRecovery(const std::vector<unsigned>& missing) const {
    ErasureCoder coder(k);
    std::vector<BlockBuffer> rebuilt(k);
    for (unsigned slot = 0; slot < k + 4; ++slot) {
      bool isMissing = std::find(missing.begin(), missing.end(), slot) != missing.end();
      if (!isMissing) {
        // A missing parity slot becomes neither source nor destination, so the coder has to manage
        // without it. If only parity is missing, recoverData runs with no destination and no block
        // is compared.
        coder.addSource(part(slot), parts[slot].data());
      } else if (slot < k) {
        coder.addDestination(part(slot), rebuilt[slot].data());
      }
    }
    coder.recoverData();
    for (unsigned slot : missing) {
      if (slot < k) {
        EXPECT_TRUE(sameBytes(rebuilt[slot].data(), parts[slot].data()))
            << "k " << k << " data part " << slot;
      }
    }
  }

  unsigned k;
  std::vector<BlockBuffer> parts;  // data 0..k-1, then parity 0..3
};

TEST(ErasureCoderTest, ParityOfEveryWidthMatchesTheReferenceEncoder) {
  for (unsigned k = 2; k <= 21; ++k) {
    SCOPED_TRACE("k " + std::to_string(k));
    TestStripe stripe(k);
    ErasureCoder coder(k);
    std::vector<BlockBuffer> parity(4);
    for (unsigned i = 0; i < k; ++i) coder.addSource(stripe.part(i), stripe.parts[i].data());
    for (unsigned j = 0; j < 4; ++j) coder.addDestination(stripe.part(k + j), parity[j].data());
    coder.computeParity();
    for (unsigned j = 0; j < 4; ++j) {
      EXPECT_TRUE(sameBytes(parity[j].data(), stripe.parts[k + j].data())) << "parity " << j;
    }
  }
}

// Each coder gets a single destination, so a parity part must not depend on the others being
// requested too.
TEST(ErasureCoderTest, OneParityPartAloneIsComputedAsInTheFullSet) {
  TestStripe stripe(5);
  for (unsigned j = 0; j < 4; ++j) {
    ErasureCoder coder(5);
    BlockBuffer parity;
    for (unsigned i = 0; i < 5; ++i) coder.addSource(stripe.part(i), stripe.parts[i].data());
    coder.addDestination(stripe.part(5 + j), parity.data());
    coder.computeParity();
    EXPECT_TRUE(sameBytes(parity.data(), stripe.parts[5 + j].data())) << "parity " << j;
  }
}

// Calls f with each non-empty set of up to maxErased slots, once and in ascending order, by only
// adding slots above the last one chosen. Three parts with at most two erased give {0}, {0,1},
// {0,2}, {1}, {1,2}, {2}. On return chosen is as it was on entry.
void forEachErasure(unsigned parts, unsigned maxErased, std::vector<unsigned>& chosen,
                    unsigned from, const std::function<void(const std::vector<unsigned>&)>& f) {
  if (!chosen.empty()) f(chosen);
  if (chosen.size() == maxErased) return;
  for (unsigned slot = from; slot < parts; ++slot) {
    chosen.push_back(slot);
    forEachErasure(parts, maxErased, chosen, slot + 1, f);
    chosen.pop_back();
  }
}

TEST(ErasureCoderTest, EveryErasureOfUpToFourPartsIsRebuiltForNarrowStripes) {
  for (unsigned k = 2; k <= 6; ++k) {
    TestStripe stripe(k);
    std::vector<unsigned> chosen;
    // For k = 6 this is 10 + 45 + 120 + 210 = 385 erasures.
    forEachErasure(k + 4, 4, chosen, 0,
                   [&](const std::vector<unsigned>& missing) { stripe.checkRecovery(missing); });
  }
}

TEST(ErasureCoderTest, SampledErasuresAreRebuiltForTheWidestStripe) {
  TestStripe stripe(21);
  std::mt19937 random(7);
  for (int sample = 0; sample < 40; ++sample) {
    // 21 data and 4 parity slots; the front of a shuffled list gives distinct slots, and the 40
    // samples cover each loss count from one to four ten times.
    std::vector<unsigned> slots(25);
    std::iota(slots.begin(), slots.end(), 0u);
    std::shuffle(slots.begin(), slots.end(), random);
    slots.resize(1 + sample % 4);
    stripe.checkRecovery(slots);
  }
  // The hardest case: four data parts lost, all parity needed.
  stripe.checkRecovery({0, 7, 13, 20});
}

TEST(ErasureCoderTest, OneMissingDataPartRebuiltFromParityZeroIsAPlainXor) {
  // Sources D0, D2, D3, D4, P0: the inverse row that rebuilds D1 is all ones.
  GaloisMatrix matrix(9, 5);
  const std::size_t rows[] = {0, 2, 3, 4, 5};
  // The source row is never below the target row, so copying upwards in place reads no row that
  // was already overwritten.
  for (std::size_t r = 0; r < 5; ++r) matrix.copyRow(r, rows[r]);
  matrix.truncate(5);
  matrix.invert();
  // Parity 0 is the XOR of all data, hence D1 = D0 ^ D2 ^ D3 ^ D4 ^ P0.
  for (int c = 0; c < 5; ++c) EXPECT_EQ(matrix.at(1, c), 1) << "column " << c;

  TestStripe stripe(5);
  stripe.checkRecovery({1});
  stripe.checkRecovery({1, 6, 7, 8});
}

TEST(ErasureCoderTest, AZeroDataPartEqualsExplicitZeros) {
  TestStripe stripe(4);
  BlockBuffer zeros;
  BlockBuffer viaZeroPart;
  BlockBuffer viaZeros;
  // The two runs differ only in how data part 3 is supplied. Slot 5 is parity 1, where that part
  // has coefficient 8.
  for (BlockBuffer* out : {&viaZeroPart, &viaZeros}) {
    ErasureCoder coder(4);
    for (unsigned i = 0; i < 3; ++i) coder.addSource(stripe.part(i), stripe.parts[i].data());
    if (out == &viaZeroPart) {
      coder.addZeroDataPart(stripe.part(3));
    } else {
      coder.addSource(stripe.part(3), zeros.data());
    }
    coder.addDestination(stripe.part(5), out->data());
    coder.computeParity();
  }
  EXPECT_TRUE(sameBytes(viaZeroPart.data(), viaZeros.data()));
}

TEST(ErasureCoderDeathTest, TooFewSourcesOrAMissingDataSourceAborts) {
  TestStripe stripe(3);
  BlockBuffer out;
  // Two sources are too few for k = 3, even though one of them is parity.
  EXPECT_DEATH(
      {
        ErasureCoder coder(3);
        coder.addSource(stripe.part(0), stripe.parts[0].data());
        coder.addSource(stripe.part(3), stripe.parts[3].data());
        coder.addDestination(stripe.part(1), out.data());
        coder.recoverData();
      },
      "assertion failed: i >= dataParts_");
  // Computing parity needs every data part, and data part 1 was never added.
  EXPECT_DEATH(
      {
        ErasureCoder coder(3);
        coder.addSource(stripe.part(0), stripe.parts[0].data());
        coder.addSource(stripe.part(2), stripe.parts[2].data());
        coder.addDestination(stripe.part(3), out.data());
        coder.computeParity();
      },
      "assertion failed: sourceBuffers_\\[i\\] != nullptr");
  // A part carries the width of its stripe, so one of width 4 is refused by a coder of width 3 as
  // soon as it is added.
  EXPECT_DEATH(
      {
        ErasureCoder coder(3);
        coder.addSource(ChunkPart::makeData(4, 0), stripe.parts[0].data());
      },
      "assertion failed: part.blocksInStripe\\(\\) == dataParts_");
}

}  // namespace
