// A passthrough FUSE file system: every request goes to the same path under a
// source directory. The mount benchmarks' yardstick, mounted with the FUSE
// backend's settings (use_ino; names, attributes and data not cached by the
// kernel; 1 MiB read and write requests; a multi-threaded loop of up to 64
// threads) on libfuse 3's high-level API (the backend serves the low-level
// one, as the benchmark's passthrough_ll does), so that a comparison shows
// what the volume adds and not what FUSE costs.
//
// Mounts in the constructor (std::runtime_error when it cannot) and unmounts
// in the destructor, which waits for the loop thread. The request callbacks
// run on libfuse's threads and keep no state beyond the descriptors they
// hand the kernel as file handles.

#pragma once

#include <string>
#include <thread>

struct fuse;

class PassthroughFs {
 public:
  static constexpr unsigned kMaxRequestBytes = 1 << 20;
  static constexpr unsigned kMaxLoopThreads = 64;

  PassthroughFs(std::string source, std::string mountPath);
  ~PassthroughFs();
  PassthroughFs(const PassthroughFs&) = delete;
  PassthroughFs& operator=(const PassthroughFs&) = delete;

  const std::string& source() const { return source_; }

 private:
  const std::string source_;
  const std::string mountPath_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
};
