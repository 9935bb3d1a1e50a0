// The configuration of a client under test that reaches a fake cluster on
// this host: the advertiser's port, the test user and password, the whole
// namespace, and time-outs short enough for a failing test to end soon.

#pragma once

#include <cstdint>

#include "config/configuration.h"

inline void configureLoopbackClient(Configuration& c, std::int32_t port) {
  c.host = "127.0.0.1";
  c.port = port;
  c.user = "user";
  c.password = "secret-password";
  c.mountPoint = "M:";
  c.subfolder = "/";
  c.localHostname = "host";
  c.requestTimeout = 2'000'000;
  c.masterConnectTimeout = 1'000'000;
}

// The same for a client that serves a volume: with the caches and the
// periodic reports at the lengths a mounted client runs with.
inline void configureLoopbackVolumeClient(Configuration& c, std::int32_t port) {
  configureLoopbackClient(c, port);
  c.fileAttributesCacheTimeout = 30'000'000;
  c.negativeLookupCacheTimeout = 10'000'000;
  c.closedFilesInterval = 10'000'000;
  c.locksHeldInterval = 10'000'000;
  c.residualMemorySize = 64 << 20;
}
