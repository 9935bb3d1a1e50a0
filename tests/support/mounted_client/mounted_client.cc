/*
 * Runs the client program as a child on a temporary mount point, against a cluster that is shared,
 * in its own process, or owned by this object. The constructor writes the password file, spawns
 * the client, starts a watchdog thread and then polls until the mount is up. The client's standard
 * output and log go to files in the temporary directory, which are read back on request. Tear-down
 * goes in one order: client, watchdog, any mount left over, owned cluster, directory. The watchdog
 * and cleanUp() both fall back on abortMount() when the client does not end by itself.
 */
#include "support/mounted_client/mounted_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/file_contents.h"
#include "support/mounts_table.h"

extern char** environ;

namespace {

// util-linux's, in every Debian.
constexpr const char* kPrlimitPath = "/usr/bin/prlimit";

// Runs a program to its end with its output discarded; its exit code, or -1.
int runProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    // posix_spawnp wants char* but does not write to the strings. The pointers borrow from
    // arguments, which outlives the call.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The p variant looks the program up in PATH, so callers can pass a bare name such as
  // fusermount3.
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernel's number of the FUSE connection mounted on `path` (the minor
// device number in /proc/self/mountinfo), or -1.
long connectionOf(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  long found = -1;
  // The loop reads on after a match, so with several mounts stacked on the same path the last one
  // listed wins. A device field of "0:57" gives 57.
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    fields >> id >> parent >> device >> root >> target;
    std::size_t colon = device.find(':');
    if (target == path && colon != std::string::npos) {
      found = std::stol(device.substr(colon + 1));
    }
  }
  return found;
}

}  // namespace

// An empty string means that mounting can work. Root mounts directly and so needs no fusermount3;
// for other users it is run once, just to see that it starts and exits with 0.
std::string MountedClient::unusableReason() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  }
  ::close(fd);
  if (::geteuid() != 0 && runProgram({"fusermount3", "-V"}) != 0) {
    return "fusermount3 is not there to mount as a user";
  }
  return {};
}

MountedClient::MountedClient(MountedClientOptions options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vyr-mount-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot make a temporary directory: ") +
                             std::strerror(errno));
  }
  // The mount table lists resolved paths and connectionOf() compares them as text, so a symbolic
  // link in the temporary path must be resolved here.
  directory_ = std::filesystem::canonical(pattern);
  mountPoint_ = (directory_ / "mnt").string();
  std::filesystem::create_directory(mountPoint_);
  try {
    // A shared cluster demands the login its owner gave it.
    std::string password;
    // A shared cluster takes precedence over a cluster process if both are set; the choice of port
    // below follows the same order.
    if (options.sharedCluster != nullptr) {
      password = options.sharedCluster->options().password;
    } else if (options.clusterProcess != nullptr) {
      password = options.clusterProcess->password();
    } else {
      std::random_device random;
      for (int i = 0; i < 24; ++i) {
        password += static_cast<char>('a' + random() % 26);
      }
    }
    const std::filesystem::path passwordFile = directory_ / "password";
    int fd = ::open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 ||
        ::write(fd, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot write the password file");
    }
    ::close(fd);

    std::uint16_t port = 0;
    if (options.sharedCluster != nullptr) {
      cluster_ = options.sharedCluster;
    } else if (options.clusterProcess != nullptr) {
      port = options.clusterProcess->port();
    } else {
      options.cluster.user = kUser;
      options.cluster.password = password;
      ownedCluster_ = std::make_unique<Minicluster>(options.cluster);
      cluster_ = ownedCluster_.get();
    }

    // port is 0 unless a cluster process supplied it, and in that case this constructor has not
    // set cluster_, so the port must not be taken from there. The mount point goes last, after the
    // caller's extra arguments.
    std::vector<std::string> arguments{"-H",
                                       "127.0.0.1",
                                       "-P",
                                       std::to_string(port != 0 ? port : cluster_->port()),
                                       "-U",
                                       kUser,
                                       "--password-file=" + passwordFile.string()};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    arguments.push_back(mountPoint_);
    spawnClient(arguments, options.descriptorLimit);
    // Started once pid_ is set, so that the watchdog has a client to kill, and before
    // waitForMount(), so that a hang while mounting is caught as well.
    watchdog_ = std::thread([this, limit = options.hangLimit] { watch(limit); });
    waitForMount(options.mountLimit);
  } catch (...) {
    // The destructor does not run when the constructor throws. cleanUp() copes with whatever stage
    // was reached: no client, no watchdog or no owned cluster.
    cleanUp();
    throw;
  }
}

MountedClient::~MountedClient() { cleanUp(); }

void MountedClient::spawnClient(const std::vector<std::string>& arguments,
                                unsigned descriptorLimit) {
  // prlimit(1) sets the limit and becomes the client (same pid), so that the
  // client starts with it rather than having it changed under it.
  const std::string nofile = "--nofile=" + std::to_string(descriptorLimit) + ":" +
                             std::to_string(descriptorLimit);
  std::vector<char*> argv;
  // A limit of 0 leaves the inherited one alone. A limit of 256 gives "--nofile=256:256", the soft
  // and the hard limit together.
  if (descriptorLimit != 0) {
    argv = {const_cast<char*>(kPrlimitPath), const_cast<char*>(nofile.c_str()),
            const_cast<char*>("--")};
  }
  argv.push_back(const_cast<char*>(VYR_CLIENT_PATH));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const std::string out = (directory_ / "client.out").string();
  const std::string err = (directory_ / "client.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Relative paths used by the client resolve inside the temporary directory.
  posix_spawn_file_actions_addchdir_np(&actions, directory_.c_str());
  // Its own process group: signals meant for the test's group (a terminal's
  // Ctrl-C) do not reach it, and the test signals it alone.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  // Blocked and ignored signals are inherited across exec. The empty mask and the default actions
  // let SIGTERM reach the client even if the test's own process blocks or ignores it.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (error != 0) {
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                             std::strerror(error));
  }
  pid_ = pid;
}

