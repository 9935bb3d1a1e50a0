// A file that another mount renames another file over: what this mount's
// descriptors and opens of it see afterwards. A descriptor keeps the file it
// opened (its st_ino, length and data, and where its appends land); an open
// of the name opens the file the name leads to, never under the kernel's
// node of the replaced one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

// How bytes differ from what was expected, in a line.
std::string unlike(const std::string& bytes, const std::string& expected) {
  std::size_t at = 0;
  while (at < bytes.size() && at < expected.size() && bytes[at] == expected[at]) ++at;
  return std::to_string(bytes.size()) + " B where " + std::to_string(expected.size()) +
         " B were expected, first difference at " + std::to_string(at);
}

class RenamedOver : public TwoMountsFixture {
 protected:
  // Both mounts, A with `argumentsOfA`, and the folder "d".
  void mount(std::vector<std::string> argumentsOfA) {
    mountBoth(std::move(argumentsOfA));
    if (!IsSkipped()) {
      ASSERT_EQ(::mkdir(a_->path("d").c_str(), 0755), 0);
    }
  }

  std::uint32_t clusterInode(const std::string& name) {
    return cluster().metadata().find("/" + name).value_or(0);
  }
};

// A asks the cluster at every look (no attribute cache), so its first look
// at its descriptor after B's rename finds the other file under the name:
// the descriptor's st_ino, length and data stay the old file's, and an
// append through it lands at the old file's end, in the old file. Through
// /proc/self/fd the descriptor's file opens again; the name opens the other.
TEST_F(RenamedOver, AHeldDescriptorKeepsItsFileAndItsLength) {
  mount({"--file-attributes-cache-timeout=0", "--negative-lookup-cache-timeout=0"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string held(3000, 'h');
  const std::string replacing(40, 'r');
  ASSERT_EQ(writeSynced(a_->path("d/s"), held), "");
  const int fd = ::open(a_->path("d/s").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  ASSERT_EQ(readAllFrom(fd), held);

  ASSERT_EQ(writeSynced(b_->path("d/t"), replacing), "");
  ASSERT_EQ(::rename(b_->path("d/t").c_str(), b_->path("d/s").c_str()), 0)
      << std::strerror(errno);
  const std::uint32_t replacement = clusterInode("d/s");
  ASSERT_NE(replacement, before.st_ino);

  struct stat after {};
  ASSERT_EQ(::fstat(fd, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the other file is ino " << replacement;
  EXPECT_EQ(after.st_size, static_cast<off_t>(held.size()));
  std::string read = readAllFrom(fd);
  EXPECT_TRUE(read == held) << unlike(read, held);
  ASSERT_EQ(::write(fd, "+tail", 5), 5);
  read = readAllFrom(fd);
  EXPECT_TRUE(read == held + "+tail") << unlike(read, held + "+tail");
  ASSERT_EQ(::fsync(fd), 0);
  const std::vector<std::uint8_t> old =
      a_->cluster().fileData(static_cast<std::uint32_t>(before.st_ino));
  EXPECT_TRUE(std::string(old.begin(), old.end()) == held + "+tail")
      << "in the cluster: " << unlike(std::string(old.begin(), old.end()), held + "+tail");
  const std::vector<std::uint8_t> now = a_->cluster().fileData(replacement);
  EXPECT_EQ(std::string(now.begin(), now.end()), replacing);

  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const int again = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0) << std::strerror(errno);
  struct stat reopened {};
  ASSERT_EQ(::fstat(again, &reopened), 0);
  EXPECT_EQ(reopened.st_ino, before.st_ino);
  read = readAllFrom(again);
  EXPECT_TRUE(read == held + "+tail") << unlike(read, held + "+tail");
  EXPECT_EQ(::close(again), 0);

  // The name opens the file that it leads to now.
  const int fresh = ::open(a_->path("d/s").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fresh, 0) << std::strerror(errno);
  struct stat opened {};
  ASSERT_EQ(::fstat(fresh, &opened), 0);
  EXPECT_EQ(opened.st_ino, replacement);
  EXPECT_EQ(readAllFrom(fresh), replacing);
  EXPECT_EQ(::close(fresh), 0);
  EXPECT_EQ(::close(fd), 0);
}

// A read the old file, so its kernel keeps the name's entry and the old
// file's pages. B replaces the file with one of the same length and time;
// nothing else holds the old one, which goes. A's open of the name, through
// that entry, must read the new file, not the old file's pages.
TEST_F(RenamedOver, AnOpenThroughTheReplacedFilesEntryReadsTheNewFile) {
  mount({});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string old(5000, 'o');
  const std::string replacing(5000, 'n');
  const timespec when[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(writeSynced(a_->path("d/s"), old), "");
  ASSERT_EQ(::utimensat(AT_FDCWD, a_->path("d/s").c_str(), when, 0), 0);
  ASSERT_EQ(readAll(a_->path("d/s")), old);
  struct stat before {};
  ASSERT_EQ(::stat(a_->path("d/s").c_str(), &before), 0);

  ASSERT_EQ(writeSynced(b_->path("d/t"), replacing), "");
  ASSERT_EQ(::utimensat(AT_FDCWD, b_->path("d/t").c_str(), when, 0), 0);
  ASSERT_EQ(::rename(b_->path("d/t").c_str(), b_->path("d/s").c_str()), 0)
      << std::strerror(errno);
  const std::uint32_t replacement = clusterInode("d/s");
  // Gone once A's release of its read reached the cluster.
  ASSERT_TRUE(eventually([&] {
    return !a_->cluster().metadata().node(static_cast<std::uint32_t>(before.st_ino));
  }));

  const int fd = ::open(a_->path("d/s").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat opened {};
  ASSERT_EQ(::fstat(fd, &opened), 0);
  const std::string read = readAllFrom(fd);
  EXPECT_TRUE(read == replacing) << unlike(read, replacing) << ", starting " << read.substr(0, 10);
  EXPECT_EQ(opened.st_ino, replacement) << "the old file was ino " << before.st_ino;
  EXPECT_EQ(::close(fd), 0);
}

}  // namespace
