/*
 * Drives RangeLockSet directly under its two semantics, with no master and no service behind it. A
 * test fills a set through add(), asks conflicts(), remove(), unlock() or list(), and reads the
 * ranges left back as texts through held(), where order counts. Under kWindows each lock stays an
 * entry of its own, found again by descriptor, owner and exact range. Under kPosix the owner alone
 * decides, and ranges of one owner are merged, trimmed or split as new ones arrive. add() does not
 * look for conflicts itself: several tests add overlapping locks of different owners and expect
 * both to be held.
 */
#include "fileservices/range_locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/log_timestamp.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint8_t kEx = RangeLockRequest::kExclusive;
constexpr std::uint8_t kSh = RangeLockRequest::kShared;

// Ranges are half-open: start is locked, end is not. The pid is derived from the descriptor, so
// descriptor 1 gives pid 101, which lets a test see that it was carried into the held lock.
RangeLockRequest request(std::uint64_t descriptor, std::uint64_t start, std::uint64_t end,
                         std::uint8_t mode, std::uint64_t owner = 0, std::uint32_t kind = 1) {
  RangeLockRequest r;
  r.descriptor = descriptor;
  r.start = start;
  r.end = end;
  r.mode = mode;
  r.owner = owner;
  r.pid = 100 + descriptor;
  r.kind = kind;
  return r;
}

// The held ranges as "[start,end) sh|ex owner" texts, in list order.
std::vector<std::string> held(const RangeLockSet& set) {
  std::vector<std::string> result;
  for (const RangeLockRequest& r : set.locks()) {
    std::string text = "[";
    text.append(std::to_string(r.start)).append(",").append(std::to_string(r.end)).append(") ");
    text.append(r.isShared() ? "sh" : "ex").append(" ").append(std::to_string(r.owner));
    result.push_back(std::move(text));
  }
  return result;
}

// Gives kOk when the call returns normally and the status when it throws a VyrError, whose message
// must then be empty. An exception of another type passes through and fails the test.
VyrStatus statusOf(auto call) {
  try {
    call();
  } catch (const VyrError& e) {
    EXPECT_TRUE(e.message().empty());
    return e.status();
  }
  return VyrStatus::kOk;
}

// An overlapping lock blocks a request unless both are shared, or the request is shared and comes
// from the same descriptor and owner as the exclusive lock. With [0,100) held, [100,200) only
// touches it and is free, and the empty range [0,0) overlaps nothing.
TEST(RangeLockSet, WindowsConflicts) {
  RangeLockSet set(LockSemantics::kWindows);
  set.add(request(5, 0, 100, kEx), {});
  const struct {
    RangeLockRequest r;
    bool conflicts;
    const char* what;
  } cases[] = {
      {request(5, 10, 20, kSh), false, "own shared inside own exclusive"},
      {request(6, 50, 60, kSh), true, "other descriptor shared"},
      {request(5, 10, 20, kEx), true, "own exclusive inside own exclusive"},
      {request(5, 10, 20, kSh, 1), true, "same descriptor, other owner"},
      {request(6, 100, 200, kEx), false, "touching at the end"},
      {request(6, 0, 0, kEx), false, "empty range"},
  };
  // conflicts() only asks and adds nothing, so every row meets the same single lock.
  for (const auto& c : cases) {
    EXPECT_EQ(set.conflicts(c.r), c.conflicts) << c.what;
  }

  RangeLockSet shared(LockSemantics::kWindows);
  shared.add(request(5, 0, 100, kSh), {});
  EXPECT_FALSE(shared.conflicts(request(6, 0, 100, kSh)));
  EXPECT_TRUE(shared.conflicts(request(6, 50, 60, kEx)));
  // An own shared lock does not let the handle take an exclusive one over it.
  EXPECT_TRUE(shared.conflicts(request(5, 50, 60, kEx)));
}

// Equal and touching locks are not merged here, even with the same owner and mode: three calls of
// add() leave three entries.
TEST(RangeLockSet, WindowsKeepsLocksOneByOne) {
  RangeLockSet set(LockSemantics::kWindows);
  set.add(request(5, 0, 10, kSh), {});
  set.add(request(5, 0, 10, kSh), {});
  set.add(request(5, 10, 20, kSh), {});
  EXPECT_THAT(held(set), ElementsAre("[0,10) sh 0", "[0,10) sh 0", "[10,20) sh 0"));

  // Two entries match, but one call takes off just one of them, so a range locked twice has to be
  // unlocked twice.
  set.remove(5, 0, 0, 10);
  EXPECT_THAT(held(set), ElementsAre("[0,10) sh 0", "[10,20) sh 0"));
  // A part of a held range, another descriptor and another owner each miss. The refusal leaves the
  // set as it was, which the check after these three confirms.
  EXPECT_EQ(statusOf([&] { set.remove(5, 0, 0, 5); }), VyrStatus::kNoSuchLock);
  EXPECT_EQ(statusOf([&] { set.remove(6, 0, 0, 10); }), VyrStatus::kNoSuchLock);
  EXPECT_EQ(statusOf([&] { set.remove(5, 1, 0, 10); }), VyrStatus::kNoSuchLock);
  EXPECT_THAT(held(set), ElementsAre("[0,10) sh 0", "[10,20) sh 0"));
}

