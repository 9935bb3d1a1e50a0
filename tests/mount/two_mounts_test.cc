// What a second mount of one cluster sees of the first one's changes, and
// when: what the first mount wrote back before an open is what the open on
// the second reads (close-to-open), and a rename's old name is gone from the
// second at once while it holds the directory open.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

using namespace std::chrono_literals;

// The whole content through write(2) on a new or truncated file; the
// descriptor stays open when `keepOpen`, else it is closed.
int writeFile(const std::string& path, const std::string& content, bool keepOpen = false) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ::close(fd);
    return -1;
  }
  if (keepOpen) return fd;
  return ::close(fd) == 0 ? 0 : -1;
}

// The content of an existing file of the same length replaced through a
// shared mapping, pushed with msync(MS_SYNC), then unmapped and closed.
bool writeMapped(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  void* mapped = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  bool done = mapped != MAP_FAILED;
  if (done) {
    std::memcpy(mapped, content.data(), content.size());
    done = ::msync(mapped, content.size(), MS_SYNC) == 0;
    ::munmap(mapped, content.size());
  }
  return ::close(fd) == 0 && done;
}

// errno of stat(2), 0 when it succeeds.
int statErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Version n of a file that a mount saves over and over: its number, then a
// length of its own.
std::string savedVersion(int n) {
  std::string text = std::to_string(n) + ":";
  text.resize(16 + static_cast<std::size_t>(n % 61) * 97, 'v');
  return text;
}

// Faults that threads find, counted, with the first one's description.
class Faults {
 public:
  void add(std::atomic<int>& count, const std::string& what) {
    ++count;
    std::lock_guard lock(mutex_);
    if (first_.empty()) first_ = what;
  }
  std::string first() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::string first_;
};

class TwoMounts : public TwoMountsFixture {
 protected:
  void SetUp() override { mountBoth(); }

  // `name` at version 0; then `threads` threads on B each call `step(thread)`
  // without pause while A saves 300 versions over the name.
  void whileSavedOver(const std::string& name, int threads, const std::function<void(int)>& step) {
    ASSERT_EQ(writeFile(a_->path(name), savedVersion(0)), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return clusterHolds(name, savedVersion(0)); }));
    std::atomic<bool> saving{true};
    std::vector<std::thread> running;
    for (int thread = 0; thread < threads; ++thread) {
      running.emplace_back([&, thread] {
        while (saving) step(thread);
      });
    }
    saveOver(name, 300);
    saving = false;
    for (std::thread& each : running) each.join();
  }

  // A saves `versions` new versions (`savedVersion`) over `name` as an editor
  // does: each written back (synced) and then renamed over the name.
  void saveOver(const std::string& name, int versions) {
    for (int save = 1; save <= versions; ++save) {
      const int fd = writeFile(a_->path(name + ".new"), savedVersion(save), true);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
      ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
      ASSERT_EQ(::rename(a_->path(name + ".new").c_str(), a_->path(name).c_str()), 0)
          << std::strerror(errno);
    }
  }

  std::uint32_t inodeOf(const std::string& name) {
    return cluster().metadata().find("/" + name).value_or(0);
  }
  // Whether the cluster holds `content` as the file's whole data.
  bool clusterHolds(const std::string& name, const std::string& content) {
    const std::uint32_t inode = inodeOf(name);
    if (inode == 0) return false;
    const std::vector<std::uint8_t> data = cluster().fileData(inode);
    return std::string(data.begin(), data.end()) == content;
  }
};

