// Through a mount, each target over its own tmpfs directory:
//   0 "passthrough_ll": libfuse's low-level passthrough example as Debian
//     ships its source, built next to this program with its default options
//     (names and attributes cached by the kernel for a second): the
//     reference, none of our code in it;
//   1 "passthrough": our own passthrough (bench/support), mounted the way
//     the kit's FUSE backend mounts;
//   2 "kit backend": the kit's FUSE backend over a volume whose events go to
//     a directory (what the backend adds);
//   3 "client": where the tests' peers are built, the client mounted against
//     the test cluster as vyr-minicluster runs it for scripts/run (its
//     defaults: 1 MiB chunks, two copies, the CRC of written data checked),
//     in this process.
// The figures: sequential write of a file in 1 MiB requests ended by fsync
// (as dd bs=1M conv=fsync); sequential read of it in 1 MiB requests, its
// pages dropped from the kernel's cache first, so that every byte comes
// through the file system; create, stat and unlink of many files in one
// directory; random 4 KiB reads with O_DIRECT by fio, one in flight from one
// job and 16 in flight from each of 4 jobs; 1, 2, 4 and 8 writers and
// readers side by side, each on a file of its own; stat of one cached file;
// the tools that walk trees, each on a mount made afresh (nothing of the tree
// in the kernel's caches nor in the file system's): `ls -l` of the files of
// one directory, `find -type f -size -1k` of a tree of many directories,
// `git status` of a clone of a few thousand files, and `rm -rf` of the tree.
// Beside the writes and reads, the CPU seconds per GiB of the file system's
// own process ("server CPU": the client, passthrough_ll, or this process
// for our passthrough and the kit) and, for the client, of the cluster (this
// process). For the client also the requests it sent to the master, per
// create, stat and unlink and per file of each walk of a tree, so that a
// change shows whether it saved requests or only time. The ratios of the
// medians to passthrough_ll and to our passthrough are printed at the end,
// and beside them the ceiling of the client's ratio for a random read at
// depth 1, a create and the removal of a tree's file: the ratio it would
// reach if only the network took time, from bare loopback round trips
// measured in the same run.
//
// Needs the right to mount FUSE (root, or fusermount3), and fio for the
// random reads, git for the clone. Run by hand:
//   build/release/bench/fuse_mount
// Sizes, from the environment: VYR_BENCH_FILE_MIB the sequential file (default
// 1024), VYR_BENCH_PARALLEL_MIB each side-by-side file (256), VYR_BENCH_FILES
// the files created and listed (10000), VYR_BENCH_TREE_FILES the files of the
// tree found and removed and of the clone (5000, in 100 directories),
// VYR_BENCH_RANDOM_SECONDS each fio run (5). A target that cannot be mounted is
// left out (passthrough_ll where the example source is not installed). Stopped
// by SIGINT, SIGTERM or SIGHUP, it still removes its mounts and folders.
//
// Every figure but the stat of one file is timed in a child process (this
// program again, with --io, or fio), as a user's program runs apart from the
// file system that serves it. Run in this process the figures would be
// skewed: a writer sharing the process with the passthrough's FUSE threads
// hands over to them without a switch of address space. Each write and read
// runs once untimed before the timed runs, so that they measure the steady
// state rather than the first touch of memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/text_conversion.h"
#include "kit/cbfs_connect.h"
#include "kit/driver_kit.h"
#include "kit/fuse_kit_backend.h"
#include "support/directory_volume.h"
#include "support/loopback_ping_pong.h"
#include "support/passthrough_fs.h"
#ifdef VYR_BENCH_WITH_CLIENT
#include "support/mounted_client/mounted_client.h"
#endif

namespace {

constexpr std::size_t kRequestBytes = 1 << 20;
constexpr std::int64_t kMasterAnswerBytes = 64;
constexpr std::int64_t kBlockAnswerBytes = 36 + 65536 + 21;
// The master answers that a create waits for one after the other: the lookup
// that finds no such name, the node's creation, its open, and at close the
// update of the open's access. The open's end at the master follows the
// program's close without being waited for.
constexpr int kMasterWaitsPerCreate = 4;
// The master answers that the removal of a file that the kernel has listed
// waits for: the open that claims the right to delete it against other
// clients' sharing, and the unlink. The release of that open follows the
// answer to the program.
constexpr int kMasterWaitsPerRemoval = 2;
constexpr std::size_t kTreeFolders = 100;
constexpr std::size_t kRandomReadBytes = 4096;

std::size_t fromEnvironment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::size_t fileBytes() { return fromEnvironment("VYR_BENCH_FILE_MIB", 1024) * kRequestBytes; }
std::size_t parallelBytes() {
  return fromEnvironment("VYR_BENCH_PARALLEL_MIB", 256) * kRequestBytes;
}
std::size_t fileCount() { return fromEnvironment("VYR_BENCH_FILES", 10000); }
std::size_t randomSeconds() { return fromEnvironment("VYR_BENCH_RANDOM_SECONDS", 5); }
std::size_t treeFiles() { return fromEnvironment("VYR_BENCH_TREE_FILES", 5000); }

// The master answers that the removal of one of the tree's files waits for on
// average. A removal drops what the client knew of every name that begins
// with the removed one, so the open of f10 to f19, removed after f1 as rm
// meets them in the listing, looks its name up at the master first.
double masterWaitsPerTreeRemoval() {
  const std::size_t perFolder = (treeFiles() + kTreeFolders - 1) / kTreeFolders;
  const std::size_t lookedUpAgain = perFolder > 10 ? perFolder - 10 : 0;
  return kMasterWaitsPerRemoval + static_cast<double>(lookedUpAgain) /
                                      static_cast<double>(std::max<std::size_t>(perFolder, 1));
}

// The kit over a directory volume, mounted.
class KitMount {
 public:
  KitMount(const std::string& source, const std::string& mountPath)
      : volume_(source), kit_(std::make_unique<FuseKitBackend>()) {
    kit_.Initialize(kProductName);
    kit_.setFileSystemName("VYR");
    kit_.setSectorSize(512);
    kit_.setEvents(volume_.events());
    kit_.createStorage();
    kit_.mountMedia(60000);
    kit_.addMountingPoint(toWide(mountPath + ";bench;VYR"), 0);
  }
  ~KitMount() {
    while (kit_.mountingPointCount() > 0) {
      kit_.deleteMountingPoint(0);
    }
    kit_.unmountMedia(false);
    kit_.deleteStorage(false);
  }

