// The rules of retryUntilDeadline: which failures it retries, where it checks
// the deadline, where it pauses and whether a pause lets the caller's lock go.

#include "core/retry_with_backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/keyed_mutex_table.h"

namespace {

using namespace std::chrono_literals;

// A status that is retried, and one that is not.
constexpr VyrStatus kRetryable = VyrStatus::kChunkBusy;
constexpr VyrStatus kFinal = VyrStatus::kNoSuchFileOrDirectory;

struct TimedOut {};

// What one run did: the attempts made and how it ended ("done", "timeout"
// or the text of the failure that left it).
struct Outcome {
  std::uint32_t attempts = 0;
  std::vector<std::uint32_t> retried;
  std::string end;
};

// Runs `rules` over attempts that throw `failures[n - 1]` for attempt n and
// return once the failures are used up.
Outcome run(const Timeout& deadline, const RetryRules& rules,
            const std::vector<std::function<void()>>& failures, KeyedLockGuard* lock = nullptr) {
  Outcome result;
  try {
    retryUntilDeadline(
        deadline, rules, lock,
        [&](std::uint32_t attempt) {
          result.attempts = attempt;
          if (attempt <= failures.size()) {
            failures[attempt - 1]();
          }
        },
        [&](std::uint32_t attempt, const VyrFailure&) { result.retried.push_back(attempt); },
        [] { throw TimedOut{}; });
    result.end = "done";
  } catch (const TimedOut&) {
    result.end = "timeout";
  } catch (const VyrFailure& e) {
    result.end = e.what();
  }
  return result;
}

const std::function<void()> retryableStatus = [] { throw VyrError(kRetryable); };
const std::function<void()> finalStatus = [] { throw VyrError(kFinal); };
const std::function<void()> exception = [] { throw DataServiceException("broken"); };
const std::function<void()> detailed = [] { throw VyrDetailedError(kRetryable, "t", "d"); };

TEST(RetryUntilDeadline, EachRuleRetriesItsFailuresAndLetsTheOthersLeave) {
  struct Case {
    const char* name;
    RetryOn rule;
    std::function<void()> failure;
    bool retried;
  };
  const Case cases[] = {
      {"status rule, retryable status", RetryOn::kRetryableStatus, retryableStatus, true},
      {"status rule, other status", RetryOn::kRetryableStatus, finalStatus, false},
      {"status rule, exception", RetryOn::kRetryableStatus, exception, false},
      {"status rule, detailed status", RetryOn::kRetryableStatus, detailed, false},
      {"status or exception, retryable status", RetryOn::kRetryableStatusOrException,
       retryableStatus, true},
      {"status or exception, other status", RetryOn::kRetryableStatusOrException, finalStatus,
       false},
      {"status or exception, exception", RetryOn::kRetryableStatusOrException, exception, true},
      {"exception rule, exception", RetryOn::kException, exception, true},
      {"exception rule, retryable status", RetryOn::kException, retryableStatus, false},
      {"nothing, retryable status", RetryOn::kNothing, retryableStatus, false},
      {"nothing, exception", RetryOn::kNothing, exception, false},
  };
  const Timeout deadline(1h);
  for (const Case& c : cases) {
    const Outcome result = run(deadline, {c.rule, {100, 30s, false}}, {c.failure});
    if (c.retried) {
      EXPECT_EQ(result.attempts, 2u) << c.name;
      EXPECT_EQ(result.retried, std::vector<std::uint32_t>{1}) << c.name;
      EXPECT_EQ(result.end, "done") << c.name;
    } else {
      EXPECT_EQ(result.attempts, 1u) << c.name;
      EXPECT_TRUE(result.retried.empty()) << c.name;
      EXPECT_NE(result.end, "done") << c.name << ": the failure leaves unchanged";
    }
  }
}

TEST(RetryUntilDeadline, TheDeadlineAndThePausesComeWhereTheRulesSay) {
  // A pause that must not come is long: a case that took it fails.
  constexpr auto kNever = 30s;
  struct Case {
    const char* name;
    std::int64_t deadlineMs;
    RetryRules rules;
    std::size_t failures;
    std::uint32_t attempts;
    const char* end;
  };
  // clang-format off
  const Case cases[] = {
      {"attempts before the first pause follow at once", 60'000,
       {RetryOn::kRetryableStatus, {5, kNever, false}}, 3, 4, "done"},
      {"an expired deadline runs no attempt", 0,
       {RetryOn::kRetryableStatus, {1, kNever, false}}, 1, 0, "timeout"},
      {"unless the first attempt runs whatever the deadline", 0,
       {RetryOn::kRetryableStatus, {2, kNever, false}, false}, 1, 1, "timeout"},
      {"a pause within the deadline is cut there and no attempt follows", 300,
       {RetryOn::kRetryableStatus, {2, kNever, true}}, 5, 1, "timeout"},
      {"a whole pause is slept and an attempt follows it past the deadline", 300,
       {RetryOn::kRetryableStatus, {2, 600ms, false}}, 5, 2, "timeout"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::vector<std::function<void()>> failures(c.failures, retryableStatus);
    const auto start = std::chrono::steady_clock::now();
    const Outcome result = run(Timeout(std::chrono::milliseconds(c.deadlineMs)), c.rules, failures);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNever) << c.name;
    EXPECT_EQ(result.attempts, c.attempts) << c.name;
    EXPECT_EQ(result.end, c.end) << c.name;
  }
}

TEST(RetryUntilDeadline, APauseWaitsItsLengthBeforeEachLaterAttempt) {
  const auto pause = 50ms;
  std::vector<std::chrono::steady_clock::time_point> starts;
  retryUntilDeadline(
      Timeout(1h), {RetryOn::kException, {2, pause, false}}, nullptr,
      [&](std::uint32_t attempt) {
        starts.push_back(std::chrono::steady_clock::now());
        if (attempt < 3) {
          exception();
        }
      },
      [](std::uint32_t, const VyrFailure&) {}, [] { throw TimedOut{}; });
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[1] - starts[0], pause);
  EXPECT_GE(starts[2] - starts[1], pause);
}

TEST(RetryUntilDeadline, APauseLetsTheCallersLockGoOnlyWhenHandedIt) {
  // Another thread waits for the key while the attempts hold it: it gets the
  // key during the pause, or only once the caller lets it go at the end.
  for (const bool handed : {true, false}) {
    KeyedMutexTable table;
    KeyedLockGuard guard(table, 7);
    std::atomic<std::uint32_t> attemptsMade{0};
    std::atomic<std::uint32_t> attemptsWhenTaken{0};
    std::thread waiter([&] {
      table.lock(7);
      attemptsWhenTaken = attemptsMade.load();
      table.unlock(7);
    });
    retryUntilDeadline(
        Timeout(1h), {RetryOn::kException, {2, 1s, false}}, handed ? &guard : nullptr,
        [&](std::uint32_t attempt) {
          attemptsMade = attempt;
          if (attempt == 1) {
            exception();
          }
        },
        [](std::uint32_t, const VyrFailure&) {}, [] { throw TimedOut{}; });
    // Retaken for the second attempt and held after it.
    EXPECT_EQ(attemptsMade, 2u);
    guard.unlock();
    waiter.join();
    EXPECT_EQ(attemptsWhenTaken, handed ? 1u : 2u) << (handed ? "let go" : "held");
  }
}

}  // namespace
