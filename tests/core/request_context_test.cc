/*
 * Checks that a thread's request context starts zeroed and that writes to it stay invisible to
 * other threads.
 */
#include "core/request_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(RequestContext, EachThreadStartsWithItsOwnZeroContext) {
  RequestContext& mine = RequestContext::current();
  // The upper 32 bits hold the gid and the lower 32 the uid: here 20 and 1000.
  mine.identity = (std::uint64_t{20} << 32) | 1000;
  mine.originator = 4242;
  mine.masterRequests = 3;
  EXPECT_EQ(mine.uid(), 1000u);
  EXPECT_EQ(mine.gid(), 20u);

  std::thread([] {
    RequestContext& other = RequestContext::current();
    EXPECT_EQ(other.identity, 0u);
    EXPECT_EQ(other.originator, 0u);
    EXPECT_EQ(other.masterRequests, 0u);
    other.identity = 7;
  }).join();
  EXPECT_EQ(&RequestContext::current(), &mine);
  EXPECT_EQ(mine.identity, (std::uint64_t{20} << 32) | 1000);
  // The context outlives the test, so it is zeroed again for whatever runs next on this thread.
  mine = RequestContext{};
}

}  // namespace
