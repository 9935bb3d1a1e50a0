// What a suite needs whose client writes to or reads from fake chunkservers
// on loopback through the process-wide connection pool and send workers:
// connection settings short enough for a failing test to end soon, and the
// send workers stopped before the sockets' library goes at exit (including
// this header registers that once per test program).

#pragma once

#include <gtest/gtest.h>

#include "chunkio/connection_event_worker.h"
#include "config/configuration.h"

inline void configureLoopbackChunkservers(Configuration& c) {
  c.maxConnPerSendThread = 10;
  c.minSendThreadsPerWritebackThread = 2;
  c.csConnectTimeout = 1'000'000;
  c.csWriteTimeout = 10'000'000;
  c.csReadTimeout = 1'000'000;
  c.csHardReadTimeout = 5'000'000;
  c.csTcpRto = 1'000'000;
}

class ConnectionWorkerPoolCleanup : public ::testing::Environment {
 public:
  void TearDown() override { cleanupConnectionEventWorkerPool(); }
};
inline const auto* const kConnectionWorkerPoolCleanup =
    ::testing::AddGlobalTestEnvironment(new ConnectionWorkerPoolCleanup);
