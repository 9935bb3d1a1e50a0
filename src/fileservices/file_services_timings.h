// The fixed periods, pauses and limits of the file services, in one record
// that tests may shorten. The defaults are the system's values; the program
// never changes them. The durations that users set (request-timeout, the
// report intervals) are options of the configuration record instead.

#pragma once

#include <chrono>
#include <cstdint>

struct FileServicesTimings {
  // The data service's maintenance pass.
  std::chrono::nanoseconds maintenancePeriod = std::chrono::milliseconds(300);
  // The pass of the acknowledgements of mandatory-lock changes.
  std::chrono::nanoseconds acknowledgementPeriod = std::chrono::seconds(1);
  // Idle QoS limiters are dropped at most this often: the maintenance pass
  // runs every `maintenancePeriod`, but asks the QoS service to drop them
  // only once this has passed since it last did. An idle limiter holds only
  // a little memory, and the clean-up walks every group under the service's
  // mutex, which every read and write takes.
  std::chrono::nanoseconds qosCleanupPeriod = std::chrono::seconds(30);
  // How long an open waits for a reader that the chunk prefetch service is
  // preparing.
  std::chrono::milliseconds takeReaderWait{100};
  // Before the third and every later attempt of an open, a truncation, the
  // end of a truncation and a mknod.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(2);
  // After the fourth and every later failed attempt of a read.
  std::chrono::nanoseconds readRetryPause = std::chrono::seconds(1);
  // Longest pause between attempts to zero the cut part of a truncated chunk.
  std::chrono::nanoseconds truncateChunkRetryPause = std::chrono::milliseconds(300);
  // How often a waiting lock request asks whether its issuer gave it up.
  std::chrono::nanoseconds lockWaitCheckPeriod = std::chrono::milliseconds(50);
  // The metadata caches' cleanup pass.
  std::chrono::nanoseconds metadataCacheCleanupPeriod = std::chrono::seconds(1);
  // Inodes that may have a record at once.
  std::uint32_t maxOpenInodes = 50000;
};
