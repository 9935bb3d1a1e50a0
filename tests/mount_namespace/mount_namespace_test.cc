// The built client mounted on the minicluster: names removed and moved with
// files open under them, and byte-range locks between two processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/mounted_client/mounted_client.h"

namespace {

int errnoOf(int result) { return result < 0 ? errno : 0; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFd(int fd) {
  char buffer[256];
  ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  return got < 0 ? "<" + std::string(std::strerror(errno)) + ">"
                 : std::string(buffer, static_cast<std::size_t>(got));
}

class MountNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    MountedClientOptions options;
    options.arguments = arguments();
    client_ = std::make_unique<MountedClient>(options);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->stop(SIGTERM), 0) << client_->log();
      EXPECT_FALSE(client_->hung());
    }
  }
  virtual std::vector<std::string> arguments() const { return {}; }

  std::string at(const std::string& name) const { return client_->path(name); }

  std::unique_ptr<MountedClient> client_;
};

TEST_F(MountNamespace, MovesAndRemovesWithFilesOpen) {
  ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
  writeAll(at("a/f"), "moved");
  writeAll(at("b/target"), "replaced");
  ASSERT_EQ(::rename(at("a/f").c_str(), at("a/g").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(at("a/g").c_str(), at("b/g").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(at("b/g").c_str(), at("b/target").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readAll(at("b/target")), "moved");
  EXPECT_FALSE(std::filesystem::exists(at("a/f")));
  EXPECT_FALSE(std::filesystem::exists(at("b/g")));

  // A directory moved while a file below it is open.
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("d/sub").c_str(), 0755), 0);
  writeAll(at("d/sub/f"), "below");
  int below = ::open(at("d/sub/f").c_str(), O_RDONLY);
  ASSERT_GE(below, 0);
  ASSERT_EQ(::rename(at("d").c_str(), at("e").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readFd(below), "below");
  EXPECT_EQ(readAll(at("e/sub/f")), "below");
  ::close(below);

  // rm, and rm of an open file whose descriptor still reads.
  ASSERT_EQ(::unlink(at("b/target").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(std::filesystem::exists(at("b/target")));
  int open = ::open(at("e/sub/f").c_str(), O_RDONLY);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::unlink(at("e/sub/f").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readFd(open), "below");
  ::close(open);

  // rmdir: refused while not empty, done once empty.
  writeAll(at("e/sub/kept"), "x");
  EXPECT_EQ(errnoOf(::rmdir(at("e/sub").c_str())), ENOTEMPTY);
  ASSERT_EQ(::unlink(at("e/sub/kept").c_str()), 0);
  EXPECT_EQ(::rmdir(at("e/sub").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(std::filesystem::exists(at("e/sub")));
}

struct flock rangeOf(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

int setLock(int fd, short type, off_t start, off_t length, int cmd = F_SETLK) {
  struct flock lock = rangeOf(type, start, length);
  return errnoOf(::fcntl(fd, cmd, &lock));
}

// A child process that opens `path`, locks [0, 100) and closes when told.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    if (::pipe(toChild_) != 0 || ::pipe(toParent_) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock lock = rangeOf(F_WRLCK, 0, 100);
      char done = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'l' : 'x';
      char go = 0;
      if (::write(toParent_[1], &done, 1) != 1 || ::read(toChild_[0], &go, 1) != 1) {
        ::_exit(2);
      }
      ::_exit(::close(fd) == 0 ? 0 : 1);
    }
    char locked = 0;
    locked_ = ::read(toParent_[0], &locked, 1) == 1 && locked == 'l';
  }
  ~Holder() {
    release();
    for (int end : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) {
      ::close(end);
    }
  }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  // Tells the child to close its file; its exit status.
  int release() {
    if (pid_ <= 0) {
      return -1;
    }
    char go = 'g';
    int status = -1;
    if (::write(toChild_[1], &go, 1) == 1) {
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
  }

 private:
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

class MountLocks : public MountNamespace {
 protected:
  std::vector<std::string> arguments() const override {
    return {};  // enable-distributed-file-range-locks is on by default
  }
};

TEST_F(MountLocks, ProcessesWaitForEachOthersRanges) {
  writeAll(at("locked"), std::string(1000, 'x'));
  Holder holder(at("locked"));
  ASSERT_TRUE(holder.locked());
  int fd = ::open(at("locked").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(setLock(fd, F_WRLCK, 50, 10), EAGAIN);
  struct flock asked = rangeOf(F_RDLCK, 10, 20);
  ASSERT_EQ(::fcntl(fd, F_GETLK, &asked), 0);
  EXPECT_EQ(asked.l_type, F_WRLCK);
  EXPECT_TRUE(asked.l_start <= 10 && (asked.l_len == 0 || asked.l_start + asked.l_len >= 30))
      << asked.l_start << " " << asked.l_len;

  int waited = -1;
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    waited = setLock(fd, F_WRLCK, 50, 10, F_SETLKW);
    granted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(granted.load());
  // The holder's close lets the waiter in.
  EXPECT_EQ(holder.release(), 0);
  waiter.join();
  EXPECT_EQ(waited, 0);

  // Two ranges unlocked by one unlock of the whole file.
  ASSERT_EQ(setLock(fd, F_WRLCK, 200, 10), 0);
  ASSERT_EQ(setLock(fd, F_UNLCK, 0, 0), 0);
  int other = ::open(at("locked").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_EQ(setLock(other, F_WRLCK, 0, 0), 0);
  ::close(other);
  ::close(fd);
}

class MountLocalLocks : public MountNamespace {
 protected:
  std::vector<std::string> arguments() const override {
    return {"--enable-distributed-file-range-locks=no"};
  }
};

TEST_F(MountLocalLocks, TheKernelKeepsThemAndTheMasterSeesNone) {
  writeAll(at("local"), "x");
  Holder holder(at("local"));
  ASSERT_TRUE(holder.locked());
  int fd = ::open(at("local").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(setLock(fd, F_WRLCK, 50, 10), EAGAIN);
  auto inode = client_->cluster().metadata().find("/local");
  ASSERT_TRUE(inode);
  for (std::uint32_t session = 0; session < 16; ++session) {
    EXPECT_TRUE(client_->cluster().metadata().locks(session, *inode).empty()) << session;
  }
  ::close(fd);
  EXPECT_EQ(holder.release(), 0);
}

}  // namespace
