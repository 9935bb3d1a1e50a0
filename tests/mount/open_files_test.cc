// Open files whose other users race with them, through a real mount: a
// direct write read back buffered while other processes read the file, an
// open-file lock asked about by another process the moment its last close
// returns, and the calls that a descriptor of a file whose name is gone
// still serves, its opens through /proc/self/fd among them.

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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errno_of.h"
#include "support/eventually.h"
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
  // The descriptor, which the caller closes from now on.
  int release() { return std::exchange(fd_, -1); }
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

// `bytes` with `piece` written over them at `at`.
std::string overwritten(std::string bytes, std::size_t at, const std::string& piece) {
  bytes.resize(std::max(bytes.size(), at + piece.size()));
  return bytes.replace(at, piece.size(), piece);
}

// A file whose name is gone (removed, or another file renamed over it) while
// a descriptor holds it open opens again through /proc/self/fd, as programs
// hand such paths to their children: one file with the held descriptor, a
// write through either read through the other, either's close leaving the
// other its file, which the cluster keeps until the last close. A write open
// needs a held descriptor that writes; a file that nothing holds open any
// more (an O_PATH descriptor does not open it) is stale.
TEST_F(OpenFiles, AFileWhoseNameIsGoneOpensAgainThroughProcSelfFd) {
  struct Case {
    const char* what;
    bool renamedOver;
    int held;
    int reopened;
    int error;
  };
  const Case cases[] = {
      {"removed, O_RDWR opened again O_RDWR", false, O_RDWR, O_RDWR, 0},
      {"removed, O_WRONLY opened again O_RDONLY", false, O_WRONLY, O_RDONLY, 0},
      {"removed, O_RDWR opened again O_WRONLY | O_TRUNC", false, O_RDWR, O_WRONLY | O_TRUNC, 0},
      {"removed, O_RDONLY opened again O_RDWR", false, O_RDONLY, O_RDWR, EACCES},
      {"renamed over, O_RDWR opened again O_RDWR", true, O_RDWR, O_RDWR, 0},
      {"renamed over, O_RDWR opened again O_RDONLY", true, O_RDWR, O_RDONLY, 0},
  };
  const auto reads = [](int flags) { return (flags & O_ACCMODE) != O_WRONLY; };
  const auto writes = [](int flags) { return (flags & O_ACCMODE) != O_RDONLY; };
  const std::string path = client_->path("held");
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    writeAll(path, "original");
    Fd held(::open(path.c_str(), each.held | O_CLOEXEC));
    Fd pathOnly(::open(path.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_GE(pathOnly, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    const auto inode = static_cast<std::uint32_t>(st.st_ino);
    if (each.renamedOver) {
      writeAll(client_->path("other"), "replacement");
      ASSERT_EQ(::rename(client_->path("other").c_str(), path.c_str()), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
    }
    const std::string heldProc = "/proc/self/fd/" + std::to_string(held);
    Fd reopened(::open(heldProc.c_str(), each.reopened | O_CLOEXEC));
    if (each.error != 0) {
      EXPECT_EQ(errnoOf(reopened), each.error);
      EXPECT_EQ(readAllFrom(held), "original");
    } else {
      ASSERT_GE(reopened, 0) << std::strerror(errno);
      ASSERT_EQ(::fstat(reopened, &st), 0);
      EXPECT_EQ(st.st_ino, inode);
      EXPECT_EQ(st.st_nlink, 0u);
      std::string expected = (each.reopened & O_TRUNC) != 0 ? "" : "original";
      // Reads through every descriptor that reads: each sees what either wrote.
      const auto readsAsWritten = [&](std::initializer_list<std::pair<int, int>> descriptors) {
        for (const auto& [fd, flags] : descriptors) {
          if (reads(flags)) {
            EXPECT_EQ(readAllFrom(fd), expected) << "descriptor " << fd;
          }
        }
      };
      readsAsWritten({{held, each.held}, {reopened, each.reopened}});
      if (writes(each.held)) {
        ASSERT_EQ(::pwrite(held, "HELD", 4, 0), 4);
        expected = overwritten(expected, 0, "HELD");
      }
      if (writes(each.reopened)) {
        ASSERT_EQ(::pwrite(reopened, "+again", 6, 2), 6);
        expected = overwritten(expected, 2, "+again");
      }
      readsAsWritten({{held, each.held}, {reopened, each.reopened}});

      // Either descriptor's close leaves the other its file.
      EXPECT_EQ(errnoOf(::close(reopened.release())), 0);
      ASSERT_EQ(::pwrite(held, "<", 1, 0), 1);
      expected = overwritten(expected, 0, "<");
      readsAsWritten({{held, each.held}});
      EXPECT_EQ(errnoOf(::fsync(held)), 0);
      Fd second(::open(heldProc.c_str(), (each.reopened & ~O_TRUNC) | O_CLOEXEC));
      ASSERT_GE(second, 0) << std::strerror(errno);
      EXPECT_EQ(errnoOf(::close(held.release())), 0);
      if (writes(each.reopened)) {
        ASSERT_EQ(::pwrite(second, ">", 1, 1), 1);
        expected = overwritten(expected, 1, ">");
      }
      readsAsWritten({{second, each.reopened}});
      EXPECT_EQ(errnoOf(::fsync(second)), 0);
      const std::vector<std::uint8_t> stored = client_->cluster().fileData(inode);
      EXPECT_EQ(std::string(stored.begin(), stored.end()), expected);
      second.close();
    }
    held.close();
    EXPECT_TRUE(eventually([&] { return !client_->cluster().metadata().node(inode); }));
    const std::string pathProc = "/proc/self/fd/" + std::to_string(pathOnly);
    EXPECT_EQ(errnoOf(::open(pathProc.c_str(), O_RDONLY | O_CLOEXEC)), ESTALE);
    if (each.renamedOver) {
      EXPECT_EQ(readAll(path), "replacement");
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
  }
}

}  // namespace
