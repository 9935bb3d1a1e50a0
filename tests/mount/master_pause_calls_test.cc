// Single calls on a real mount while the test cluster is frozen (SIGSTOP) for
// longer than the client's request time-out, and what they answer:
// - close(2) of a descriptor that wrote nothing, and of a duplicate that is
//   not the last, returns 0 at once: the master's record of the file's
//   access, which concerns no data, is sent without the close waiting;
// - reads through another descriptor of the file answer at once after such
//   a close, while that record waits for the master, and while an open of
//   the file waits for it and for the master;
// - writes fill the write buffers while the write-back cannot go on;
// - a write that finds the write buffers full takes what fits and answers
//   that count; the program writes the rest once the cluster is back, and
//   the file reads back whole on a fresh mount.
// The time-outs are scaled down (request-timeout 2 s) so that a case takes
// seconds.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mount/master_pause.h"
#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/cluster_process.h"
#include "support/mounted_client/mounted_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = 2s;

class MasterPauseCalls : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }

  MountedClientOptions options(std::vector<std::string> extra = {}) {
    MountedClientOptions options;
    options.clusterProcess = &cluster_;
    options.arguments = {"--request-timeout=2s", "--write-retry-timeout=60s"};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.hangLimit = std::chrono::seconds(120);
    return options;
  }

  ClusterProcess cluster_;
};

TEST_F(MasterPauseCalls, ACloseThatWroteNothingSucceedsWhileTheMasterIsAway) {
  MountedClient client(options());
  // Two files, so that each close is the first to change what this client
  // holds of its file: one descriptor of "alone.txt"; of "shared.txt" a
  // descriptor and its duplicate, which is closed first.
  struct Closed {
    const char* which;
    std::string name;
    int descriptor = -1;
  };
  std::vector<Closed> closes{{"a read-only descriptor", "alone.txt"},
                             {"a duplicate that is not the last", "shared.txt"},
                             {"the last of a duplicated one", "shared.txt"}};
  for (Closed& closed : closes) {
    const std::string path = client.path(closed.name);
    if (closed.name != "shared.txt" || closes[1].descriptor < 0) {
      writeAll(path, "what the readers read");
      closed.descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(closed.descriptor, 0) << std::strerror(errno);
      char buffer[64];
      ASSERT_EQ(::read(closed.descriptor, buffer, sizeof buffer), 21);
    } else {
      closed.descriptor = closes[1].descriptor;
      closes[1].descriptor = ::dup(closed.descriptor);
      ASSERT_GE(closes[1].descriptor, 0);
    }
  }

  cluster_.pause();
  // Past the time-out, so that the master's silence is what the closes meet.
  std::this_thread::sleep_for(kRequestTimeout + 500ms);
  for (const Closed& closed : closes) {
    const Clock::time_point start = Clock::now();
    const int result = ::close(closed.descriptor);
    const int error = errno;
    const auto took = Clock::now() - start;
    EXPECT_EQ(result, 0) << closed.which << ": " << std::strerror(error);
    // It does not wait for the master at all: a wait for it would last the
    // whole time-out.
    EXPECT_LT(took, kRequestTimeout) << closed.which;
  }
  cluster_.resume();

  // The files and the mount are as they were, once the client has its
  // session again.
  for (const char* name : {"alone.txt", "shared.txt"}) {
    EXPECT_TRUE(eventually([&] { return readAll(client.path(name)) == "what the readers read"; },
                           std::chrono::seconds(30)))
        << name;
  }
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
}

