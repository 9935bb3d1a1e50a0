// The reply of one FUSE read, sent with libfuse's `fuse_reply_data`.
//
// When the kernel takes spliced replies and the
// thread's `SplicePipe` can hold this one, the buffer is put under
// `ReadReferences` while the volume reads into it, so that readers may hand
// whole blocks over instead of copying them; the reply then goes out of the
// pipe: the blocks and the buffer's other bytes vmspliced in order, one
// copy (the kernel's) from the reader's block to the reading program. A
// reply shorter than two pages (which libfuse copies anyway), or one that
// does not get into the pipe, is sent from the buffer with every block
// copied in.
//
// Use on the thread that serves the request:
//
//   FuseReadReply reply(size);
//   ... the volume reads up to `size` bytes into reply.buffer() ...
//   reply.send(request, bytesRead);
//
// Threads: one object per request, on its thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/read_references.h"

struct fuse_bufvec;
struct fuse_req;

class FuseReadReply {
 public:
  // Whether the kernel takes spliced replies, as the mount's init found; for
  // every mount of the process alike (they share the kernel).
  static void setKernelTakesSplices(bool splices);
  static bool kernelTakesSplices();

  // Throws std::bad_alloc when no buffer can be had.
  explicit FuseReadReply(std::size_t size);
  ~FuseReadReply();
  FuseReadReply(const FuseReadReply&) = delete;
  FuseReadReply& operator=(const FuseReadReply&) = delete;

  std::uint8_t* buffer() const { return buffer_; }
  // Whether the reply may go out of the thread's pipe.
  bool spliceable() const { return scope_.has_value(); }

  // Sends the first `bytes` of the buffer as the request's reply; libfuse's
  // result. Throws std::bad_alloc.
  int send(fuse_req* request, std::size_t bytes);
  // The reply of the first `bytes` of the buffer, allocated with malloc: the
  // buffer's memory (which it takes over, to be freed with free()) or the
  // thread's pipe (whose `sent` lets go of the pieces once it has gone).
  // Throws std::bad_alloc.
  fuse_bufvec* release(std::size_t bytes);

 private:
  fuse_bufvec* fromPipe(std::size_t bytes);

  std::size_t size_;
  std::uint8_t* buffer_;
  std::optional<ReadReferences::Scope> scope_;
};
