// `InterruptibleMultiplexer`: a `Multiplexer` whose wait another thread can
// cut short, e.g. after queueing a packet on one of its connections so that
// the next pass sees the new wish to write at once.

#pragma once

#include <cstdint>

#include "net/multiplexer.h"

class InterruptibleMultiplexer : public Multiplexer {
 public:
  explicit InterruptibleMultiplexer(std::uint32_t capacity);

  // Wakes a thread waiting in `poll`, or makes its next wait return at once.
  // Safe from any thread. A failure is logged at WARNING, never thrown.
  void interrupt();
};
