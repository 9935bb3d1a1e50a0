/*
 * Checks the cached block, its checksum and the stripe that collects such blocks. A block owns a
 * buffer from a pool and keeps one contiguous span of valid bytes, which grows only by ranges that
 * touch or overlap it. The tests follow the buffer through copies, moves and reuse, and compare
 * the bytes and checksums with values worked out separately.
 */
#include "chunkio/data_cache_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chunkio/stripe.h"
#include "core/exceptions.h"

namespace {

struct Span {
  std::uint32_t offset;
  std::uint32_t size;
};

DataCacheBlock blockWithSpan(BlockBufferPool& pool, Span span) {
  DataCacheBlock block(0, 0, &pool);
  // A size of zero leaves the block as constructed, without a span. Otherwise the span holds 0xAA,
  // which differs from what the tests copy in later.
  if (span.size > 0) {
    std::vector<std::uint8_t> bytes(span.size, 0xAA);
    block.expand(span.offset, span.size, bytes.data());
  }
  return block;
}

TEST(DataCacheBlockTest, ExpandsOverTouchingAndOverlappingRangesOnly) {
  struct Case {
    const char* name;
    Span span;
    Span range;
    bool accepted;
    Span result;
  };
  // A span reaches from its offset up to, but not including, offset + size. {100, 100} ends before
  // byte 200, so a range from 200 touches it, while one from 201 would leave byte 200 unfilled.
  const Case cases[] = {
      {"empty block, start", {0, 0}, {0, 10}, true, {0, 10}},
      {"empty block, end", {0, 0}, {65526, 10}, true, {65526, 10}},
      {"touching after", {100, 100}, {200, 100}, true, {100, 200}},
      {"touching before", {100, 100}, {0, 100}, true, {0, 200}},
      {"overlapping front", {10, 20}, {0, 15}, true, {0, 30}},
      {"inside", {10, 20}, {12, 3}, true, {10, 20}},
      {"covering", {10, 20}, {0, 65536}, true, {0, 65536}},
      {"one-byte gap after", {100, 100}, {201, 99}, false, {}},
      {"one-byte gap before", {20, 10}, {0, 19}, false, {}},
  };
  BlockBufferPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataCacheBlock block = blockWithSpan(pool, c.span);
    ASSERT_EQ(block.canExpand(c.range.offset, c.range.size), c.accepted);
    // Expanding over a refused range aborts, so those cases end here.
    if (!c.accepted) continue;
    std::vector<std::uint8_t> bytes(c.range.size, 0x5C);
    block.expand(c.range.offset, c.range.size, bytes.data());
    EXPECT_EQ(block.offsetInBlock, c.result.offset);
    EXPECT_EQ(block.sizeInBlock, c.result.size);
    // data() points at the start of the span, not of the buffer.
    EXPECT_EQ(block.data(), block.buffer.data() + c.result.offset);
    EXPECT_EQ(block.size(), c.result.size);
    EXPECT_EQ(block.buffer.data()[c.range.offset], 0x5C);
  }
  // Each block died with its loop iteration and must have given its buffer back.
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
}

TEST(DataCacheBlockDeathTest, ExpandingOverAGapOrPastTheBlockAborts) {
  BlockBufferPool pool;
  DataCacheBlock block = blockWithSpan(pool, {20, 10});
  std::uint8_t bytes[10] = {};
  EXPECT_DEATH(block.expand(0, 10, bytes),
               "assertion failed: canExpand\\(offsetInBlock, sizeInBlock\\)");
  // 65530 + 10 = 65540 runs past the 65536 bytes of a block. That is an abort and not an answer of
  // false, unlike a gap.
  EXPECT_DEATH(block.canExpand(65530, 10),
               "assertion failed: offsetInBlock \\+ sizeInBlock <= kVyrBlockSize");
}