// The descriptor plays no part: owner 1 gets through its own exclusive lock from descriptor 6,
// while owner 2 is stopped on descriptor 5, the very one that holds it.
TEST(RangeLockSet, PosixConflictsOnlyWithOtherOwners) {
  RangeLockSet set(LockSemantics::kPosix);
  set.add(request(5, 0, 100, kEx, 1), {});
  EXPECT_FALSE(set.conflicts(request(6, 10, 20, kEx, 1)));
  EXPECT_TRUE(set.conflicts(request(5, 10, 20, kSh, 2)));
  EXPECT_FALSE(set.conflicts(request(5, 100, 120, kEx, 2)));
}

// A new range takes over whatever its owner held there. In the same mode the pieces join: [0,5)
// and [10,15) with [5,10) added become [0,15). In the other mode the older range gives way: [0,10)
// shared with [2,4) exclusive added leaves [0,2) and [4,10).
TEST(RangeLockSet, PosixLockMergesTrimsAndSplits) {
  const struct {
    std::vector<RangeLockRequest> locks;
    std::vector<std::string> held;
    const char* what;
  } cases[] = {
      {{request(1, 0, 10, kSh), request(1, 10, 20, kSh)}, {"[0,20) sh 0"}, "touching merge"},
      {{request(1, 10, 20, kSh), request(1, 0, 10, kSh)}, {"[0,20) sh 0"}, "touching from right"},
      {{request(1, 0, 10, kSh), request(1, 5, 15, kEx)},
       {"[0,5) sh 0", "[5,15) ex 0"},
       "other mode trims the left range"},
      {{request(1, 10, 20, kSh), request(1, 5, 15, kEx)},
       {"[15,20) sh 0", "[5,15) ex 0"},
       "other mode trims the right range"},
      {{request(1, 0, 10, kSh), request(1, 2, 4, kEx)},
       {"[0,2) sh 0", "[4,10) sh 0", "[2,4) ex 0"},
       "other mode splits"},
      {{request(1, 0, 10, kSh), request(1, 2, 4, kSh)}, {"[0,10) sh 0"}, "inside the same mode"},
      {{request(1, 2, 4, kSh), request(1, 6, 8, kEx), request(1, 0, 10, kSh)},
       {"[0,10) sh 0"},
       "covering replaces both modes"},
      {{request(1, 0, 5, kSh), request(1, 10, 15, kSh), request(1, 5, 10, kSh)},
       {"[0,15) sh 0"},
       "fills a gap, merging both sides"},
      {{request(1, 0, 10, kSh, 1), request(1, 10, 20, kSh, 2)},
       {"[0,10) sh 1", "[10,20) sh 2"},
       "other owner never merges"},
      {{request(1, 0, 10, kSh, 1), request(1, 2, 4, kEx, 2)},
       {"[0,10) sh 1", "[2,4) ex 2"},
       "other owner never splits"},
      {{request(1, 0, 10, kSh), request(1, 20, 30, kSh)}, {"[0,10) sh 0", "[20,30) sh 0"}, "apart"},
  };
  // The expected lists depend on order: what remains of older ranges comes first and the new range
  // last, even when it starts lower, as [5,15) does after [15,20).
  for (const auto& c : cases) {
    RangeLockSet set(LockSemantics::kPosix);
    for (const RangeLockRequest& r : c.locks) {
      set.add(r, {});
    }
    EXPECT_EQ(held(set), c.held) << c.what;
  }
}

