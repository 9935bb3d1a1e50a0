#include "kit/splice_pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

namespace {

// What libfuse's own pipe needs beyond the reply's data: the reply header
// and a page for each buffer it handles, as it sizes that pipe.
constexpr std::size_t kLibfuseRoomPages = 3;
constexpr std::size_t kReplyHeaderBytes = 16;

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Bytes that a pipe must hold for a reply of `bytes`.
std::size_t neededFor(std::size_t bytes) {
  const std::size_t page = pageSize();
  return (bytes + kReplyHeaderBytes + page - 1) / page * page + kLibfuseRoomPages * page;
}

}  // namespace

std::size_t SplicePipe::largestReply() {
  static const std::size_t largest = [] {
    // The size that anyone may grow a pipe to; 1 MiB where it cannot be read.
    std::size_t limit = 0;
    if (!(std::ifstream("/proc/sys/fs/pipe-max-size") >> limit) || limit == 0) {
      limit = 1 << 20;
    }
    const std::size_t page = pageSize();
    const std::size_t whole = limit / page * page;
    return whole > neededFor(0) ? whole - neededFor(0) : 0;
  }();
  return largest;
}

SplicePipe& SplicePipe::forThisThread() {
  thread_local SplicePipe pipe;
  return pipe;
}

SplicePipe::~SplicePipe() {
  // The pipe goes before what its pages belong to.
  close();
  held_.clear();
}

bool SplicePipe::open() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return false;
  }
  // The write end never waits: a reply that does not fit is copied instead.
  ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  capacity_ = static_cast<std::size_t>(std::max(::fcntl(fds_[0], F_GETPIPE_SZ), 0));
  return true;
}

void SplicePipe::close() {
  for (int& fd : fds_) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  capacity_ = 0;
}

std::size_t SplicePipe::pending() const {
  int bytes = 0;
  if (fds_[0] < 0 || ::ioctl(fds_[0], FIONREAD, &bytes) != 0) {
    return 0;
  }
  return static_cast<std::size_t>(bytes);
}

void SplicePipe::sent() {
  if (fds_[0] >= 0 && pending() != 0) {
    close();
  }
  held_.clear();
}

bool SplicePipe::prepare(std::size_t bytes) {
  sent();
  if (fds_[0] < 0 && !open()) {
    return false;
  }
  const std::size_t needed = neededFor(bytes);
  if (capacity_ >= needed) {
    return true;
  }
  if (needed >= refused_) {
    return false;
  }
  const int grown = ::fcntl(fds_[0], F_SETPIPE_SZ, static_cast<int>(needed));
  if (grown < 0) {
    refused_ = needed;
    return false;
  }
  capacity_ = static_cast<std::size_t>(grown);
  return true;
}

bool SplicePipe::load(const std::vector<iovec>& pieces,
                      std::vector<std::shared_ptr<const void>> owners) {
  held_ = std::move(owners);
  std::vector<iovec> rest(pieces);
  std::size_t first = 0;
  while (first < rest.size()) {
    const ssize_t moved =
        ::vmsplice(fds_[1], rest.data() + first, rest.size() - first, SPLICE_F_NONBLOCK);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved <= 0) {
      // Full before the end, or refused: what went in must not be sent.
      close();
      held_.clear();
      return false;
    }
    auto left = static_cast<std::size_t>(moved);
    while (first < rest.size() && left >= rest[first].iov_len) {
      left -= rest[first].iov_len;
      ++first;
    }
    if (left > 0) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return true;
}
