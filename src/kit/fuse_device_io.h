// How a session's loop threads take requests from the FUSE device and send
// their replies (libfuse's custom I/O of a session).
//
// The threads take requests side by side, and what a request does on its
// receipt is done within its taking: a release marks its handle closing
// (`FuseRecordLocks`). The kernel sends it once the last close(2) of an open
// file has returned; a lock request that follows that close waits for the
// takings that began before its own ended (`takingsBefore`, counted by the
// session's `FuseReceipts`), the release's among them, and so sees the file's
// locks gone. The idle threads all wait on the device itself, each woken for
// a request of its own, and take it without waiting for another thread's read.
//
// Stateless but for each thread's own wait on the device and its last taking;
// the session's user data is its `FuseNodes`.

#pragma once

#include <cstdint>

struct fuse_custom_io;

class FuseDeviceIo {
 public:
  static const fuse_custom_io& io();

  // Of the request that the calling loop thread took last (it serves each
  // request it takes): the number below which every taking began before its
  // own ended.
  static std::uint64_t takingsBefore();
};
