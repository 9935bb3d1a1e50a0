// A test cluster in a process of its own (the program vyr-minicluster, with
// a password login), so that a test can freeze all of it at once, as a
// master host that stops answering, and let it go on again.
//
//   ClusterProcess cluster;
//   MountedClientOptions options;
//   options.clusterProcess = &cluster;
//   MountedClient client(options);
//   cluster.pause();  ...  cluster.resume();
//
// The destructor lets a paused cluster go on and stops it. One test thread
// uses the object.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

class ClusterProcess {
 public:
  static constexpr const char* kUser = "vyr";

  // Starts the cluster on a port the system picks and waits until it serves;
  // throws std::runtime_error when it does not.
  ClusterProcess();
  ~ClusterProcess();
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }

  // SIGSTOP and SIGCONT to the whole cluster: master and chunkservers.
  void pause() const;
  void resume() const;

 private:
  // Ends the process and removes its files.
  void stop();

  std::filesystem::path directory_;
  std::string password_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};
