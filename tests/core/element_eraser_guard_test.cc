/*
 * Checks a guard that, at the end of its scope, erases or keeps one element of a collection. The
 * holder must decide exactly once, by `commit` or `eraseOnExit`; leaving undecided is accepted
 * just when an exception ends the scope, and then erases. After an erase the guard runs its
 * callback with the mutex released.
 */
#include "core/element_eraser_guard.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Guard = ElementEraserGuard<std::list<int>>;

enum class Decision { kCommit, kErase, kNone };

struct GuardCase {
  const char* name;
  Decision decision;
  bool throws;
  bool erased;
};

TEST(ElementEraserGuard, ErasesOrKeepsTheElementWhenTheScopeEnds) {
  // Undecided without an exception is left out here because it ends the process; the death test
  // below covers it.
  const GuardCase cases[] = {
      {"erase", Decision::kErase, false, true},
      {"erase, left by an exception", Decision::kErase, true, true},
      {"commit", Decision::kCommit, false, false},
      {"commit, left by an exception", Decision::kCommit, true, false},
      {"undecided, left by an exception", Decision::kNone, true, true},
  };
  for (const GuardCase& c : cases) {
    for (bool withMutex : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (withMutex ? ", with mutex" : ", no mutex"));
      Mutex mutex;
      std::list<int> list = {1, 2, 3};
      int calls = 0;
      auto captured = std::make_shared<int>();
      auto callback = [&, captured] {
        ++calls;
        // The element is already gone when the callback runs.
        EXPECT_EQ(list, (std::list<int>{1, 3}));
        // The mutex is free again: the callback may take it.
        const bool free = mutex.try_lock();
        EXPECT_TRUE(free);
        if (free) {
          mutex.unlock();
        }
      };
      try {
        // The callback is moved in: a copy left in this scope would hold a second reference to
        // `captured`, and the use count below would be 2.
        Guard guard(list, std::next(list.begin()), withMutex ? &mutex : nullptr,
                    std::move(callback));
        if (c.decision == Decision::kCommit) {
          guard.commit();
        } else if (c.decision == Decision::kErase) {
          guard.eraseOnExit();
        }
        if (c.throws) {
          throw std::runtime_error("scope failed");
        }
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(list, c.erased ? (std::list<int>{1, 3}) : (std::list<int>{1, 2, 3}));
      EXPECT_EQ(calls, c.erased ? 1 : 0);
      EXPECT_EQ(captured.use_count(), 1) << "callback not released";
    }
  }
}

TEST(ElementEraserGuard, AMovedGuardDecidesAlone) {
  std::list<int> list = {1, 2};
  int calls = 0;
  {
    std::vector<Guard> guards;
    {
      Guard guard(list, list.begin(), nullptr, [&] { ++calls; });
      // The source is destroyed undecided right after the move, which must neither erase nor fail
      // the assertion, as the size check shows.
      guards.push_back(std::move(guard));
    }
    EXPECT_EQ(list.size(), 2u);
    guards.back().eraseOnExit();
  }
  EXPECT_EQ(list, (std::list<int>{2}));
  EXPECT_EQ(calls, 1);
}

TEST(ElementEraserGuardDeathTest, DecidingNeverOrTwiceIsAnInvariantBroken) {
  // This style runs the test binary anew for the child process instead of only forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::list<int> list = {1};
  const auto failed = [](const char* expression) {
    // The expression becomes part of a regular expression, so callers escape its dots and
    // parentheses themselves.
    return std::string("element_eraser_guard\\.h:[0-9]+ assertion failed: ") + expression + "\n";
  };
  EXPECT_DEATH({ Guard guard(list, list.begin(), nullptr); },
               failed("status_ != Status::kUnknown"));
  EXPECT_DEATH(
      {
        Guard guard(list, list.begin(), nullptr);
        guard.commit();
        guard.commit();
      },
      failed("status_ == Status::kUnknown"));
  EXPECT_DEATH(
      {
        Guard guard(list, list.begin(), nullptr);
        guard.eraseOnExit();
        guard.commit();
      },
      failed("status_ == Status::kUnknown"));
  // The end iterator names no element that could be erased, so construction itself must fail.
  EXPECT_DEATH({ Guard guard(list, list.end(), nullptr); },
               failed("iterator_ != collection_\\.end\\(\\)"));
}

}  // namespace
