// The write path's settings for tests that write back through fake
// chunkservers on loopback: a write-back cache with room, two workers, and
// chunkserver timings that a loopback peer meets. Tests change single values
// after it.

#pragma once

#include "config/configuration.h"

inline void configureLoopbackWriteBack(Configuration& c) {
  c.writeWindow = 15;
  c.maxChunkLockTime = 600'000;
  c.writeRetryTimeout = 2'000'000;
  c.writebackThreads = 2;
  c.writeBuffersMaxSize = 64 << 20;
  c.writeBuffersInodeSizeSoftLimit = 4 << 20;
  c.writeBuffersMaxFlushedInodes = 15;
  c.csWriteStallThreshold = 500'000;
  c.maxConnPerSendThread = 10;
  c.minSendThreadsPerWritebackThread = 2;
  c.csConnectTimeout = 1'000'000;
  c.csWriteTimeout = 10'000'000;
  c.csReadTimeout = 1'000'000;
  c.csTcpRto = 1'000'000;
}
