// A master that stops answering for a while, several times, while a program
// writes through a real mount: the test cluster runs in a process of its own
// and is frozen (SIGSTOP) and let go (SIGCONT) as a whole, for longer than
// the client's time-outs; a writer process keeps writing meanwhile; then
// every file whose writer was told of no failure is read on a fresh mount
// and must be whole, and the client must have lost nothing.
//
// The writer is a child process that lives on memory mapped before it was
// forked (its results, the stop flag): it only makes system calls and
// arithmetic, as a child of a threaded process must.
//
// `NamespacePause` freezes the cluster the same way while threads of the
// test make, move and remove names that nobody else touches: a request lost
// with its connection is sent again, and the master may carry out the lost
// attempt as well, so every call must still answer what it did, and a fresh
// mount must show exactly the names the calls left.

#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/cluster_process.h"
#include "support/mounted_client/mounted_client.h"

namespace master_pause {

enum class Writes {
  kSmallFilesClosed,  // a new small file at a time, written and closed
  kSmallFilesSynced,  // the same with an fsync before each close
  kOneLargeFile,      // one file of `largeFileMiB`, written in 1 MiB pieces;
                      // a piece refused is written again, and a failed
                      // close leaves the file to be checked all the same
};

struct PauseRow {
  const char* name;
  Writes writes;
  int stops;
  std::chrono::milliseconds pause;
  std::vector<std::string> clientArguments;
  unsigned largeFileMiB = 0;
};

inline void PrintTo(const PauseRow& row, std::ostream* out) { *out << row.name; }

// Byte `offset` of file `index`: differs from file to file and from place
// to place, so that a piece of another file or another offset shows.
inline std::uint8_t patternByte(std::uint32_t index, std::uint64_t offset) {
  const std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::uint8_t>(x >> 56);
}

// Small files are 1 byte to about 70 KiB long: one block, a partial one or
// a little more.
inline std::size_t smallFileLength(std::uint32_t index) {
  return 1 + (static_cast<std::size_t>(index) * 7919) % 70'000;
}

inline std::string expectedContent(std::uint32_t index, std::size_t length) {
  std::string content(length, '\0');
  for (std::size_t i = 0; i < length; ++i) content[i] = static_cast<char>(patternByte(index, i));
  return content;
}

// Shared with the writer process.
struct WriterState {
  static constexpr std::uint32_t kMaxFiles = 200'000;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> files{0};  // files attempted
  std::atomic<std::uint32_t> written{0};  // files whose every call succeeded
  std::atomic<std::uint64_t> bytes{0};  // written so far, in all
  std::atomic<std::uint32_t> refusedPieces{0};  // of the large file, written again
  std::atomic<std::uint32_t> failedCloses{0};
  // Per file: 0 while unfinished, 1 when every call succeeded, 2 when one
  // failed.
  std::atomic<std::uint8_t> result[kMaxFiles];
};

// The path of file `index` below `folder` (NUL-terminated) in `buffer`.
inline void pathOf(const char* folder, std::uint32_t index, char* buffer) {
  std::size_t at = 0;
  for (const char* c = folder; *c != '\0'; ++c) buffer[at++] = *c;
  const char prefix[] = "/f";
  for (const char* c = prefix; *c != '\0'; ++c) buffer[at++] = *c;
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index != 0);
  while (count > 0) buffer[at++] = digits[--count];
  buffer[at] = '\0';
}

