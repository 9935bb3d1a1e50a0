// A pool of objects that are costly to make and needed again and again.
//
// `acquire` hands out the object returned most recently, or makes a new one
// when none is idle; `release` takes an object back. Up to `maxIdle` idle
// objects are always kept. With a cleanup period the pool keeps every
// returned object at first and a cleanup thread ("Pool<" + type name +
// "> cleanup thread", once a second) frees the objects beyond `maxIdle` that
// stayed idle for the cleanup period, the longest idle first; without one,
// an object released while `maxIdle` are idle is destroyed at once.
//
// What the pool needs to know of its item type comes from `PoolTraits<T>`:
// its name, how a new one is made and how a reused one is made fresh again.
//
// Threads: any thread may acquire and release. `mutex_` guards the idle list
// and the idle limit only. New objects are made, reused objects freshened and
// refused objects destroyed outside it; the cleanup thread destroys expired
// objects with it held and takes no other lock.

#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/clock_stopwatch.h"
#include "core/mutex.h"
#include "core/periodic_thread.h"
#include "core/stats_countable.h"

// The default: the item names itself for statistics with `statsTypeName`,
// is default-constructed and needs nothing to be reused. Specialise it for
// other item types.
template <typename T>
struct PoolTraits {
  static std::string typeName() { return T::statsTypeName(); }
  static T make() { return T(); }
  static void prepareForReuse(T& /*item*/) {}
  // Checks an object handed back, before the pool takes it.
  static void checkReleased(const T& /*item*/) {}
};

template <typename T>
struct PoolTraits<std::unique_ptr<T>> {
  static std::string typeName() { return "std::unique_ptr<" + PoolTraits<T>::typeName() + ">"; }
  static std::unique_ptr<T> make() { return std::make_unique<T>(); }
  static void prepareForReuse(std::unique_ptr<T>& /*item*/) {}
  static void checkReleased(const std::unique_ptr<T>& /*item*/) {}
};

template <typename T>
class Pool {
  using Traits = PoolTraits<T>;

 public:
  // One idle object and how long it has been idle. Entries count as live
  // objects of their own.
  class ItemEntry : public StatsCountable<ItemEntry> {
   public:
    static std::string statsTypeName() { return "Pool<" + Traits::typeName() + ">::ItemEntry"; }

    ItemEntry(T item, Timeout idleTimeout) : item(std::move(item)), idleTimeout(idleTimeout) {}

    T item;
    Timeout idleTimeout;
  };

  static constexpr std::chrono::nanoseconds kCleanupInterval = std::chrono::seconds(1);

  // `cleanupPeriodUs` > 0 starts the cleanup thread, which runs every
  // `cleanupInterval` (tests shorten it); how long an object has been idle is
  // read from `clock` (tests move it on instead of waiting).
  Pool(std::uint32_t maxIdle, std::int64_t cleanupPeriodUs,
       std::chrono::nanoseconds cleanupInterval = kCleanupInterval,
       SteadyClock clock = steadyClockNowNs)
      : maxIdle_(maxIdle), cleanupPeriodUs_(cleanupPeriodUs), clock_(std::move(clock)) {
    if (cleanupPeriodUs_ > 0) {
      cleanupThread_.start("Pool<" + Traits::typeName() + "> cleanup thread", cleanupInterval,
                           [this] { cleanup(); });
    }
  }

  ~Pool() { shutdown(); }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  T acquire() {
    std::optional<T> item;
    {
      MutexLock lock(mutex_);
      if (!idle_.empty()) {
        item.emplace(std::move(idle_.front().item));
        idle_.pop_front();
      }
    }
    if (!item) {
      return Traits::make();
    }
    Traits::prepareForReuse(*item);
    return std::move(*item);
  }

  void release(T item) {
    Traits::checkReleased(item);
    MutexLock lock(mutex_);
    if (cleanupPeriodUs_ > 0 || idle_.size() < maxIdle_) {
      idle_.emplace_front(std::move(item), idleTimeout());
      return;
    }
    lock.unlock();
    // `item` is destroyed here, outside the lock.
  }

  // Frees the objects idle the longest while more than `maxIdle` are idle,
  // as long as they have been idle for the cleanup period (at once without
  // one). The cleanup thread runs it; an owner that lowers the idle limit
  // runs it itself.
  void cleanup() {
    const std::int64_t nowNs = cleanupPeriodUs_ > 0 ? clock_() : 0;
    MutexLock lock(mutex_);
    while (idle_.size() > maxIdle_ && idle_.back().idleTimeout.deadline() <= nowNs) {
      idle_.pop_back();
    }
  }

  // Stops the cleanup thread, then destroys every idle object under the
  // pool's mutex. For owners that must see the idle objects gone before the
  // pool itself goes (a process-wide pool whose objects hold threads);
  // running it again does nothing more. The pool stays usable: objects
  // released afterwards are kept without a cleanup thread until the pool
  // goes.
  void shutdown() {
    cleanupThread_.stopAndJoin();
    MutexLock lock(mutex_);
    idle_.clear();
  }

  void setMaxIdle(std::uint32_t maxIdle) {
    MutexLock lock(mutex_);
    maxIdle_ = maxIdle;
  }

 private:
  // From now on. Without a cleanup period an object may go at once, and the
  // pools on hot paths (keyed locks, block buffers) read no clock.
  Timeout idleTimeout() const {
    if (cleanupPeriodUs_ <= 0) {
      return Timeout(0, 0);
    }
    return Timeout(clock_(), saturatedNs(std::chrono::microseconds(cleanupPeriodUs_)));
  }

  Mutex mutex_;
  std::uint32_t maxIdle_ GUARDED_BY(mutex_);
  const std::int64_t cleanupPeriodUs_;
  const SteadyClock clock_;
  // The front holds the object returned most recently.
  std::list<ItemEntry> idle_ GUARDED_BY(mutex_);
  // Last, so that it stops before the rest goes.
  PeriodicThread cleanupThread_;
};
