#include "core/read_references.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ReadReferences, IsFoundOnlyOverItsBufferOnItsThread) {
  std::vector<std::uint8_t> buffer(100);
  EXPECT_EQ(ReadReferences::over(buffer.data(), 1), nullptr);
  ReadReferences::Scope scope(buffer.data(), buffer.size());
  EXPECT_EQ(ReadReferences::over(buffer.data(), 100), &scope.references());
  EXPECT_EQ(ReadReferences::over(buffer.data() + 60, 40), &scope.references());
  EXPECT_EQ(ReadReferences::over(buffer.data() + 60, 41), nullptr);
  std::vector<std::uint8_t> other(10);
  EXPECT_EQ(ReadReferences::over(other.data(), 1), nullptr);
  {
    // The inner scope first, the outer one again once it is gone.
    ReadReferences::Scope inner(other.data(), other.size());
    EXPECT_EQ(ReadReferences::over(other.data(), 1), &inner.references());
    EXPECT_EQ(ReadReferences::over(buffer.data(), 1), nullptr);
  }
  EXPECT_EQ(ReadReferences::over(buffer.data(), 1), &scope.references());
  ReadReferences* elsewhere = &scope.references();
  std::thread([&] { elsewhere = ReadReferences::over(buffer.data(), 1); }).join();
  EXPECT_EQ(elsewhere, nullptr);
}

// Whichever way a byte came last is what it reads as: a reference over a
// copy, a copy over part of a reference.
TEST(ReadReferences, TheLastWriteOfEveryByteWins) {
  std::vector<std::uint8_t> buffer(12, '.');
  const std::string first = "ABCDEFGH";
  const std::string second = "wxyz";
  auto owner = std::make_shared<int>(1);
  ReadReferences::Scope scope(buffer.data(), buffer.size());
  ReadReferences& references = scope.references();
  references.take(buffer.data() + 8, reinterpret_cast<const std::uint8_t*>(second.data()), 4,
                  nullptr);
  references.take(buffer.data(), reinterpret_cast<const std::uint8_t*>(first.data()), 8, owner);
  ASSERT_EQ(references.spans().size(), 2u);
  EXPECT_EQ(references.spans()[0].offset, 0u);
  EXPECT_EQ(references.spans()[1].offset, 8u);
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(text(buffer), "............");

  // A copy into part of the first span: its bytes land in the buffer first.
  references.overwrite(buffer.data() + 2, 3);
  std::fill(buffer.begin() + 2, buffer.begin() + 5, '-');
  EXPECT_EQ(references.spans().size(), 1u);
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(text(buffer), "AB---FGH....");

  // A reference over part of the second span keeps the span's other bytes.
  const std::string third = "12";
  references.take(buffer.data() + 10, reinterpret_cast<const std::uint8_t*>(third.data()), 2,
                  nullptr);
  references.materialize();
  EXPECT_TRUE(references.empty());
  EXPECT_EQ(text(buffer), "AB---FGHwx12");
}

}  // namespace