// The writer's body in the child process.
inline void writeFiles(WriterState& state, const char* folder, Writes writes, unsigned largeMiB,
                       std::uint8_t* buffer) {
  const bool large = writes == Writes::kOneLargeFile;
  for (std::uint32_t index = 0; index < WriterState::kMaxFiles && !state.stop.load(); ++index) {
    if (large && index > 0) break;
    char path[4096];
    pathOf(folder, index, path);
    state.files.store(index + 1);
    const std::uint64_t length =
        large ? static_cast<std::uint64_t>(largeMiB) << 20 : smallFileLength(index);
    bool ok = true;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = fd >= 0;
    for (std::uint64_t offset = 0; ok && offset < length;) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 1 << 20));
      for (std::size_t i = 0; i < piece; ++i) buffer[i] = patternByte(index, offset + i);
      const ssize_t wrote = ::pwrite(fd, buffer, piece, static_cast<off_t>(offset));
      if (wrote != static_cast<ssize_t>(piece) && large && !state.stop.load()) {
        // A write refused for want of room while the master was away is
        // written again, as a program that keeps its file would; what was
        // taken before must stay.
        state.refusedPieces.fetch_add(1);
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      ok = wrote == static_cast<ssize_t>(piece);
      offset += piece;
      state.bytes.fetch_add(piece);
    }
    if (ok && writes == Writes::kSmallFilesSynced) ok = ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) {
      // The large file's close may fail where the master's answer to it
      // took longer than request-timeout; what its writes gave must still
      // reach the cluster.
      state.failedCloses.fetch_add(1);
      ok = ok && large;
    }
    state.result[index].store(ok ? 1 : 2);
    if (ok) {
      state.written.fetch_add(1);
    } else {
      // While the master does not answer, calls fail at once: a writer that
      // went on at that pace would only make names.
      const timespec pause{0, 50'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  state.done.store(true);
}

class MasterPause : public testing::TestWithParam<PauseRow> {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    void* shared = ::mmap(nullptr, sizeof(WriterState), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    state_ = new (shared) WriterState();
  }

  void TearDown() override {
    if (writer_ > 0) {
      state_->stop.store(true);
      cluster_.reset();
      ::waitpid(writer_, nullptr, 0);
    }
    if (state_ != nullptr) ::munmap(state_, sizeof(WriterState));
  }

  MountedClientOptions mountOptions(const PauseRow& row) {
    MountedClientOptions options;
    options.clusterProcess = cluster_.get();
    options.arguments = row.clientArguments;
    options.hangLimit = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::seconds(120) + row.stops * (row.pause + std::chrono::seconds(60)));
    return options;
  }

  // Waits until the writer wrote `more` further files (`more` MiB of one
  // large file), or ended.
  bool writerGoesOn(const PauseRow& row, std::uint32_t more) {
    const auto progress = [&]() -> std::uint64_t {
      return row.writes == Writes::kOneLargeFile ? state_->bytes.load() >> 20
                                                 : state_->written.load();
    };
    const std::uint64_t from = progress();
    return eventually([&] { return progress() >= from + more || state_->done.load(); },
                      std::chrono::seconds(120));
  }

  void run(const PauseRow& row) {
    cluster_ = std::make_unique<ClusterProcess>();
    auto client = std::make_unique<MountedClient>(mountOptions(row));
    const std::string folder = client->path("many");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::vector<std::uint8_t> buffer(1 << 20);
    writer_ = ::fork();
    ASSERT_GE(writer_, 0);
    if (writer_ == 0) {
      writeFiles(*state_, folder.c_str(), row.writes, row.largeFileMiB, buffer.data());
      ::_exit(0);
    }
    // The writer is well under way before each stop: 20 files, or 8 MiB of
    // the large file.
    const std::uint32_t between = row.writes == Writes::kOneLargeFile ? 8 : 20;
    ASSERT_TRUE(writerGoesOn(row, between));
    for (int stop = 0; stop < row.stops; ++stop) {
      cluster_->pause();
      std::this_thread::sleep_for(row.pause);
      cluster_->resume();
      ASSERT_TRUE(writerGoesOn(row, between)) << client->log();
    }
    if (row.writes == Writes::kOneLargeFile) {
      ASSERT_TRUE(eventually([&] { return state_->done.load(); }, std::chrono::seconds(300)));
    }
    state_->stop.store(true);
    int status = 0;
    ASSERT_EQ(::waitpid(writer_, &status, 0), writer_);
    writer_ = -1;
    ASSERT_TRUE(WIFEXITED(status));

    EXPECT_EQ(client->stop(SIGTERM), 0) << client->log();
    const std::string log = client->log();
    EXPECT_EQ(log.find("Data was permanently lost"), std::string::npos) << log;
    client.reset();

    MountedClient fresh(mountOptions(row));
    std::uint32_t whole = 0, failed = 0;
    for (std::uint32_t index = 0; index < state_->files.load(); ++index) {
      const std::uint8_t result = state_->result[index].load();
      if (result != 1) {
        failed += result == 2 ? 1 : 0;
        continue;
      }
      char path[4096];
      pathOf(fresh.path("many").c_str(), index, path);
      const std::size_t length = row.writes == Writes::kOneLargeFile
                                     ? static_cast<std::size_t>(row.largeFileMiB) << 20
                                     : smallFileLength(index);
      const std::string content = readAll(path);
      if (content == expectedContent(index, length)) {
        ++whole;
      } else {
        ADD_FAILURE() << "file " << index << " reads back " << content.size() << " bytes of "
                      << length << (content.size() == length ? ", not what was written" : "");
      }
    }
    std::cout << row.name << ": " << whole << " files whole, " << failed
              << " refused to their writer, of " << state_->files.load() << "; "
              << state_->refusedPieces.load() << " writes refused and made again, "
              << state_->failedCloses.load() << " closes failed\n";
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(fresh.stop(SIGTERM), 0) << fresh.log();
  }

  WriterState* state_ = nullptr;
  std::unique_ptr<ClusterProcess> cluster_;
  pid_t writer_ = -1;
};