// A program reads a file in small pieces through an O_DIRECT descriptor,
// each read reaching the client, which answers it from the block it fetched
// for the first piece; another descriptor of the file, one that wrote, is
// closed meanwhile, and then another thread opens the file again. What the
// master must hear of that close waits for the master, the open waits for
// it and for the master's answer, and the reads must not wait behind
// either: with the cluster frozen they answer at once, before the close and
// after it, and while the open waits. The folders on the file's path are
// held open and listed, so that this mount hears of every change of the
// path and the open goes to the master without asking for the name first.
TEST_F(MasterPauseCalls, ReadsThroughAnotherDescriptorDoNotWaitBehindACloseOrAnOpen) {
  MountedClient client(options());
  ASSERT_EQ(::mkdir(client.path("watched").c_str(), 0755), 0) << std::strerror(errno);
  const std::string path = client.path("watched/held.bin");
  const std::string content = master_pause::expectedContent(3, 200'000);
  writeAll(path, content);
  const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  // Its data reached the cluster: the close has none to wait for.
  ASSERT_EQ(::pwrite(writer, content.data(), 4096, 0), 4096) << std::strerror(errno);
  ASSERT_EQ(::fsync(writer), 0) << std::strerror(errno);
  const int reader = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  constexpr std::size_t kPiece = 4096;
  void* memory = nullptr;
  ASSERT_EQ(::posix_memalign(&memory, kPiece, kPiece), 0);
  std::unique_ptr<void, void (*)(void*)> buffer(memory, std::free);
  // Each piece of the first block once: the client keeps a fetched block
  // until its last byte was read (or for 2 s).
  off_t next = 0;
  const auto readNext = [&] {
    const off_t offset = next;
    next += kPiece;
    return ::pread(reader, buffer.get(), kPiece, offset) == static_cast<ssize_t>(kPiece) &&
           std::memcmp(buffer.get(), content.data() + offset, kPiece) == 0;
  };
  ASSERT_TRUE(readNext());
  std::vector<std::unique_ptr<DIR, int (*)(DIR*)>> watching;
  for (const std::string& folder : {client.path(""), client.path("watched")}) {
    watching.emplace_back(::opendir(folder.c_str()), ::closedir);
    ASSERT_NE(watching.back(), nullptr) << folder << ": " << std::strerror(errno);
    while (::readdir(watching.back().get()) != nullptr) {
    }
  }

  cluster_.pause();
  // Well under the time-out that a wait for the master would last.
  constexpr auto kAtOnce = std::chrono::milliseconds(kRequestTimeout) / 4;
  const auto timed = [](const auto& call) {
    const Clock::time_point start = Clock::now();
    const bool ok = call();
    return std::make_pair(ok, Clock::now() - start);
  };
  const auto [readBefore, beforeTook] = timed(readNext);
  EXPECT_TRUE(readBefore) << std::strerror(errno);
  EXPECT_LT(beforeTook, kAtOnce);
  const auto [closed, closeTook] = timed([&] { return ::close(writer) == 0; });
  EXPECT_TRUE(closed) << std::strerror(errno);
  EXPECT_LT(closeTook, kAtOnce);
  for (int round = 0; round < 3; ++round) {
    const auto [read, took] = timed(readNext);
    EXPECT_TRUE(read) << "read " << round << " after the close: " << std::strerror(errno);
    EXPECT_LT(took, kAtOnce) << "read " << round << " after the close";
  }
  // It may open once the cluster is back, or give up before.
  int reopened = -1;
  std::atomic<bool> openReturned{false};
  std::thread opener([&] {
    reopened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    openReturned = true;
  });
  // Long enough for the open to reach the client and wait there.
  std::this_thread::sleep_for(200ms);
  for (int round = 0; round < 3; ++round) {
    const auto [read, took] = timed(readNext);
    EXPECT_TRUE(read) << "read " << round << " during the open: " << std::strerror(errno);
    EXPECT_LT(took, kAtOnce) << "read " << round << " during the open";
  }
  EXPECT_FALSE(openReturned) << "the open did not wait for the master";
  // What the master must hear of the close waited for it meanwhile and gave
  // up, or, where the kernel's release of the closed descriptor reached the
  // client only after the open had begun, waits behind the open, which gives
  // up: either way a call on the file waited for the master while the reads
  // ran. The file reads on once the cluster is back.
  const auto gaveUp = [&] {
    const std::string log = client.log();
    return log.find("Failed to send the access update of inode #") != std::string::npos ||
           log.find("DataService::open('/watched/held.bin') failed") != std::string::npos;
  };
  EXPECT_TRUE(eventually(gaveUp, 3 * kRequestTimeout)) << client.log();
  cluster_.resume();
  opener.join();
  if (reopened >= 0) {
    EXPECT_EQ(::close(reopened), 0) << std::strerror(errno);
  }

  EXPECT_TRUE(eventually([&] { return next = 0, readNext(); }, std::chrono::seconds(30)));
  EXPECT_EQ(::close(reader), 0) << std::strerror(errno);
  watching.clear();
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
}

// The write buffers have room, but the file's share of them is its
// admission window (4 MiB at first), and the write-back that would empty it
// waits for the master's chunk lock. Once the write-back has made no progress
// for the stall threshold, the file may fill the buffers: a pause shorter
// than the write-retry time costs the writes time, not EIO, even past the
// request time-out.
TEST_F(MasterPauseCalls, WritesDuringAPauseFillTheBuffersInsteadOfFailing) {
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kPieces = 16;
  const std::string content = master_pause::expectedContent(11, kPiece * kPieces);
  {
    MountedClient client(options({"--write-buffers-max-size=64MiB"}));
    const std::string path = client.path("copy.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    cluster_.pause();
    const Clock::time_point paused = Clock::now();
    for (std::size_t offset = 0; offset < content.size(); offset += kPiece) {
      const ssize_t wrote =
          ::pwrite(fd, content.data() + offset, kPiece, static_cast<off_t>(offset));
      EXPECT_EQ(wrote, static_cast<ssize_t>(kPiece))
          << "at " << offset << ": " << (wrote < 0 ? std::strerror(errno) : "short");
      if (wrote != static_cast<ssize_t>(kPiece)) break;
    }
    // Longer than the time-out, so that the chunk lock request that the
    // write-back waits on times out while the cluster is still away.
    std::this_thread::sleep_until(paused + kRequestTimeout + 1s);
    cluster_.resume();
    // An fsync gives up after the time-out while the write-back goes on
    // (the client takes its session again first): it is made again.
    const Clock::time_point resumed = Clock::now();
    int synced = -1;
    while ((synced = ::fsync(fd)) != 0 && errno == EIO && Clock::now() - resumed < 30s) {
    }
    EXPECT_EQ(synced, 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
    EXPECT_EQ(client.log().find("Data was permanently lost"), std::string::npos);
  }
  MountedClient fresh(options());
  EXPECT_TRUE(readAll(fresh.path("copy.bin")) == content) << "the file does not read back whole";
  EXPECT_EQ(fresh.stop(SIGTERM), 0) << fresh.log();
}

TEST_F(MasterPauseCalls, AWriteThatFindsNoRoomAnswersWhatItTook) {
  // 64 blocks of buffers: the fourth 1 MiB write no longer fits while the
  // cluster takes nothing.
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kPieces = 8;
  const std::string content = master_pause::expectedContent(7, kPiece * kPieces);
  {
    MountedClient client(options({"--write-buffers-max-size=4MiB"}));
    const std::string path = client.path("copy.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    cluster_.pause();
    std::size_t offset = 0;
    ssize_t shortCount = -2;
    int shortError = 0;
    while (offset < content.size()) {
      const ssize_t wrote =
          ::pwrite(fd, content.data() + offset, kPiece, static_cast<off_t>(offset));
      if (wrote != static_cast<ssize_t>(kPiece)) {
        shortCount = wrote;
        shortError = errno;
        break;
      }
      offset += kPiece;
    }
    cluster_.resume();
    ASSERT_NE(shortCount, -2) << "every write fitted";
    EXPECT_GT(shortCount, 0) << "the write that found no room failed: "
                             << std::strerror(shortError);
    if (shortCount > 0) offset += static_cast<std::size_t>(shortCount);

    // The program writes the rest, as cp does after a short count. Until the
    // client has its session again, a write may still find no room: it is
    // made again then, for a while.
    const Clock::time_point resumed = Clock::now();
    while (offset < content.size()) {
      const std::size_t length = std::min(kPiece, content.size() - offset);
      const ssize_t wrote =
          ::pwrite(fd, content.data() + offset, length, static_cast<off_t>(offset));
      if (wrote < 0 && errno == EIO && Clock::now() - resumed < 30s) continue;
      ASSERT_GT(wrote, 0) << "at " << offset << ": " << std::strerror(errno);
      offset += static_cast<std::size_t>(wrote);
    }
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
    EXPECT_EQ(client.log().find("Data was permanently lost"), std::string::npos);
  }
  MountedClient fresh(options());
  EXPECT_TRUE(readAll(fresh.path("copy.bin")) == content) << "the file does not read back whole";
  EXPECT_EQ(fresh.stop(SIGTERM), 0) << fresh.log();
}

}  // namespace
