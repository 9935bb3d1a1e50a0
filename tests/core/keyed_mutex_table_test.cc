#include "core/keyed_mutex_table.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/keyed_lock_guard.h"
#include "core/stats_registry.h"

namespace {

using namespace std::chrono_literals;

// Live descriptors and idle pool entries, relative to when it was made.
class Census {
 public:
  std::int64_t descriptors() const { return descriptors_.value() - descriptorsAtStart_; }
  std::int64_t idle() const { return entries_.value() - entriesAtStart_; }

 private:
  Counter& descriptors_ = StatsRegistry::instance().getCounter("objects.MutexDescriptor");
  Counter& entries_ = StatsRegistry::instance().getCounter(
      "objects.Pool<std::unique_ptr<MutexDescriptor>>::ItemEntry");
  std::int64_t descriptorsAtStart_ = descriptors_.value();
  std::int64_t entriesAtStart_ = entries_.value();
};

// Whether the thread `tid` (0 while it has not said it) is asleep and still
// asleep a moment later; false after 10 s.
bool staysAsleep(const std::atomic<pid_t>& tid) {
  auto asleep = [&] {
    if (tid == 0) {
      return false;
    }
    std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (asleep()) {
      std::this_thread::sleep_for(20ms);
      if (asleep()) {
        return true;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Whether another thread could take `key` right now, without waiting.
bool freeForOthers(KeyedMutexTable& table, std::uint64_t key) {
  bool taken = false;
  std::thread([&] {
    // A failure may also mean the table was busy for a moment: try again.
    for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
      taken = table.tryLock(key);
    }
    if (taken) {
      table.unlock(key);
    }
  }).join();
  return taken;
}

TEST(KeyedMutexTable, WaitersAreServedInArrivalOrder) {
  KeyedMutexTable table;
  table.lock(7);
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::array<std::atomic<pid_t>, 5> tids{};
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      table.lock(7);
      {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(i);
      }
      table.unlock(7);
    });
    // Waiter i has drawn its ticket once it sleeps in the table: the table's
    // own mutex is never held for long, so a waiter that stays asleep waits
    // for its turn. Only then may the next one arrive.
    EXPECT_TRUE(staysAsleep(tids[i])) << "waiter " << i << " never waited";
  }
  table.unlock(7);
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Shared holders hold a key together and keep exclusive lockers out; a
// shared locker that comes after a waiting exclusive one waits for its turn,
// so that readers in a stream never shut a writer out.
TEST(KeyedMutexTable, SharedHoldersGoTogetherAndWaitForEarlierExclusiveLockers) {
  KeyedMutexTable table;
  table.lockShared(3);
  std::thread([&] {
    table.lockShared(3);
    table.unlockShared(3);
  }).join();
  EXPECT_FALSE(freeForOthers(table, 3));
  EXPECT_TRUE(freeForOthers(table, 4));

  std::mutex orderMutex;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.emplace_back(what);
  };
  std::atomic<pid_t> writerTid = 0, readerTid = 0;
  std::thread writer([&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    KeyedLockGuard guard(table, 3);
    note("writer");
  });
  ASSERT_TRUE(staysAsleep(writerTid));
  std::thread reader([&] {
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    KeyedLockGuard guard(table, 3, KeyedLockGuard::Mode::kShared);
    note("reader");
  });
  ASSERT_TRUE(staysAsleep(readerTid));
  {
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_TRUE(order.empty());
  }
  table.unlockShared(3);
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  EXPECT_TRUE(freeForOthers(table, 3));
}

TEST(KeyedMutexTable, TryLockTakesOnlyAFreeKey) {
  KeyedMutexTable table;
  ASSERT_TRUE(table.tryLock(1));
  EXPECT_FALSE(freeForOthers(table, 1));
  EXPECT_TRUE(freeForOthers(table, 2));  // other keys are unaffected

  // A locker of the held key waits for the unlock.
  std::atomic<bool> got = false;
  std::atomic<pid_t> lockerTid = 0;
  std::thread locker([&] {
    lockerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    table.lock(1);
    got = true;
    table.unlock(1);
  });
  ASSERT_TRUE(staysAsleep(lockerTid));
  EXPECT_FALSE(got);
  table.unlock(1);
  locker.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(freeForOthers(table, 1));
}

TEST(KeyedMutexTable, TableBusyMakesTryLockFailAndIdleTableCanBeHeld) {
  KeyedMutexTable table;
  {
    std::unique_lock<std::mutex> idle = table.tryLockWhenIdle();
    ASSERT_TRUE(idle.owns_lock());
    bool taken = true;
    std::thread([&] { taken = table.tryLock(3); }).join();  // free key, busy table
    EXPECT_FALSE(taken);
  }
  table.lock(3);
  EXPECT_FALSE(table.tryLockWhenIdle().owns_lock());  // a key is in use
  table.unlock(3);
  EXPECT_TRUE(table.tryLockWhenIdle().owns_lock());
}

TEST(KeyedMutexTable, DescriptorsAreRecycledUpToAHundred) {
  Census census;
  {
    KeyedMutexTable table;
    table.lock(1);
    EXPECT_EQ(census.descriptors(), 1);
    table.unlock(1);
    EXPECT_EQ(census.descriptors(), 1);  // idle in the pool
    EXPECT_EQ(census.idle(), 1);
    table.lock(2);  // reuses it
    EXPECT_EQ(census.descriptors(), 1);
    EXPECT_EQ(census.idle(), 0);
    table.unlock(2);

    for (std::uint64_t key = 0; key < 150; ++key) {
      table.lock(key);
    }
    EXPECT_EQ(census.descriptors(), 150);
    for (std::uint64_t key = 0; key < 150; ++key) {
      table.unlock(key);
    }
    EXPECT_EQ(census.descriptors(), 100);
    EXPECT_EQ(census.idle(), 100);

    table.unlock(999);  // held by nobody: nothing happens
    EXPECT_EQ(census.descriptors(), 100);
    EXPECT_TRUE(table.tryLockWhenIdle().owns_lock());
  }
  EXPECT_EQ(census.descriptors(), 0);
  EXPECT_EQ(census.idle(), 0);
}

TEST(KeyedLockGuard, ReleasesWhatItHoldsOnce) {
  KeyedMutexTable table;
  {
    table.lock(5);
    KeyedLockGuard guard(table, 5, true);
    EXPECT_FALSE(freeForOthers(table, 5));
  }
  EXPECT_TRUE(freeForOthers(table, 5));

  {
    KeyedLockGuard guard(table, 5, false);
    EXPECT_THROW(guard.unlock(), std::system_error);
  }

  // Given back for a while, the key is taken again and goes with the guard.
  {
    table.lock(5);
    KeyedLockGuard guard(table, 5, true);
    guard.unlock();
    EXPECT_TRUE(freeForOthers(table, 5));
    guard.lock();
    EXPECT_FALSE(freeForOthers(table, 5));
  }
  EXPECT_TRUE(freeForOthers(table, 5));

  // Released early, the guard leaves the key alone when it goes, even when
  // somebody else holds it by then.
  std::unique_ptr<KeyedLockGuard> guard;
  table.lock(5);
  guard = std::make_unique<KeyedLockGuard>(table, 5, true);
  guard->unlock();
  try {
    guard->unlock();
    ADD_FAILURE() << "a second unlock must fail";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
  }
  table.lock(5);
  guard.reset();
  EXPECT_FALSE(freeForOthers(table, 5));
  table.unlock(5);
}

// Many threads take pairs of keys the deadlock-free way (lock one, try the
// other; when it is busy, give the first back, yield and start again with the
// roles swapped) and check that nobody else is inside either key meanwhile.
TEST(KeyedMutexTable, TwoKeyLockingUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr std::uint64_t kKeys = 4;
  KeyedMutexTable table;
  std::array<std::atomic<int>, kKeys> inside{};
  std::array<std::int64_t, kKeys> holds{};  // written only by a key's holder
  std::atomic<bool> exclusionBroken = false;

  auto lockBoth = [&](std::uint64_t first, std::uint64_t second) {
    for (;;) {
      table.lock(first);
      if (table.tryLock(second)) {
        return;
      }
      table.unlock(first);
      std::this_thread::yield();
      std::swap(first, second);
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        std::uint64_t a = random() % kKeys;
        std::uint64_t b = (a + 1 + random() % (kKeys - 1)) % kKeys;
        lockBoth(a, b);
        KeyedLockGuard guardA(table, a, true);
        KeyedLockGuard guardB(table, b, true);
        for (std::uint64_t key : {a, b}) {
          if (inside[key].fetch_add(1) != 0) {
            exclusionBroken = true;
          }
          ++holds[key];
        }
        for (std::uint64_t key : {a, b}) {
          inside[key].fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(exclusionBroken);
  std::int64_t total = 0;
  for (std::int64_t count : holds) {
    total += count;
  }
  EXPECT_EQ(total, 2 * kThreads * kRounds);
  EXPECT_TRUE(table.tryLockWhenIdle().owns_lock());
}

}  // namespace