 private:
  DirectoryVolume volume_;
  CBFSConnect kit_;
};

// The device of a path, or 0 when it cannot be seen.
dev_t deviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// libfuse's passthrough_ll, built beside this program, mounted in a process
// of its own in the foreground with its default options. Throws when it is
// not built or does not mount within ten seconds; the destructor ends it
// (SIGTERM, on which it unmounts).
class ReferenceMount {
 public:
  ReferenceMount(const std::string& source, const std::string& mountPath) : mountPath_(mountPath) {
    std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "passthrough_ll";
    if (!std::filesystem::exists(program)) {
      throw std::runtime_error(program.string() + " is not built");
    }
    std::string name = program.string();
    std::string foreground = "-f";
    std::string dashO = "-o";
    std::string options = "source=" + source;
    std::string point = mountPath;
    char* argv[] = {name.data(),    foreground.data(), dashO.data(),
                    options.data(), point.data(),      nullptr};
    const dev_t before = deviceOf(mountPath);
    if (::posix_spawn(&pid_, name.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + name);
    }
    for (int tries = 0; deviceOf(mountPath) == before; ++tries) {
      int status = 0;
      if (tries == 1000 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        stop();
        throw std::runtime_error(name + " did not mount " + mountPath);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ReferenceMount() { stop(); }
  ReferenceMount(const ReferenceMount&) = delete;
  ReferenceMount& operator=(const ReferenceMount&) = delete;

  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    ::umount2(mountPath_.c_str(), MNT_DETACH);
  }

  std::string mountPath_;
  pid_t pid_ = -1;
};

enum Target { kReference, kPassthrough, kKit, kClient, kTargets };
const char* const kTargetNames[] = {"passthrough_ll", "passthrough", "kit backend", "client"};

// The mounts, each over its own tmpfs directory.
struct Mounts {
  std::filesystem::path root;
  // The tmpfs directories under the mounts but the client's.
  std::filesystem::path sources;
  std::unique_ptr<ReferenceMount> reference;
  std::unique_ptr<PassthroughFs> passthrough;
  std::unique_ptr<KitMount> kit;
#ifdef VYR_BENCH_WITH_CLIENT
  std::unique_ptr<MountedClient> client;
  // A second client of the same cluster, started afresh for each cold run.
  std::unique_ptr<MountedClient> coldClient;
#endif
};
Mounts* mounts = nullptr;

// The mount point of a target, or empty when it is not mounted.
std::string mountOf(int target) {
  switch (target) {
    case kReference:
      return mounts->reference ? (mounts->root / "passthrough_ll").string() : std::string();
    case kPassthrough:
      return (mounts->root / "passthrough").string();
    case kKit:
      return (mounts->root / "kit").string();
#ifdef VYR_BENCH_WITH_CLIENT
    case kClient:
      return mounts->client ? mounts->client->mountPoint() : std::string();
#endif
    default:
      return {};
  }
}

// A repetition that fails is left out of its figure's statistics, and the
// reason goes to the standard error (with the aggregates only, Google
// Benchmark shows no failed repetition beside the ones that did not fail).
// The library counts a repetition skipped before its loop as one of no
// iterations and one skipped inside the loop as one of all of them, and it
// stops the whole program with a failed check when the repetitions of a
// figure differ in their count: so one that fails in one repetition only
// (a child that fails on a loaded machine, a fresh mount that does not
// come up) must be skipped inside the loop, as `failInLoop` does, and
// `failBeforeLoop` enters the loop to do it.
void failInLoop(benchmark::State& state, const std::string& why) {
  std::fprintf(stderr, "fuse_mount: a repetition failed: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

void failBeforeLoop(benchmark::State& state, const std::string& why) {
  for (auto _ : state) {
    failInLoop(state, why);
    break;
  }
}

// The mount of the benchmark's target, or false after skipping the run.
bool mounted(benchmark::State& state, std::string& path, const std::string& name) {
  std::string mount = mountOf(static_cast<int>(state.range(0)));
  if (mount.empty()) {
    failBeforeLoop(state, std::string(kTargetNames[state.range(0)]) + " is not mounted");
    return false;
  }
  path = mount + "/" + name;
  return true;
}

void writeFile(const std::string& path, std::size_t bytes) {
  std::vector<char> block(kRequestBytes, 'v');
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + path);
  }
  for (std::size_t done = 0; done < bytes; done += kRequestBytes) {
    if (::write(fd, block.data(), kRequestBytes) != static_cast<ssize_t>(kRequestBytes)) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot sync " + path);
  }
  if (::close(fd) != 0) {
    throw std::runtime_error("cannot close " + path);
  }
}

// Reads the whole file in requests, its pages dropped from the kernel's
// cache first; throws when it cannot, or reads another size.
void readFile(const std::string& path, std::size_t bytes) {
  std::vector<char> buffer(kRequestBytes);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::size_t total = 0;
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), kRequestBytes)) > 0) {
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (got != 0 || total != bytes) {
    throw std::runtime_error("cannot read " + path);
  }
}

