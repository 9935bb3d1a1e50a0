/*
 * Checks that the global zero block is allocated, stopping there if not, and that its 65536 bytes
 * are zero.
 */
#include "core/zero_block_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

TEST(ZeroBlockBuffer, HoldsOneBlockOfZeros) {
  ASSERT_TRUE(kZeroBlockBuffer.isAllocated());
  const std::uint8_t* data = kZeroBlockBuffer.data();
  EXPECT_EQ(BlockBuffer::size(), 65536u);
  EXPECT_TRUE(std::all_of(data, data + BlockBuffer::size(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
