// Runs the built program as a process and checks its streams and exit code.

#define FUSE_USE_VERSION 314

#include <arpa/inet.h>
#include <fcntl.h>
#include <fuse.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/version.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

// Runs the client binary as a child process and holds its exit code, standard output and standard
// error against exact expectations. Each test gets an Outcome from runProgram, and most turn the
// error stream into Lines with logLines before comparing. Two helpers prepare what the program
// meets: ListeningMaster holds a loopback socket that shows whether the program connected, and
// DeadMount leaves a FUSE mount whose process is gone. Both must exist before the program starts,
// and the socket is asked only after it has ended.
extern char** environ;

namespace {

using Lines = std::vector<std::string>;

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Starts the program as "vyr-client" with `words`, in `folder`, with an empty
// standard input, and collects both output streams until it exits.
Outcome runProgram(const std::vector<std::string>& words, const std::string& folder = ".") {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC closes the original pipe ends when the program is executed. The copies that dup2
  // puts on 1 and 2 lack the flag and stay open, so the program holds just those two.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The file actions run in the child, so the test's own working directory stays as it is. They
  // also run before the program is executed, so relative names among `words` resolve in `folder`,
  // and so would a relative VYR_CLIENT_PATH.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The entries point into `words`, which outlives the spawn; the closing null pointer marks the
  // end of the list.
  std::vector<char*> argv{const_cast<char*>("vyr-client")};
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, VYR_CLIENT_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome outcome;
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("cannot start " VYR_CLIENT_PATH);
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  // Both pipes are drained together: reading one to its end first could hang, with the program
  // blocked on the other, full pipe. `open` counts the pipes not yet at their end, which is
  // reached only because the parent closed its own write ends above.
  for (int open = 2; open > 0;) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, so the read below still happens and returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waiting comes after the draining, since a program with more output than a pipe holds could not
  // exit before it is read.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal is mapped as shells do it: SIGSEGV, 11, gives 139, which no test here takes
  // for the expected 0 or 1.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(Program, FailuresAreLoggedOnStandardErrorWithExitCodeOne) {
  TempDir dir;
  std::string missingLog = dir.path("no/such/folder/client.log");
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  // The second case has a host, a port and a mount point too, yet only the log file is reported;
  // in the last, the unknown option wins over --help.
  const Case cases[] = {
      {{}, "[CRITICAL] Uncaught exception: mount point argument not provided"},
      {{"--log-file", missingLog, "-H", "m", "-p", "x", "/mnt/vyr"},
       "[CRITICAL] Uncaught exception: could not open file '" + missingLog + "' for logging"},
      {{"--driver-info", "stray"},
       "[CRITICAL] Uncaught exception: superfluous arguments: stray ..."},
      {{"--help", "--no-such-option"},
       "[CRITICAL] Uncaught exception: --no-such-option is not a recognized option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Outcome outcome = runProgram(c.words);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(logLines(outcome.err), Lines{c.line});
  }
}

TEST(Program, AMountWithoutItsMasterFailsBeforeTheKitIsTouched) {
  TempDir dir;
  // Names under .invalid are reserved and never resolve, so the failure needs no real host.
  Outcome outcome = runProgram({"-H", "no-such-host.invalid", dir.root().string()});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.out, "");
  const Lines lines = logLines(outcome.err);
  ASSERT_FALSE(lines.empty()) << outcome.err;
  EXPECT_EQ(lines[0], "[CRITICAL] Uncaught exception: MasterClient::initializeSession failed");
}

// A local listening socket in place of the master, which tells whether
// anybody connected to it.
class ListeningMaster {
 public:
  ListeningMaster() {
    // Non-blocking, so that connectedTo returns at once when nobody has connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads it back
    // for port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ListeningMaster() { ::close(fd_); }
  ListeningMaster(const ListeningMaster&) = delete;
  ListeningMaster& operator=(const ListeningMaster&) = delete;

  std::string port() const { return std::to_string(port_); }
  // The kernel completes connections into the backlog without an accept, so one made during the
  // program's run is still found after its exit. Each call takes one connection off the queue.
  bool connectedTo() const {
    int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A FUSE mount on `path` whose process ended without unmounting, as a killed
// client leaves it: every access fails with ENOTCONN. Empty `reason` when it
// could not be made.
class DeadMount {
 public:
  explicit DeadMount(const std::string& path) : path_(path) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
      return;
    }
    // The child mounts but never serves requests. It leaves through _exit, so exit handlers and
    // buffered output copied from the test process do not run a second time.
    pid_t child = ::fork();
    if (child == 0) {
      char program[] = "dead-mount";
      char* argv[] = {program, nullptr};
      fuse_args args = FUSE_ARGS_INIT(1, argv);
      fuse_operations operations{};
      fuse* session = fuse_new(&args, &operations, sizeof operations, nullptr);
      // Gone at once: the kernel's end of the connection is closed with it.
      ::_exit(session != nullptr && fuse_mount(session, path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    struct stat info {};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      reason_ = "FUSE cannot be mounted here";
    } else if (::stat(path.c_str(), &info) == 0 || errno != ENOTCONN) {
      // Detached here because a set reason keeps the destructor from doing it.
      reason_ = "the ended FUSE mount did not read as dead";
      detach();
    }
  }
  ~DeadMount() {
    if (reason_.empty()) detach();
  }
  DeadMount(const DeadMount&) = delete;
  DeadMount& operator=(const DeadMount&) = delete;

  const std::string& unusableReason() const { return reason_; }

 private:
  void detach() {
    // The lazy detach works even while the mount is busy. umount2 needs privileges, so an ordinary
    // user falls back to fusermount3.
    if (::umount2(path_.c_str(), MNT_DETACH) != 0) {
      std::system(("fusermount3 -u -z '" + path_ + "'").c_str());
    }
  }

  std::string path_;
  // Empty means that the dead mount is in place and must be detached at the end.
  std::string reason_;
};

// The mount point is checked before the master is asked anything: one line
// naming it and what to do, exit code 1, no connection to the cluster.
TEST(Program, AMountPointThatCannotTakeTheMountIsRefusedBeforeTheClusterIsAsked) {
  TempDir dir;
  // Symbolic links are resolved because the expected lines contain this path, also for "missing/",
  // which the program completes from its working directory.
  const std::string root = std::filesystem::canonical(dir.root()).string();
  const std::string missing = root + "/missing";
  const std::string file = dir.write("file", "x");
  struct Case {
    std::string point;
    std::string line;
  };
  const Case cases[] = {
      {missing, "Mount point " + missing + " does not exist: create the directory (mkdir -p " +
                    missing + ") or name another one"},
      {"missing/", "Mount point " + missing + " does not exist: create the directory (mkdir -p " +
                       missing + ") or name another one"},
      {file, "Mount point " + file + " is not a directory: name an empty directory"},
      {"/proc", "Mount point /proc is mounted already: unmount it first (fusermount3 -u /proc) "
                "or name another directory"},
  };
  ListeningMaster master;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    Outcome outcome =
        runProgram({"-H", "127.0.0.1", "-P", master.port(), "-p", "pw", c.point}, root);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(logLines(outcome.err), Lines{"[CRITICAL] " + c.line});
    EXPECT_FALSE(master.connectedTo());
  }
}

TEST(Program, ADeadMountPointNamesTheCommandThatDetachesIt) {
  TempDir dir;
  const std::string point = std::filesystem::canonical(dir.root()).string() + "/mnt";
  std::filesystem::create_directory(point);
  // Declared after `dir`, so the mount is detached before the folder's destructor runs.
  DeadMount dead(point);
  if (!dead.unusableReason().empty()) {
    GTEST_SKIP() << dead.unusableReason();
  }
  ListeningMaster master;
  // A path below the mount is reported by its own name, but the command must name the mount point
  // itself.
  for (const std::string& named : {point, point + "/below"}) {
    SCOPED_TRACE(named);
    Outcome outcome = runProgram({"-H", "127.0.0.1", "-P", master.port(), "-p", "pw", named});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(logLines(outcome.err),
              Lines{"[CRITICAL] Mount point " + named +
                    " is on a dead mount (Transport endpoint is not connected) left by a client "
                    "that ended without unmounting: detach it with fusermount3 -u " + point});
    EXPECT_FALSE(master.connectedTo());
  }
}

TEST(Program, HelpGoesToStandardError) {
  for (const char* option : {"--help", "-h"}) {
    Outcome outcome = runProgram({option});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, fileContent(VYR_HELP_GOLDEN) + "\n");
  }
}

TEST(Program, VersionGoesToStandardOutputAndOpensNoLog) {
  TempDir dir;
  for (const char* option : {"--version", "-v"}) {
    // Relative names put any file the program opened into the empty folder, where is_empty would
    // notice it.
    Outcome outcome =
        runProgram({option, "--log-file=client.log", "--event-file=events"}, dir.root().string());
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, versionReport());
    // The test calls versionReport itself, so a line lost there would pass the comparison above;
    // the fixed count catches it.
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 6);
    EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
  }
}

TEST(Program, DriverInfoPrintsOneJsonObject) {
  Outcome outcome = runProgram({"--driver-info"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  nlohmann::json result = nlohmann::json::parse(outcome.out);
  ASSERT_TRUE(result.is_object());
  Lines lines = logLines(outcome.err);
  ASSERT_EQ(lines.size(), 1u);
  // Both answers are accepted, since the result depends on the machine. A missing key would be
  // added as null by this access and then show up in the last comparison.
  if (result["driver_installed"] == true) {
    EXPECT_EQ(result.size(), 3u);
    std::string version = result["driver_version"];
    bool running = result["service_running"];
    EXPECT_EQ(lines[0], "[INFO] Driver status: installed; version " + version + "; service " +
                            (running ? "running" : "not running"));
  } else {
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(lines[0], "[INFO] Driver status: not installed");
  }
  // Dumping the parsed object again pins the layout: sorted keys, an indent of four and one final
  // newline.
  EXPECT_EQ(outcome.out, result.dump(4) + "\n");
}

}  // namespace
