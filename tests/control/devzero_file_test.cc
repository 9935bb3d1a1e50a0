// "/.-devzero": zeros of any size at any offset, writes swallowed.

#include "control/devzero_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(DevZeroFile, ReadsZerosAnywhereAndSwallowsWrites) {
  DevZeroSpecialFile file;
  auto descriptor = file.open();
  // The last two offsets lie at and past the reported length and still read in full, so a reader
  // gets no end of file there.
  for (const std::uint64_t offset :
       {std::uint64_t{0}, std::uint64_t{1} << 40, DevZeroSpecialFile::kLength,
        DevZeroSpecialFile::kLength + 12345}) {
    // Filled with 'q' so that the zeros counted below must come from the read.
    std::vector<char> buffer(70000, 'q');
    ASSERT_EQ(descriptor->read(buffer.data(), offset, buffer.size()), 70000) << offset;
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '\0'), 70000) << offset;
  }
  std::vector<char> buffer(4, 'q');
  // A read of size 0 returns 0 and leaves the buffer alone.
  EXPECT_EQ(descriptor->read(buffer.data(), 5, 0), 0);
  EXPECT_EQ(buffer[0], 'q');

  const std::vector<char> megabyte(1 << 20, 'x');
  EXPECT_EQ(descriptor->write(megabyte.data(), 0, megabyte.size()), std::uint64_t{1} << 20);
  EXPECT_EQ(descriptor->write(megabyte.data(), 777, 10), 10u);
}

TEST(DevZeroFile, Is128TiBWritableByAll) {
  DevZeroSpecialFile file;
  const Attributes attributes = file.getattr();
  EXPECT_EQ(attributes.type, 'f');
  EXPECT_EQ(attributes.mode, 0666);
  EXPECT_EQ(attributes.nlink, 1u);
  // 0x800000000000 is 2^47, which is 128 times 2^40 bytes.
  EXPECT_EQ(attributes.length, 0x800000000000u);
  EXPECT_EQ(attributes.word1, 0u);
  EXPECT_EQ(attributes.mtime, 0u);
}

}  // namespace