std::string numberedFile(const std::string& directory, std::size_t index) {
  return directory + "/f" + std::to_string(index);
}

void createFiles(const std::string& directory, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::open(numberedFile(directory, i).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ::close(fd) != 0) {
      throw std::runtime_error("cannot create " + numberedFile(directory, i));
    }
  }
}

void statFiles(const std::string& directory, std::size_t count) {
  struct stat st {};
  for (std::size_t i = 0; i < count; ++i) {
    if (::stat(numberedFile(directory, i).c_str(), &st) != 0) {
      throw std::runtime_error("cannot stat " + numberedFile(directory, i));
    }
  }
}

void unlinkFiles(const std::string& directory, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (::unlink(numberedFile(directory, i).c_str()) != 0) {
      throw std::runtime_error("cannot unlink " + numberedFile(directory, i));
    }
  }
}

// `treeFiles()` files spread over `kTreeFolders` directories made in
// `directory`, empty or each with a line of its own.
void makeTree(const std::string& directory, bool withContent) {
  const std::size_t files = treeFiles();
  const std::size_t perFolder = (files + kTreeFolders - 1) / kTreeFolders;
  for (std::size_t folder = 0, made = 0; made < files; ++folder) {
    const std::string path = directory + "/d" + std::to_string(folder);
    if (::mkdir(path.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make " + path);
    }
    for (std::size_t i = 0; i < perFolder && made < files; ++i, ++made) {
      const std::string file = numberedFile(path, i);
      const std::string line = file + "\n";
      int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0 ||
          (withContent && ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ||
          ::close(fd) != 0) {
        throw std::runtime_error("cannot create " + file);
      }
    }
  }
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The child's side of `--io <what> <path>`: does it and prints when it
// started and ended (the monotonic clock, shared by every process).
int ioChild(const std::string& what, const std::string& path) {
  using Work = void (*)(const std::string&);
  static const std::map<std::string, Work> works = {
      {"write", [](const std::string& p) { writeFile(p, fileBytes()); }},
      {"read", [](const std::string& p) { readFile(p, fileBytes()); }},
      {"write-part", [](const std::string& p) { writeFile(p, parallelBytes()); }},
      {"read-part", [](const std::string& p) { readFile(p, parallelBytes()); }},
      {"create", [](const std::string& p) { createFiles(p, fileCount()); }},
      {"stat", [](const std::string& p) { statFiles(p, fileCount()); }},
      {"unlink", [](const std::string& p) { unlinkFiles(p, fileCount()); }},
      {"tree", [](const std::string& p) { makeTree(p, false); }},
  };
  auto work = works.find(what);
  if (work == works.end()) {
    return 2;
  }
  const double start = monotonicSeconds();
  try {
    work->second(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuse_mount: %s\n", e.what());
    return 1;
  }
  std::printf("%.9f %.9f\n", start, monotonicSeconds());
  return 0;
}

// A program run with its standard output in a pipe (a name without a slash
// is looked for on the PATH); `finish` waits for it.
class Child {
 public:
  explicit Child(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
  }

  // Whether the program exited with 0; what it printed in `text`.
  bool finish(std::string& text) {
    char buffer[256];
    ssize_t got;
    while (output_ >= 0 && (got = ::read(output_, buffer, sizeof(buffer))) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    if (output_ >= 0) {
      ::close(output_);
    }
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// A child running `--io`.
class IoChild {
 public:
  IoChild(const std::string& what, const std::string& path)
      : child_({"/proc/self/exe", "--io", what, path}) {}

  // Whether the child succeeded, with when it started and ended its work.
  bool finish(double& start, double& end) {
    std::string text;
    return child_.finish(text) && std::sscanf(text.c_str(), "%lf %lf", &start, &end) == 2;
  }

 private:
  Child child_;
};

// Runs `--io <what> <path>` for each path side by side: the seconds from the
// first start to the last end, or a negative number when one failed.
double ioInChildren(const char* what, const std::vector<std::string>& paths) {
  std::vector<std::unique_ptr<IoChild>> children;
  for (const std::string& path : paths) {
    children.push_back(std::make_unique<IoChild>(what, path));
  }
  double first = 0, last = 0;
  bool ok = true;
  for (std::size_t i = 0; i < children.size(); ++i) {
    double start = 0, end = 0;
    if (!children[i]->finish(start, end)) {
      ok = false;
      continue;
    }
    first = i == 0 ? start : std::min(first, start);
    last = std::max(last, end);
  }
  return ok ? last - first : -1;
}

double ioInChild(const char* what, const std::string& path) { return ioInChildren(what, {path}); }

// Runs a program to its end, its output thrown away: the seconds it took, or
// a negative number when it failed.
double runProgram(std::vector<std::string> arguments) {
  const double start = monotonicSeconds();
  Child child(std::move(arguments));
  std::string output;
  const bool ran = child.finish(output);
  return ran ? monotonicSeconds() - start : -1;
}

// CPU seconds that the process `pid` has used so far; 0 when it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command, which is in brackets: utime and stime are
  // the 12th and 13th.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) {
      ticks += std::strtod(field.c_str(), nullptr);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's own threads so far.
double ownCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds so far of the process that serves the target's mount.
double serverCpuSeconds(int target) {
  if (target == kReference && mounts->reference) {
    return cpuSeconds(mounts->reference->pid());
  }
#ifdef VYR_BENCH_WITH_CLIENT
  if (target == kClient && mounts->client) {
    return cpuSeconds(mounts->client->pid());
  }
#endif
  return ownCpuSeconds();
}

// One untimed run, then the timed ones, each in child processes. With
// `cpu`, the CPU seconds per GiB of the mount's server, and for the client
// of the cluster in this process, are counted too.
void timeInChildren(benchmark::State& state, const char* what,
                    const std::vector<std::string>& paths, std::size_t bytesEach,
                    bool cpu = false) {
  const std::string failure = "cannot " + std::string(what) + " " + paths.front();
  if (ioInChildren(what, paths) < 0) {
    failBeforeLoop(state, failure);
    return;
  }
  const int target = static_cast<int>(state.range(0));
  double serverCpu = 0;
  double ownCpu = 0;
  for (auto _ : state) {
    const double serverBefore = serverCpuSeconds(target);
    const double ownBefore = ownCpuSeconds();
    const double seconds = ioInChildren(what, paths);
    if (seconds < 0) {
      failInLoop(state, failure);
      return;
    }
    state.SetIterationTime(seconds);
    serverCpu += serverCpuSeconds(target) - serverBefore;
    ownCpu += ownCpuSeconds() - ownBefore;
  }
  const double bytes = static_cast<double>(state.iterations() * bytesEach * paths.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (cpu) {
    const double gib = bytes / (1 << 30);
    state.counters["server CPU s/GiB"] = serverCpu / gib;
    if (target == kClient) {
      state.counters["cluster CPU s/GiB"] = ownCpu / gib;
    }
  }
}

void SequentialWrite(benchmark::State& state) {
  std::string path;
  if (!mounted(state, path, "written")) {
    return;
  }
  // The timed writes replace the file.
  timeInChildren(state, "write", {path}, fileBytes(), true);
  ::unlink(path.c_str());
}

void SequentialRead(benchmark::State& state) {
  std::string path;
  if (!mounted(state, path, "read")) {
    return;
  }
  timeInChildren(state, "read", {path}, fileBytes(), true);
}

// The files of `count` side-by-side writers or readers.
bool parallelFiles(benchmark::State& state, std::vector<std::string>& paths) {
  for (std::int64_t i = 0; i < state.range(1); ++i) {
    std::string path;
    if (!mounted(state, path, "parallel-" + std::to_string(i))) {
      return false;
    }
    paths.push_back(path);
  }
  return true;
}

void ParallelWrite(benchmark::State& state) {
  std::vector<std::string> paths;
  if (!parallelFiles(state, paths)) {
    return;
  }
  timeInChildren(state, "write-part", paths, parallelBytes());
  for (const std::string& path : paths) {
    ::unlink(path.c_str());
  }
}

void ParallelRead(benchmark::State& state) {
  std::vector<std::string> paths;
  if (!parallelFiles(state, paths)) {
    return;
  }
  if (ioInChildren("write-part", paths) < 0) {
    failBeforeLoop(state, "cannot write " + paths.front());
    return;
  }
  timeInChildren(state, "read-part", paths, parallelBytes());
  for (const std::string& path : paths) {
    ::unlink(path.c_str());
  }
}

// Random 4 KiB reads with O_DIRECT by fio for VYR_BENCH_RANDOM_SECONDS:
// range(1) in flight from each of range(2) jobs, on one file.
void RandomRead(benchmark::State& state) {
  std::string path;
  if (!mounted(state, path, "read")) {
    return;
  }
  const std::string seconds = std::to_string(randomSeconds());
  for (auto _ : state) {
    Child fio({"fio", "--name=random", "--filename=" + path, "--rw=randread",
               "--bs=" + std::to_string(kRandomReadBytes), "--direct=1", "--ioengine=libaio",
               "--iodepth=" + std::to_string(state.range(1)),
               "--numjobs=" + std::to_string(state.range(2)), "--time_based",
               "--runtime=" + seconds, "--group_reporting", "--randseed=85",
               "--output-format=terse"});
    std::string text;
    const bool ran = fio.finish(text);
    // The terse line: the read's kilobytes, bandwidth, operations per
    // second and milliseconds are its 6th to 9th fields.
    std::vector<std::string> fields;
    std::istringstream line(text);
    for (std::string field; std::getline(line, field, ';');) {
      fields.push_back(field);
    }
    if (!ran || fields.size() < 9) {
      failInLoop(state, "fio could not read " + path + " (is fio installed?)");
      return;
    }
    const double operationsPerSecond = std::strtod(fields[7].c_str(), nullptr);
    const double runSeconds = std::strtod(fields[8].c_str(), nullptr) / 1000;
    state.SetIterationTime(runSeconds);
    state.counters["reads"] += operationsPerSecond * runSeconds;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.counters["reads"].value));
}

// The requests that the client mounted at `mount` has sent to the master,
// from the statistics in its volume's root; -1 when it tells none.
double masterRequestsOf(const std::string& mount) {
  std::ifstream stats(mount + "/.-stats");
  for (std::string line; std::getline(stats, line);) {
    const std::string name = "  MasterConn.requests.total";
    if (line.size() > name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0) {
      return std::strtod(line.c_str(), nullptr);
    }
  }
  return -1;
}

// The same for the benchmark's target; -1 for a target other than the client.
double masterRequests(benchmark::State& state) {
  return state.range(0) == kClient ? masterRequestsOf(mountOf(kClient)) : -1;
}

// Creates the files in a fresh directory, stats and unlinks them, each step
// in a child of its own, and counts each step's operations per second; for
// the client also the master's requests per operation.
void CreateStatUnlink(benchmark::State& state) {
  std::string directory;
  if (!mounted(state, directory, "files")) {
    return;
  }
  const auto count = static_cast<double>(fileCount());
  const char* const steps[] = {"create", "stat", "unlink"};
  double rates[3] = {};
  double requests[3] = {};
  for (auto _ : state) {
    if (::mkdir(directory.c_str(), 0755) != 0) {
      failInLoop(state, "cannot make " + directory);
      return;
    }
    double total = 0;
    for (int step = 0; step < 3; ++step) {
      const double before = masterRequests(state);
      const double seconds = ioInChild(steps[step], directory);
      if (seconds < 0) {
        failInLoop(state, "cannot " + std::string(steps[step]) + " files in " + directory);
        return;
      }
      total += seconds;
      rates[step] += count / seconds;
      requests[step] += (masterRequests(state) - before) / count;
    }
    if (::rmdir(directory.c_str()) != 0) {
      failInLoop(state, "cannot remove " + directory);
      return;
    }
    state.SetIterationTime(total);
  }
  const auto iterations = static_cast<double>(state.iterations());
  for (int step = 0; step < 3; ++step) {
    state.counters[std::string(steps[step]) + "s/s"] = rates[step] / iterations;
    if (state.range(0) == kClient) {
      state.counters["master requests/" + std::string(steps[step])] = requests[step] / iterations;
    }
  }
}

// Mounts the target afresh, so that neither the kernel nor the file system
// holds anything of its files, and gives its mount point (the client's is a
// second client of the same cluster); empty when it is not mounted. Throws
// when it cannot mount it again.
std::string freshMount(int target) {
  const std::string mount = mountOf(target);
  if (mount.empty()) {
    return mount;
  }
  const std::string source = (mounts->sources / std::filesystem::path(mount).filename()).string();
  switch (target) {
    case kReference:
      mounts->reference.reset();
      mounts->reference = std::make_unique<ReferenceMount>(source, mount);
      break;
    case kPassthrough:
      mounts->passthrough.reset();
      mounts->passthrough = std::make_unique<PassthroughFs>(source, mount);
      break;
    case kKit:
      mounts->kit.reset();
      mounts->kit = std::make_unique<KitMount>(source, mount);
      break;
#ifdef VYR_BENCH_WITH_CLIENT
    case kClient: {
      mounts->coldClient.reset();
      MountedClientOptions options;
      options.sharedCluster = &mounts->client->cluster();
      options.hangLimit = std::chrono::hours(24);
      mounts->coldClient = std::make_unique<MountedClient>(options);
      return mounts->coldClient->mountPoint();
    }
#endif
    default:
      break;
  }
  return mount;
}

// Times `command` (for a mount point) on a fresh mount of the target, once
// untimed first, and counts `files` items a run. `prepare` makes what the
// command needs through the target's own mount: once, or before every run
// when `eachRun` (what a run uses up); it gives false when it cannot.
void timeOnFreshMount(
    benchmark::State& state, std::size_t files, bool eachRun,
    const std::function<bool(const std::string&)>& prepare,
    const std::function<std::vector<std::string>(const std::string&)>& command) {
  const int target = static_cast<int>(state.range(0));
  const std::string mount = mountOf(target);
  if (mount.empty()) {
    failBeforeLoop(state, std::string(kTargetNames[target]) + " is not mounted");
    return;
  }
  std::string failure;
  // The master requests of the last run, -1 when the target tells none.
  double lastRequests = -1;
  double requests = 0;
  const auto run = [&]() -> double {
    if (eachRun && !prepare(mount)) {
      failure = "cannot prepare the files in " + mount;
      return -1;
    }
    std::string fresh;
    try {
      fresh = freshMount(target);
    } catch (const std::exception& e) {
      failure = std::string("cannot mount again: ") + e.what();
      return -1;
    }
    if (fresh.empty()) {
      failure = "the target is not mounted";
      return -1;
    }
    const std::vector<std::string> arguments = command(fresh);
    const double before = target == kClient ? masterRequestsOf(fresh) : -1;
    const double seconds = runProgram(arguments);
    if (seconds < 0) {
      failure = "cannot run " + arguments.front() + " in " + fresh;
    }
    lastRequests = before < 0 ? -1 : masterRequestsOf(fresh) - before;
    return seconds;
  };
  if (!eachRun && !prepare(mount)) {
    failBeforeLoop(state, "cannot prepare the files in " + mount);
    return;
  }
  if (run() < 0) {
    failBeforeLoop(state, failure);
    return;
  }
  for (auto _ : state) {
    const double seconds = run();
    if (seconds < 0) {
      failInLoop(state, failure);
      return;
    }
    state.SetIterationTime(seconds);
    requests += lastRequests;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
  if (lastRequests >= 0) {
    state.counters["master requests/file"] =
        requests / static_cast<double>(state.iterations() * files);
  }
}

// Makes `name` in the mount with `--io <what>` unless an earlier run made it.
bool madeOnce(const std::string& mount, const std::string& name, const char* what) {
  const std::string path = mount + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return true;
  }
  return ::mkdir(path.c_str(), 0755) == 0 && ioInChild(what, path) >= 0;
}

// `ls -l` of the files of one directory.
void ListLong(benchmark::State& state) {
  timeOnFreshMount(
      state, fileCount(), false,
      [](const std::string& mount) { return madeOnce(mount, "flat", "create"); },
      [](const std::string& mount) {
        return std::vector<std::string>{"ls", "-l", mount + "/flat"};
      });
}

// `find` of the small files of a tree of many directories, as a build's or a
// search's walk does.
void FindFiles(benchmark::State& state) {
  timeOnFreshMount(
      state, treeFiles(), false,
      [](const std::string& mount) { return madeOnce(mount, "tree", "tree"); },
      [](const std::string& mount) {
        return std::vector<std::string>{"find", mount + "/tree", "-type", "f", "-size", "-1k"};
      });
}

// The repository that every target clones: a tree of small files in one
// commit, made once on tmpfs; empty when git cannot make it.
std::string gitTemplate() {
  static const std::string made = [] {
    const std::string repository = (mounts->sources / "git-template").string();
    try {
      std::filesystem::create_directories(repository);
      makeTree(repository, true);
    } catch (const std::exception&) {
      return std::string();
    }
    const bool committed =
        runProgram({"git", "-C", repository, "init", "-q"}) >= 0 &&
        runProgram({"git", "-C", repository, "add", "-A"}) >= 0 &&
        runProgram({"git", "-C", repository, "-c", "user.name=bench", "-c",
                    "user.email=bench@localhost", "commit", "-q", "-m", "tree"}) >= 0;
    return committed ? repository : std::string();
  }();
  return made;
}

// `git status` of a clone.
void GitStatus(benchmark::State& state) {
  timeOnFreshMount(
      state, treeFiles(), false,
      [](const std::string& mount) {
        const std::string checkout = mount + "/checkout";
        struct stat st {};
        if (::stat(checkout.c_str(), &st) == 0) {
          return true;
        }
        const std::string repository = gitTemplate();
        return !repository.empty() &&
               runProgram({"git", "clone", "-q", repository, checkout}) >= 0;
      },
      [](const std::string& mount) {
        return std::vector<std::string>{"git", "-C", mount + "/checkout", "status",
                                        "--porcelain"};
      });
}

// `rm -rf` of a tree of many directories, made again before each run under a
// name of its own: the mount that makes it may still hold the last one's name
// (for as long as it keeps names) after the fresh mount removed it.
void RemoveTree(benchmark::State& state) {
  static int made = 0;
  timeOnFreshMount(
      state, treeFiles(), true,
      [](const std::string& mount) {
        const std::string tree = mount + "/doomed-" + std::to_string(++made);
        return ::mkdir(tree.c_str(), 0755) == 0 && ioInChild("tree", tree) >= 0;
      },
      [](const std::string& mount) {
        return std::vector<std::string>{"rm", "-rf", mount + "/doomed-" + std::to_string(made)};
      });
}

void StatFile(benchmark::State& state) {
  std::string path;
  if (!mounted(state, path, "small")) {
    return;
  }
  struct stat st {};
  for (auto _ : state) {
    if (::stat(path.c_str(), &st) != 0) {
      failInLoop(state, "cannot stat " + path);
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// What the network alone costs on this machine, the floor under the client's
// figures: a 64-byte request answered with range(0) bytes by another thread
// over a loopback TCP connection, one at a time. 64 bytes stands for a master
// answer; 65,593 for a chunkserver's answer to a read of one block (the
// 36-byte head of its data, the 64 KiB block and the 21-byte status).
void LoopbackRoundTrip(benchmark::State& state) {
  LoopbackPingPong pingPong(64, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pingPong.roundTrip()) {
      failInLoop(state, "loopback connection lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void targets(benchmark::internal::Benchmark* benchmark) {
  for (int target = 0; target < kTargets; ++target) {
    benchmark->Arg(target);
  }
}

// The targets whose listings show their files: the kit's directory volume
// lists nothing.
void listingTargets(benchmark::internal::Benchmark* benchmark) {
  for (int target : {kReference, kPassthrough, kClient}) {
    benchmark->Arg(target);
  }
}

void targetsAndCounts(benchmark::internal::Benchmark* benchmark) {
  for (int target = 0; target < kTargets; ++target) {
    for (int count : {1, 2, 4, 8}) {
      benchmark->Args({target, count});
    }
  }
}

// Five repetitions of each, in random order across the mounts (so that a
// passing slow spell of the machine does not fall on one mount only); the
// ratios are those of the medians.
// Timed by the children, `iterations` times in each repetition.
void timedInChildren(benchmark::internal::Benchmark* benchmark, int iterations) {
  benchmark->Iterations(iterations)
      ->Repetitions(5)
      ->ReportAggregatesOnly()
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}

BENCHMARK(SequentialWrite)->Apply(targets)->Apply([](auto* b) { timedInChildren(b, 3); });
BENCHMARK(SequentialRead)->Apply(targets)->Apply([](auto* b) { timedInChildren(b, 3); });
BENCHMARK(ParallelWrite)->Apply(targetsAndCounts)->Apply([](auto* b) { timedInChildren(b, 1); });
BENCHMARK(ParallelRead)->Apply(targetsAndCounts)->Apply([](auto* b) { timedInChildren(b, 1); });
BENCHMARK(RandomRead)
    ->Apply([](auto* b) {
      for (int target = 0; target < kTargets; ++target) {
        b->Args({target, 1, 1})->Args({target, 16, 4});
      }
    }) -> Apply([](auto* b) { timedInChildren(b, 1); });
BENCHMARK(CreateStatUnlink)->Apply(targets)->Apply([](auto* b) { timedInChildren(b, 1); });
BENCHMARK(ListLong)->Apply(listingTargets)->Apply([](auto* b) { timedInChildren(b, 1); });
BENCHMARK(FindFiles)->Apply(listingTargets)->Apply([](auto* b) { timedInChildren(b, 1); });
// Our passthrough has no chmod, without which git cannot make a repository.
BENCHMARK(GitStatus)
    ->Arg(kReference)
    ->Arg(kClient)
    ->Apply([](auto* b) { timedInChildren(b, 1); });
BENCHMARK(RemoveTree)->Apply(listingTargets)->Apply([](auto* b) { timedInChildren(b, 1); });
BENCHMARK(StatFile)->Apply(targets)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(LoopbackRoundTrip)
    ->Arg(kMasterAnswerBytes)
    ->Arg(kBlockAnswerBytes)
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseRealTime();

// Keeps the median rates of each figure by target, to print the ratios at the
// end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") ||
          (run.run_type == Run::RT_Iteration && run.repetitions > 1)) {
        continue;
      }
      // The first argument is the target; the rest belongs to the figure.
      const std::string& args = run.run_name.args;
      if (run.run_name.function_name == "LoopbackRoundTrip") {
        roundTrips_[std::atoll(args.c_str())] = run.counters.at("items_per_second").value;
        continue;
      }
      const std::size_t slash = args.find('/');
      const int target = std::atoi(args.substr(0, slash).c_str());
      std::string figure = run.run_name.function_name;
      if (slash != std::string::npos) {
        figure.append("/").append(args, slash + 1);
      }
      for (const auto& [name, counter] : run.counters) {
        if (name == "bytes_per_second" || name == "items_per_second") {
          rates_[figure][target] = counter.value;
        } else if (name.size() > 2 && name.compare(name.size() - 2, 2, "/s") == 0) {
          rates_[figure + " " + name][target] = counter.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\n%-28s", "median ratio");
    for (int target = kPassthrough; target < kTargets; ++target) {
      std::printf(" %14s", kTargetNames[target]);
    }
    std::printf("   (to passthrough_ll; to passthrough)\n");
    for (const auto& [figure, rates] : rates_) {
      std::printf("%-28s", figure.c_str());
      for (int target = kPassthrough; target < kTargets; ++target) {
        std::string text = ratio(rates, target, kReference);
        if (target != kPassthrough) {
          text += "; " + ratio(rates, target, kPassthrough);
        }
        std::printf(" %14s", text.c_str());
      }
      std::printf("\n");
    }
    printCeilings();
  }

 private:
  // The ratio the client would reach if it and the test cluster took no time
  // of their own: passthrough_ll's time for the operation plus the loopback
  // round trips that the client must wait for in turn.
  void printCeilings() const {
    const auto rateOf = [this](const std::string& figure) {
      auto found = rates_.find(figure);
      if (found == rates_.end()) {
        return 0.0;
      }
      auto reference = found->second.find(kReference);
      return reference == found->second.end() ? 0.0 : reference->second;
    };
    const auto line = [this](const char* figure, double referenceRate, std::int64_t answerBytes,
                             double roundTrips) {
      auto found = roundTrips_.find(answerBytes);
      if (referenceRate <= 0 || found == roundTrips_.end() || found->second <= 0) {
        return;
      }
      const double alone = 1e6 / referenceRate;
      const double roundTrip = 1e6 / found->second;
      std::printf("%-28s %14.2f   (passthrough_ll %.1f us + %.2f x %.1f us for %lld bytes back)\n",
                  figure, alone / (alone + roundTrips * roundTrip), alone, roundTrips, roundTrip,
                  static_cast<long long>(answerBytes));
    };
    if (roundTrips_.empty()) {
      return;
    }
    std::printf("\n%-28s %14s   (the client's ratio if only the network took time)\n", "ceiling",
                "client");
    line("RandomRead/1/1", rateOf("RandomRead/1/1"), kBlockAnswerBytes, 1);
    line("CreateStatUnlink creates/s", rateOf("CreateStatUnlink creates/s"), kMasterAnswerBytes,
         kMasterWaitsPerCreate);
    line("RemoveTree", rateOf("RemoveTree"), kMasterAnswerBytes, masterWaitsPerTreeRemoval());
  }

  static std::string ratio(const std::map<int, double>& rates, int target, int base) {
    auto of = rates.find(target);
    auto to = rates.find(base);
    if (of == rates.end() || to == rates.end() || to->second <= 0) {
      return "-";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", of->second / to->second);
    return text;
  }

  std::map<std::string, std::map<int, double>> rates_;
  // Round trips per second by the bytes of the answer.
  std::map<std::int64_t, double> roundTrips_;
};

// A run stopped by SIGINT, SIGTERM or SIGHUP still ends its mounts, its
// passthrough_ll and its client, and removes its folders, which hold three
// copies of the read file in memory: the handler only wakes a thread that
// does that and exits. The benchmark's own threads may still be using the
// mounts then; their I/O fails, and nothing of theirs runs after the exit.
class Interruption {
 public:
  // Watches for the signals from now on; `tearDown` runs on the watching
  // thread when one comes.
  explicit Interruption(std::function<void()> tearDown) : tearDown_(std::move(tearDown)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      return;
    }
    watcher_ = std::thread([this] { watch(); });
    struct sigaction action {};
    action.sa_handler = [](int signal) {
      const auto byte = static_cast<char>(signal);
      [[maybe_unused]] ssize_t written = ::write(pipe_[1], &byte, 1);
    };
    ::sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      ::sigaction(signal, &action, nullptr);
    }
  }
  ~Interruption() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      ::signal(signal, SIG_DFL);
    }
    if (watcher_.joinable()) {
      const char stop = 0;
      [[maybe_unused]] ssize_t written = ::write(pipe_[1], &stop, 1);
      watcher_.join();
    }
  }
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

 private:
  void watch() {
    char signal = 0;
    while (::read(pipe_[0], &signal, 1) < 0 && errno == EINTR) {
    }
    if (signal == 0) {
      return;
    }
    std::fprintf(stderr, "fuse_mount: stopped by signal %d; removing the mounts\n", signal);
    tearDown_();
    ::_exit(128 + signal);
  }

  static inline int pipe_[2] = {-1, -1};
  std::function<void()> tearDown_;
  std::thread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--io") {
    return ioChild(argv[2], argv[3]);
  }
  std::vector<char*> arguments(argv, argv + argc);
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(argv + 1, argv + argc, [](const char* argument) {
        return std::string(argument).rfind("--benchmark_enable_random_interleaving", 0) == 0;
      })) {
    arguments.push_back(interleaving.data());
  }
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  char pattern[] = "/tmp/vyr-fuse-mount-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  const char* shm = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Mounts state;
  state.root = made;
  state.sources = std::filesystem::path(shm) / state.root.filename();
  const std::filesystem::path& sources = state.sources;
  std::optional<Interruption> interruption;
  interruption.emplace([&state, &sources] {
  // The children end on their own once told; nobody waits for them.
#ifdef VYR_BENCH_WITH_CLIENT
    if (state.coldClient && state.coldClient->pid() > 0) {
      ::kill(state.coldClient->pid(), SIGTERM);
      ::umount2(state.coldClient->mountPoint().c_str(), MNT_DETACH);
    }
    if (state.client && state.client->pid() > 0) {
      ::kill(state.client->pid(), SIGTERM);
      ::umount2(state.client->mountPoint().c_str(), MNT_DETACH);
    }
#endif
    if (state.reference) {
      ::kill(state.reference->pid(), SIGTERM);
    }
    for (const char* name : {"passthrough_ll", "passthrough", "kit"}) {
      ::umount2((state.root / name).c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    std::filesystem::remove_all(sources, ignored);
    std::filesystem::remove_all(state.root, ignored);
  });
  int exitCode = 0;
  try {
    for (const char* name : {"passthrough_ll", "passthrough", "kit"}) {
      std::filesystem::create_directories(sources / name);
      std::filesystem::create_directories(state.root / name);
      writeFile((sources / name / "read").string(), fileBytes());
      writeFile((sources / name / "small").string(), 4096);
    }
    try {
      state.reference = std::make_unique<ReferenceMount>((sources / "passthrough_ll").string(),
                                                         (state.root / "passthrough_ll").string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuse_mount: passthrough_ll is left out: %s\n", e.what());
    }
    state.passthrough = std::make_unique<PassthroughFs>((sources / "passthrough").string(),
                                                        (state.root / "passthrough").string());
    state.kit =
        std::make_unique<KitMount>((sources / "kit").string(), (state.root / "kit").string());
#ifdef VYR_BENCH_WITH_CLIENT
    try {
      MountedClientOptions options;
      // As vyr-minicluster runs it: the packets received are not recorded.
      options.cluster.record = false;
      // A whole run uses the mount for far longer than a test.
      options.hangLimit = std::chrono::hours(24);
      state.client = std::make_unique<MountedClient>(options);
      writeFile(state.client->path("read"), fileBytes());
      writeFile(state.client->path("small"), 4096);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuse_mount: the client is left out: %s\n", e.what());
      state.client.reset();
    }
#endif
    mounts = &state;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuse_mount: %s\n", e.what());
    exitCode = 1;
  }
  mounts = nullptr;
  interruption.reset();
#ifdef VYR_BENCH_WITH_CLIENT
  state.coldClient.reset();
  if (state.client) {
    state.client->stop(SIGTERM);
    state.client.reset();
  }
#endif
  state.kit.reset();
  state.passthrough.reset();
  state.reference.reset();
  std::error_code ignored;
  std::filesystem::remove_all(sources, ignored);
  std::filesystem::remove_all(state.root, ignored);
  benchmark::Shutdown();
  return exitCode;
}
