// The control files in the root of a real mount: read and written with
// ordinary system calls, hidden by block-files, and the byte-range locks of
// the cluster listed while a process holds one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/mounted_client/mounted_client.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ControlFiles : public testing::Test {
 protected:
  void mount(std::vector<std::string> arguments = {}) {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    MountedClientOptions options;
    options.arguments = std::move(arguments);
    client_ = std::make_unique<MountedClient>(options);
  }

  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->stop(SIGTERM), 0) << client_->log();
    }
  }

  std::unique_ptr<MountedClient> client_;
};

TEST_F(ControlFiles, ZerosStatisticsAndParametersAreServed) {
  mount();
  const int zero = ::open(client_->path(".-devzero").c_str(), O_RDWR);
  ASSERT_GE(zero, 0) << std::strerror(errno);
  std::vector<char> buffer(1 << 20, 'x');
  EXPECT_EQ(::pread(zero, buffer.data(), buffer.size(), std::int64_t{1} << 40),
            static_cast<ssize_t>(buffer.size()));
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));
  EXPECT_EQ(::pwrite(zero, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(buffer.size()));
  ::close(zero);
  // dd as a user would run it.
  const std::string dd = "dd if='" + client_->path(".-devzero") +
                         "' bs=1M count=2 status=none | cmp -n 2097152 - /dev/zero";
  EXPECT_EQ(std::system(dd.c_str()), 0);

  EXPECT_NE(readAll(client_->path(".-stats")), "");
  EXPECT_NE(readAll(client_->path(".-params")), "");
}

TEST_F(ControlFiles, BlockedPathsAreNotThere) {
  mount({"--block-files=/.-stats"});
  struct stat st {};
  EXPECT_EQ(::stat(client_->path(".-stats").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::stat(client_->path(".-watch").c_str(), &st), 0);
}

TEST_F(ControlFiles, TheClustersRangeLocksAreListed) {
  mount({"--enable-distributed-file-range-locks=yes"});
  const int file = ::open(client_->path("welcome.txt").c_str(), O_RDWR);
  ASSERT_GE(file, 0) << std::strerror(errno);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 10;
  ASSERT_EQ(::fcntl(file, F_SETLK, &lock), 0) << std::strerror(errno);
  EXPECT_NE(readAll(client_->path(".-locks")).find("welcome.txt"), std::string::npos)
      << readAll(client_->path(".-locks"));
  ::close(file);
}

}  // namespace
