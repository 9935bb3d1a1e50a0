// The mutexes of the system, annotated for clang's thread-safety analysis
// (core/thread_annotations.h). Every class that guards members with a lock
// holds a `Mutex` (or `RecursiveMutex`) and marks the members GUARDED_BY it.
//
//   mutable Mutex mutex_;
//   int count_ GUARDED_BY(mutex_);
//
//   void add() EXCLUDES(mutex_) {
//     MutexLock lock(mutex_);
//     ++count_;
//     condition_.notify_all();
//   }
//
// Condition variables wait on `MutexLock::native()`, the std::unique_lock
// underneath, so `std::condition_variable` and `waitWithTimeout` work as they
// do with a plain std::mutex.

#pragma once

#include <mutex>

#include "core/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  // Constant-initialised, so a global one is usable from static initialisers.
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds the mutex where it cannot see
  // it (a callback run under the lock). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a `Mutex` for its scope; may let it go and take it again in between
// (for a wait or a callback that must run unlocked).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  // Takes over a mutex the caller already holds (after `Mutex::try_lock`).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex)
      : lock_(mutex.native(), std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // For condition variables: the lock they release while waiting and hold
  // again when they return.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a `RecursiveMutex` for its scope.
class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

// Lets a held `Mutex` go for its scope and takes it again at the end, also
// when an exception leaves the scope: for a callback or a join that must run
// unlocked inside a function that holds the mutex.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~MutexUnlock() RELEASE() { mutex_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mutex_;
};
