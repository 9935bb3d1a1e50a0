/*
 * Starts a cluster program as a child with a generated login and waits until it reports its port.
 * The constructor writes the password to a file in a fresh temporary directory, spawns the program
 * with its standard output on a pipe, and reads that pipe for up to 30 seconds until the line with
 * the port is complete. After that, control passes by signals alone: stop and continue to freeze
 * and thaw the child, SIGTERM from the destructor to end it before the directory is removed.
 */
#include "support/mounted_client/cluster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kReadyPrefix = "minicluster: master 127.0.0.1:";

}  // namespace

ClusterProcess::ClusterProcess() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vyr-cluster-XXXXXX").string();
  // mkdtemp fills in the Xs in the string's own buffer, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot make a temporary directory: ") +
                             std::strerror(errno));
  }
  directory_ = pattern;
  std::random_device random;
  for (int i = 0; i < 24; ++i) password_ += static_cast<char>('a' + random() % 26);
  const std::string passwordFile = (directory_ / "password").string();
  const int fd = ::open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool written =
      fd >= 0 && ::write(fd, password_.data(), password_.size()) ==
                     static_cast<ssize_t>(password_.size());
  if (fd >= 0) ::close(fd);
  int out[2];
  // A constructor that throws gets no destructor call, so this branch and the ones below remove
  // the directory themselves, directly or through stop().
  if (!written || ::pipe2(out, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("cannot prepare the cluster's password and output");
  }

  std::vector<std::string> arguments{VYR_MINICLUSTER_PATH, "--user", kUser, "--password-file",
                                     passwordFile};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec, but the copy made at descriptor 1 is not, so the child keeps
  // just that one.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Its own process group, out of reach of signals meant for the test's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) {
    ::close(out[0]);
    std::filesystem::remove_all(directory_);
    throw std::runtime_error(std::string("cannot start vyr-minicluster: ") + std::strerror(error));
  }
  pid_ = pid;

  // Its last line of output before it serves names the port.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A read may end inside the number, as in "...:41" and then "234\n", so the prefix alone is not
  // enough: the newline after it must have arrived too.
  while (output.find(kReadyPrefix) == std::string::npos ||
         output.find('\n', output.find(kReadyPrefix)) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{out[0], POLLIN, 0};
    char buffer[256];
    ssize_t got = 0;
    // A passed deadline, a failed or interrupted poll, a read error and end of file all count as a
    // failed start.
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1 ||
        (got = ::read(out[0], buffer, sizeof buffer)) <= 0) {
      ::close(out[0]);
      stop();
      throw std::runtime_error("vyr-minicluster did not start; its output: " + output);
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  port_ = static_cast<std::uint16_t>(
      std::stoul(output.substr(output.find(kReadyPrefix) + std::strlen(kReadyPrefix))));
}

ClusterProcess::~ClusterProcess() { stop(); }

void ClusterProcess::stop() {
  // A process frozen by pause() would not act on SIGTERM until continued, hence SIGCONT first.
  // Clearing pid_ after the wait keeps a later call from signalling a reused pid.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void ClusterProcess::pause() const { ::kill(pid_, SIGSTOP); }

void ClusterProcess::resume() const { ::kill(pid_, SIGCONT); }
