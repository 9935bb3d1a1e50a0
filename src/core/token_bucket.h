// Limits a rate with a burst allowance: tokens accrue at `rate` per second up
// to `capacity`, and each attempt takes its cost in tokens or nothing.
//
// Time is passed in by the caller as nanoseconds of the monotonic clock, so
// the owner decides where "now" comes from. The bucket has no lock; its
// owner serialises the calls.

#pragma once

#include <cstdint>

class TokenBucket {
 public:
  // Starts full: the budget equals the capacity.
  TokenBucket(double rate, double capacity, std::int64_t nowNs);

  // Refills, then takes `cost` tokens and returns true when that many are
  // there; otherwise takes nothing and returns false. A cost that is not
  // above 0 is a programming error and aborts the process.
  bool attempt(std::int64_t nowNs, double cost);

  // Adds the tokens earned since the last refill, up to the capacity. Throws
  // `Exception` and changes nothing when `nowNs` is earlier than the last
  // refill.
  void refill(std::int64_t nowNs);

  double budget() const { return budget_; }

 private:
  const double rate_;
  const double capacity_;
  double budget_;
  std::int64_t lastRefill_;
};