// The process-wide pool hands its buffers back uncleared; a block that takes
// one filled with another file's data must still read as zero wherever its
// own copies did not reach.
TEST(DataCacheBlockTest, AReusedBufferReadsAsZeroWhereNoCopyFilledIt) {
  struct Case {
    const char* name;
    std::vector<Span> copies;
    bool throughSpan;  // `expand`, or `copyIn` without a span
  };
  // The span of "widened twice" grows at both ends: 1000 to 1010, then to 1100, then down to 990.
  // In the last case the bytes go in but the block's span is not widened.
  const Case cases[] = {
      {"one range inside", {{100, 200}}, true},
      {"at the start", {{0, 10}}, true},
      {"at the end", {{65526, 10}}, true},
      {"widened twice", {{1000, 10}, {1010, 90}, {990, 10}}, true},
      {"whole block", {{0, 65536}}, true},
      {"pieces without a span", {{4096, 4096}, {8192, 100}}, false},
  };
  constexpr std::uint8_t kStale = 0xEE;
  constexpr std::uint8_t kCopied = 0x11;
  // Lets one idle buffer be kept, so that the next block gets the very memory the previous one
  // filled.
  blockBufferPool().setMaxIdle(1);
  BlockBufferPool pool;
  const std::vector<std::uint8_t> stale(kVyrBlockSize, kStale);
  const std::vector<std::uint8_t> copied(kVyrBlockSize, kCopied);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* staleBuffer = nullptr;
    {
      DataCacheBlock previous(0, 0, &pool);
      previous.expand(0, kVyrBlockSize, stale.data());
      staleBuffer = previous.buffer.data();
    }
    DataCacheBlock block(0, 0, &pool);
    // Without reuse the buffer might be zero anyway and the test would prove nothing.
    ASSERT_EQ(block.buffer.data(), staleBuffer) << "the pool did not reuse the buffer";
    std::vector<bool> filled(kVyrBlockSize, false);
    for (const Span& copy : c.copies) {
      if (c.throughSpan) {
        block.expand(copy.offset, copy.size, copied.data());
      } else {
        block.copyIn(copy.offset, copy.size, copied.data());
      }
      std::fill_n(filled.begin() + copy.offset, copy.size, true);
    }
    // Counts the wrong bytes, so a failure gives one message and not up to 65536.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kVyrBlockSize; ++i) {
      wrong += block.buffer.data()[i] != (filled[i] ? kCopied : 0);
    }
    EXPECT_EQ(wrong, 0u);
  }
  // Back to keeping nothing, so the stale buffer does not reach later tests.
  blockBufferPool().setMaxIdle(0);
  blockBufferPool().cleanup();
}

TEST(DataCacheBlockTest, MovingKeepsTheBufferAndItsAccounting) {
  BlockBufferPool pool;
  DataCacheBlock block = blockWithSpan(pool, {5, 7});
  block.chunkIndex = 3;
  block.blockIndex = 9;
  const std::uint8_t* bytes = block.buffer.data();
  DataCacheBlock moved(std::move(block));
  // The source must let go of the buffer, or it would be returned twice; the count of 1 below
  // shows that the move acquired no second one.
  EXPECT_FALSE(block.buffer.isAllocated());
  EXPECT_EQ(moved.buffer.data(), bytes);
  EXPECT_EQ(moved.chunkIndex, 3u);
  EXPECT_EQ(moved.blockIndex, 9u);
  EXPECT_EQ(moved.offsetInBlock, 5u);
  EXPECT_EQ(moved.sizeInBlock, 7u);
  EXPECT_EQ(moved.pool(), &pool);
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 1u);

  DataCacheBlock other(0, 0, &pool);
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 2u);
  other = std::move(moved);  // the buffer `other` held goes back
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 1u);
  EXPECT_EQ(other.buffer.data(), bytes);
}

TEST(ComputeCrcTest, SelectsThePolynomialById) {
  const char* check = "123456789";
  // The well-known check values of CRC-32 and CRC-32C for the digits 1 to 9.
  EXPECT_EQ(computeCrc(check, 9, 1), 0xCBF43926u);
  EXPECT_EQ(computeCrc(check, 9, 2), 0xE3069283u);

  BlockBufferPool pool;
  DataCacheBlock block(0, 0, &pool);
  std::vector<std::uint8_t> all(kVyrBlockSize);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  block.expand(0, kVyrBlockSize, all.data());
  EXPECT_NE(block.crc(1), block.crc(2));
  EXPECT_EQ(block.crc(2), computeCrc(all.data(), kVyrBlockSize, 2));
}

