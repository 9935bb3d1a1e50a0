// The pipe from which a thread's read replies go to the kernel without a
// copy in user space.
//
// A reply's pieces (the reader's blocks, the request's own buffer) are
// vmspliced into the pipe: the pipe then refers to their pages, and the
// kernel copies from those pages when libfuse splices the pipe into
// /dev/fuse, after the read operation has returned. So every piece's owner
// is kept until the reply has been sent (`sent`); a reply that failed and
// left bytes behind gets the pipe made anew (the bytes go with the old one)
// before the owners go. Between replies the pipe holds no owner: blocks go
// back to their pools from the request that sent them, never from the
// thread's end (libfuse cancels its threads when a session ends, and what a
// pool's users share must not depend on what runs after that).
//
// The pipe is grown with F_SETPIPE_SZ to hold a reply with the room that
// libfuse's own pipe needs for it (the reply header and a few pages more);
// where it cannot be grown that far, `prepare` says no and the reply is
// copied as before.
//
// Threads: one per thread (`forThisThread`), used by that thread only.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class SplicePipe {
 public:
  // The calling thread's pipe, made on first use and closed when the
  // thread ends.
  static SplicePipe& forThisThread();
  // The largest reply, in whole pages, that a pipe grown to the system's
  // limit for every user (fs.pipe-max-size) can hold.
  static std::size_t largestReply();

  SplicePipe() = default;
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Readies the pipe for a reply of up to `bytes`: lets go of what a last
  // reply still held (as `sent` does) and grows the pipe for this one. False
  // when it cannot be had that large.
  bool prepare(std::size_t bytes);
  // Puts the pieces into the pipe, in order, without copying them, and keeps
  // `owners` until the reply has been sent. False when not all of them went
  // in; the pipe is then made anew and holds nothing.
  bool load(const std::vector<iovec>& pieces, std::vector<std::shared_ptr<const void>> owners);
  // The reply has gone to the kernel, or failed to: the kernel copied what
  // it took, so the owners go now, after the bytes that nobody took (with
  // the pipe, which is made anew at the next reply).
  void sent();
  // The end that libfuse reads the reply from.
  int readEnd() const { return fds_[0]; }

  // Bytes in the pipe that nobody has taken yet.
  std::size_t pending() const;

 private:
  bool open();
  void close();

  int fds_[2] = {-1, -1};
  std::size_t capacity_ = 0;
  // The smallest size the pipe could not be grown to; larger ones are not
  // asked for again (the system's limit does not change under a mount).
  std::size_t refused_ = SIZE_MAX;
  std::vector<std::shared_ptr<const void>> held_;
};
