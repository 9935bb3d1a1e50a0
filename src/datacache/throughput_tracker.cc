/*
 * Sums bytes in slots that slide forward with the times given to `record`, and derives a rate from
 * them on request; `windowStart_` is the start of the newest slot, not of the oldest.
 */
#include "datacache/throughput_tracker.h"

ThroughputTracker::ThroughputTracker(std::int64_t periodNs, std::int64_t minSpanNs)
    : slotLength_(periodNs / static_cast<std::int64_t>(kSlotCount)), minSpan_(minSpanNs) {}

void ThroughputTracker::record(std::int64_t now, std::uint64_t bytes) {
  if (now < windowStart_) {
    return;
  }
  const std::int64_t k = (now - windowStart_) / slotLength_;
  Slot& current = slots_[kSlotCount - 1];
  if (k == 0) {
    current.bytes += bytes;
    current.last = now;
  } else if (k < static_cast<std::int64_t>(kSlotCount)) {
    const auto shift = static_cast<std::size_t>(k);
    // Ascending order reads each slot before it is overwritten: with a shift of 1, a b c d becomes
    // b c d and an empty slot.
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      slots_[i] = i + shift < kSlotCount ? slots_[i + shift] : Slot{};
    }
    current = Slot{bytes, now, now};
    windowStart_ += k * slotLength_;
  } else {
    slots_.fill(Slot{});
    current = Slot{bytes, now, now};
    windowStart_ = now;
  }
  lastBytes_ = bytes;
}

std::uint64_t ThroughputTracker::getThroughput() const {
  std::uint64_t total = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool any = false;
  for (const Slot& slot : slots_) {
    if (slot.bytes == 0) {
      continue;
    }
    if (!any) {
      first = slot.first;
      any = true;
    }
    total += slot.bytes;
    last = slot.last;
  }
  if (!any) {
    return 0;
  }
  std::int64_t span = last - first;
  // Two records of 100 bytes a second apart give 100 bytes per second; if `minSpan_` is two
  // seconds, only 50 are subtracted and the rate is 75.
  double subtract = static_cast<double>(lastBytes_);
  if (span < minSpan_) {
    // Truncated as a whole number of bytes, like the byte counts it is
    // subtracted from.
    subtract = static_cast<double>(
        static_cast<std::uint64_t>(static_cast<double>(lastBytes_) * static_cast<double>(span) /
                                   static_cast<double>(minSpan_)));
    span = minSpan_;
  }
  const double rate = (static_cast<double>(total) - subtract) * 1e9 / static_cast<double>(span);
  return rate > 0 ? static_cast<std::uint64_t>(rate) : 0;
}

void ThroughputTracker::expire(std::int64_t now) {
  // The same limit as in `record`. `lastBytes_` can stay, since `getThroughput` returns 0 for
  // empty slots before reading it.
  if (now >= windowStart_ && (now - windowStart_) / slotLength_ > 3) {
    slots_.fill(Slot{});
  }
}
