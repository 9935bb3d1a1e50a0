// A mount whose session is registered read-only (--read-only, or the
// registration flags set through "/.-params"): the cluster refuses every
// change it asks for, which programs see as EROFS, and the other mount of the
// same cluster sees nothing changed; reads, listings, locks and the control
// files go on working.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "support/errno_of.h"
#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/commands.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

// The names in a directory, as readdir(3) gives them.
std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
  ::closedir(dir);
  return names;
}

// errno of open(2), the descriptor closed when it opened.
int openErrno(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  const int error = errnoOf(fd);
  if (fd >= 0) ::close(fd);
  return error;
}

constexpr const char* kContent = "kept as it was\n";

class ReadOnlyMount : public TwoMountsFixture {
 protected:
  // Through A: a file with content and an empty directory, for B to try
  // to change.
  void makeTargets() {
    const int fd = ::open(a_->path("kept.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, kContent, std::strlen(kContent)),
              static_cast<ssize_t>(std::strlen(kContent)));
    // The cluster holds the data once fsync returns.
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(a_->path("empty").c_str(), 0755), 0) << std::strerror(errno);
    const auto kept = cluster().metadata().find("/kept.txt");
    ASSERT_TRUE(kept.has_value());
    keptMode_ = cluster().metadata().node(*kept)->mode;
  }

  // What the cluster holds after the refused changes: as makeTargets left it.
  void expectUnchanged() {
    fake_master::MetadataModel& metadata = cluster().metadata();
    const auto kept = metadata.find("/kept.txt");
    ASSERT_TRUE(kept.has_value());
    const std::vector<std::uint8_t> data = cluster().fileData(*kept);
    EXPECT_EQ(std::string(data.begin(), data.end()), kContent);
    EXPECT_EQ(metadata.node(*kept)->mode, keptMode_) << std::oct << metadata.node(*kept)->mode;
    EXPECT_TRUE(metadata.find("/empty").has_value());
    for (const char* name : {"/new.txt", "/node", "/dir", "/moved.txt"}) {
      EXPECT_FALSE(metadata.find(name).has_value()) << name;
    }
    // And A, the other mount, shows the same.
    EXPECT_EQ(readAll(a_->path("kept.txt")), kContent);
    const std::set<std::string> names = namesIn(a_->mountPoint());
    EXPECT_TRUE(names.count("kept.txt") == 1 && names.count("empty") == 1);
    for (const char* name : {"new.txt", "node", "dir", "moved.txt"}) {
      EXPECT_EQ(names.count(name), 0u) << name;
    }
  }

  // Whether a session of the cluster is registered with the read-only flag.
  bool aSessionIsReadOnly() {
    const auto sessions = cluster().cluster().sessions();
    return std::any_of(sessions.begin(), sessions.end(), [](const fake_master::Session& s) {
      return !s.closed && (s.flags & Configuration::kReadOnly) != 0;
    });
  }

  std::uint16_t keptMode_ = 0;
};

// Every change a program can ask through the read-only mount B fails with
// EROFS, and the cluster (and A) keeps what was there.
TEST_F(ReadOnlyMount, EveryChangeFailsWithErofsAndTheOtherMountSeesNothingChanged) {
  mountBoth({}, {"--read-only=yes"});
  makeTargets();
  const std::string kept = b_->path("kept.txt");
  // Each call's errno (0 when it succeeds).
  struct Change {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Change> changes = {
      {"create", [&] { return openErrno(b_->path("new.txt"), O_WRONLY | O_CREAT | O_EXCL); }},
      {"mknod of a regular file",
       [&] { return errnoOf(::mknod(b_->path("node").c_str(), S_IFREG | 0644, 0)); }},
      {"mkdir", [&] { return errnoOf(::mkdir(b_->path("dir").c_str(), 0755)); }},
      {"open for writing", [&] { return openErrno(kept, O_WRONLY); }},
      {"open for reading and writing", [&] { return openErrno(kept, O_RDWR); }},
      {"open for appending (a write)", [&] { return openErrno(kept, O_WRONLY | O_APPEND); }},
      {"open that truncates", [&] { return openErrno(kept, O_WRONLY | O_TRUNC); }},
      {"rename", [&] { return errnoOf(::rename(kept.c_str(), b_->path("moved.txt").c_str())); }},
      {"rename of a directory",
       [&] { return errnoOf(::rename(b_->path("empty").c_str(), b_->path("dir").c_str())); }},
      {"unlink", [&] { return errnoOf(::unlink(kept.c_str())); }},
      {"rmdir", [&] { return errnoOf(::rmdir(b_->path("empty").c_str())); }},
      {"chmod", [&] { return errnoOf(::chmod(kept.c_str(), 0444)); }},
      {"truncate", [&] { return errnoOf(::truncate(kept.c_str(), 3)); }},
      {"utimes", [&] { return errnoOf(::utimes(kept.c_str(), nullptr)); }},
  };
  for (const Change& change : changes) {
    const int error = change.call();
    EXPECT_EQ(error, EROFS) << change.what << ": " << std::strerror(error);
  }
  expectUnchanged();

  // Reads, listings, locks and the control files still work on B.
  EXPECT_EQ(readAll(kept), kContent);
  const std::set<std::string> names = namesIn(b_->mountPoint());
  EXPECT_TRUE(names.count("kept.txt") == 1 && names.count("empty") == 1);
  const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_len = 4;
  EXPECT_EQ(::fcntl(fd, F_SETLK, &range), 0) << std::strerror(errno);
  range.l_type = F_UNLCK;
  EXPECT_EQ(::fcntl(fd, F_SETLK, &range), 0) << std::strerror(errno);
  EXPECT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0) << std::strerror(errno);
  EXPECT_EQ(::flock(fd, LOCK_UN), 0) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ::close(fd);
  const CommandResult logctl =
      runCommand("echo 'severity info' 2>&1 > " + quoted(b_->path(".-logctl")));
  EXPECT_EQ(logctl.code, 0) << logctl.output;
}

