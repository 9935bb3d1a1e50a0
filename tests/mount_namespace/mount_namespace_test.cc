// The built client mounted on the minicluster: names removed and moved with
// files open under them, names the cluster cannot hold and names that differ
// only in case, and byte-range locks between two processes.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/errno_of.h"
#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/commands.h"
#include "support/mounted_client/mounted_client.h"
#include "support/record_locks.h"

namespace {

// Reads up to 256 bytes from offset 0 with pread, so the descriptor's own position neither matters
// nor moves. An error comes back as text in angle brackets, which lets a failing comparison print
// the reason instead of an empty string.
std::string readFd(int fd) {
  char buffer[256];
  ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  return got < 0 ? std::string("<").append(std::strerror(errno)).append(">")
                 : std::string(buffer, static_cast<std::size_t>(got));
}

// Fixture that gives a test its own mounted client. Derived fixtures change the mount's command
// line by overriding arguments(); SetUp calls it once the object is fully constructed, so the
// override is the one that runs.
class MountNamespace : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with client_ left
    // null.
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    MountedClientOptions options;
    options.arguments = arguments();
    client_ = std::make_unique<MountedClient>(options);
  }
  void TearDown() override {
    // Null after a skipped SetUp. Otherwise the client has to exit with status 0 on SIGTERM and
    // must not have hung, so a test that passes its own checks still fails on an unclean shutdown.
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
  // Three kinds of rename in a row: within a directory, into another directory, and over an
  // existing name. The text "moved" has to survive all three and take the place of "replaced".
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
  // The descriptor was opened through d/sub/f, a path that no longer exists after this line. It
  // must still read the file, as must the new path through e.
  ASSERT_EQ(::rename(at("d").c_str(), at("e").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readFd(below), "below");
  EXPECT_EQ(readAll(at("e/sub/f")), "below");
  ::close(below);

  // rm, and rm of an open file whose descriptor still reads, writes and
  // answers fstat, as the file without a name.
  ASSERT_EQ(::unlink(at("b/target").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(std::filesystem::exists(at("b/target")));
  struct stat named {};
  // Taken while the file still has its name, so that the inode number can be compared with what
  // fstat answers after the unlink.
  ASSERT_EQ(::stat(at("e/sub/f").c_str(), &named), 0);
  int open = ::open(at("e/sub/f").c_str(), O_RDWR);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::unlink(at("e/sub/f").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(std::filesystem::exists(at("e/sub/f")));
  EXPECT_EQ(readFd(open), "below");
  // "below" fills bytes 0 to 4, so ten bytes written at offset 5 extend the file to 15 bytes, the
  // size expected from fstat below.
  ASSERT_EQ(::pwrite(open, " and after", 10, 5), 10) << std::strerror(errno);
  struct stat unnamed {};
  ASSERT_EQ(::fstat(open, &unnamed), 0) << std::strerror(errno);
  EXPECT_EQ(unnamed.st_ino, named.st_ino);
  // The file had a single name, so the link count drops to zero once that is gone, while the inode
  // number stays.
  EXPECT_EQ(unnamed.st_nlink, 0u);
  EXPECT_EQ(unnamed.st_size, 15);
  EXPECT_EQ(readFd(open), "below and after");
  ASSERT_EQ(::fsync(open), 0) << std::strerror(errno);
  ::close(open);
  // A default-constructed iterator is the end iterator, so equality means the directory lists
  // nothing: the unlinked file left no substitute name behind while it was open or after its
  // close.
  EXPECT_EQ(std::filesystem::directory_iterator(at("e/sub")),
            std::filesystem::directory_iterator());

  // rmdir: refused while not empty, done once empty.
  writeAll(at("e/sub/kept"), "x");
  // The refusal must leave the directory usable, since the next two lines empty it and remove it.
  EXPECT_EQ(errnoOf(::rmdir(at("e/sub").c_str())), ENOTEMPTY);
  ASSERT_EQ(::unlink(at("e/sub/kept").c_str()), 0);
  EXPECT_EQ(::rmdir(at("e/sub").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(std::filesystem::exists(at("e/sub")));
}

// The names in a directory of the cluster, as the master has them.
std::set<std::string> clusterNames(MountedClient& client, const std::string& directory) {
  // Reads the master's metadata directly, past the mount and the kernel's caches. Paths here start
  // with a slash, as in "/d". A directory that is not found yields an empty set, the same answer
  // as an empty directory.
  std::set<std::string> names;
  auto& metadata = client.cluster().metadata();
  if (std::optional<std::uint32_t> inode = metadata.find(directory)) {
    if (std::optional<fake_master::Node> node = metadata.node(*inode)) {
      for (const auto& [name, child] : node->children) {
        names.insert(name);
      }
    }
  }
  return names;
}

// A file closed and at once removed, or replaced by a rename, leaves no name
// in the cluster, although the kernel sends its release after close(2).
TEST_F(MountNamespace, ClosedFilesRemovedOrReplacedAtOnceLeaveNoNameInTheCluster) {
  // One way to make a file lose its name. Both paths are passed to either way, though unlink has
  // no use for the spare.
  struct Case {
    const char* what;
    std::function<int(const std::string& file, const std::string& spare)> remove;
  };
  const Case cases[] = {
      {"unlink", [](const std::string& file, const std::string&) { return ::unlink(file.c_str()); }},
      {"rename over",
       [](const std::string& file, const std::string& spare) {
         writeAll(spare, "new");
         return ::rename(spare.c_str(), file.c_str());
       }},
  };
  // The release of a closed file races with the removal that follows it, so one round could pass
  // by luck; many rounds give the race a chance to show.
  constexpr int kRounds = 300;
  for (const Case& each : cases) {
    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0) << each.what << ": " << std::strerror(errno);
    const std::string file = at("d/f");
    for (int round = 0; round < kRounds; ++round) {
      // Creates the file in the unlink case. In the rename case it finds the file left by the
      // round before and writes it anew.
      writeAll(file, "data");
      ASSERT_EQ(each.remove(file, at("d/spare")), 0)
          << each.what << " " << round << ": " << std::strerror(errno);
    }
    // After the last round unlink leaves nothing, while a rename leaves its result under "f" and
    // no "spare". The label is compared through std::string because comparing two char pointers
    // would compare addresses.
    EXPECT_EQ(clusterNames(*client_, "/d"),
              (each.what == std::string("unlink") ? std::set<std::string>{}
                                                  : std::set<std::string>{"f"}))
        << each.what;
    ::unlink(file.c_str());
    // Succeeds only on an empty directory, and clears the way for the next case's mkdir of the
    // same name. The unlink before it goes unchecked, since in the unlink case the file is already
    // gone.
    EXPECT_EQ(::rmdir(at("d").c_str()), 0) << each.what << ": " << std::strerror(errno);
    EXPECT_FALSE(client_->cluster().metadata().find("/d")) << each.what;
  }
}

// A removed or replaced file that is still open reads, writes, syncs and
// answers fstat as the file without a name.
TEST_F(MountNamespace, AnOpenFileLivesOnWithoutItsName) {
  // The two cases differ in what becomes of the name: unlink frees it, while the rename gives it
  // to another file. The open descriptor has to behave the same in both.
  struct Case {
    const char* what;
    std::function<int()> remove;
  };
  const Case cases[] = {
      {"unlink", [&] { return ::unlink(at("f").c_str()); }},
      {"rename over",
       [&] {
         writeAll(at("spare"), "other");
         return ::rename(at("spare").c_str(), at("f").c_str());
       }},
  };
  for (const Case& each : cases) {
    // The file is written anew for each case, because the cleanup at the end of the loop removes
    // whatever holds the name.
    writeAll(at("f"), "below");
    int fd = ::open(at("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << each.what;
    struct stat named {};
    // Taken before the removal, as the inode number to compare with afterwards.
    ASSERT_EQ(::fstat(fd, &named), 0);
    ASSERT_EQ(each.remove(), 0) << each.what << ": " << std::strerror(errno);
    // In the rename case the name now leads to "other", so reading "below" shows that the
    // descriptor still refers to the replaced file and not to its successor.
    EXPECT_EQ(readFd(fd), "below") << each.what;
    ASSERT_EQ(::pwrite(fd, " and after", 10, 5), 10) << each.what << ": " << std::strerror(errno);
    struct stat unnamed {};
    ASSERT_EQ(::fstat(fd, &unnamed), 0) << each.what << ": " << std::strerror(errno);
    EXPECT_EQ(unnamed.st_ino, named.st_ino) << each.what;
    EXPECT_EQ(unnamed.st_nlink, 0u) << each.what;
    // Five bytes of "below" plus ten written at offset 5.
    EXPECT_EQ(unnamed.st_size, 15) << each.what;
    EXPECT_EQ(readFd(fd), "below and after") << each.what;
    EXPECT_EQ(::fsync(fd), 0) << each.what << ": " << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << each.what;
    ::unlink(at("f").c_str());
  }
  // Looks for the two names used here and not for an empty root, so other entries in the root do
  // not disturb the check.
  const std::set<std::string> left = clusterNames(*client_, "/");
  EXPECT_EQ(left.count("f") + left.count("spare"), 0u) << testing::PrintToString(left);
}

// A rename that fails leaves both names in the cluster, the open target too.
TEST_F(MountNamespace, AFailedRenameOntoAnOpenTargetKeepsBothNames) {
  MountedClientOptions second;
  // Both mounts work on one cluster, which is how a change made through one can be seen through
  // the other. The second is a local variable, so it is gone before TearDown stops the first.
  second.sharedCluster = &client_->cluster();
  MountedClient other(second);
  // A rename that must fail: what to do beforehand, the call itself, the errno expected, and
  // whether the source should still be in the cluster afterwards.
  struct Case {
    const char* what;
    std::function<void()> before;
    std::function<int()> rename;
    int error;
    bool sourceKept;
  };
  // The first source vanishes through the other mount, so the failure is ENOENT and there is no
  // source left to keep. The second asks for a flag that is refused with EINVAL, which must leave
  // the source where it was.
  const Case cases[] = {
      {"source removed by another mount",
       [&] { ASSERT_EQ(::unlink(other.path("from").c_str()), 0) << std::strerror(errno); },
       [&] { return ::rename(at("from").c_str(), at("to").c_str()); }, ENOENT, false},
      {"with a whiteout", [] {},
       [&] {
         return ::renameat2(AT_FDCWD, at("from").c_str(), AT_FDCWD, at("to").c_str(),
                            RENAME_WHITEOUT);
       },
       EINVAL, true},
  };
  for (const Case& each : cases) {
    writeAll(at("from"), "source");
    writeAll(at("to"), "target");
    int target = ::open(at("to").c_str(), O_RDONLY);
    ASSERT_GE(target, 0) << each.what;
    struct stat st {};
    // Looks the source up on this mount before the other one removes it, so the rename that
    // follows starts from a name this mount has just seen.
    ASSERT_EQ(::stat(at("from").c_str(), &st), 0) << each.what;
    each.before();
    EXPECT_EQ(errnoOf(each.rename()), each.error) << each.what;
    // Asked of the master itself, so a name that merely lingers in a cache cannot satisfy the
    // check.
    EXPECT_TRUE(client_->cluster().metadata().find("/to")) << each.what;
    EXPECT_EQ(client_->cluster().metadata().find("/from").has_value(), each.sourceKept)
        << each.what;
    EXPECT_EQ(readAll(at("to")), "target") << each.what;
    EXPECT_EQ(readAll(other.path("to")), "target") << each.what;
    // Third view of the same file, after its name on this mount and its name on the other: the
    // descriptor opened before the failed rename must still read the old contents.
    EXPECT_EQ(readFd(target), "target") << each.what;
    ::close(target);
    ::unlink(at("from").c_str());
    ::unlink(at("to").c_str());
  }
  EXPECT_FALSE(other.hung());
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// An editor's saves on one mount (a new version renamed over the file it
// holds open) never make the name vanish for a reader on another mount.
TEST_F(MountNamespace, AnotherMountAlwaysFindsANameReplacedWhileOpen) {
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  MountedClient other(second);
  writeAll(at("doc"), "version 0");
  // Keeps the file open, so that the first rename below replaces an open file. The loop opens the
  // new version after each save to keep that true for the following ones.
  int held = ::open(at("doc").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  const std::string seen = other.path("doc");
  // Shared between the two threads, hence atomic. The reader just counts, and the test judges the
  // counters after joining it.
  std::atomic<bool> saving{true};
  std::atomic<int> reads{0};
  std::atomic<int> statMisses{0};
  std::atomic<int> openMisses{0};
  std::thread reader([&] {
    while (saving) {
      struct stat st {};
      // stat and open are counted apart, so a failure tells which of the two missed the name.
      // Neither is retried, because even a brief gap counts as a miss.
      if (::stat(seen.c_str(), &st) != 0) {
        ++statMisses;
      }
      int fd = ::open(seen.c_str(), O_RDONLY);
      if (fd < 0) {
        ++openMisses;
      } else {
        ::close(fd);
      }
      ++reads;
    }
  });
  constexpr int kSaves = 200;
  for (int save = 1; save <= kSaves; ++save) {
    writeAll(at("doc.new"), "version " + std::to_string(save));
    // The new version is complete under its own name before this rename, so a reader should find
    // either the old file or the new one at any moment.
    ASSERT_EQ(::rename(at("doc.new").c_str(), at("doc").c_str()), 0) << std::strerror(errno);
    ::close(held);
    held = ::open(at("doc").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);
  }
  // Must come before the join, since the reader loops until it sees this.
  saving = false;
  reader.join();
  ::close(held);
  // Without a single pass of the reader, zero misses would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(statMisses.load(), 0) << "of " << reads.load();
  EXPECT_EQ(openMisses.load(), 0) << "of " << reads.load();
  EXPECT_FALSE(other.hung());
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// A mount that holds a directory open hears of a rename in it at once: the
// old name is gone there, the new one found.
TEST_F(MountNamespace, ARenamesOldNameGoesAtOnceOnAMountWatchingItsDirectory) {
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  MountedClient other(second);
  ASSERT_EQ(::mkdir(at("w").c_str(), 0755), 0);
  writeAll(at("w/old"), "x");
  // The open directory is what makes the other mount a watcher; it stays open until both names
  // have been checked.
  DIR* watched = ::opendir(other.path("w").c_str());
  ASSERT_NE(watched, nullptr) << std::strerror(errno);
  struct stat st {};
  // Makes the other mount look up the old name first, so the later check covers a name it already
  // knew and not one it never saw.
  ASSERT_EQ(::stat(other.path("w/old").c_str(), &st), 0);
  ASSERT_EQ(::rename(at("w/old").c_str(), at("w/new").c_str()), 0);
  // News of the rename travels between mounts, so it may take up to three seconds. Requiring
  // ENOENT keeps an unrelated failure of stat from passing as the name being gone.
  EXPECT_TRUE(eventually(
      [&] { return ::stat(other.path("w/old").c_str(), &st) != 0 && errno == ENOENT; },
      std::chrono::seconds(3)))
      << other.log();
  // Checked once without waiting: when the old name is gone, the new one must already be there.
  EXPECT_EQ(::stat(other.path("w/new").c_str(), &st), 0) << std::strerror(errno);
  ::closedir(watched);
  EXPECT_FALSE(other.hung());
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// Earlier versions could leave names of libfuse's hidden files in a cluster:
// they are names like any other.
TEST_F(MountNamespace, ALeftoverHiddenNameIsAnOrdinaryName) {
  auto& metadata = client_->cluster().metadata();
  // The entries are put straight into the master's metadata, so the mount meets a name that it did
  // not create itself.
  const std::uint32_t directory = metadata.addDirectory(*metadata.find("/"), "left");
  metadata.addFile(directory, ".fuse_hidden0000123f00000215", 0);
  const std::string hidden = at("left/.fuse_hidden0000123f00000215");
  struct stat st {};
  ASSERT_EQ(::stat(hidden.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  int fd = ::open(hidden.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_EQ(::unlink(hidden.c_str()), 0) << std::strerror(errno);
  // Removal works only if the unlink really took the hidden name out of the directory; the master
  // is then asked to confirm that the directory went too.
  EXPECT_EQ(::rmdir(at("left").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(metadata.find("/left"));
}

// A child process that opens `path`, locks [0, 100) and closes when told.
class Holder {
 public:
  // Record locks belong to a process and never conflict within it, so a competing lock needs a
  // real child. The child reports 'l' or 'x' after trying, and the constructor waits for that
  // byte; once it returns, the lock is either held or known to have failed.
  explicit Holder(const std::string& path) {
    if (::pipe(toChild_) != 0 || ::pipe(toParent_) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      // Covers bytes 0 to 99, a start and a length.
      struct flock lock = rangeOf(F_WRLCK, 0, 100);
      char done = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'l' : 'x';
      char go = 0;
      // Reports first, then blocks until the parent writes, which holds the lock for as long as
      // the test needs. The child leaves through _exit, so it runs none of the test program's exit
      // handlers; status 2 means that the pipes failed.
      if (::write(toParent_[1], &done, 1) != 1 || ::read(toChild_[0], &go, 1) != 1) {
        ::_exit(2);
      }
      ::_exit(::close(fd) == 0 ? 0 : 1);
    }
    char locked = 0;
    locked_ = ::read(toParent_[0], &locked, 1) == 1 && locked == 'l';
  }
  ~Holder() {
    // Does nothing if the test has already released the child, because release() resets pid_.
    // Otherwise it lets the child finish and reaps it.
    release();
    for (int end : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) {
      ::close(end);
    }
  }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  // Tells the child to close its file; its exit status.
  int release() {
    // A second call, such as the destructor's after an explicit one, returns -1 without touching
    // the pipe or waiting again.
    if (pid_ <= 0) {
      return -1;
    }
    // The child waits for a byte and ignores its value.
    char go = 'g';
    int status = -1;
    if (::write(toChild_[1], &go, 1) == 1) {
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // The raw status from waitpid, not a decoded exit code; 0 means that the child closed its file
    // and exited normally.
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

// What another process (or a process on another mount) gets for a lock of
// `path`, as an errno; and the type that F_GETLK reports to it.
int lockFromOtherProcess(const std::string& path, short type, off_t start, off_t length) {
  // The child opens the file itself, since the lock has to be its own. Whatever it gains is
  // dropped when it exits, so a successful probe leaves nothing behind for later checks. A failed
  // open gives 255, apart from the errnos expected here.
  return inChildProcess([&] {
    int fd = ::open(path.c_str(), O_RDWR);
    return fd < 0 ? 255 : setLock(fd, type, start, length);
  });
}

short getlkFromOtherProcess(const std::string& path, short type, off_t start, off_t length) {
  // F_GETLK takes no lock: it replaces the request with a lock that stands in its way, or sets the
  // type to F_UNLCK if there is none. As above, 255 marks a failure.
  return static_cast<short>(inChildProcess([&] {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock asked = rangeOf(type, start, length);
    return fd < 0 || ::fcntl(fd, F_GETLK, &asked) != 0 ? 255 : asked.l_type;
  }));
}

TEST_F(MountLocks, FcntlCasesBetweenOwnersProcessesAndMounts) {
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  MountedClient other(second);
  writeAll(at("locked"), std::string(1000, 'x'));
  const std::string here = at("locked");
  const std::string there = other.path("locked");
  int fd = ::open(here.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);

  // The result is an errno for attempts to lock and a lock type for F_GETLK, so the expected value
  // is read according to the call.
  struct Check {
    const char* what;
    std::function<int()> result;
    int expected;
  };
  // The inner lambda copies its captures because it runs later from the table, when the parameters
  // of the outer one no longer exist.
  auto own = [&](short type, off_t start, off_t length) {
    return [=] { return setLock(fd, type, start, length); };
  };
  auto ownGetlk = [&](short type, off_t start, off_t length) {
    return [=] {
      struct flock asked = rangeOf(type, start, length);
      // -1 marks a failed call and is no lock type.
      return ::fcntl(fd, F_GETLK, &asked) != 0 ? -1 : asked.l_type;
    };
  };
  auto process = [&](const std::string& path, short type, off_t start, off_t length) {
    return [=] { return lockFromOtherProcess(path, type, start, length); };
  };
  auto processGetlk = [&](const std::string& path, short type, off_t start, off_t length) {
    return [=] { return static_cast<int>(getlkFromOtherProcess(path, type, start, length)); };
  };
  // The order matters: each row acts on the locks left by the rows before. The first four leave a
  // write lock on bytes 0 to 149, from 0 to 99 joined with 50 to 149. The partial unlock later
  // frees 40 to 59, so 45 to 49 can be locked elsewhere, while 35 to 39 and 60 to 64 are still
  // refused. A length of 0 reaches to the end of the file.
  const std::vector<Check> checks = {
      {"read lock", own(F_RDLCK, 0, 100), 0},
      {"upgrade to a write lock", own(F_WRLCK, 0, 100), 0},
      {"write lock over a part of it", own(F_WRLCK, 50, 100), 0},
      {"the same write lock again", own(F_WRLCK, 0, 100), 0},
      {"F_GETLK on one's own lock", ownGetlk(F_WRLCK, 0, 0), F_UNLCK},
      {"another process's read lock", process(here, F_RDLCK, 10, 10), EAGAIN},
      {"another mount's read lock", process(there, F_RDLCK, 10, 10), EAGAIN},
      {"another process's F_GETLK", processGetlk(here, F_RDLCK, 10, 10), F_WRLCK},
      {"another mount's F_GETLK", processGetlk(there, F_RDLCK, 10, 10), F_WRLCK},
      {"downgrade to a read lock", own(F_RDLCK, 0, 150), 0},
      {"another mount shares it", process(there, F_RDLCK, 10, 10), 0},
      {"another mount's F_GETLK of a write lock", processGetlk(there, F_WRLCK, 10, 10), F_RDLCK},
      {"another mount's write lock", process(there, F_WRLCK, 10, 10), EAGAIN},
      {"write lock of the whole", own(F_WRLCK, 0, 150), 0},
      {"partial unlock", own(F_UNLCK, 40, 20), 0},
      {"another mount locks the freed part", process(there, F_WRLCK, 45, 5), 0},
      {"another mount's lock left of it", process(there, F_WRLCK, 35, 5), EAGAIN},
      {"another process's lock right of it", process(here, F_WRLCK, 60, 5), EAGAIN},
      {"unlock of everything", own(F_UNLCK, 0, 0), 0},
      {"another mount's lock of everything", process(there, F_WRLCK, 0, 0), 0},
  };
  for (const Check& check : checks) {
    EXPECT_EQ(check.result(), check.expected) << check.what;
  }

  // The master holds each range of this client once.
  ASSERT_EQ(setLock(fd, F_RDLCK, 0, 100), 0);
  ASSERT_EQ(setLock(fd, F_WRLCK, 0, 100), 0);
  auto inode = client_->cluster().metadata().find("/locked");
  ASSERT_TRUE(inode);
  std::vector<fake_master::LockRange> held;
  // Collects from sessions 0 to 15, so the test need not know which session belongs to the mount,
  // and a duplicate held under another of them would be counted too.
  for (std::uint32_t session = 0; session < 16; ++session) {
    for (const fake_master::LockRange& range :
         client_->cluster().metadata().locks(session, *inode)) {
      held.push_back(range);
    }
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].start, 0u);
  // The end is exclusive: start 0 and length 100 give 100.
  EXPECT_EQ(held[0].end, 100u);
  EXPECT_EQ(held[0].flags & 1, 0u) << "exclusive";
  ::close(fd);
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

TEST_F(MountLocks, AWaitOnAnotherMountsLockEndsWhenItsProcessIsKilledOrTheLockGoes) {
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  MountedClient other(second);
  writeAll(at("locked"), "x");
  int fd = ::open(at("locked").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Held by the test process through the first mount, and covering bytes 50 to 59, which the
  // waiters ask for through the second.
  ASSERT_EQ(setLock(fd, F_WRLCK, 0, 100), 0);

  std::string there = other.path("locked");
  // Each waiter is a forked process that blocks in F_SETLKW and exits with the result of setLock,
  // so status 0 means that it got the lock.
  auto waitFromOtherMount = [&] {
    pid_t waiter = ::fork();
    if (waiter == 0) {
      int theirs = ::open(there.c_str(), O_RDWR);
      ::_exit(setLock(theirs, F_WRLCK, 50, 10, F_SETLKW));
    }
    return waiter;
  };
  // The first field of this file is the number of the system call a blocked process is in. For a
  // running process it is a word, so the number does not parse and the comparison fails, which
  // makes the caller try again.
  auto inFcntl = [](pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_fcntl;
  };
  pid_t killed = waitFromOtherMount();
  // The signal has to hit a process that is already waiting; sent sooner, it would end the child
  // before there was a wait to interrupt.
  ASSERT_TRUE(eventually([&] { return inFcntl(killed); }));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  int status = 0;
  // Returns only once the child is really gone, so a wait that ignored the kill would show here.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;

  pid_t waiter = waitFromOtherMount();
  ASSERT_TRUE(eventually([&] { return inFcntl(waiter); }));
  // Again done only after the waiter has blocked, so that its lock must come from the release and
  // not from finding the range free.
  ASSERT_EQ(setLock(fd, F_UNLCK, 0, 0), 0);
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(fd);
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// Two sqlite3 processes inserting rows in transactions at the same time, on
// one mount or one on each; then the database is whole and holds every row.
void insertSideBySide(const std::filesystem::path& scripts, const std::string& first,
                      const std::string& second) {
  constexpr int kRows = 40;
  // The table exists before either writer starts, and is created through the first path, so with
  // two mounts the second writer depends on seeing what the first mount wrote.
  ASSERT_EQ(runCommand("sqlite3 " + quoted(first) + " 'CREATE TABLE t(writer, n, pad)'").code, 0);
  auto inserter = [&](const std::string& path, const std::string& writer) {
    // Lets sqlite3 wait up to 60 seconds for a busy database instead of failing at once, since the
    // two writers are meant to get in each other's way.
    std::string script = ".timeout 60000\n";
    for (int n = 0; n < kRows; ++n) {
      // IMMEDIATE takes the write lock at BEGIN, so a writer waits there and not halfway through a
      // transaction. With 3000 random bytes a row, the 80 rows of both writers come to some 240
      // kB, enough to spread over many pages.
      script += "BEGIN IMMEDIATE; INSERT INTO t VALUES('" + writer + "', " + std::to_string(n) +
                ", randomblob(3000)); COMMIT;\n";
    }
    // Named after the writer, so the two processes do not share a script; a later call with the
    // same directory overwrites both.
    const std::string file = (scripts / ("insert-" + writer + ".sql")).string();
    writeAll(file, script);
    // Starts at once on its own thread, which lets the two processes overlap. Path and file name
    // are captured by value because they go out of scope when inserter returns.
    return std::async(std::launch::async, [path, file] {
      return runCommand("sqlite3 -bail " + quoted(path) + " < " + quoted(file) + " 2>&1");
    });
  };
  auto a = inserter(first, "a");
  auto b = inserter(second, "b");
  // Both results are collected before anything is checked, so the database is at rest when it is
  // examined.
  CommandResult doneA = a.get();
  CommandResult doneB = b.get();
  EXPECT_EQ(doneA.code, 0) << doneA.output;
  EXPECT_EQ(doneB.code, 0) << doneB.output;
  // Integrity is checked through the first path and the rows are counted through the second, so
  // with two mounts both must see the finished database. The count expected is "a|40" and "b|40".
  EXPECT_EQ(runCommand("sqlite3 " + quoted(first) + " 'PRAGMA integrity_check'").output, "ok\n");
  EXPECT_EQ(
      runCommand("sqlite3 " + quoted(second) + " 'SELECT writer, count(*) FROM t GROUP BY writer'")
          .output,
      "a|" + std::to_string(kRows) + "\nb|" + std::to_string(kRows) + "\n");
}

TEST_F(MountLocks, SqliteProcessesInsertSideBySideOnOneMountAndOnTwo) {
  // The same path twice puts both writers on one mount; the second call below gives each writer a
  // mount of its own.
  insertSideBySide(client_->directory(), at("one.db"), at("one.db"));
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  MountedClient other(second);
  insertSideBySide(client_->directory(), at("two.db"), other.path("two.db"));
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// Turns the distributed locks off, leaving locks to the kernel of the machine that mounts.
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
  // Bytes 50 to 59 lie within the child's 0 to 99, so the kernel alone has to refuse this, between
  // two processes on one mount.
  EXPECT_EQ(setLock(fd, F_WRLCK, 50, 10), EAGAIN);
  auto inode = client_->cluster().metadata().find("/local");
  ASSERT_TRUE(inode);
  // Done while the child still holds its lock; after the release an empty list would say nothing.
  for (std::uint32_t session = 0; session < 16; ++session) {
    EXPECT_TRUE(client_->cluster().metadata().locks(session, *inode).empty()) << session;
  }
  ::close(fd);
  EXPECT_EQ(holder.release(), 0);
}

// Names as Linux programs meet them: UTF-8 of at most 255 bytes in the
// cluster, looked up without regard to letter case by default, and a
// directory that never goes into itself, whatever spelling the move names.
class MountNames : public MountNamespace {
 protected:
  // The errno of each call, 0 for success.
  int create(const std::string& name) const {
    // Without O_EXCL an existing file is opened and counts as success, so 0 does not prove that
    // the name was new.
    int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) {
      return errno;
    }
    ::close(fd);
    return 0;
  }
  int makeDirectory(const std::string& name) const {
    return errnoOf(::mkdir(at(name).c_str(), 0755));
  }
  int move(const std::string& from, const std::string& to) const {
    return errnoOf(::rename(at(from).c_str(), at(to).c_str()));
  }
  int status(const std::string& name) const {
    struct stat st {};
    return errnoOf(::stat(at(name).c_str(), &st));
  }
  ino_t inodeOf(const std::string& name) const {
    struct stat st {};
    // 0 stands for a failed stat.
    return ::stat(at(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::set<std::string> listing(const std::string& name) const {
    std::set<std::string> names;
    // Gives the names as the directory spells them, without "." and "..", and throws if the
    // directory cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator(at(name))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(MountNames, NamesAreRefusedMovedAndFoundAsLinuxProgramsExpect) {
  // Exactly the longest name allowed; one more byte makes the 256 that must be refused.
  const std::string longest(255, 'n');
  writeAll(at("Case.txt"), "first");
  ASSERT_EQ(makeDirectory("q"), 0);
  ASSERT_EQ(makeDirectory("q/sub"), 0);
  writeAll(at("q/f"), "inside");
  // Whatever the root holds before the cases run, so that the comparison afterwards shows just
  // what they added.
  const std::set<std::string> before = listing("");

  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  // The rows run in order and build on each other: the 255-byte file must exist before its rename
  // to 256 bytes is refused, and q/sub must have become q/sub2 before f moves into it. That f then
  // also leaves q without files of its own, while sub2 keeps it from being removed.
  const Case cases[] = {
      // Bytes that are not UTF-8 would be replaced, and the names that
      // differ only there would be one file.
      {"create caf\\xe9.txt", [&] { return create("caf\xe9.txt"); }, EILSEQ},
      {"create caf\\xe8.txt", [&] { return create("caf\xe8.txt"); }, EILSEQ},
      {"mkdir of invalid UTF-8", [&] { return makeDirectory("d\xff"); }, EILSEQ},
      {"rename to invalid UTF-8", [&] { return move("Case.txt", "q/caf\xe9.txt"); }, EILSEQ},
      {"stat of invalid UTF-8", [&] { return status("caf\xe9.txt"); }, EILSEQ},
      {"create of 255 bytes", [&] { return create(longest); }, 0},
      {"create of 256 bytes", [&] { return create(longest + "n"); }, ENAMETOOLONG},
      {"mkdir of 256 bytes", [&] { return makeDirectory("q/" + longest + "n"); }, ENAMETOOLONG},
      {"rename to 256 bytes", [&] { return move(longest, longest + "n"); }, ENAMETOOLONG},
      // Another spelling of a name is that name.
      {"mkdir of another case", [&] { return makeDirectory("CASE.TXT"); }, EEXIST},
      {"stat of another case", [&] { return status("cAsE.tXt"); }, 0},
      // A directory into itself under another spelling, and below itself.
      {"rename q Q/q", [&] { return move("q", "Q/q"); }, EINVAL},
      {"rename q Q/sub/q", [&] { return move("q", "Q/SUB/q"); }, EINVAL},
      {"rename q q/sub/q", [&] { return move("q", "q/sub/q"); }, EINVAL},
      // What lies in it moves out and in as ever.
      {"rename q/sub Q/sub2", [&] { return move("q/sub", "Q/sub2"); }, 0},
      {"rename Q/f q/sub2/f", [&] { return move("Q/f", "q/sub2/f"); }, 0},
      // Common failures of the cluster and the volume.
      {"stat of a missing name", [&] { return status("missing"); }, ENOENT},
      {"mkdir of an existing name", [&] { return makeDirectory("q"); }, EEXIST},
      {"stat below a file", [&] { return status("Case.txt/x"); }, ENOTDIR},
      {"rmdir of a full directory", [&] { return ::rmdir(at("q").c_str()) == 0 ? 0 : errno; },
       ENOTEMPTY},
  };
  for (const Case& c : cases) {
    const int error = c.call();
    EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
  }

  std::set<std::string> after = before;
  // The one name the cases add to the root. Every refused create, mkdir or rename must have left
  // no trace there.
  after.insert(longest);
  EXPECT_EQ(listing(""), after);
  // sub was renamed and f went into it, so one entry remains.
  EXPECT_EQ(listing("q"), (std::set<std::string>{"sub2"}));
  EXPECT_EQ(readAll(at("q/sub2/f")), "inside");
  EXPECT_EQ(readAll(at("case.txt")), "first");
  // Two spellings have to lead to one inode, not merely to equal contents.
  EXPECT_EQ(inodeOf("case.txt"), inodeOf("Case.txt"));

  // mv of a directory to its other spelling: the target is a directory, so
  // mv moves q into it, which is q itself (rename's EINVAL).
  const CommandResult mv = runCommand("mv " + quoted(at("q")) + " " + quoted(at("Q")) + " 2>&1");
  // The message is checked as well as the exit code, so that a failure of mv for some other reason
  // does not pass.
  EXPECT_NE(mv.code, 0) << mv.output;
  EXPECT_NE(mv.output.find("to a subdirectory of itself"), std::string::npos) << mv.output;
  EXPECT_EQ(readAll(at("q/sub2/f")), "inside");
}

// Keeps the helpers of MountNames but looks names up with regard to case, the opposite of the
// default tested above.
class MountCaseSensitiveNames : public MountNames {
 protected:
  std::vector<std::string> arguments() const override { return {"--case-insensitive-lookup=no"}; }
};

TEST_F(MountCaseSensitiveNames, NamesThatDifferInCaseAreNamesOfTheirOwn) {
  writeAll(at("Case.txt"), "first");
  writeAll(at("case.txt"), "second");
  EXPECT_EQ(readAll(at("Case.txt")), "first");
  EXPECT_EQ(readAll(at("case.txt")), "second");
  // Different contents could not come from one file, and the inode numbers confirm that there are
  // two.
  EXPECT_NE(inodeOf("Case.txt"), inodeOf("case.txt"));
  ASSERT_EQ(makeDirectory("q"), 0);
  // Here Q is a free name, so this is a plain rename that removes the old spelling; with the
  // default lookup Q would have been q itself.
  EXPECT_EQ(move("q", "Q"), 0);
  EXPECT_EQ(status("q"), ENOENT);
  EXPECT_EQ(status("Q"), 0);
}

}  // namespace
