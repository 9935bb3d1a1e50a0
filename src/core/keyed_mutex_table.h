// First-come first-served locks by 64-bit key (the data service locks one
// inode at a time with it), without a lock object for every key ever seen.
//
// A key is held either by one thread (`lock`) or by any number of threads at
// once (`lockShared`: the data service's reads of one file, which need only
// keep writes out).
//
// A key has an entry, its `MutexDescriptor`, only while some thread holds or
// waits for it. Exclusive lockers draw tickets and are served strictly in
// ticket order; a shared locker waits for the tickets drawn before it, so a
// stream of shared lockers never keeps an exclusive one waiting for ever;
// a waiter sleeps on its key's own condition variable, so traffic on other
// keys never wakes it. Entries freed by the last unlock are kept for reuse,
// up to `kMaxIdleDescriptors`, in a `Pool`.
//
// Threads: any thread. `mutex_` guards the map and every field of every
// descriptor; it is held for the bookkeeping only, never while a key is held.
// The pool's own mutex is taken inside it (table first, then pool). A key's
// lock is not recursive, and only its holder unlocks it (which is not
// checked: hold keys through `KeyedLockGuard`).

#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/mutex.h"
#include "core/pool.h"
#include "core/stats_countable.h"

// The entry of one key in use. The ticket `nowServing` holds the key once
// `shared` is 0 (`exclusive` then tells that it does); later tickets wait.
// Shared holders are counted in `shared`. Tickets wrap around; only their
// differences matter.
struct MutexDescriptor : public StatsCountable<MutexDescriptor> {
  static std::string statsTypeName() { return "MutexDescriptor"; }

  std::condition_variable condition;
  std::uint32_t waiters = 0;  // threads in `lock` still waiting for their turn
  std::uint32_t nextTicket = 0;
  std::uint32_t nowServing = 0;
  std::uint32_t shared = 0;
  bool exclusive = false;
};

class KeyedMutexTable {
 public:
  static constexpr std::uint32_t kMaxIdleDescriptors = 100;

  KeyedMutexTable();
  KeyedMutexTable(const KeyedMutexTable&) = delete;
  KeyedMutexTable& operator=(const KeyedMutexTable&) = delete;

  // Returns once the calling thread holds `key`, after every thread that
  // asked for it earlier.
  void lock(std::uint64_t key);

  // Returns once the calling thread shares `key` with the other shared
  // holders, after every exclusive locker that asked for it earlier.
  void lockShared(std::uint64_t key);

  // Takes `key` when it is free, never waiting. Also false, for a free key,
  // while another thread is inside the table: who locks two keys this way
  // (lock one, try the other, back off and start again) simply retries.
  bool tryLock(std::uint64_t key);

  // Passes `key` to the next waiter, or frees its entry when none waits.
  void unlock(std::uint64_t key);
  // Gives a shared hold back; the last one lets the waiters go on.
  void unlockShared(std::uint64_t key);

  // For a caller that needs a moment in which no key is held, waited for or
  // taken: the table's mutex, taken without waiting, when no key has an
  // entry; an empty lock when the mutex is busy or some key is in use. No
  // key can be locked, tried or unlocked while the returned lock is held.
  std::unique_lock<std::mutex> tryLockWhenIdle();

 private:
  // The entry of `key`, made (or reused) when absent.
  MutexDescriptor& findEntry(std::uint64_t key) REQUIRES(mutex_);
  // Frees the entry of `key` (`it`), which nobody holds or waits for.
  void freeEntry(std::map<std::uint64_t, std::unique_ptr<MutexDescriptor>>::iterator it)
      REQUIRES(mutex_);

  Mutex mutex_;
  std::map<std::uint64_t, std::unique_ptr<MutexDescriptor>> descriptors_ GUARDED_BY(mutex_);
  Pool<std::unique_ptr<MutexDescriptor>> idleDescriptors_;
};