// The flag changed through "/.-params" reaches the cluster at the session's
// refresh: from then on the mount's changes are refused, and once the flag is
// cleared again they are made.
TEST_F(ReadOnlyMount, TheFlagSetThroughParamsHoldsFromTheSessionsRefresh) {
  mountBoth();
  makeTargets();
  const std::string params = quoted(b_->path(".-params"));
  const auto readOnly = std::to_string(0x6F | Configuration::kReadOnly);
  CommandResult set = runCommand("echo 'set registration-flags " + readOnly + "' 2>&1 > " + params);
  ASSERT_EQ(set.code, 0) << set.output;
  ASSERT_TRUE(eventually([&] { return aSessionIsReadOnly(); })) << b_->log();
  EXPECT_EQ(errnoOf(::mkdir(b_->path("dir").c_str(), 0755)), EROFS);
  EXPECT_EQ(openErrno(b_->path("kept.txt"), O_WRONLY | O_APPEND), EROFS);
  EXPECT_EQ(errnoOf(::unlink(b_->path("kept.txt").c_str())), EROFS);
  expectUnchanged();
  // A, whose session was never read-only, still changes what it likes.
  EXPECT_EQ(::mkdir(a_->path("made-by-a").c_str(), 0755), 0) << std::strerror(errno);

  set = runCommand("echo 'set registration-flags 111' 2>&1 > " + params);
  ASSERT_EQ(set.code, 0) << set.output;
  ASSERT_TRUE(eventually([&] { return !aSessionIsReadOnly(); })) << b_->log();
  EXPECT_EQ(::mkdir(b_->path("dir").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(::unlink(b_->path("kept.txt").c_str()), 0) << std::strerror(errno);
}

// A descriptor opened for writing before the session became read-only takes
// writes into the client, but their write-back is refused: the next fsync
// tells the program why (EROFS), and the cluster keeps the old data.
TEST(ReadOnlySession, AWriteHeldFromBeforeTheChangeFailsAtItsFsyncWithErofs) {
  if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  MountedClient client;
  const std::string path = client.path("held.txt");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, kContent, std::strlen(kContent)),
            static_cast<ssize_t>(std::strlen(kContent)));
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);

  const auto readOnly = std::to_string(0x6F | Configuration::kReadOnly);
  const CommandResult set = runCommand("echo 'set registration-flags " + readOnly + "' 2>&1 > " +
                                       quoted(client.path(".-params")));
  ASSERT_EQ(set.code, 0) << set.output;
  ASSERT_TRUE(eventually([&] {
    const auto sessions = client.cluster().cluster().sessions();
    return !sessions.empty() && (sessions.back().flags & Configuration::kReadOnly) != 0;
  }));
  EXPECT_EQ(::pwrite(fd, "XY", 2, 0), 2) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::fsync(fd)), EROFS);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  const auto inode = client.cluster().metadata().find("/held.txt");
  ASSERT_TRUE(inode.has_value());
  const std::vector<std::uint8_t> data = client.cluster().fileData(*inode);
  EXPECT_EQ(std::string(data.begin(), data.end()), kContent);
  EXPECT_NE(client.log().find("Data was permanently lost when writing file /held.txt: "
                              "Read-only file system"),
            std::string::npos)
      << client.log();
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
}

}  // namespace
