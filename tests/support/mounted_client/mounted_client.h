// The built client (the program vyr-client) mounted for real on a fresh
// temporary directory, against a minicluster that runs in the test's own
// process: tests act on the mount with ordinary system calls and check the
// cluster's side directly.
//
//   MountedClient client;                      // seeded cluster, mounted
//   std::ifstream in(client.path("welcome.txt"));
//   EXPECT_EQ(client.cluster().metadata()..., ...);
//   EXPECT_EQ(client.stop(SIGTERM), 0);        // or fusermount3 -u from outside
//
// The client runs in its own process group with its standard output and
// error in files of the temporary directory (`output()`, `log()`). It logs in
// with a user and a random password file, as the cluster demands.
//
// A test that waits on a hung mount would wait for ever: after `hangLimit`
// the connection is aborted (every waiting request fails) and the client is
// killed; `hung()` tells. The destructor stops a client still running
// (SIGTERM, then SIGKILL), removes a mount left behind and stops the cluster.
//
// Threads: one test thread uses the object; the watchdog thread only reads
// the client's process id and mount point, which do not change while it runs.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "support/minicluster/minicluster.h"
#include "support/mounted_client/cluster_process.h"

struct MountedClientOptions {
  MountedClientOptions() { cluster.seed = true; }
  MiniclusterOptions cluster;
  // A running cluster to mount instead of starting one (`cluster` is then
  // unused), such as another MountedClient's: a second mount of one
  // namespace. Its owner keeps it running until this client is destroyed.
  Minicluster* sharedCluster = nullptr;
  // Or a cluster in a process of its own (`cluster()` is then not to be used).
  const ClusterProcess* clusterProcess = nullptr;
  // Further options for the client, before the mount point.
  std::vector<std::string> arguments;
  // The client's descriptor limit (`ulimit -n`), soft and hard; 0: this
  // process's.
  unsigned descriptorLimit = 0;
  // How long the mount may take to appear.
  std::chrono::seconds mountLimit{60};
  // How long the whole test may use the mount before it counts as hung.
  std::chrono::seconds hangLimit{240};
};

class MountedClient {
 public:
  static constexpr const char* kUser = "vyr";

  // Starts the cluster (unless shared) and the client and waits until the client has
  // printed "Mount successful." and the mount shows in /proc/mounts; throws
  // std::runtime_error with the client's log when it does not get there.
  explicit MountedClient(MountedClientOptions options = {});
  ~MountedClient();
  MountedClient(const MountedClient&) = delete;
  MountedClient& operator=(const MountedClient&) = delete;

  // Why a mount cannot be tested here, or empty when it can: /dev/fuse must
  // open and the user must be allowed to mount (fusermount3 or root).
  static std::string unusableReason();

  const std::string& mountPoint() const { return mountPoint_; }
  // A path inside the mount; `name` without a leading "/".
  std::string path(const std::string& name) const { return mountPoint_ + "/" + name; }
  // The temporary directory (the client's working directory); the mount point
  // is its "mnt".
  const std::filesystem::path& directory() const { return directory_; }
  Minicluster& cluster() { return *cluster_; }
  pid_t pid() const { return pid_; }

  // The client's standard output and standard error so far.
  std::string output() const;
  std::string log() const;
  // The line of /proc/mounts for the mount point, or empty.
  std::string mountsLine() const;
  // A counter of the client's statistics, as its control file ".-stats" in
  // the mount's root shows it now; -1 when it shows none of that name.
  long long statistic(const std::string& name) const;

  // Unmounts from outside as a user would (`fusermount3 -u`); its exit code.
  int unmountFromOutside() const;
  // Sends `signal` (none with 0) and waits up to `limit` for the client to
  // end: its exit code, 128 + the signal that killed it, or -1 when it is
  // still running.
  int stop(int signal, std::chrono::seconds limit = std::chrono::seconds(60));
  bool running() const { return pid_ > 0; }
  // Whether the watchdog had to abort the mount.
  bool hung() const { return hung_.load(); }

 private:
  void spawnClient(const std::vector<std::string>& arguments, unsigned descriptorLimit);
  void waitForMount(std::chrono::seconds limit);
  // Aborts the mount's connection and detaches it, so nothing waits on it.
  void abortMount() const;
  void watch(std::chrono::seconds limit) EXCLUDES(watchMutex_);
  void cleanUp() EXCLUDES(watchMutex_);

  std::filesystem::path directory_;
  std::string mountPoint_;
  std::unique_ptr<Minicluster> ownedCluster_;
  Minicluster* cluster_ = nullptr;
  std::atomic<pid_t> pid_{-1};
  int exitCode_ = -1;
  std::atomic<bool> hung_{false};
  Mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchDone_ GUARDED_BY(watchMutex_) = false;
  std::thread watchdog_;
};
