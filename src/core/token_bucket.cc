/*
 * Turns elapsed time into tokens; `attempt` refills before it compares, so even a refused call
 * keeps what it earned.
 */
#include "core/token_bucket.h"

#include "core/exception.h"
#include "core/logger.h"

TokenBucket::TokenBucket(double rate, double capacity, std::int64_t nowNs)
    : rate_(rate), capacity_(capacity), budget_(capacity), lastRefill_(nowNs) {}

bool TokenBucket::attempt(std::int64_t nowNs, double cost) {
  VYR_ASSERT(cost > 0);
  refill(nowNs);
  if (cost > budget_) {
    return false;
  }
  budget_ -= cost;
  return true;
}

void TokenBucket::refill(std::int64_t nowNs) {
  if (nowNs < lastRefill_) {
    throw Exception("TokenBucket clock is not steady!");
  }
  // At 100 tokens per second, 50,000,000 ns add 5 tokens; fractions are kept.
  budget_ += static_cast<double>(nowNs - lastRefill_) * rate_ / 1e9;
  if (budget_ > capacity_) {
    budget_ = capacity_;
  }
  lastRefill_ = nowNs;
}
