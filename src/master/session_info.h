// The session that the client holds with the master: granted at
// registration, carried over reconnections, refreshed when the master's
// version or the registration flags change. A plain value; the master
// connection's copy is guarded by its main mutex.

#pragma once

#include <cstdint>
#include <string>

#include "core/version.h"

struct SessionInfo {
  // 0 while there is no session.
  std::uint32_t sessionId = 0;
  // Needed to reclaim the session and to join shadows; empty when the master
  // granted none. A secret: never logged.
  std::string sessionToken;
  // The master's version when the session was registered or last refreshed.
  VyrVersion masterVersion;
  // The flags sent with the session (0 for a form without flags).
  std::uint64_t registrationFlags = 0;
};
