// What programs build on at close(2), fsync(2) and the end of the client,
// through real mounts: when data has reached the cluster, that a read right
// after a close finds what was written, which call hears of a write-back
// that failed and with which errno, fsync on any descriptor while others
// open and close the file, and how the client ends when its session is lost
// for good or when a stop finds the mount busy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/master_messages_session.h"
#include "support/errno_of.h"
#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/commands.h"
#include "support/mounted_client/mounted_client.h"
#include "support/random_bytes.h"

namespace {

using namespace std::chrono_literals;

// Not a multiple of any block or chunk: the tail is a partial block.
constexpr std::size_t kOddLength = 3'012'345;

// Writes `data` to a new descriptor of `path`; the descriptor, or -1.
int openAndWrite(const std::string& path, const std::vector<std::uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < data.size();) {
    ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return fd;
}

// What the sanitizers write when they find something, in the client's log.
void expectNoSanitizerReport(const std::string& log) {
  for (const char* report : {"ERROR: ", "ThreadSanitizer", "runtime error", "Assertion"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << report << " in\n" << log;
  }
}

class CloseAndFsync : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }

  static MountedClientOptions withArguments(std::vector<std::string> arguments) {
    MountedClientOptions options;
    options.arguments = std::move(arguments);
    return options;
  }

  static fake_master::FakeServer& master(MountedClient& client) {
    return client.cluster().cluster().advertiser();
  }
};

// With flush-on-close, close returns once the data is in the cluster: a
// second mount reads the whole file right after it.
TEST_F(CloseAndFsync, WithFlushOnCloseAnotherMountReadsTheWholeFileRightAfterClose) {
  MountedClient writer(withArguments({"--flush-on-close=yes"}));
  MountedClientOptions readerOptions;
  readerOptions.sharedCluster = &writer.cluster();
  MountedClient reader(readerOptions);
  for (unsigned trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    const std::string name = "data/closed-" + std::to_string(trial) + ".bin";
    const std::vector<std::uint8_t> data = randomBytes(kOddLength, trial);
    int fd = openAndWrite(writer.path(name), data);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(errnoOf(::close(fd)), 0);
    EXPECT_EQ(readAll(reader.path(name)), std::string(data.begin(), data.end()));
  }
  // A shell's redirection closes its first descriptor before anything is
  // written: the close of the one that wrote waits too.
  ASSERT_EQ(runCommand("head -c 1000000 /dev/urandom > " + quoted(writer.path("data/shell.bin")))
                .code,
            0);
  EXPECT_EQ(readAll(reader.path("data/shell.bin")), readAll(writer.path("data/shell.bin")));
  EXPECT_EQ(readAll(reader.path("data/shell.bin")).size(), 1000000u);

  EXPECT_EQ(reader.stop(SIGTERM), 0) << reader.log();
  EXPECT_EQ(writer.stop(SIGTERM), 0) << writer.log();
  expectNoSanitizerReport(writer.log());
  expectNoSanitizerReport(reader.log());
}

// A file read right after its close holds what was written, while its
// write-back, started by the close, races the open that reads it: several
// programs at once, each writing small files afresh and reading them back.
TEST_F(CloseAndFsync, AFileReadRightAfterItsCloseHoldsWhatWasWritten) {
  MountedClient client;
  constexpr unsigned kWriters = 4;
  constexpr unsigned kCycles = 60;
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (unsigned writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (unsigned cycle = 0; cycle < kCycles && failures[writer].empty(); ++cycle) {
        const std::string name =
            "data/w" + std::to_string(writer) + "-" + std::to_string(cycle % 8) + ".txt";
        const std::vector<std::uint8_t> data = randomBytes(1 + cycle % 7 * 301, cycle);
        int fd = openAndWrite(client.path(name), data);
        if (fd < 0 || ::close(fd) != 0) {
          failures[writer] = name + ": " + std::strerror(errno);
        } else if (const std::string read = readAll(client.path(name));
                   read != std::string(data.begin(), data.end())) {
          failures[writer] = name + " read back " + std::to_string(read.size()) + " bytes of " +
                             std::to_string(data.size()) + " in cycle " + std::to_string(cycle);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
  expectNoSanitizerReport(client.log());
}

// The cluster refuses to lock the chunk (a status that no retry changes):
// the data is lost, and the writer hears of it at close or fsync, as EIO.
TEST_F(CloseAndFsync, ARefusedChunkLockFailsCloseAndFsyncWithEio) {
  MountedClient client(withArguments({"--flush-on-close=yes"}));
  // Less than a block, written at once: no write-back can fail the write
  // itself.
  const std::vector<std::uint8_t> data = randomBytes(60'000, 7);

  master(client).script(wire::cltoma::kWriteChunk,
                        fake_master::Action::status(VyrStatus::kOperationNotPermitted), 1);
  int fd = openAndWrite(client.path("refused-at-close.bin"), data);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::close(fd)), EIO);

  master(client).script(wire::cltoma::kWriteChunk,
                        fake_master::Action::status(VyrStatus::kOperationNotPermitted), 1);
  fd = openAndWrite(client.path("refused-at-fsync.bin"), data);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::fsync(fd)), EIO);
  // Told once: the close after it has nothing more to say.
  EXPECT_EQ(errnoOf(::close(fd)), 0);

  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
  expectNoSanitizerReport(client.log());
}

