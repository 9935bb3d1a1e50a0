// Read throughput of one file reader over a sliding window of four time
// slots, used to size read-ahead and read windows.
//
// Times are monotonic nanoseconds passed in by the caller, so the tracker
// reads no clock of its own. It has no lock: the owning reader guards it with
// its innermost tracker mutex.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class ThroughputTracker {
 public:
  struct Slot {
    std::uint64_t bytes = 0;
    std::int64_t first = 0;  // time of the first record in the slot
    std::int64_t last = 0;   // time of the last record in the slot
  };

  static constexpr std::size_t kSlotCount = 4;

  // `periodNs` is the whole window; each slot covers a quarter of it. A
  // shorter span than `minSpanNs` between the first and last record is
  // stretched to it, so a burst does not read as an absurd rate.
  ThroughputTracker(std::int64_t periodNs, std::int64_t minSpanNs);

  // Counts `bytes` read at `now`, moving the window forward first. A time
  // before the current slot's start is ignored.
  void record(std::int64_t now, std::uint64_t bytes);
  // Bytes per second over the records in the window; 0 for an empty window.
  // The most recent record's bytes are left out over a span long enough to
  // have carried them.
  std::uint64_t getThroughput() const;
  // Empties the window once `now` lies four or more slots past its start, so
  // that a reader that stopped reading reads 0.
  void expire(std::int64_t now);

 private:
  std::int64_t slotLength_;
  std::int64_t minSpan_;
  std::int64_t windowStart_ = 0;
  std::uint64_t lastBytes_ = 0;
  std::array<Slot, kSlotCount> slots_{};  // oldest first; the last is the current slot
};
