#include "kit/fuse_device_io.h"

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/fuse_handle.h"
#include "kit/fuse_nodes.h"
#include "kit/fuse_operations.h"
#include "kit/fuse_record_locks.h"

namespace {

thread_local std::uint64_t lastTakingsBefore = 0;

void markReceived(FuseNodes& nodes, const void* buffer, ssize_t received);

// Waits until the session's device (non-blocking) holds a request or has
// failed: false, with errno, when the wait itself failed. Each thread waits
// through an epoll set of its own, which the device wakes exclusively: one
// waiting thread for each request. A thread that cannot have such a set
// (no descriptor left) polls the device instead, woken with every other
// one that does. The session's end cancels the threads in this wait
// (libfuse's loop keeps its threads until then: its idle limit is its
// thread limit), so a thread holds nothing here that others share.
class DeviceWait {
 public:
  static bool untilReadable(int fd) {
    thread_local DeviceWait wait;
    return wait.until(fd);
  }
  ~DeviceWait() { forget(); }

 private:
  bool until(int fd) {
    if (watched_ != fd) {
      forget();
      watch(fd);
    }
    if (watched_ != fd) {
      pollfd device{fd, POLLIN, 0};
      return ::poll(&device, 1, -1) >= 0;
    }
    epoll_event ready{};
    return ::epoll_wait(epoll_, &ready, 1, -1) >= 0;
  }
  void watch(int fd) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &wanted) == 0) {
      watched_ = fd;
    } else {
      forget();
    }
  }
  void forget() {
    if (epoll_ >= 0) {
      ::close(epoll_);
    }
    epoll_ = -1;
    watched_ = -1;
  }

  int epoll_ = -1;
  int watched_ = -1;
};

// Receives the session's next request (see the header).
ssize_t receive(int fd, void* buffer, size_t size, void* userdata) {
  auto& nodes = *static_cast<FuseNodes*>(userdata);
  for (;;) {
    if (!DeviceWait::untilReadable(fd)) {
      return -1;
    }
    const std::uint64_t taking = nodes.receipts().begin();
    const ssize_t received = ::read(fd, buffer, size);
    const int error = errno;
    if (received >= 0) {
      markReceived(nodes, buffer, received);
    }
    lastTakingsBefore = nodes.receipts().end(taking);
    // EAGAIN: another thread took the request that woke this one.
    if (received >= 0 || error != EAGAIN) {
      errno = error;
      return received;
    }
  }
}

// What a request does as it is taken, within its taking.
void markReceived(FuseNodes& nodes, const void* buffer, ssize_t received) {
  fuse_in_header header{};
  fuse_release_in release{};
  if (received >= static_cast<ssize_t>(sizeof header + sizeof release)) {
    std::memcpy(&header, buffer, sizeof header);
    if (header.opcode == FUSE_RELEASE) {
      std::memcpy(&release, static_cast<const char*>(buffer) + sizeof header, sizeof release);
      if (release.fh != 0) {
        nodes.operations().recordLocks().closing(
            reinterpret_cast<const FuseHandle*>(static_cast<std::uintptr_t>(release.fh)));
      }
    }
  }
}
ssize_t send(int fd, struct iovec* iov, int count, void*) { return ::writev(fd, iov, count); }
ssize_t spliceOut(int in, off_t* inOffset, int out, off_t* outOffset, size_t length,
                  unsigned int flags, void*) {
  return ::splice(in, inOffset, out, outOffset, length, flags);
}

}  // namespace

const fuse_custom_io& FuseDeviceIo::io() {
  static const fuse_custom_io io{send, receive, nullptr, spliceOut};
  return io;
}

std::uint64_t FuseDeviceIo::takingsBefore() { return lastTakingsBefore; }
