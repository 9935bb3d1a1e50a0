// Through a mount: sequential write and read of a 1 GiB file in 1 MiB
// requests, and stat of a file, each through the kit's FUSE backend (over a
// volume whose events go to a tmpfs directory) and through our passthrough
// FUSE file system over another tmpfs directory, mounted with the same
// libfuse options and thread count: the reference measured in the same run.
// The ratios of the backend to the passthrough are printed at the end.
//
// Needs the right to mount FUSE (root, or fusermount3). Run by hand:
//   build/release/bench/fuse_mount
// VYR_BENCH_FILE_MIB sets the file size (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

constexpr std::size_t kRequestBytes = 1 << 20;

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

// Both mounts, each over its own tmpfs directory.
struct Mounts {
  std::filesystem::path root;
  std::unique_ptr<PassthroughFs> passthrough;
  std::unique_ptr<KitMount> kit;
};
Mounts* mounts = nullptr;

std::string mountOf(int target) {
  return (mounts->root / (target == 0 ? "passthrough" : "kit")).string();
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

void SequentialWrite(benchmark::State& state) {
  std::string path = mountOf(static_cast<int>(state.range(0))) + "/written";
  for (auto _ : state) {
    try {
      writeFile(path, fileBytes());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes()));
}

void SequentialRead(benchmark::State& state) {
  std::string path = mountOf(static_cast<int>(state.range(0))) + "/read";
  std::vector<char> buffer(kRequestBytes);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t total = 0;
    ssize_t got = 0;
    while (fd >= 0 && (got = ::read(fd, buffer.data(), kRequestBytes)) > 0) {
      total += static_cast<std::size_t>(got);
    }
    if (fd < 0 || got < 0 || total != fileBytes()) {
      state.SkipWithError(("cannot read " + path).c_str());
      return;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes()));
}

void StatFile(benchmark::State& state) {
  std::string path = mountOf(static_cast<int>(state.range(0))) + "/small";
  struct stat st {};
  for (auto _ : state) {
    if (::stat(path.c_str(), &st) != 0) {
      state.SkipWithError(("cannot stat " + path).c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// 0: the passthrough, 1: the kit's backend.
BENCHMARK(SequentialWrite)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SequentialRead)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(StatFile)->Arg(0)->Arg(1)->UseRealTime();

// Keeps the rates of each run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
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
    for (const char* name : {"SequentialWrite", "SequentialRead", "StatFile"}) {
      auto reference = rates_.end();
      auto measured = rates_.end();
      for (auto run = rates_.begin(); run != rates_.end(); ++run) {
        if (run->first.rfind(std::string(name) + "/0/", 0) == 0) {
          reference = run;
        } else if (run->first.rfind(std::string(name) + "/1/", 0) == 0) {
          measured = run;
        }
      }
      if (reference != rates_.end() && measured != rates_.end() && reference->second > 0) {
        std::printf("%s: kit backend / passthrough = %.2f\n", name,
                    measured->second / reference->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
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
    mounts = &state;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuse_mount: %s\n", e.what());
    exitCode = 1;
  }
  mounts = nullptr;
  state.kit.reset();
  state.passthrough.reset();
  std::error_code ignored;
  std::filesystem::remove_all(sources, ignored);
  std::filesystem::remove_all(state.root, ignored);
  benchmark::Shutdown();
  return exitCode;
}
