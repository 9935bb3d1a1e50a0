// The periods and limits of the master session: how often the dispatcher polls
// and sends keep-alives, how connecting threads space their attempts, and how
// long a silent connection or a server that left the cluster is given. The
// defaults are the values the session runs with; tests shorten them, and move
// the ages on by a clock of their own. A plain value, copied into the
// connection at construction.

#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock_stopwatch.h"

struct MasterSessionTimings {
  using Duration = std::chrono::microseconds;

  // The longest one dispatcher pass waits for a connection to become ready.
  Duration poll = std::chrono::milliseconds(100);
  // The period of the keep-alive packet to every server.
  Duration keepAlive = std::chrono::milliseconds(2000);
  // With no reachable master, the topology is asked of the advertiser again
  // once this much has passed since the last request.
  Duration topologyRefetch = std::chrono::seconds(2);
  // A record that became Connected or Active less than this ago...
  Duration recentConnectionWindow = std::chrono::milliseconds(3000);
  // ...and has connected before waits this long before it reconnects.
  Duration reconnectDelay = std::chrono::milliseconds(2000);
  // A failed attempt lengthens the next wait by a step, up to the limit.
  Duration delayStep = std::chrono::milliseconds(100);
  Duration delayLimit = std::chrono::milliseconds(2000);
  // With keep-retrying-auth, the wait after a definitive refusal.
  Duration authenticationRetry = std::chrono::seconds(60);
  // An unchanged failure text is logged again at every n-th attempt.
  std::uint32_t warningEveryNthAttempt = 30;
  // The pause after a failure escaped a dispatcher pass.
  Duration dispatcherFailurePause = std::chrono::seconds(1);
  // The first wait of the start-up retries.
  Duration startupFirstDelay = std::chrono::milliseconds(500);
  // A connection that delivers nothing for this long fails.
  Duration noData = std::chrono::seconds(10);
  // A server that left the cluster is still reconnected this long after its
  // connection closed.
  Duration outOfClusterGrace = std::chrono::seconds(10);
  // What the ages above are read from: how long no master has been known,
  // since the topology was last asked for, since a record connected or lost
  // its connection. Waiting for an event measures on the process's clock.
  SteadyClock clock = steadyClockNowNs;
};
