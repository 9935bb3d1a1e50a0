// When a look-up lists its directory first: not for one stat, once for a
// run of them within the lifetime of the kernel's entries, not again while
// a listing's entries live, and for a directory known to be long only once
// the look-ups have cost as much as its listing.

#include "kit/fuse_listing_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kLifetime = 30 * kSecond;
constexpr std::uint64_t kDirectory = 7;

class FuseListingAheadTest : public testing::Test {
 protected:
  FuseListingAheadTest() { ahead_.setLifetimeNs(kLifetime); }

  // `count` look-ups that found their names, each after a look-up that did
  // not list; false as soon as one would have listed.
  bool foundWithoutListing(int count) {
    for (int i = 0; i < count; ++i) {
      if (ahead_.beforeLookUp(kDirectory)) {
        return false;
      }
      ahead_.found(kDirectory);
    }
    return true;
  }

  std::int64_t now_ = 1000 * kSecond;
  FuseListingAhead ahead_{[this] { return now_; }};
};

TEST_F(FuseListingAheadTest, TheSecondStatWithinTheLifetimeListsOnceUntilTheListingExpires) {
  ASSERT_TRUE(foundWithoutListing(1));
  ASSERT_TRUE(ahead_.beforeLookUp(kDirectory));
  ahead_.listed(kDirectory, 40, true);
  // Its entries answer; a name they lack is new, and looked up.
  now_ += kLifetime - 1;
  EXPECT_TRUE(foundWithoutListing(100));
  // Expired with the entries it left: a run of look-ups lists it again.
  now_ += 1;
  EXPECT_TRUE(ahead_.beforeLookUp(kDirectory));
}

TEST_F(FuseListingAheadTest, WhatListsNothingAhead) {
  struct Case {
    const char* what;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"stats further apart than the lifetime",
       [&] {
         ahead_.found(kDirectory);
         now_ += kLifetime;
       }},
      {"a look-up that found nothing", [&] {}},
      {"the kernel's own listing of it",
       [&] {
         ahead_.found(kDirectory);
         ahead_.listed(kDirectory, 3, false);
         ahead_.found(kDirectory);
       }},
      {"a listing ahead that failed, within the lifetime",
       [&] {
         ahead_.found(kDirectory);
         ASSERT_TRUE(ahead_.beforeLookUp(kDirectory));
         ahead_.listed(kDirectory, std::nullopt, true);
         ahead_.found(kDirectory);
       }},
      {"no lifetime",
       [&] {
         ahead_.setLifetimeNs(0);
         ahead_.found(kDirectory);
         ahead_.found(kDirectory);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ahead_.forget(kDirectory);
    ahead_.setLifetimeNs(kLifetime);
    now_ += 2 * kLifetime;
    c.before();
    EXPECT_FALSE(ahead_.beforeLookUp(kDirectory));
  }
}

// A directory whose last listing had 100 look-ups' worth of entries is
// listed again only after 100 look-ups within the lifetime, never for a few.
TEST_F(FuseListingAheadTest, ALongDirectoryIsListedOnlyOnceItsLookUpsCostAsMuch) {
  const std::size_t entries = 100 * FuseListingAhead::kEntriesPerLookUp;
  ahead_.found(kDirectory);
  ASSERT_TRUE(ahead_.beforeLookUp(kDirectory));
  ahead_.listed(kDirectory, entries, true);
  now_ += kLifetime;
  EXPECT_TRUE(foundWithoutListing(99));
  // The run must fall within one lifetime.
  now_ += kLifetime;
  EXPECT_TRUE(foundWithoutListing(99));
  ahead_.found(kDirectory);
  EXPECT_TRUE(ahead_.beforeLookUp(kDirectory));
}

// Look-ups in a directory that one of them lists wait for its listing, and
// are then answered from it.
TEST_F(FuseListingAheadTest, LookUpsDuringAListingWaitForItAndDoNotListAgain) {
  ahead_.found(kDirectory);
  ASSERT_TRUE(ahead_.beforeLookUp(kDirectory));
  std::atomic<int> listedByOthers{0};
  std::thread others[3];
  for (std::thread& other : others) {
    other = std::thread([&] { listedByOthers += ahead_.beforeLookUp(kDirectory) ? 1 : 0; });
  }
  ahead_.listed(kDirectory, 10, true);
  for (std::thread& other : others) {
    other.join();
  }
  EXPECT_EQ(listedByOthers.load(), 0);
}

}  // namespace
