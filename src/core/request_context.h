// What the calling thread is doing a request for: set by the volume's
// handlers and by the master proxy, read by the master client, the data
// service, QoS and the callback trace. Each thread has its own context, all
// zero when the thread starts; only that thread touches it, so it has no lock.

#pragma once

#include <cstdint>

struct RequestContext {
  // Low 32 bits: the user id, high 32 bits: the group id on whose behalf the
  // request runs; master requests that name a user carry both.
  std::uint64_t identity = 0;
  // The id of the process that issued the request.
  std::uint64_t originator = 0;
  // The master requests sent since the context was last reset.
  std::uint64_t masterRequests = 0;
  // The attempts of master requests that went out on a connection that was
  // lost before their answer came: the master may carry such an attempt out
  // all the same, and the request's next attempt, or the caller, then meets
  // its result. Never reset; compare two readings.
  std::uint64_t unansweredAttempts = 0;

  std::uint32_t uid() const { return static_cast<std::uint32_t>(identity); }
  std::uint32_t gid() const { return static_cast<std::uint32_t>(identity >> 32); }

  // The calling thread's context.
  static RequestContext& current();
};
