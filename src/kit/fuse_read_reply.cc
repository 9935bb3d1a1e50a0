#include "kit/fuse_read_reply.h"

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "core/stats_registry.h"
#include "kit/splice_pipe.h"

namespace {

std::atomic<bool> kernelSplices{false};

// Replies that went out of the pipe, and the blocks in them that readers
// handed over instead of copying.
Counter& splicedReplies() {
  static Counter& counter = StatsRegistry::instance().getCounter("FuseKit.read-replies.spliced");
  return counter;
}
Counter& blocksByReference() {
  static Counter& counter =
      StatsRegistry::instance().getCounter("FuseKit.read-blocks.by-reference");
  return counter;
}

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The request's buffer while the pipe refers to its pages.
struct HeldBuffer {
  explicit HeldBuffer(std::uint8_t* bytes) : bytes(bytes) {}
  ~HeldBuffer() { std::free(bytes); }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  std::uint8_t* bytes;
};

fuse_bufvec* newBufvec(std::size_t bytes) {
  auto* reply = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (reply == nullptr) {
    throw std::bad_alloc();
  }
  *reply = FUSE_BUFVEC_INIT(bytes);
  return reply;
}

}  // namespace

void FuseReadReply::setKernelTakesSplices(bool splices) { kernelSplices.store(splices); }

bool FuseReadReply::kernelTakesSplices() { return kernelSplices.load(); }

FuseReadReply::FuseReadReply(std::size_t size) : size_(size), buffer_(nullptr) {
  // Not page-aligned on purpose: the allocator serves a buffer of the same
  // size from its heap again only when it is asked the way libfuse asks
  // (posix_memalign of a request's size maps and unmaps memory anew for every
  // request). An unaligned piece costs the pipe one page more.
  buffer_ = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1)));
  if (buffer_ == nullptr) {
    throw std::bad_alloc();
  }
  if (size >= 2 * pageSize() && kernelTakesSplices() && SplicePipe::forThisThread().prepare(size)) {
    scope_.emplace(buffer_, size_);
  }
}

FuseReadReply::~FuseReadReply() {
  scope_.reset();
  std::free(buffer_);
}

fuse_bufvec* FuseReadReply::release(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  fuse_bufvec* reply = nullptr;
  if (scope_ && bytes >= 2 * pageSize()) {
    reply = fromPipe(bytes);
  }
  if (reply == nullptr) {
    if (scope_) {
      scope_->references().materialize();
    }
    reply = newBufvec(bytes);
    reply->buf[0].mem = buffer_;
    buffer_ = nullptr;
  }
  scope_.reset();
  return reply;
}

int FuseReadReply::send(fuse_req* request, std::size_t bytes) {
  fuse_bufvec* reply = release(bytes);
  int result = fuse_reply_data(request, reply, FUSE_BUF_SPLICE_MOVE);
  if ((reply->buf[0].flags & FUSE_BUF_IS_FD) != 0) {
    // libfuse has moved the reply out of the pipe, into /dev/fuse (whose
    // write copies the pages) or into memory, or has dropped its own pipe
    // after a failure: nothing refers to the reply's pages any more but what
    // may be left in ours.
    SplicePipe::forThisThread().sent();
  } else {
    std::free(reply->buf[0].mem);
  }
  std::free(reply);
  return result;
}

fuse_bufvec* FuseReadReply::fromPipe(std::size_t bytes) {
  ReadReferences& references = scope_->references();
  fuse_bufvec* reply = newBufvec(bytes);
  auto held = std::make_shared<HeldBuffer>(buffer_);
  buffer_ = nullptr;
  std::vector<iovec> pieces;
  std::vector<std::shared_ptr<const void>> owners{held};
  std::size_t at = 0;
  std::size_t byReference = 0;
  const auto bufferPiece = [&](std::size_t end) {
    if (end > at) {
      pieces.push_back(iovec{held->bytes + at, end - at});
    }
  };
  for (const ReadReferences::Span& span : references.spans()) {
    if (span.offset >= bytes) {
      break;
    }
    bufferPiece(span.offset);
    const std::size_t size = std::min(span.size, bytes - span.offset);
    pieces.push_back(iovec{const_cast<std::uint8_t*>(span.data), size});
    if (span.owner != nullptr) {
      owners.push_back(span.owner);
    }
    at = span.offset + size;
    ++byReference;
  }
  bufferPiece(bytes);

  if (!SplicePipe::forThisThread().load(pieces, std::move(owners))) {
    // Nobody else refers to the buffer now: it goes back to being the reply's.
    buffer_ = std::exchange(held->bytes, nullptr);
    std::free(reply);
    return nullptr;
  }
  reply->buf[0].flags = FUSE_BUF_IS_FD;
  reply->buf[0].fd = SplicePipe::forThisThread().readEnd();
  splicedReplies().increment();
  blocksByReference().add(static_cast<std::int64_t>(byReference));
  return reply;
}
