// Through a mount: sequential write and read of a 1 GiB file in 1 MiB
// requests, and stat of a file, each through our passthrough FUSE file system
// over a tmpfs directory (0, the reference measured in the same run), the
// kit's FUSE backend over a volume whose events go to another tmpfs
// directory (1: what the backend adds), and, where the tests' peers are
// built, the client mounted against an in-process minicluster with the
// chunkservers' CRC check off (2). Both our mounts use the backend's libfuse
// options and thread count. The ratios to the passthrough are printed at the
// end.
//
// Needs the right to mount FUSE (root, or fusermount3). Run by hand:
//   build/release/bench/fuse_mount
// VYR_BENCH_FILE_MIB sets the file size (default 1024), VYR_BENCH_CHUNK_BITS
// the cluster's chunk size (default 26: 64 MiB). Every mount writes the file
// once before the timed writes, and reads it once before the timed reads, so
// that they measure the steady state rather than the first touch of memory
// (the in-process chunkservers' for writes, the mount's for reads).
//
// The sequential writes and reads run in a child process (this program again,
// with --io), which times them itself, as a user's program runs apart from the
// file system that serves it. Run in this process they would be skewed both
// ways: a writer sharing the process with the passthrough's FUSE threads
// hands over to them without a switch of address space (costly in a VM: the
// passthrough then writes about 1.5 GB/s, against 1.0 GB/s from another
// process), and one sharing it with the minicluster's chunkservers is slowed
// by their work on its memory (the client then writes a fifth slower). The
// stat of a cached file runs in this process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "kit/cbfs_connect.h"
#include "kit/driver_kit.h"
#include "kit/fuse_kit_backend.h"
#include "support/directory_volume.h"
#include "support/passthrough_fs.h"
#ifdef VYR_BENCH_WITH_CLIENT
#include "support/mounted_client/mounted_client.h"
#endif

namespace {

constexpr std::size_t kRequestBytes = 1 << 20;

// The cluster's chunks are as large as a real cluster's (64 MiB) unless
// VYR_BENCH_CHUNK_BITS says otherwise (20: the minicluster's 1 MiB, where
// every request is a chunk of its own).
unsigned chunkSizeBits() {
  const char* bits = std::getenv("VYR_BENCH_CHUNK_BITS");
  return bits ? static_cast<unsigned>(std::strtoul(bits, nullptr, 10)) : 26;
}

std::size_t fileBytes() {
  const char* mib = std::getenv("VYR_BENCH_FILE_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) * kRequestBytes;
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

// The mounts: ours each over its own tmpfs directory.
struct Mounts {
  std::filesystem::path root;
  std::unique_ptr<PassthroughFs> passthrough;
  std::unique_ptr<KitMount> kit;
#ifdef VYR_BENCH_WITH_CLIENT
  std::unique_ptr<MountedClient> client;
#endif
};
Mounts* mounts = nullptr;

// The mount point of a target, or empty when it is not mounted.
std::string mountOf(int target) {
  switch (target) {
    case 0:
      return (mounts->root / "passthrough").string();
    case 1:
      return (mounts->root / "kit").string();
#ifdef VYR_BENCH_WITH_CLIENT
    case 2:
      return mounts->client ? mounts->client->mountPoint() : std::string();
#endif
    default:
      return {};
  }
}

// The mount of the benchmark's target, or false after skipping the run.
bool mounted(benchmark::State& state, std::string& path, const char* name) {
  std::string mount = mountOf(static_cast<int>(state.range(0)));
  if (mount.empty()) {
    state.SkipWithError("the client could not be mounted");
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
  if (::close(fd) != 0) {
    throw std::runtime_error("cannot close " + path);
  }
}

// Reads the whole file in requests; false when it cannot, or reads another size.
bool readFile(const std::string& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return false;
  }
  std::size_t total = 0;
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), kRequestBytes)) > 0) {
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return got == 0 && total == fileBytes();
}

