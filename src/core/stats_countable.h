// Counting of live instances per class.
//
// A class derives from `StatsCountable<Derived>` and names itself with a
// static `statsTypeName()`; the counter "objects." + that name then holds the
// number of its instances alive. Every constructor (copies and moves
// included) adds one and the destructor subtracts one; assignment changes
// nothing, since no instance appears or disappears.
//
// The counter is fetched once per class and cached in a function-local
// static, so it is safe to count from static initialisers in any order. It is
// also fetched during static initialisation of every program that builds the
// class, so the counter shows (at 0) before the first instance exists.

#pragma once

#include <string>

#include "core/stats_registry.h"

template <typename Derived>
class StatsCountable {
 public:
  static Counter& objectCounter() {
    static Counter& counter =
        StatsRegistry::instance().getCounter("objects." + Derived::statsTypeName());
    return counter;
  }

 protected:
  StatsCountable() { objectCounter().increment(); }
  StatsCountable(const StatsCountable&) { objectCounter().increment(); }
  StatsCountable(StatsCountable&&) noexcept { objectCounter().increment(); }
  StatsCountable& operator=(const StatsCountable&) = default;
  StatsCountable& operator=(StatsCountable&&) noexcept = default;
  ~StatsCountable() {
    // Naming the member here instantiates it, and with it the registration
    // at start-up, for every class whose instances are ever destroyed.
    static_cast<void>(&registeredAtStart_);
    objectCounter().decrement();
  }

 private:
  static inline Counter* const registeredAtStart_ = &objectCounter();
};
