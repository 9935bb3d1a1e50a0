// A lock request waits for the takings of requests from the device that
// began before its own ended, and for no later one.

#include "kit/fuse_receipts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

TEST(FuseReceipts, AWaitEndsWithTheTakingsThatBeganBeforeItsOwnEnded) {
  FuseReceipts receipts;
  const std::uint64_t earlier = receipts.begin();  // a release being read
  const std::uint64_t own = receipts.begin();      // the lock request
  const std::uint64_t horizon = receipts.end(own);
  const std::uint64_t later = receipts.begin();  // taken after it

  std::atomic<bool> earlierEnded{false};
  std::atomic<bool> sawEarlierEnded{false};
  std::thread lockRequest([&] {
    receipts.awaitBefore(horizon);
    sawEarlierEnded = earlierEnded.load();
  });
  earlierEnded = true;
  receipts.end(earlier);
  lockRequest.join();
  EXPECT_TRUE(sawEarlierEnded);

  // The later taking, still under way, holds up nobody who was taken before
  // it; nothing under way holds up a wait at the start.
  receipts.awaitBefore(horizon);
  receipts.awaitBefore(0);
  receipts.end(later);
}

}  // namespace
