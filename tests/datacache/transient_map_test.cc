/*
 * Checks TransientMap, whose entries stay until a call to expire() finds them old enough.
 * Inserting a present key returns the value already held, and restart() begins an entry's life
 * anew. Age alone removes nothing, so lookups still find an overdue entry.
 */
#include "datacache/transient_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/exception.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;

class TransientMapTest : public ::testing::Test {
 protected:
  // The clock counts nanoseconds while the map takes its life in microseconds: 10'000'000 of them
  // are 10 s.
  std::int64_t now_ = 5'000 * kMs;
  // Entries live 10 s.
  TransientMap<std::uint32_t, std::string> map_{10'000'000, [this] { return now_; }};
};

TEST_F(TransientMapTest, InsertingAPresentKeyKeepsTheEntry) {
  EXPECT_EQ(map_.insert(3, "first"), "first");
  EXPECT_EQ(map_.insert(3, "second"), "first");
  EXPECT_EQ(map_.at(3), "first");
  map_.erase(3);
  EXPECT_EQ(map_.insert(3, "second"), "second");
  EXPECT_EQ(map_.size(), 1u);
}

TEST_F(TransientMapTest, AMissingKeyThrows) {
  try {
    map_.at(7);
    FAIL() << "found a missing key";
  } catch (const TransientMapException& e) {
    EXPECT_STREQ(e.what(), "the requested element does not exist");
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }
  EXPECT_THROW(map_.restart(7), TransientMapException);
}

TEST_F(TransientMapTest, EntriesLeaveOnlyWhenExpiredAfterTheirLife) {
  map_.insert(1, "old");
  now_ += 4'000 * kMs;
  map_.insert(2, "young");
  // Leaves entry 1 one nanosecond short of 10 s and entry 2 just under 6 s old.
  now_ += 6'000 * kMs - 1;
  map_.expire();
  EXPECT_EQ(map_.size(), 2u);

  now_ += 1;  // entry 1 is exactly 10 s old
  EXPECT_EQ(map_.at(1), "old") << "found until the next expiry pass";
  map_.expire();
  EXPECT_FALSE(map_.contains(1));
  EXPECT_TRUE(map_.contains(2));

  // A restarted entry lives another full life.
  map_.restart(2);
  // Without the restart entry 2 would now be 15 s old and go; counted from the restart it is 9 s
  // old.
  now_ += 9'000 * kMs;
  map_.expire();
  EXPECT_TRUE(map_.contains(2));
  now_ += 1'000 * kMs;
  map_.expire();
  EXPECT_TRUE(map_.empty());
}

TEST_F(TransientMapTest, EraseIfSeesKeysAndValues) {
  for (std::uint32_t key = 0; key < 6; ++key) {
    map_.insert(key, key % 2 == 0 ? "even" : "odd");
  }
  // Of keys 0 to 5 this removes 2 and 4; key 0 is even but fails the key test, so four entries
  // stay.
  map_.eraseIf(
      [](std::uint32_t key, const std::string& value) { return key >= 2 && value == "even"; });
  EXPECT_EQ(map_.size(), 4u);
  EXPECT_TRUE(map_.contains(0));
  EXPECT_FALSE(map_.contains(4));
  map_.clear();
  EXPECT_TRUE(map_.empty());
}

}  // namespace