// Without flush-on-close, close only starts the write-back. The chunkservers
// are out of space: the data of a file still open for writing, and of one
// whose writer closed, is lost. The loss reaches the next fsync or close of a
// descriptor that can write, once, as ENOSPC, also of one opened later;
// read-only descriptors sync and close without taking it.
TEST_F(CloseAndFsync, ALossReachesTheNextWritableDescriptorOnceAsEnospc) {
  MountedClient client(withArguments({"--write-retry-timeout=300ms"}));
  FakeConnectionScript full;
  for (std::uint32_t id = 0; id < 256; ++id)
    full.write.statusForId[id] = static_cast<std::uint8_t>(VyrStatus::kNoSpaceLeft);
  for (std::size_t i = 0; i < client.cluster().chunkserverCount(); ++i) {
    client.cluster().chunkserver(i).setScript(full);
  }
  // One whole block: its write-back starts at once, and nothing is left to
  // fail later.
  const int writer = openAndWrite(client.path("held.bin"), randomBytes(65'536, 8));
  ASSERT_GE(writer, 0) << std::strerror(errno);
  int fd = openAndWrite(client.path("full.bin"), randomBytes(100'000, 8));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::close(fd)), 0);
  for (const char* name : {"held.bin", "full.bin"}) {
    const std::string lost =
        "Data was permanently lost when writing file /" + std::string(name) + ": No space left";
    ASSERT_TRUE(eventually([&] { return client.log().find(lost) != std::string::npos; }))
        << client.log();
    fd = ::open(client.path(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(errnoOf(::close(fd)), 0) << name;
    fd = ::open(client.path(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(errnoOf(::fsync(fd)), 0) << name;
    EXPECT_EQ(errnoOf(::close(fd)), 0) << name;
  }

  EXPECT_EQ(errnoOf(::fsync(writer)), ENOSPC);
  EXPECT_EQ(errnoOf(::fsync(writer)), 0);
  EXPECT_EQ(errnoOf(::close(writer)), 0);
  fd = ::open(client.path("full.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::fsync(fd)), ENOSPC);
  EXPECT_EQ(errnoOf(::fsync(fd)), 0);
  EXPECT_EQ(errnoOf(::close(fd)), 0);

  for (std::size_t i = 0; i < client.cluster().chunkserverCount(); ++i) {
    client.cluster().chunkserver(i).setScript({});
  }
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
  expectNoSanitizerReport(client.log());
}

// Any descriptor syncs the file, one opened for reading too, with its own
// handle; closes of other descriptors of the file beside it change nothing.
TEST_F(CloseAndFsync, FsyncWorksOnEveryDescriptorWhileOthersOpenAndClose) {
  MountedClient client;
  const std::string file = client.path("welcome.txt");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(errnoOf(::fsync(fd)), 0);
  EXPECT_EQ(errnoOf(::fdatasync(fd)), 0);
  ::close(fd);
  CommandResult sync = runCommand("sync " + quoted(file));
  EXPECT_EQ(sync.code, 0) << sync.output;

  int failures = 0;
  for (int round = 0; round < 1000; ++round) {
    int first = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int second = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ::close(first);
    failures += ::fsync(second) != 0;
    ::close(second);
  }
  EXPECT_EQ(failures, 0);

  // Threads that open, write and close the file beside threads that fsync
  // descriptors of their own.
  const std::string shared = client.path("shared.bin");
  ASSERT_EQ(errnoOf(::close(openAndWrite(shared, randomBytes(1000, 9)))), 0);
  std::atomic<int> fsyncFailures{0};
  std::atomic<int> openFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        int each = ::open(shared.c_str(), (t % 2 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (each < 0) {
          ++openFailures;
          continue;
        }
        if (t % 2 == 0 && ::pwrite(each, "x", 1, i) != 1) ++openFailures;
        ::close(each);
      }
    });
    threads.emplace_back([&] {
      int own = ::open(shared.c_str(), O_RDONLY | O_CLOEXEC);
      if (own < 0) {
        ++openFailures;
        return;
      }
      for (int i = 0; i < 150; ++i) {
        if (::fsync(own) != 0) ++fsyncFailures;
      }
      ::close(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(fsyncFailures.load(), 0);
  EXPECT_EQ(openFailures.load(), 0);

  EXPECT_FALSE(client.hung());
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
  const std::string log = client.log();
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  expectNoSanitizerReport(log);
}

// The master takes the session back and refuses a new one: the client ends
// in order with a file still open, which fails from then on. Data that could
// not be written back (the chunkservers are full) is given request-timeout,
// not write-retry-timeout (2 minutes), and logged as lost once.
TEST_F(CloseAndFsync, ASessionLostForGoodWithAFileOpenEndsTheClientWithExitCode1) {
  MountedClient client(withArguments({"--request-timeout=2s"}));
  int fd = ::open(client.path("welcome.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FakeConnectionScript full;
  for (std::uint32_t id = 0; id < 256; ++id)
    full.write.statusForId[id] = static_cast<std::uint8_t>(VyrStatus::kNoSpaceLeft);
  for (std::size_t i = 0; i < client.cluster().chunkserverCount(); ++i) {
    client.cluster().chunkserver(i).setScript(full);
  }
  const int writer = openAndWrite(client.path("pending.bin"), randomBytes(65'536, 11));
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] {
    return client.log().find("Attempt to write file /pending.bin failed and will be retried") !=
           std::string::npos;
  })) << client.log();
  master(client).script(cltoma::registerClient::kType, 3,
                        fake_master::Action::status(VyrStatus::kBadSessionId));
  client.cluster().cluster().setCredentials(MountedClient::kUser, "another password");
  master(client).drop();

  EXPECT_EQ(client.stop(0, 30s), 1) << client.log();
  char byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, 0), -1);
  EXPECT_TRUE(errno == EIO || errno == ENOTCONN) << std::strerror(errno);
  ::close(fd);
  ::close(writer);
  const std::string log = client.log();
  EXPECT_NE(log.find("[CRITICAL] The session with the master was lost for good; the volume was "
                     "unmounted."),
            std::string::npos)
      << log;
  const std::string lost = "Data was permanently lost when writing file /pending.bin";
  EXPECT_NE(log.find(lost), std::string::npos) << log;
  EXPECT_EQ(log.find(lost), log.rfind(lost)) << "said more than once:\n" << log;
  EXPECT_EQ(client.mountsLine(), "");
  expectNoSanitizerReport(log);
}

// A stop finds a file open on the mount: the client says once what it waits
// for; the second signal ends the wait, the buffered data still reaches the
// cluster, and the open file fails from then on.
TEST_F(CloseAndFsync, AStopThatFindsTheMountBusyWaitsUntilASecondSignal) {
  MountedClient client;
  const std::vector<std::uint8_t> data = randomBytes(200'000, 10);
  int fd = openAndWrite(client.path("held.bin"), data);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  ::kill(client.pid(), SIGTERM);
  const std::string waiting = "The mount is still in use: 1 open file";
  ASSERT_TRUE(eventually([&] { return client.log().find(waiting) != std::string::npos; }))
      << client.log();
  EXPECT_EQ(client.stop(0, 0s), -1) << "the client ended with the file open";

  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
  const std::string log = client.log();
  EXPECT_EQ(log.find(waiting), log.rfind(waiting)) << "said more than once:\n" << log;
  EXPECT_NE(log.find("Storage tear-down complete."), std::string::npos) << log;
  const auto inode = client.cluster().metadata().find("/held.bin");
  ASSERT_TRUE(inode.has_value());
  EXPECT_EQ(client.cluster().fileData(*inode), data);
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  ::close(fd);
  EXPECT_EQ(client.mountsLine(), "");
  expectNoSanitizerReport(log);
}

}  // namespace