// Runs `--io <what> <path>` in a child process: the seconds it took, or a
// negative number when it failed.
double ioInChild(const char* what, const std::string& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = "/proc/self/exe";
  std::string flag = "--io";
  std::string kind = what;
  std::string target = path;
  char* argv[] = {program.data(), flag.data(), kind.data(), target.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[64];
  ssize_t got;
  while ((got = ::read(out[0], buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || text.empty()) {
    return -1;
  }
  return std::strtod(text.c_str(), nullptr);
}

// The child's side: writes or reads the file and prints the seconds it took.
int ioChild(const std::string& what, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  try {
    if (what == "write") {
      writeFile(path, fileBytes());
    } else {
      std::vector<char> buffer(kRequestBytes);
      if (!readFile(path, buffer)) {
        return 1;
      }
    }
  } catch (const std::exception&) {
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.9f\n", took.count());
  return 0;
}

// One untimed run, then the timed ones, each in a child process.
void timeInChild(benchmark::State& state, const char* what, const std::string& path) {
  const std::string failure = "cannot " + std::string(what) + " " + path;
  if (ioInChild(what, path) < 0) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
    const double seconds = ioInChild(what, path);
    if (seconds < 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes()));
}

void SequentialWrite(benchmark::State& state) {
  std::string path;
  if (!mounted(state, path, "written")) {
    return;
  }
  // The untimed write first: the minicluster's chunkservers keep every block
  // in memory, and in a VM the first touch of fresh memory costs far more
  // than the write itself (about 120-200 us per 64 KiB). The timed writes
  // replace the file, whose memory is reused.
  timeInChild(state, "write", path);
  ::unlink(path.c_str());
}

void SequentialRead(benchmark::State& state) {
  std::string path;
  if (!mounted(state, path, "read")) {
    return;
  }
  // The untimed read first, as for the writes: the first read through a
  // mount touches memory that the later ones reuse (the client's first read
  // runs at a third of the speed of the next).
  timeInChild(state, "read", path);
}

void StatFile(benchmark::State& state) {
  std::string path;
  if (!mounted(state, path, "small")) {
    return;
  }
  struct stat st {};
  for (auto _ : state) {
    if (::stat(path.c_str(), &st) != 0) {
      state.SkipWithError(("cannot stat " + path).c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

#ifdef VYR_BENCH_WITH_CLIENT
constexpr int kTargets = 3;
#else
constexpr int kTargets = 2;
#endif

void targets(benchmark::internal::Benchmark* benchmark) {
  for (int target = 0; target < kTargets; ++target) {
    benchmark->Arg(target);
  }
}

// Five repetitions of each, in random order across the mounts (so that a
// passing slow spell of the machine does not fall on one mount only); the
// ratios are those of the medians.
BENCHMARK(SequentialWrite)
    ->Apply(targets)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(SequentialRead)
    ->Apply(targets)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(StatFile)->Apply(targets)->UseRealTime();

// Keeps the rates of each run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
        continue;
      }
      for (const char* counter : {"bytes_per_second", "items_per_second"}) {
        auto found = run.counters.find(counter);
        if (found != run.counters.end()) {
          rates_[run.benchmark_name()] = found->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    const char* targetNames[] = {"passthrough", "kit backend", "client"};
    for (const char* name : {"SequentialWrite", "SequentialRead", "StatFile"}) {
      std::map<int, double> rates;
      for (const auto& [run, rate] : rates_) {
        for (int target = 0; target < kTargets; ++target) {
          if (run.rfind(std::string(name) + "/" + std::to_string(target) + "/", 0) == 0) {
            rates[target] = rate;
          }
        }
      }
      for (int target = 1; target < kTargets; ++target) {
        if (rates.count(0) && rates.count(target) && rates[0] > 0) {
          std::printf("%s: %s / passthrough = %.2f\n", name, targetNames[target],
                      rates[target] / rates[0]);
        }
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--io") {
    return ioChild(argv[2], argv[3]);
  }
  // The fake chunkservers keep every block they are sent in memory of this
  // process. Memory given back by a truncated file stays for the next
  // iteration instead of being faulted in again page by page.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
  ::mallopt(M_TOP_PAD, 64 << 20);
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
  std::filesystem::path sources = std::filesystem::path(shm) / state.root.filename();
  int exitCode = 0;
  try {
    for (const char* name : {"passthrough", "kit"}) {
      std::filesystem::create_directories(sources / name);
      std::filesystem::create_directories(state.root / name);
      writeFile((sources / name / "read").string(), fileBytes());
      writeFile((sources / name / "small").string(), 4096);
    }
    state.passthrough = std::make_unique<PassthroughFs>((sources / "passthrough").string(),
                                                        (state.root / "passthrough").string());
    state.kit =
        std::make_unique<KitMount>((sources / "kit").string(), (state.root / "kit").string());
#ifdef VYR_BENCH_WITH_CLIENT
    try {
      MountedClientOptions options;
      // The cluster keeps only what the files need, and takes the data
      // without checking its CRC.
      options.cluster.record = false;
      options.cluster.chunkSizeBits = chunkSizeBits();
      state.client = std::make_unique<MountedClient>(options);
      for (std::size_t i = 0; i < state.client->cluster().chunkserverCount(); ++i) {
        state.client->cluster().chunkserver(i).setCheckWriteCrc(false);
      }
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
#ifdef VYR_BENCH_WITH_CLIENT
  if (state.client) {
    state.client->stop(SIGTERM);
    state.client.reset();
  }
#endif
  state.kit.reset();
  state.passthrough.reset();
  std::error_code ignored;
  std::filesystem::remove_all(sources, ignored);
  std::filesystem::remove_all(state.root, ignored);
  benchmark::Shutdown();
  return exitCode;
}