void MountedClient::waitForMount(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Both are required: the client's own message and an entry in the mount table.
    if (output().find("Mount successful.") != std::string::npos && !mountsLine().empty()) {
      return;
    }
    // Signal 0 with a zero limit makes stop() a plain check: it sends nothing and gives -1 while
    // the client runs. If the client has ended, it is reaped and exitCode_ is set for the message.
    if (stop(0, std::chrono::seconds(0)) >= 0) {
      throw std::runtime_error("the client ended with " + std::to_string(exitCode_) +
                               " before mounting; its log:\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the client did not mount within " + std::to_string(limit.count()) +
                               " s; its log:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string MountedClient::output() const { return readAll(directory_ / "client.out"); }

std::string MountedClient::log() const { return readAll(directory_ / "client.log"); }

std::string MountedClient::mountsLine() const { return mountsLineOf(mountPoint_); }

long long MountedClient::statistic(const std::string& name) const {
  // Each line: the value right-aligned in 20 columns, two blanks, the name.
  constexpr std::size_t kValueColumns = 20;
  std::istringstream stats(readAll(path(".-stats")));
  for (std::string line; std::getline(stats, line);) {
    // The whole rest of the line must equal the name, so a longer name with the same beginning
    // does not match. With 18 blanks, "42", two blanks and the name, the first 20 columns convert
    // to 42.
    if (line.size() > kValueColumns && line.substr(kValueColumns) == "  " + name) {
      return std::stoll(line.substr(0, kValueColumns));
    }
  }
  return -1;
}

int MountedClient::unmountFromOutside() const {
  return runProgram({"fusermount3", "-u", mountPoint_});
}

// Returns the exit code, or 128 plus the signal number for a client killed by a signal, so 137 for
// SIGKILL. A result of -1 at the limit leaves pid_ set, so a further call can send a stronger
// signal and reap. Once the client is reaped, calls return the stored code.
int MountedClient::stop(int signal, std::chrono::seconds limit) {
  if (pid_ <= 0) {
    return exitCode_;
  }
  if (signal != 0) {
    ::kill(pid_, signal);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exitCode_;
    }
    // There is no such child left to wait for. pid_ is dropped so that no later signal goes to a
    // reused number.
    if (ended < 0 && errno != EINTR) {
      pid_ = -1;
      return exitCode_;
    }
    // Checked after waitpid, so even a zero limit looks at the client once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MountedClient::abortMount() const {
  // Looked up before unmounting, since the mount's entry in the table is the source of the number.
  // Aborting the connection makes pending requests fail, which frees callers blocked in the mount;
  // the lazy unmount then detaches it even if files are still open.
  long connection = connectionOf(mountPoint_);
  if (connection >= 0) {
    std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort") << "1";
  }
  if (::geteuid() == 0) {
    ::umount2(mountPoint_.c_str(), MNT_FORCE);
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
  } else {
    runProgram({"fusermount3", "-u", "-q", "-z", mountPoint_});
  }
}

void MountedClient::watch(std::chrono::seconds limit) {
  MutexLock lock(watchMutex_);
  // The limit covers the mount's whole life from here on, not a single stalled call. An absolute
  // deadline also means that a spurious wakeup does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!watchDone_) {
    // The wait releases the mutex, which lets cleanUp() set watchDone_. The flag is tested again
    // after a timeout because it may have been set just as the deadline passed.
    if (watchWake_.wait_until(lock.native(), deadline) == std::cv_status::timeout && !watchDone_) {
      std::cerr << "MountedClient: the mount hung for " << limit.count()
                << " s; aborting it and killing the client\n";
      hung_ = true;
      abortMount();
      // The client is only killed here, not reaped; pid_ stays set for stop() to collect the
      // status.
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
      }
      return;
    }
  }
}

void MountedClient::cleanUp() {
  // The watchdog still runs during this wait, so a hang while shutting down is also noticed. If
  // SIGTERM is not enough, the mount is aborted before SIGKILL so that requests stuck in it do not
  // hold up the end.
  if (pid_ > 0 && stop(SIGTERM) < 0) {
    std::cerr << "MountedClient: the client did not end on SIGTERM; killing it\n";
    abortMount();
    stop(SIGKILL);
  }
  if (watchdog_.joinable()) {
    {
      // Setting the flag under the mutex keeps the wakeup from falling between the watchdog's test
      // and its wait, which would leave join() waiting until the deadline.
      MutexLock lock(watchMutex_);
      watchDone_ = true;
    }
    watchWake_.notify_all();
    watchdog_.join();
  }
  // A killed client can leave its mount behind. It has to go before remove_all, which would
  // otherwise descend into it.
  if (!mountsLine().empty()) {
    abortMount();
  }
  // The cluster goes after the client that talks to it. A shared cluster or a cluster process is
  // left running for its owner.
  ownedCluster_.reset();
  // The error_code overload reports failure without throwing a filesystem error, which matters as
  // this runs in the destructor and in the constructor's catch block.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}