struct NamespaceRow {
  const char* name;
  int threads;
  int stops;
  std::chrono::milliseconds pause;
};

inline void PrintTo(const NamespaceRow& row, std::ostream* out) { *out << row.name; }

// Round `round` of the calls in `folder`, which only one thread touches:
// creates "new" as cp does (O_CREAT | O_EXCL) and the directory "dir", moves
// the file into the directory and the directory to "kept<round>", then
// removes what the round before kept. After it the folder holds exactly
// "kept<round>/file". Empty, or the call that failed and its errno.
inline std::string namespaceRound(const std::string& folder, std::uint32_t round) {
  const auto failed = [](const std::string& call) { return call + ": " + std::strerror(errno); };
  const std::string made = folder + "/new";
  const std::string dir = folder + "/dir";
  const std::string kept = folder + "/kept" + std::to_string(round);
  const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return failed("create " + made);
  if (::close(fd) != 0) return failed("close " + made);
  if (::mkdir(dir.c_str(), 0755) != 0) return failed("mkdir " + dir);
  if (::rename(made.c_str(), (dir + "/file").c_str()) != 0) return failed("rename " + made);
  if (::rename(dir.c_str(), kept.c_str()) != 0) return failed("rename " + dir);
  if (round > 0) {
    const std::string last = folder + "/kept" + std::to_string(round - 1);
    if (::unlink((last + "/file").c_str()) != 0) return failed("unlink " + last + "/file");
    if (::rmdir(last.c_str()) != 0) return failed("rmdir " + last);
  }
  return {};
}

// The names in the directory at `path`, sorted.
inline std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class NamespacePause : public testing::TestWithParam<NamespaceRow> {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }

  void run(const NamespaceRow& row) {
    ClusterProcess cluster;
    MountedClientOptions options;
    options.clusterProcess = &cluster;
    options.hangLimit = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::seconds(120) + row.stops * (row.pause + std::chrono::seconds(60)));
    auto client = std::make_unique<MountedClient>(options);
    const auto folderOf = [](const MountedClient& mount, int thread) {
      return mount.path(std::string("t").append(std::to_string(thread)));
    };
    struct Calls {
      std::uint32_t rounds = 0;
      std::string failure;
    };
    std::vector<Calls> calls(static_cast<std::size_t>(row.threads));
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t) {
      ASSERT_EQ(::mkdir(folderOf(*client, t).c_str(), 0755), 0);
    }
    for (int t = 0; t < row.threads; ++t) {
      threads.emplace_back([&, t] {
        Calls& own = calls[static_cast<std::size_t>(t)];
        while (!stop.load()) {
          own.failure = namespaceRound(folderOf(*client, t), own.rounds);
          if (!own.failure.empty()) {
            own.failure = "round " + std::to_string(own.rounds) + ": " + own.failure;
            return;
          }
          ++own.rounds;
          rounds.fetch_add(1);
        }
      });
    }
    // The calls are well under way before each stop and after the last.
    const auto goOn = [&] {
      const std::uint32_t from = rounds.load();
      return eventually([&] { return rounds.load() >= from + 20; }, std::chrono::seconds(120));
    };
    bool wentOn = goOn();
    for (int stopped = 0; wentOn && stopped < row.stops; ++stopped) {
      cluster.pause();
      std::this_thread::sleep_for(row.pause);
      cluster.resume();
      wentOn = goOn();
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(wentOn) << client->log();
    for (int t = 0; t < row.threads; ++t) {
      EXPECT_EQ(calls[static_cast<std::size_t>(t)].failure, "") << "thread " << t;
    }
    EXPECT_EQ(client->stop(SIGTERM), 0) << client->log();
    client.reset();

    MountedClient fresh(options);
    for (int t = 0; t < row.threads; ++t) {
      const Calls& own = calls[static_cast<std::size_t>(t)];
      if (!own.failure.empty() || own.rounds == 0) continue;
      const std::string kept = "kept" + std::to_string(own.rounds - 1);
      EXPECT_EQ(namesIn(folderOf(fresh, t)), std::vector<std::string>{kept}) << "thread " << t;
      EXPECT_EQ(namesIn(folderOf(fresh, t) + "/" + kept), std::vector<std::string>{"file"})
          << "thread " << t;
    }
    std::cout << row.name << ": " << rounds.load() << " rounds of " << row.threads
              << " threads\n";
    EXPECT_EQ(fresh.stop(SIGTERM), 0) << fresh.log();
  }
};

}  // namespace master_pause