// A checksum taken while copying must never outlive a change of the bytes or
// the span it covers: the chunkservers would refuse the block, or store what
// it no longer holds under a checksum that matches.
TEST(ComputeCrcTest, AChecksumTakenWhileCopyingHoldsOnlyForTheBytesItCovers) {
  std::vector<std::uint8_t> first(kVyrBlockSize), second(kVyrBlockSize);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // The two patterns differ by 6i + 1, which is odd and so never zero modulo 256: every byte
    // differs, and a checksum kept from the old bytes shows up.
    first[i] = static_cast<std::uint8_t>(i * 7);
    second[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  struct Case {
    const char* name;
    std::function<void(DataCacheBlock&)> change;
  };
  // Each change starts from a block with a checksummed span of bytes 0 to 4095. "span widened"
  // adds 4000 to 8999, so the span becomes 9000 bytes; "span moved by hand" alters the fields
  // without calling any method.
  const std::vector<Case> cases = {
      {"unchanged, moved", [](DataCacheBlock& block) { block = DataCacheBlock(std::move(block)); }},
      {"same span, other bytes",
       [&](DataCacheBlock& block) { block.expand(100, 1000, second.data()); }},
      {"span widened", [&](DataCacheBlock& block) { block.expand(4000, 5000, second.data()); }},
      {"bytes copied in", [&](DataCacheBlock& block) { block.copyIn(200, 8, second.data()); }},
      {"span moved by hand",
       [](DataCacheBlock& block) {
         block.offsetInBlock = 0;
         block.sizeInBlock = 64;
       }},
      {"checksummed again",
       [&](DataCacheBlock& block) { block.expandAndChecksum(0, 4096, second.data()); }},
  };
  BlockBufferPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataCacheBlock block(0, 0, &pool);
    block.expandAndChecksum(0, 4096, first.data());
    c.change(block);
    // Both polynomials are asked for, so a checksum kept for one must not be returned for the
    // other.
    for (std::uint32_t id : {1u, 2u}) {
      EXPECT_EQ(block.crc(id), computeCrc(block.data(), block.size(), id)) << "polynomial " << id;
    }
  }
}

TEST(ComputeCrcTest, OtherIdsAreNotImplemented) {
  for (auto [id, text] :
       {std::pair<std::uint32_t, const char*>{0, "0x0"}, {3, "0x3"}, {255, "0xff"}}) {
    try {
      computeCrc("x", 1, id);
      ADD_FAILURE() << "id " << id << " computed";
    } catch (const NotImplementedException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("CRC for polynomial specicied as ") + text +
                                           " is not implemented by this client");
    }
  }
}

TEST(StripeTest, HoldsConsecutiveBlocksOfOneChunk) {
  BlockBufferPool pool;
  Stripe stripe;
  stripe.reserve(21);
  // Adds blocks 4, 5 and 6 of chunk 2. Taking the first leaves 5 and 6, and the block taken still
  // holds its buffer, so three stay acquired.
  for (std::uint32_t b = 4; b < 7; ++b) stripe.addBlock(DataCacheBlock(2, b, &pool));
  EXPECT_EQ(stripe.firstBlockIndex(), 4u);
  DataCacheBlock first = stripe.takeFirstBlock();
  EXPECT_EQ(first.blockIndex, 4u);
  EXPECT_EQ(stripe.firstBlockIndex(), 5u);
  EXPECT_EQ(stripe.size(), 2u);
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 3u);
}

TEST(StripeDeathTest, AddingAGapOrAnotherChunkAborts) {
  BlockBufferPool pool;
  Stripe stripe;
  // Only block 4 of chunk 0 may follow. Block 5 leaves a gap, and block 4 of chunk 1 has the right
  // index in the wrong chunk.
  stripe.addBlock(DataCacheBlock(0, 3, &pool));
  EXPECT_DEATH(stripe.addBlock(DataCacheBlock(0, 5, &pool)),
               "assertion failed: block.blockIndex == blocks_.back\\(\\).blockIndex \\+ 1");
  EXPECT_DEATH(stripe.addBlock(DataCacheBlock(1, 4, &pool)),
               "assertion failed: block.chunkIndex == blocks_.back\\(\\).chunkIndex");
  Stripe empty;
  EXPECT_DEATH(empty.takeFirstBlock(), "assertion failed: !blocks_.empty\\(\\)");
}

}  // namespace
