// The kernel's read-ahead window of one mount.
//
// The kernel reads a file ahead through the page cache in requests no larger
// than the window of the mount's backing device, 128 KiB unless raised; a
// FUSE server's init reply may only lower it. So the window is raised
// through /sys/class/bdi/<device>/read_ahead_kb once the kernel has taken
// the init reply, before the first open is answered (a file keeps the
// window it was opened with): a sequential read then comes in requests of
// up to the largest read reply that still goes out of the thread's splice
// pipe (`SplicePipe::largestReply`), or of the largest request where the
// kernel takes no spliced replies, instead of eight or more per mebibyte.
// Only root may raise it; where that fails the window stays as it was and
// the failure is logged once.
//
// Owned by the session's `FuseNodes`. Threads: `setDevice` before the
// session's loop starts; `raiseOnce` from libfuse's request threads, which
// find it done with one atomic load.

#pragma once

#include <atomic>
#include <cstddef>
#include <string>

class FuseReadAhead {
 public:
  FuseReadAhead() = default;
  FuseReadAhead(const FuseReadAhead&) = delete;
  FuseReadAhead& operator=(const FuseReadAhead&) = delete;

  // The mount's device, "major:minor" as /proc/self/mountinfo lists it.
  void setDevice(std::string device) { device_ = std::move(device); }
  // Raises the window to `wantedBytes()` the first time; never lowers it.
  void raiseOnce();
  // The window asked for, in bytes.
  static std::size_t wantedBytes();

 private:
  std::string device_;
  std::atomic<bool> done_{false};
};
