// Open files whose other users race with them, through a real mount: a
// direct write read back buffered while other processes read the file, an
// open-file lock asked about by another process the moment its last close
// returns, and the calls that a descriptor of a file whose name is gone
// still serves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/errno_of.h"
#include "support/file_contents.h"
#include "support/mounted_client/mount_fixture.h"
#include "support/record_locks.h"

namespace {

// A descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  operator int() const { return fd_; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

// Asynchronous direct writes as libaio submits them, through the raw calls.
class AioContext {
 public:
  explicit AioContext(unsigned depth) {
    if (::syscall(SYS_io_setup, depth, &context_) != 0) {
      ADD_FAILURE() << "io_setup: " << std::strerror(errno);
    }
  }
  ~AioContext() { ::syscall(SYS_io_destroy, context_); }
  AioContext(const AioContext&) = delete;
  AioContext& operator=(const AioContext&) = delete;

  // Writes `data` at 0 in pieces of `piece` bytes, all submitted at once,
  // and waits for every piece; false when one did not write whole.
  bool writeAll(int fd, const std::uint8_t* data, std::size_t size, std::size_t piece) {
    std::vector<iocb> blocks(size / piece);
    std::vector<iocb*> pointers;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      blocks[i] = iocb{};
      blocks[i].aio_lio_opcode = IOCB_CMD_PWRITE;
      blocks[i].aio_fildes = static_cast<std::uint32_t>(fd);
      blocks[i].aio_buf = reinterpret_cast<std::uintptr_t>(data + i * piece);
      blocks[i].aio_nbytes = piece;
      blocks[i].aio_offset = static_cast<std::int64_t>(i * piece);
      pointers.push_back(&blocks[i]);
    }
    const long count = static_cast<long>(pointers.size());
    if (::syscall(SYS_io_submit, context_, count, pointers.data()) != count) {
      return false;
    }
    std::vector<io_event> events(pointers.size());
    long done = 0;
    while (done < count) {
      const long got = ::syscall(SYS_io_getevents, context_, count - done, count - done,
                                 events.data() + done, nullptr);
      if (got <= 0) {
        return false;
      }
      done += got;
    }
    for (const io_event& event : events) {
      if (event.res != static_cast<std::int64_t>(piece)) {
        return false;
      }
    }
    return true;
  }

 private:
  aio_context_t context_ = 0;
};

// A flag in memory shared with forked children.
class SharedFlag {
 public:
  SharedFlag()
      : flag_(static_cast<std::atomic<bool>*>(::mmap(nullptr, sizeof(std::atomic<bool>),
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    new (flag_) std::atomic<bool>(false);
  }
  ~SharedFlag() { ::munmap(flag_, sizeof(std::atomic<bool>)); }
  SharedFlag(const SharedFlag&) = delete;
  SharedFlag& operator=(const SharedFlag&) = delete;
  std::atomic<bool>& operator*() { return *flag_; }

 private:
  std::atomic<bool>* flag_;
};

using OpenFiles = MountFixture;

// While two processes read the file through the page cache in a loop,
// another rewrites it whole with asynchronous direct writes, alternating two
// patterns; a buffered read right after each write must see that write's
// pattern everywhere. The readers refill the kernel's pages (and the client's
// blocks) while the write is under way.
TEST_F(OpenFiles, ABufferedReadRightAfterADirectWriteSeesItWhileOthersRead) {
  constexpr std::size_t kSize = 640 * 1024;
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kRounds = 40;
  const std::string path = client_->path("direct");
  writeAll(path, std::string(kSize, '\x55'));

  SharedFlag stop;
  std::vector<pid_t> readers;
  for (int i = 0; i < 2; ++i) {
    std::vector<char> buffer(kSize);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      while (fd >= 0 && !(*stop).load()) {
        if (::pread(fd, buffer.data(), kSize, 0) < 0) {
          _exit(1);
        }
      }
      _exit(fd >= 0 ? 0 : 2);
    }
    ASSERT_GT(child, 0) << std::strerror(errno);
    readers.push_back(child);
  }

  void* memory = nullptr;
  ASSERT_EQ(::posix_memalign(&memory, 4096, kSize), 0);
  std::unique_ptr<void, decltype(&std::free)> buffer(memory, &std::free);
  auto* pattern = static_cast<std::uint8_t*>(memory);
  Fd writer(::open(path.c_str(), O_WRONLY | O_DIRECT));
  Fd reader(::open(path.c_str(), O_RDONLY));
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  AioContext aio(kSize / kPiece);
  std::vector<char> seen(kSize);
  std::string stale;
  int staleRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint8_t written = round % 2 == 0 ? 0xaa : 0x55;
    std::memset(pattern, written, kSize);
    ASSERT_TRUE(aio.writeAll(writer, pattern, kSize, kPiece)) << "round " << round;
    ASSERT_EQ(::pread(reader, seen.data(), kSize, 0), static_cast<ssize_t>(kSize));
    std::size_t wrong = 0;
    for (char byte : seen) {
      wrong += static_cast<std::uint8_t>(byte) != written ? 1 : 0;
    }
    if (wrong != 0) {
      ++staleRounds;
      stale += " round " + std::to_string(round) + ": " + std::to_string(wrong) + " bytes;";
    }
  }
  *stop = true;
  for (pid_t child : readers) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(stale, "") << "old data read after a direct write in " << staleRounds << " of "
                       << kRounds << " rounds";
}