// B opens once A's data is in the cluster (A's close returned and the
// write-back it started has ended) and must read it then, without waiting
// for any cache to expire.
TEST_F(TwoMounts, AnOpenReadsWhatTheOtherMountWroteBackBeforeIt) {
  enum class Seen { kRead, kLookedUpEmpty, kNever };
  struct Case {
    const char* name;
    std::string before;  // A's earlier content, none for kLookedUpEmpty and kNever
    std::string after;
    bool mapped;  // A writes through a shared mapping and msync
    Seen seen;    // what B did with the file before A's change
  };
  const std::vector<Case> cases = {
      {"longer", "old\n", "the new content\n", false, Seen::kRead},
      {"shorter", "the old content\n", "new\n", false, Seen::kRead},
      {"same-length", std::string(100'000, 'a'), std::string(100'000, 'b'), false, Seen::kRead},
      {"mapped", std::string(100'000, 'c'), std::string(100'000, 'd'), true, Seen::kRead},
      {"looked-up-empty", "", "written while B knew it empty\n", false, Seen::kLookedUpEmpty},
      {"never-seen", "", "B never saw this name\n", false, Seen::kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("data/") + c.name;
    int heldOpen = -1;
    if (c.seen == Seen::kRead) {
      ASSERT_EQ(writeFile(a_->path(name), c.before), 0) << std::strerror(errno);
      ASSERT_TRUE(eventually([&] { return clusterHolds(name, c.before); }));
      // A modification time of the past: the new content's differs from it
      // even when both are written within one second.
      const timespec past[2] = {{1'000'000, 0}, {1'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, a_->path(name).c_str(), past, 0), 0);
      ASSERT_TRUE(readAll(b_->path(name)) == c.before);
    } else if (c.seen == Seen::kLookedUpEmpty) {
      heldOpen = writeFile(a_->path(name), "", true);
      ASSERT_GE(heldOpen, 0) << std::strerror(errno);
      struct stat st {};
      ASSERT_EQ(::stat(b_->path(name).c_str(), &st), 0);
      ASSERT_EQ(st.st_size, 0);
    }

    if (heldOpen >= 0) {
      ASSERT_EQ(::write(heldOpen, c.after.data(), c.after.size()),
                static_cast<ssize_t>(c.after.size()));
      ASSERT_EQ(::close(heldOpen), 0);
    } else if (c.mapped) {
      ASSERT_TRUE(writeMapped(a_->path(name), c.after)) << std::strerror(errno);
    } else {
      ASSERT_EQ(writeFile(a_->path(name), c.after), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(eventually([&] { return clusterHolds(name, c.after); }));

    struct stat st {};
    ASSERT_EQ(::stat(b_->path(name).c_str(), &st), 0);
    const std::string read = readAll(b_->path(name));
    EXPECT_TRUE(read == c.after) << read.size() << " bytes: " << read.substr(0, 20);
    ASSERT_EQ(::stat(b_->path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.after.size()));
  }
}

// A renames a file over a name that B knows: B's open of the name reads A's
// file, also while B holds the old one open (which the master still grants
// an open of by its inode), and B's held descriptor keeps the old one. The
// old file is held through a descriptor or by the write-back of what B wrote
// into it just before. In a folder that B does not watch, B's open asks the
// master for the name; in one that B holds open and has listed, the
// master's notification of the rename has told B; in one that B opened only
// after it had looked the name up (and after the rename), nothing told B,
// and the open asks the master. So does it in a folder that B holds open and
// has listed when A moves a folder above it away and makes the path anew:
// nothing tells B of that move, whose folder B does not watch.
TEST_F(TwoMounts, AnOpenByANameTheOtherMountRenamedOverOpensWhatItLeadsToNow) {
  enum class Held { kNo, kDescriptor, kWriteBack };
  enum class Watched { kNo, kListed, kSinceLookUp, kListedBelowAMovedFolder };
  const struct {
    const char* name;
    Held held;
    Watched watched;
  } cases[] = {
      {"not-held", Held::kNo, Watched::kNo},
      {"held", Held::kDescriptor, Watched::kNo},
      {"written", Held::kWriteBack, Watched::kNo},
      {"held-watched", Held::kDescriptor, Watched::kListed},
      {"written-watched", Held::kWriteBack, Watched::kListed},
      {"held-watched-since-look-up", Held::kDescriptor, Watched::kSinceLookUp},
      {"held-watched-below-a-moved-folder", Held::kDescriptor, Watched::kListedBelowAMovedFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool movedAbove = c.watched == Watched::kListedBelowAMovedFolder;
    const std::string above = std::string("data/") + c.name;
    const std::string folder = c.watched == Watched::kNo ? std::string("data")
                               : movedAbove              ? above + "/in"
                                                         : above;
    if (c.watched != Watched::kNo) {
      ASSERT_EQ(::mkdir(b_->path(above).c_str(), 0755), 0) << std::strerror(errno);
    }
    if (movedAbove) {
      ASSERT_EQ(::mkdir(b_->path(folder).c_str(), 0755), 0) << std::strerror(errno);
    }
    const std::string name = folder + "/" + c.name;
    DIR* listed = nullptr;
    if (c.watched == Watched::kListed || movedAbove) {
      listed = ::opendir(b_->path(folder).c_str());
      ASSERT_NE(listed, nullptr) << std::strerror(errno);
      while (::readdir(listed) != nullptr) {
      }
    }
    const std::string old = std::string(c.held == Held::kWriteBack ? 4'000'000 : 4, 'o');
    ASSERT_EQ(writeFile(b_->path(name), old), 0) << std::strerror(errno);
    if (c.held != Held::kWriteBack) {
      ASSERT_TRUE(eventually([&] { return clusterHolds(name, old); }));
    }
    const int held =
        c.held == Held::kDescriptor ? ::open(b_->path(name).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat st {};
    ASSERT_EQ(::stat(b_->path(name).c_str(), &st), 0);
    const long long told = b_->statistic("metawatch.move-to");
    if (movedAbove) {
      ASSERT_EQ(::rename(a_->path(above).c_str(), a_->path(above + "-moved").c_str()), 0);
      ASSERT_EQ(::mkdir(a_->path(above).c_str(), 0755), 0) << std::strerror(errno);
      ASSERT_EQ(::mkdir(a_->path(folder).c_str(), 0755), 0) << std::strerror(errno);
    }
    ASSERT_EQ(writeFile(a_->path(name + ".new"), "new!"), 0) << std::strerror(errno);
    ASSERT_EQ(::rename(a_->path(name + ".new").c_str(), a_->path(name).c_str()), 0);
    const std::uint32_t replacement = inodeOf(name);
    ASSERT_NE(replacement, st.st_ino);
    ASSERT_TRUE(eventually([&] { return clusterHolds(name, "new!"); }));
    int watching = -1;
    if (c.watched == Watched::kListed) {
      ASSERT_TRUE(eventually([&] { return b_->statistic("metawatch.move-to") > told; }))
          << "B was not told of the rename";
    } else if (c.watched == Watched::kSinceLookUp) {
      watching = ::open(b_->path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(watching, 0) << std::strerror(errno);
    }

    const int fresh = ::open(b_->path(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    const std::string read = readAllFrom(fresh);
    EXPECT_TRUE(read == "new!") << read.size() << " bytes: " << read.substr(0, 20);
    ASSERT_EQ(::fstat(fresh, &st), 0);
    EXPECT_EQ(st.st_ino, replacement);
    EXPECT_EQ(::close(fresh), 0);
    if (held >= 0) {
      EXPECT_TRUE(readAllFrom(held) == old);
      EXPECT_EQ(::close(held), 0);
    }
    if (watching >= 0) {
      EXPECT_EQ(::close(watching), 0);
    }
    if (listed != nullptr) {
      EXPECT_EQ(::closedir(listed), 0);
    }
  }
}

// A replaces by a rename a file that B looked up, and B's open of the name is
// the first of the new file there (B holds nothing of the old one open): what
// B does through that open keeps to the new file's length, not to the old
// one's that B's kernel held. An append lands at the new file's end, also
// after a read through the same descriptor; a private mapping made after a
// read maps the whole new file; a program that A replaced by a longer one
// runs.
TEST_F(TwoMounts, AnOpenOfANameTheOtherMountReplacedKeepsToTheNewFilesLength) {
  enum class Use { kAppend, kReadThenAppend, kReadThenMapPrivately, kExecute };
  const std::string shortProgram = readAll("/usr/bin/true");
  const std::string longProgram = readAll("/usr/bin/ls");
  ASSERT_FALSE(shortProgram.empty());
  ASSERT_GT(longProgram.size(), shortProgram.size());
  const struct {
    const char* name;
    std::string before;
    std::string after;
    Use use;
  } cases[] = {
      {"append-to-a-longer", "old\n", std::string(10'000, 'n'), Use::kAppend},
      {"append-to-a-shorter", std::string(10'000, 'o'), "new\n", Use::kAppend},
      {"append-after-a-read-longer", "old\n", std::string(10'000, 'n'), Use::kReadThenAppend},
      {"append-after-a-read-shorter", std::string(10'000, 'o'), "new\n", Use::kReadThenAppend},
      {"map-after-a-read", "old\n", std::string(100'000, 'n'), Use::kReadThenMapPrivately},
      {"execute", shortProgram, longProgram, Use::kExecute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("data/") + c.name;
    ASSERT_EQ(writeFile(a_->path(name), c.before), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(a_->path(name).c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return clusterHolds(name, c.before); }));
    struct stat st {};
    ASSERT_EQ(::stat(b_->path(name).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(c.before.size()));
    ASSERT_EQ(writeFile(a_->path(name + ".new"), c.after), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(a_->path(name + ".new").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::rename(a_->path(name + ".new").c_str(), a_->path(name).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return clusterHolds(name, c.after); }));

    const std::string path = b_->path(name);
    const std::string tail = "appended\n";
    if (c.use == Use::kAppend || c.use == Use::kReadThenAppend) {
      const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      if (c.use == Use::kReadThenAppend) {
        EXPECT_TRUE(readAllFrom(fd) == c.after);
      }
      EXPECT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
      EXPECT_EQ(::close(fd), 0);
      const std::string read = readAll(path);
      EXPECT_TRUE(read == c.after + tail)
          << read.size() << " bytes, the appended ones at " << read.find(tail);
      continue;
    }
    // A child maps or runs the file: a fault kills it, not the test.
    const int fd = c.use == Use::kExecute ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_TRUE(readAllFrom(fd) == c.after);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.use == Use::kExecute) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execl(path.c_str(), "ls", "/", static_cast<char*>(nullptr));
        _exit(2);
      }
      void* mapped = ::mmap(nullptr, c.after.size(), PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped == MAP_FAILED) _exit(2);
      _exit(std::memcmp(mapped, c.after.data(), c.after.size()) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "ended with " << status << " (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
        << "; 2: could not map or run it, 3: other data)";
    if (fd >= 0) {
      EXPECT_EQ(::close(fd), 0);
    }
  }
}

// Before B's first open of a name that A replaced by a rename, the same
// thread's open of another name of the folder found that name changed
// behind B's back too: A removed it (the open fails, unless B has not
// heard of the removal yet; with O_CREAT it makes the file again), made a
// folder of it, or replaced a file that B holds open
// and reopens through /proc/self/fd. The append through the later open still
// lands at the end of the new file, not at the old one's length.
TEST_F(TwoMounts, AnAppendAfterAnOpenOfAnotherChangedNameLandsAtTheNewFilesEnd) {
  enum class Other { kRemoved, kRemovedThenCreated, kMadeAFolder, kHeldAndReopened };
  const struct {
    const char* name;
    Other other;
  } cases[] = {
      {"removed", Other::kRemoved},
      {"removed-then-created", Other::kRemovedThenCreated},
      {"made-a-folder", Other::kMadeAFolder},
      {"held-and-reopened", Other::kHeldAndReopened},
  };
  const std::string before = "old\n";
  const std::string after(10'000, 'n');
  const std::string tail = "appended\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("data/") + c.name;
    const std::string name = folder + "/f";
    const std::string other = folder + "/o";
    ASSERT_EQ(::mkdir(a_->path(folder).c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(writeFile(a_->path(name), before), 0) << std::strerror(errno);
    ASSERT_EQ(writeFile(a_->path(other), before), 0) << std::strerror(errno);
    ASSERT_TRUE(
        eventually([&] { return clusterHolds(name, before) && clusterHolds(other, before); }));
    struct stat st {};
    ASSERT_EQ(::stat(b_->path(name).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(before.size()));
    ASSERT_EQ(::stat(b_->path(other).c_str(), &st), 0);
    int held = -1;
    if (c.other == Other::kHeldAndReopened) {
      held = ::open(b_->path(other).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0) << std::strerror(errno);
    }
    ASSERT_EQ(writeFile(a_->path(name + ".new"), after), 0) << std::strerror(errno);
    ASSERT_EQ(::rename(a_->path(name + ".new").c_str(), a_->path(name).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return clusterHolds(name, after); }));
    if (c.other == Other::kHeldAndReopened) {
      ASSERT_EQ(writeFile(a_->path(other + ".new"), "another\n"), 0) << std::strerror(errno);
      ASSERT_EQ(::rename(a_->path(other + ".new").c_str(), a_->path(other).c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(a_->path(other).c_str()), 0) << std::strerror(errno);
      if (c.other == Other::kMadeAFolder) {
        ASSERT_EQ(::mkdir(a_->path(other).c_str(), 0755), 0) << std::strerror(errno);
      }
    }

    const std::string through = c.other == Other::kHeldAndReopened
                                    ? "/proc/self/fd/" + std::to_string(held)
                                    : b_->path(other);
    const int flags = c.other == Other::kRemovedThenCreated ? O_WRONLY | O_CREAT : O_RDONLY;
    const int reopened = ::open(through.c_str(), flags | O_CLOEXEC, 0644);
    if (c.other == Other::kRemoved) {
      // B holds nothing in the folder, so it may not have heard of the
      // removal yet: the open fails with ENOENT, or opens the removed file.
      EXPECT_TRUE(reopened >= 0 || errno == ENOENT) << std::strerror(errno);
    } else {
      EXPECT_GE(reopened, 0) << std::strerror(errno);
    }
    if (reopened >= 0) {
      EXPECT_EQ(::close(reopened), 0);
    }

    const int fd = ::open(b_->path(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(::close(fd), 0);
    const std::string read = readAll(b_->path(name));
    EXPECT_TRUE(read == after + tail)
        << read.size() << " bytes, the appended ones at " << read.find(tail);
    if (held >= 0) {
      EXPECT_EQ(::close(held), 0);
    }
  }
}

// A saves a file over and over as an editor does (a new version renamed over
// the name) while several threads on B open the name and read what they
// opened, so that B's opens meet A's renames and each other's look-ups of
// the name: every open succeeds and reads one version whole.
TEST_F(TwoMounts, ReadersOfANameTheOtherMountKeepsReplacingReadWholeVersions) {
  const std::string name = "data/saved";
  const std::string path = b_->path(name);
  std::atomic<int> opens{0};
  std::atomic<int> failedOpens{0};
  std::atomic<int> partReads{0};
  Faults faults;
  whileSavedOver(name, 4, [&](int) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ++opens;
    if (fd < 0) {
      faults.add(failedOpens, std::string("open: ") + std::strerror(errno));
      return;
    }
    const std::string read = readAllFrom(fd);
    ::close(fd);
    if (read != savedVersion(std::atoi(read.c_str()))) {
      faults.add(partReads,
                 "read " + std::to_string(read.size()) + " B of version " + read.substr(0, 6));
    }
  });
  EXPECT_GT(opens.load(), 0);
  EXPECT_EQ(failedOpens.load(), 0)
      << "of " << opens.load() << "; the first fault: " << faults.first();
  EXPECT_EQ(partReads.load(), 0) << "of " << opens.load()
                                 << "; the first fault: " << faults.first();
}

// As above, with B's threads appending: each opens the name for appending,
// writes a mark of its own and reads back through the same descriptor. The
// mark lands after the whole version that the open found (and after marks of
// others that opened that version), where the read back finds it: no two
// appends to one version share an offset, and no read stops short of a
// write through its own descriptor.
TEST_F(TwoMounts, AppendersToANameTheOtherMountKeepsReplacingAppendAfterWholeVersions) {
  const std::string name = "data/appended";
  const std::string path = b_->path(name);
  std::atomic<int> appends{0};
  std::atomic<int> failedOpens{0};
  std::atomic<int> lostAppends{0};
  Faults faults;
  whileSavedOver(name, 6, [&](int appender) {
    // Marks are 8 bytes, with no 'v' or ':' in them.
    const std::string mark = "#mark-" + std::to_string(appender) + "\n";
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      faults.add(failedOpens, std::string("open: ") + std::strerror(errno));
      return;
    }
    ++appends;
    const bool written = ::write(fd, mark.data(), mark.size()) == static_cast<ssize_t>(mark.size());
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    std::string read(1 << 16, '\0');
    const ssize_t got = ::pread(fd, read.data(), read.size(), 0);
    ::close(fd);
    read.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::size_t marks = read.find('#');
    const std::string found = read.substr(0, marks);
    if (!written || found != savedVersion(std::atoi(found.c_str())) ||
        read.find(mark, marks == std::string::npos ? 0 : marks) == std::string::npos) {
      faults.add(lostAppends, "appended up to " + std::to_string(end) + ", read back " +
                                  std::to_string(read.size()) +
                                  " B: " + read.substr(marks == std::string::npos ? 0 : marks));
    }
  });
  EXPECT_GT(appends.load(), 0);
  EXPECT_EQ(failedOpens.load(), 0)
      << "with " << appends.load() << " opens that succeeded; the first fault: " << faults.first();
  EXPECT_EQ(lostAppends.load(), 0)
      << "of " << appends.load() << "; the first fault: " << faults.first();
}

// A makes many files in a folder that B holds open and has listed: B is told
// of each, and keeps nothing of the names for long, as nothing looked them
// up (a placeholder per name stayed a minute: 5,004 entries for 60 s after
// 5,000 files).
TEST_F(TwoMounts, NamesTheOtherMountMadeLeaveNothingCachedOnceTold) {
  constexpr int kFiles = 2000;
  const std::string entries = "objects.MetadataCache<LookupCacheEntry>::Entry";
  ASSERT_EQ(::mkdir(b_->path("data/many").c_str(), 0755), 0) << std::strerror(errno);
  DIR* listed = ::opendir(b_->path("data/many").c_str());
  ASSERT_NE(listed, nullptr) << std::strerror(errno);
  while (::readdir(listed) != nullptr) {
  }
  const long long told = b_->statistic("metawatch.create");
  const long long before = b_->statistic(entries);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(writeFile(a_->path("data/many/f" + std::to_string(i)), ""), 0)
        << std::strerror(errno);
  }
  ASSERT_TRUE(eventually([&] { return b_->statistic("metawatch.create") >= told + kFiles; }));
  EXPECT_TRUE(eventually([&] { return b_->statistic(entries) <= before + 10; }, 10s))
      << b_->statistic(entries) - before << " entries more than before";
  EXPECT_EQ(::closedir(listed), 0);
}

// B looked the name up while it was missing, then A made it: B's open with
// O_CREAT opens A's file, where B's memory of the missing name once gave
// ENOENT (sqlite3 on both mounts failed so), and with O_EXCL it is EEXIST.
TEST_F(TwoMounts, ACreateOfANameTheOtherMountMadeMeanwhileOpensIt) {
  const std::string content = "made by A\n";
  ASSERT_EQ(statErrno(b_->path("data/late")), ENOENT);
  ASSERT_EQ(writeFile(a_->path("data/late"), content), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return clusterHolds("data/late", content); }));

  int fd = ::open(b_->path("data/late").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char read[64] = {};
  EXPECT_EQ(::read(fd, read, sizeof read), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(std::string(read), content);
  EXPECT_EQ(::close(fd), 0);

  ASSERT_EQ(statErrno(b_->path("data/later")), ENOENT);
  ASSERT_EQ(writeFile(a_->path("data/later"), content), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return clusterHolds("data/later", content); }));
  EXPECT_EQ(::open(b_->path("data/later").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readAll(b_->path("data/later")), content);
}

// B holds the directory open, so the cluster tells it of every change there:
// a rename's old name is gone and its new one shows the moved file at once.
TEST_F(TwoMounts, ARenamesOldNameIsGoneAtOnceWhereTheDirectoryIsHeldOpen) {
  struct Case {
    const char* from;
    const char* to;
    bool targetExists;
  };
  const std::vector<Case> cases = {
      {"watched/old", "watched/new", false},
      {"watched/source", "watched/target", true},
      {"watched/leaving", "data/arrived", false},
  };
  ASSERT_EQ(::mkdir(a_->path("watched").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return statErrno(b_->path("watched")) == 0; }));
  DIR* directory = ::opendir(b_->path("watched").c_str());
  ASSERT_NE(directory, nullptr) << std::strerror(errno);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string content = std::string("moved from ") + c.from + "\n";
    ASSERT_EQ(writeFile(a_->path(c.from), content), 0) << std::strerror(errno);
    if (c.targetExists) {
      ASSERT_EQ(writeFile(a_->path(c.to), "the target's own\n"), 0);
      ASSERT_TRUE(eventually([&] { return readAll(b_->path(c.to)) == "the target's own\n"; }));
    }
    ASSERT_TRUE(eventually([&] { return statErrno(b_->path(c.from)) == 0; }));

    ASSERT_EQ(::rename(a_->path(c.from).c_str(), a_->path(c.to).c_str()), 0)
        << std::strerror(errno);
    // Within seconds, where expiring caches took half a minute.
    EXPECT_TRUE(eventually([&] { return statErrno(b_->path(c.from)) == ENOENT; }, 5s));
    EXPECT_EQ(::access(b_->path(c.from).c_str(), F_OK), -1);
    EXPECT_TRUE(eventually([&] { return clusterHolds(c.to, content); }));
    EXPECT_EQ(readAll(b_->path(c.to)), content);
  }
  ::closedir(directory);
}

// B holds a file open for appending in a folder it holds open, so it hears of
// A's move of the file; B then opens the file at its new name. Both
// descriptors are of one file: appends through either land at its end, and
// the held one follows B's own rename and removal of it afterwards.
TEST_F(TwoMounts, AFileTheOtherMountMovedWhileHeldHereIsOneFileAtItsNewName) {
  struct Case {
    const char* from;
    const char* to;
  };
  const std::vector<Case> cases = {
      {"watched/held", "watched/renamed"},
      {"watched/leaving", "data/arrived"},
  };
  ASSERT_EQ(::mkdir(a_->path("watched").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return statErrno(b_->path("watched")) == 0; }));
  DIR* directory = ::opendir(b_->path("watched").c_str());
  ASSERT_NE(directory, nullptr) << std::strerror(errno);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    ASSERT_EQ(writeFile(a_->path(c.from), "0123456789"), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return readAll(b_->path(c.from)) == "0123456789"; }));
    const int held = ::open(b_->path(c.from).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);

    ASSERT_EQ(::rename(a_->path(c.from).c_str(), a_->path(c.to).c_str()), 0)
        << std::strerror(errno);
    EXPECT_TRUE(eventually([&] { return statErrno(b_->path(c.from)) == ENOENT; }, 5s));
    const int found = ::open(b_->path(c.to).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(found, 0) << std::strerror(errno);
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(::write(held, "a", 1), 1) << std::strerror(errno);
      ASSERT_EQ(::write(found, "b", 1), 1) << std::strerror(errno);
    }
    struct stat heldSt {};
    struct stat foundSt {};
    ASSERT_EQ(::fstat(held, &heldSt), 0);
    ASSERT_EQ(::fstat(found, &foundSt), 0);
    EXPECT_EQ(heldSt.st_size, 50);
    EXPECT_EQ(foundSt.st_size, 50);
    EXPECT_EQ(heldSt.st_nlink, 1u);
    ASSERT_EQ(::close(found), 0);
    std::string expected = "0123456789";
    for (int round = 0; round < 20; ++round) expected += "ab";
    EXPECT_EQ(readAll(b_->path(c.to)), expected);

    // B's own rename and removal of it reach the held descriptor.
    const std::string again = std::string(c.to) + ".again";
    ASSERT_EQ(::rename(b_->path(c.to).c_str(), b_->path(again).c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(held, &heldSt), 0);
    EXPECT_EQ(heldSt.st_nlink, 1u);
    EXPECT_EQ(readAll(b_->path(again)), expected);
    ASSERT_EQ(::unlink(b_->path(again).c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(held, &heldSt), 0);
    EXPECT_EQ(heldSt.st_nlink, 0u);
    EXPECT_EQ(::write(held, "c", 1), 1) << std::strerror(errno);
    EXPECT_EQ(statErrno(b_->path(again)), ENOENT);
    EXPECT_EQ(::close(held), 0);
    EXPECT_TRUE(eventually([&] { return statErrno(a_->path(again)) == ENOENT; }));
  }
  ::closedir(directory);
}

// B listed a folder, so its kernel holds every name there with its attributes
// from the listing alone, and B holds the folder open; A renames, removes and
// rewrites listed names. B sees each change as soon as the cluster tells it,
// and an open reads what A wrote back before it.
TEST_F(TwoMounts, ListedNamesFollowWhatTheOtherMountChanges) {
  const std::string old = "old\n";
  const std::string rewritten = "the new content\n";
  ASSERT_EQ(::mkdir(a_->path("listed").c_str(), 0755), 0);
  for (const char* name : {"renamed", "removed", "rewritten"}) {
    ASSERT_EQ(writeFile(a_->path(std::string("listed/") + name), old), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return clusterHolds(std::string("listed/") + name, old); }));
  }
  DIR* directory = ::opendir(b_->path("listed").c_str());
  ASSERT_NE(directory, nullptr) << std::strerror(errno);
  std::size_t listed = 0;
  while (const dirent* entry = ::readdir(directory)) {
    listed += entry->d_name[0] == '.' ? 0 : 1;
  }
  ASSERT_EQ(listed, 3u);

  ASSERT_EQ(::rename(a_->path("listed/renamed").c_str(), a_->path("listed/moved").c_str()), 0);
  ASSERT_EQ(::unlink(a_->path("listed/removed").c_str()), 0);
  ASSERT_EQ(writeFile(a_->path("listed/rewritten"), rewritten), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return clusterHolds("listed/rewritten", rewritten); }));

  EXPECT_TRUE(eventually([&] { return statErrno(b_->path("listed/renamed")) == ENOENT; }, 5s));
  EXPECT_TRUE(eventually([&] { return statErrno(b_->path("listed/removed")) == ENOENT; }, 5s));
  EXPECT_EQ(readAll(b_->path("listed/moved")), old);
  EXPECT_EQ(readAll(b_->path("listed/rewritten")), rewritten);
  struct stat st {};
  ASSERT_EQ(::stat(b_->path("listed/rewritten").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(rewritten.size()));
  ::closedir(directory);
}

// B holds a folder open by a descriptor, as fts, find and backup tools walk
// a tree, and A moves the folder. The cluster tells B of a name removed and
// one made, not that one is the other, so B can no longer reach the folder
// by its name: a listing through the descriptor fails, and never shows the
// folder empty, nor the folder that A makes under the old name. It fails
// with ESTALE: readdir(3) takes ENOENT from getdents for the end of a
// removed folder's names, so ENOENT would show it empty. An openat through
// the descriptor fails with ENOENT.
TEST_F(TwoMounts, AListingThroughAFolderDescriptorFailsOnceTheOtherMountMovedTheFolder) {
  struct Case {
    const char* name;
    const char* movedTo;
    bool listedBefore;  // B listed through the descriptor before the move
    bool remade;        // A makes an empty folder under the old name
  };
  const std::vector<Case> cases = {
      {"renamed", "moves/renamed-now", true, false},
      {"renamed-unlisted", "moves/renamed-unlisted-now", false, false},
      {"reparented", "elsewhere/reparented", true, false},
      {"reparented-unlisted", "elsewhere/reparented-unlisted", false, false},
      {"replaced", "elsewhere/replaced", true, true},
  };
  ASSERT_EQ(::mkdir(a_->path("moves").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(a_->path("elsewhere").c_str(), 0755), 0);
  // getdents64 through `fd` from the start: the number of names besides "."
  // and "..", or -errno.
  const auto namesThrough = [](int fd) -> long {
    if (::lseek(fd, 0, SEEK_SET) != 0) return -errno;
    long names = 0;
    alignas(8) char buffer[4096];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got < 0) return -errno;
      if (got == 0) return names;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        names += entry->d_name[0] == '.' ? 0 : 1;
        at += entry->d_reclen;
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("moves/") + c.name;
    ASSERT_EQ(::mkdir(a_->path(folder).c_str(), 0755), 0);
    ASSERT_EQ(writeFile(a_->path(folder + "/inside"), "inside\n"), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return clusterHolds(folder + "/inside", "inside\n"); }));
    const int fd = ::open(b_->path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.listedBefore) {
      ASSERT_EQ(namesThrough(fd), 1);
    } else {
      // The open asks the cluster to tell B of changes there without
      // waiting for its answer: a move right after it could come first.
      // Once a name that A makes there reaches B's cached "missing", B is
      // told; the names go again before the move.
      bool told = false;
      for (int probe = 0; probe < 20 && !told; ++probe) {
        const std::string name = folder + "/probe" + std::to_string(probe);
        ASSERT_EQ(statErrno(b_->path(name)), ENOENT);
        ASSERT_EQ(writeFile(a_->path(name), ""), 0) << std::strerror(errno);
        told = eventually([&] { return statErrno(b_->path(name)) == 0; }, 1s);
        ASSERT_EQ(::unlink(a_->path(name).c_str()), 0) << std::strerror(errno);
        ASSERT_TRUE(eventually([&] { return statErrno(b_->path(name)) == ENOENT; }, 15s));
      }
      ASSERT_TRUE(told);
    }

    ASSERT_EQ(::rename(a_->path(folder).c_str(), a_->path(c.movedTo).c_str()), 0)
        << std::strerror(errno);
    if (c.remade) {
      ASSERT_EQ(::mkdir(a_->path(folder).c_str(), 0755), 0);
    } else {
      ASSERT_EQ(inodeOf(folder), 0u);
    }

    // As soon as B hears of the move; until then it lists the folder whole.
    std::vector<long> seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen.push_back(namesThrough(fd));
          return seen.back() == -ESTALE;
        },
        5s));
    for (long names : seen) {
      EXPECT_TRUE(names == 1 || names == -ESTALE) << names;
    }
    // A fresh stream on the descriptor, as fts opens one.
    const int copy = ::dup(fd);
    ASSERT_GE(copy, 0);
    DIR* stream = ::fdopendir(copy);
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    ::rewinddir(stream);
    errno = 0;
    const dirent* first = ::readdir(stream);
    EXPECT_EQ(first, nullptr) << first->d_name;
    EXPECT_EQ(errno, ESTALE);
    ::closedir(stream);
    EXPECT_EQ(::openat(fd, "inside", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
    // Still so later: nothing makes the folder's old path list as empty.
    ::usleep(200'000);
    EXPECT_EQ(namesThrough(fd), -ESTALE);
    EXPECT_EQ(::close(fd), 0);
    // The folder itself is whole under its new name.
    EXPECT_EQ(readAll(b_->path(std::string(c.movedTo) + "/inside")), "inside\n");
  }
}

// B stats each file of a folder that it never listed, as git status does,
// and A then changes names there. B holds the folder open nowhere, so the
// cluster tells it nothing: it sees each change once the attributes that it
// holds of the name expire (2 s here), as it sees a change of a name that it
// looked up, and a name that A made after B's stats as soon as it asks.
class TwoMountsAfterAStatStorm : public TwoMounts {
 protected:
  static constexpr auto kLifetime = 2s;
  void SetUp() override { mountBoth({}, {"--file-attributes-cache-timeout=2s"}); }
};

TEST_F(TwoMountsAfterAStatStorm, TheOtherMountsChangesShowOnceTheAttributesExpire) {
  constexpr int kFiles = 20;
  const auto name = [](int i) { return "storm/f" + std::to_string(i); };
  ASSERT_EQ(::mkdir(a_->path("storm").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(writeFile(a_->path(name(i)), std::string(i, 'a')), 0) << std::strerror(errno);
  }
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(eventually([&] { return clusterHolds(name(i), std::string(i, 'a')); }));
  }
  const long long listings = b_->statistic("requests.total.vyrEnumerateDirectory");
  for (int i = 0; i < kFiles; ++i) {
    struct stat st {};
    ASSERT_EQ(::lstat(b_->path(name(i)).c_str(), &st), 0) << name(i);
    EXPECT_EQ(st.st_size, i);
  }
  // The stats were answered from a listing of the folder.
  EXPECT_GT(b_->statistic("requests.total.vyrEnumerateDirectory"), listings);

  // errno of stat(2) on B, and the size it gives.
  const auto sizeOnB = [&](const std::string& path) -> off_t {
    struct stat st {};
    return ::stat(b_->path(path).c_str(), &st) == 0 ? st.st_size : -errno;
  };
  const std::string made = "made by A after B's stats\n";
  const std::string rewritten(100, 'r');
  struct Change {
    const char* what;
    std::function<bool()> make;
    std::function<bool()> seen;
  };
  const std::vector<Change> changes = {
      {"create", [&] { return writeFile(a_->path("storm/new"), made) == 0; },
       [&] { return sizeOnB("storm/new") == static_cast<off_t>(made.size()); }},
      {"removal", [&] { return ::unlink(a_->path(name(1)).c_str()) == 0; },
       [&] { return sizeOnB(name(1)) == -ENOENT; }},
      {"rename",
       [&] { return ::rename(a_->path(name(2)).c_str(), a_->path("storm/moved").c_str()) == 0; },
       [&] { return sizeOnB(name(2)) == -ENOENT && sizeOnB("storm/moved") == 2; }},
      {"rewrite", [&] { return writeFile(a_->path(name(3)), rewritten) == 0; },
       [&] { return sizeOnB(name(3)) == static_cast<off_t>(rewritten.size()); }},
  };
  for (const Change& change : changes) {
    ASSERT_TRUE(change.make()) << change.what << ": " << std::strerror(errno);
  }
  ASSERT_TRUE(eventually([&] { return clusterHolds("storm/new", made); }));
  ASSERT_TRUE(eventually([&] { return clusterHolds(name(3), rewritten); }));
  for (const Change& change : changes) {
    EXPECT_TRUE(eventually(change.seen, kLifetime + 3s)) << change.what;
  }
}

// B reads a file and a file in a folder by their whole paths five times a
// second, holding nothing open between the reads, and A replaces both: the
// file by a rename away and a new file under its name, the folder by a move
// away and a new folder with a new file in it. B holds no folder open, so
// the cluster tells it nothing, and B's opens of the old files confirm those
// files, not the names: B reads A's new files once what the cluster last
// said of the names expires (2 s here), however often it reads them. (It
// read the old ones for as long as it kept reading.) The folder holds many
// other files, as a working folder does: B's look-ups of one name there do
// not have B list it, which would ask for every name in it anew.
class TwoMountsReadingNamesOften : public TwoMounts {
 protected:
  static constexpr auto kLifetime = 2s;
  void SetUp() override { mountBoth({}, {"--file-attributes-cache-timeout=2s"}); }
};

TEST_F(TwoMountsReadingNamesOften, NamesReadAllTheTimeStillExpire) {
  constexpr auto kPeriod = 200ms;
  const std::string file = "often/g";
  const std::string inFolder = "often/X/f";
  ASSERT_EQ(::mkdir(a_->path("often").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(a_->path("often/X").c_str(), 0755), 0) << std::strerror(errno);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(writeFile(a_->path("often/other" + std::to_string(i)), ""), 0)
        << std::strerror(errno);
  }
  ASSERT_EQ(writeFile(a_->path(file), "old g\n"), 0) << std::strerror(errno);
  ASSERT_EQ(writeFile(a_->path(inFolder), "old f\n"), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return clusterHolds(file, "old g\n"); }));
  ASSERT_TRUE(eventually([&] { return clusterHolds(inFolder, "old f\n"); }));

  // Longer than the time-out before the change: each name has been opened
  // past the expiry of its first answer.
  const auto readingSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - readingSince < kLifetime + 2 * kPeriod) {
    ASSERT_EQ(readAll(b_->path(file)), "old g\n");
    ASSERT_EQ(readAll(b_->path(inFolder)), "old f\n");
    std::this_thread::sleep_for(kPeriod);
  }

  ASSERT_EQ(::rename(a_->path(file).c_str(), a_->path("often/g-old").c_str()), 0)
      << std::strerror(errno);
  ASSERT_EQ(writeFile(a_->path(file), "new g\n"), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(a_->path("often/X").c_str(), a_->path("often/X-old").c_str()), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mkdir(a_->path("often/X").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(writeFile(a_->path(inFolder), "new f\n"), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return clusterHolds(file, "new g\n"); }));
  ASSERT_TRUE(eventually([&] { return clusterHolds(inFolder, "new f\n"); }));
  const auto changed = std::chrono::steady_clock::now();

  // B reads on, each name until it shows the new file, for the time-out
  // and a margin.
  struct Name {
    std::string path;
    std::string fresh;
    bool seen = false;
    // When B last read anything else, counted from the end of A's change.
    std::chrono::duration<double> other{};
  };
  std::vector<Name> names = {{file, "new g\n"}, {inFolder, "new f\n"}};
  const auto deadline = changed + kLifetime + 2s;
  for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
    all = true;
    for (Name& name : names) {
      if (!name.seen) {
        name.seen = readAll(b_->path(name.path)) == name.fresh;
        if (!name.seen) {
          name.other = std::chrono::steady_clock::now() - changed;
          all = false;
        }
      }
    }
    if (!all) {
      std::this_thread::sleep_for(kPeriod);
    }
  }
  for (const Name& name : names) {
    EXPECT_TRUE(name.seen) << name.path << ": B had not read A's new file " << name.other.count()
                           << " s after A's change";
  }
}

}  // namespace

// Several processes on B each open and list a folder of their own afresh,
// and A removes a listed name right after each listing. B's kernel holds the
// listed names for a minute here, so only the folder's subscription, which
// each open of a folder makes anew and its listing waits for, can tell B of
// the removal within seconds.
class TwoMountsHoldingNamesLong : public TwoMounts {
 protected:
  void SetUp() override { mountBoth({}, {"--file-attributes-cache-timeout=60s"}); }
};

TEST_F(TwoMountsHoldingNamesLong, ANameRemovedRightAfterAFreshListingIsGoneAtOnce) {
  constexpr int kListers = 4;
  constexpr int kRounds = 5;
  const auto folder = [](int lister) { return "fresh" + std::to_string(lister); };
  const auto name = [&](int lister, int round) {
    return folder(lister) + "/f" + std::to_string(round);
  };
  for (int p = 0; p < kListers; ++p) {
    ASSERT_EQ(::mkdir(a_->path(folder(p)).c_str(), 0755), 0) << std::strerror(errno);
    for (int r = 0; r < kRounds; ++r) {
      ASSERT_EQ(writeFile(a_->path(name(p, r)), "listed\n"), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(eventually([&] { return statErrno(b_->path(name(p, kRounds - 1))) == 0; }));
  }

  // Each lister tells it listed on `listed`, and waits on `removed` for A's
  // removal; only system calls in the child.
  struct Lister {
    pid_t pid = -1;
    int listed = -1;
    int removed = -1;
  };
  std::vector<Lister> listers;
  for (int p = 0; p < kListers; ++p) {
    int listed[2], removed[2];
    ASSERT_EQ(::pipe(listed), 0);
    ASSERT_EQ(::pipe(removed), 0);
    std::vector<std::string> paths;
    for (int r = 0; r < kRounds; ++r) paths.push_back(b_->path(name(p, r)));
    const std::string directoryPath = b_->path(folder(p));
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(listed[0]);
      ::close(removed[1]);
      for (int r = 0; r < kRounds; ++r) {
        DIR* directory = ::opendir(directoryPath.c_str());
        if (directory == nullptr) _exit(2);
        int names = 0;
        while (const dirent* entry = ::readdir(directory)) names += entry->d_name[0] == '.' ? 0 : 1;
        char byte = 0;
        if (names != kRounds - r || ::write(listed[1], &byte, 1) != 1 ||
            ::read(removed[0], &byte, 1) != 1) {
          _exit(3);
        }
        // Within five seconds, where the kernel would hold the name for 60.
        struct stat st {};
        bool gone = false;
        for (int tries = 0; tries < 500 && !gone; ++tries) {
          gone = ::stat(paths[r].c_str(), &st) != 0 && errno == ENOENT;
          if (!gone) ::usleep(10000);
        }
        ::closedir(directory);
        if (!gone) _exit(4);
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(listed[1]);
    ::close(removed[0]);
    listers.push_back(Lister{child, listed[0], removed[1]});
  }
  for (int r = 0; r < kRounds; ++r) {
    for (int p = 0; p < kListers; ++p) {
      char byte = 0;
      if (::read(listers[p].listed, &byte, 1) != 1) break;
      EXPECT_EQ(::unlink(a_->path(name(p, r)).c_str()), 0) << std::strerror(errno);
      EXPECT_EQ(::write(listers[p].removed, &byte, 1), 1);
    }
  }
  for (const Lister& lister : listers) {
    int status = 0;
    EXPECT_EQ(::waitpid(lister.pid, &status, 0), lister.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "lister " << lister.pid << " ended with " << status
        << " (2: no open, 3: a wrong listing, 4: a removed name stayed)";
    ::close(lister.listed);
    ::close(lister.removed);
  }
}