// Unlocking 5 to 25 cuts both ranges at once, [0,10) to [0,5) and [20,30) to [25,30). Unlocking 10
// to 20 only touches them, so nothing changes and the answer is false.
TEST(RangeLockSet, PosixUnlockTrimsAndSplitsWhateverTheMode) {
  const struct {
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::string> held;
    bool changed;
  } cases[] = {
      {3, 7, {"[0,3) sh 0", "[7,10) sh 0", "[20,30) ex 0"}, true},
      {0, 10, {"[20,30) ex 0"}, true},
      {5, 25, {"[0,5) sh 0", "[25,30) ex 0"}, true},
      {10, 20, {"[0,10) sh 0", "[20,30) ex 0"}, false},
      {0, 100, {}, true},
  };
  for (const auto& c : cases) {
    RangeLockSet set(LockSemantics::kPosix);
    set.add(request(1, 0, 10, kSh), {});
    set.add(request(1, 20, 30, kEx), {});
    // Owner 7 overlaps everything that owner 0 unlocks, and has to come out whole and last in the
    // list in every row.
    set.add(request(1, 0, 50, kEx, 7), {});
    std::vector<std::string> expected = c.held;
    expected.push_back("[0,50) ex 7");
    EXPECT_EQ(set.unlock(c.start, c.end, 0), c.changed) << c.start << "-" << c.end;
    EXPECT_EQ(held(set), expected) << c.start << "-" << c.end;
  }

  RangeLockSet set(LockSemantics::kPosix);
  set.add(request(1, 0, 10, kSh), {});
  set.remove(9, 0, 3, 7);  // the descriptor does not matter under kPosix
  EXPECT_THAT(held(set), ElementsAre("[0,3) sh 0", "[7,10) sh 0"));
  set.remove(9, 0, 50, 60);  // nothing held there: not an error
  EXPECT_THAT(held(set), ElementsAre("[0,3) sh 0", "[7,10) sh 0"));
}

// The flags add up per lock: 0x1 for a shared one, 0x2 under kWindows, 0x4 for kind 1. The
// exclusive lock of kind 0 therefore lists as 0x2 alone, and the shared one under kPosix as 0x1 |
// 0x4.
TEST(RangeLockSet, ListsFlagsAndTimes) {
  RangeLockSet windows(LockSemantics::kWindows);
  const WallClockTime requested{1000, 5};
  const WallClockTime before = wallClockNow();
  windows.add(request(1, 0, 10, kSh, 0, 1), requested);
  windows.add(request(1, 10, 20, kEx, 0, 0), requested);
  EXPECT_THAT(windows.list(),
              ElementsAre(LockedRange{0, 10, 0x1 | 0x2 | 0x4}, LockedRange{10, 20, 0x2}));
  const RangeLockRequest& first = windows.locks().front();
  // The requested time is the caller's, kept unchanged. The acquired time is filled in by the set,
  // so it can only be bounded from below by the clock read before add().
  EXPECT_EQ(first.requestedTime.seconds, 1000u);
  EXPECT_EQ(first.requestedTime.microseconds, 5u);
  EXPECT_GE(first.acquiredTime.seconds, before.seconds);
  EXPECT_EQ(first.pid, 101u);

  RangeLockSet posix(LockSemantics::kPosix);
  posix.add(request(1, 0, UINT64_MAX, kSh, 0, 1), {});
  EXPECT_THAT(posix.list(), ElementsAre(LockedRange{0, UINT64_MAX, 0x1 | 0x4}));
}

// Both locks of descriptor 1 go in one call, whatever their mode. The equal range of descriptor 2
// stays, and a second call finds nothing and says so.
TEST(RangeLockSet, RemoveDescriptorAndClear) {
  RangeLockSet set(LockSemantics::kWindows);
  set.add(request(1, 0, 10, kSh), {});
  set.add(request(2, 0, 10, kSh), {});
  set.add(request(1, 20, 30, kEx), {});
  EXPECT_TRUE(set.removeDescriptor(1));
  EXPECT_FALSE(set.removeDescriptor(1));
  EXPECT_THAT(held(set), ElementsAre("[0,10) sh 0"));
  set.clear();
  EXPECT_THAT(held(set), IsEmpty());
  EXPECT_THAT(set.list(), IsEmpty());
}

// Each death check runs its statement in a child process, so the set in this process is unchanged
// and can serve the next check.
TEST(RangeLockSetDeathTest, BrokenInvariantsAbort) {
  RangeLockSet windows(LockSemantics::kWindows);
  EXPECT_DEATH(windows.unlock(0, 10, 0), "assertion failed: semantics_ == LockSemantics::kPosix");
  RangeLockRequest r = request(1, 0, 10, kSh);
  EXPECT_DEATH(windows.lock(r), "assertion failed: semantics_ == LockSemantics::kPosix");
  // add() accepts the empty range [10,10); the assertion sits in list(), which requires start
  // below end.
  windows.add(request(1, 10, 10, kSh), {});
  EXPECT_DEATH(windows.list(), "assertion failed: held.start < held.end");
}

}  // namespace