// A process takes an open-file lock and closes its only descriptor; another
// process, waiting beforehand, asks about an overlapping range the moment
// the close returns, with F_OFD_GETLK and F_GETLK in turn: the range is free.
TEST_F(OpenFiles, AnOpenFileLockIsGoneWhenItsLastCloseReturns) {
  constexpr int kRounds = 200;
  const std::string path = client_->path("locked");
  writeAll(path, std::string(100, 'x'));
  int ask[2];
  int answer[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t checker = ::fork();
  if (checker == 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    const int fd = ::open(path.c_str(), O_RDWR);
    char command = 0;
    while (fd >= 0 && ::read(ask[0], &command, 1) == 1) {
      struct flock lock = rangeOf(F_WRLCK, 5, 20);
      const int asked = ::fcntl(fd, command == 'o' ? F_OFD_GETLK : F_GETLK, &lock);
      const char result = asked != 0 ? 'e' : lock.l_type == F_UNLCK ? 'u' : 'l';
      if (::write(answer[1], &result, 1) != 1) {
        _exit(1);
      }
    }
    _exit(fd >= 0 ? 0 : 2);
  }
  ASSERT_GT(checker, 0) << std::strerror(errno);
  ::close(ask[0]);
  ::close(answer[1]);

  std::string wrong;
  int wrongRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(setLock(fd, F_WRLCK, 0, 10, F_OFD_SETLK), 0) << "round " << round;
    ASSERT_EQ(errnoOf(::close(fd)), 0);
    const char command = round % 2 == 0 ? 'o' : 'p';
    char result = 0;
    ASSERT_EQ(::write(ask[1], &command, 1), 1);
    ASSERT_EQ(::read(answer[0], &result, 1), 1);
    if (result != 'u') {
      ++wrongRounds;
      wrong += std::string(" round ") + std::to_string(round) +
               (command == 'o' ? " F_OFD_GETLK: " : " F_GETLK: ") + result + ";";
    }
  }
  ::close(ask[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(checker, &status, 0), checker);
  ::close(answer[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(wrong, "") << wrongRounds << " of " << kRounds
                       << " rounds ('l': told locked, 'e': failed)";
}

// A descriptor of a file whose name is gone still changes the file's mode
// and times, in the cluster too, and answers an ioctl as a named file does.
TEST_F(OpenFiles, AFileWhoseNameIsGoneTakesItsModeAndTimesThroughItsDescriptor) {
  const std::string path = client_->path("gone");
  writeAll(path, "data");
  Fd fd(::open(path.c_str(), O_RDWR));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto inode = static_cast<std::uint32_t>(st.st_ino);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
  unsigned flags = 0;
  EXPECT_EQ(errnoOf(::fchmod(fd, 0444)), 0);
  EXPECT_EQ(errnoOf(::futimens(fd, times)), 0);
  EXPECT_EQ(errnoOf(::ioctl(fd, FS_IOC_GETFLAGS, &flags)), ENOTTY);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_nlink, 0u);
  const std::optional<fake_master::Node> node = client_->cluster().metadata().node(inode);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->mode & 0222, 0);
  EXPECT_EQ(node->mtime, times[1].tv_sec);
}

}  // namespace
