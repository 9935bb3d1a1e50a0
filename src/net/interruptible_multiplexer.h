// `InterruptibleMultiplexer`: a `Multiplexer` whose wait another thread can
// cut short, e.g. after queueing a packet on one of its connections so that
// the next pass sees the new wish to write at once; made for it, other
// threads may also refresh an object's wishes during a wait.

#pragma once

#include <cstdint>

#include "net/multiplexer.h"

class InterruptibleMultiplexer : public Multiplexer {
 public:
  enum class Wishes {
    // Each poll pass asks the objects for their wishes; only the polling
    // thread changes the poll set.
    kTakenEachPass,
    // As well, any thread may refresh an object's wishes (`refreshWishes`)
    // and a wait under way follows them: a thread that reads an object's
    // socket for a while keeps the wait from being woken by that input, and
    // hands the socket back without an interrupt. Each change of the wishes
    // costs system calls, so it suits objects whose wishes change seldom.
    kRefreshedFromAnyThread,
  };

  explicit InterruptibleMultiplexer(std::uint32_t capacity, Wishes wishes = Wishes::kTakenEachPass);

  // Wakes a thread waiting in `poll`, or makes its next wait return at once.
  // Safe from any thread. A failure is logged at WARNING, never thrown.
  void interrupt();
};
