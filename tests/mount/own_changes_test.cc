// What programs on a mount see of the mount's own changes while they run:
// fresh opens after writes through descriptors still open, renames of files
// and folders here while other calls look up names in and below them, the
// mount's own removals and renames of folders held open, and opens and
// closes of one file from many threads and processes at once, and renames to
// another spelling of a name. Real mounts, several processes and threads at
// once; each test says what must hold.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/mount_fixture.h"
#include "support/mounted_client/mounted_client.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

using namespace std::chrono_literals;

// Forks a child that runs `body` (system calls only) until `seconds` pass;
// its pid.
template <typename Body>
pid_t forkLoop(double seconds, const Body& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) body();
    _exit(0);
  }
  return child;
}

int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Errors {
  std::map<int, int> byErrno;
  int total() const {
    int n = 0;
    for (const auto& [e, c] : byErrno) n += c;
    return n;
  }
  std::string text() const {
    std::string out;
    for (const auto& [e, c] : byErrno)
      out += std::string(std::strerror(e)) + ": " + std::to_string(c) + "; ";
    return out;
  }
};

// errno of stat(2), 0 when it succeeds.
int statErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class OwnChanges : public MountFixture {};

// Writes through a descriptor kept open on this mount, then a fresh open on
// this mount reads them whole: the open's new look at the attributes must
// not give the kernel an older length than the writes made.
TEST_F(OwnChanges, AFreshOpenReadsWhatThisMountWroteThroughADescriptorStillOpen) {
  const struct {
    const char* name;
    std::size_t before;
    std::size_t written;
  } cases[] = {{"grown", 3000, 20000}, {"same length", 3000, 3000}, {"shrunk", 20000, 500}};
  int bad = 0;
  std::string first;
  for (int trial = 0; trial < 10; ++trial) {
    for (const auto& c : cases) {
      const std::string path = client_->path(std::string("w") + std::to_string(trial) + c.name);
      ASSERT_EQ(writeSynced(path, std::string(c.before, 'o')), "");
      ASSERT_EQ(readAll(path), std::string(c.before, 'o'));
      const int fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      if (c.written < c.before) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
      }
      const std::string text(c.written, 'n');
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
      const std::string read = readAll(path);
      if (read != text) {
        ++bad;
        if (first.empty()) {
          first = std::string(c.name) + ": read " + std::to_string(read.size()) + " B, " +
                  std::to_string(std::count(read.begin(), read.end(), 'n')) + " new";
        }
      }
      ::close(fd);
    }
  }
  EXPECT_EQ(bad, 0) << first;
}

// One thread appends through a descriptor it keeps open, others open the
// file afresh again and again: each open reads at least what was written
// before it began, and only what was written.
TEST_F(OwnChanges, FreshOpensFromThreadsReadEveryAppendMadeBeforeThem) {
  const std::string path = client_->path("appended");
  ASSERT_EQ(writeSynced(path, ""), "");
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::atomic<std::size_t> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> shortReads{0}, wrongBytes{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::size_t before = written.load();
        const int r = ::open(path.c_str(), O_RDONLY);
        if (r < 0) {
          ++failed;
          continue;
        }
        const std::string got = readAllFrom(r);
        ::close(r);
        if (got.size() < before) ++shortReads;
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (got[i] != static_cast<char>('a' + (i / 1000) % 26)) {
            ++wrongBytes;
            break;
          }
        }
      }
    });
  }
  for (std::size_t block = 0; block < 300; ++block) {
    const std::string text(1000, static_cast<char>('a' + block % 26));
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), block * 1000), 1000);
    written.store((block + 1) * 1000);
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  for (auto& r : readers) r.join();
  ::close(fd);
  EXPECT_EQ(shortReads.load(), 0);
  EXPECT_EQ(wrongBytes.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// An open with O_TRUNC, or with O_APPEND after writes through another
// descriptor still open, sees the length the mount's own calls left: the
// open's new look at the attributes gives the kernel nothing older.
TEST_F(OwnChanges, TruncatingAndAppendingOpensSeeTheLengthThisMountLeft) {
  int bad = 0;
  std::string first;
  auto note = [&](const std::string& what) {
    ++bad;
    if (first.empty()) first = what;
  };
  for (int trial = 0; trial < 20; ++trial) {
    const std::string path = client_->path("trunc-" + std::to_string(trial));
    ASSERT_EQ(writeSynced(path, std::string(20000, 'o')), "");
    ASSERT_EQ(readAll(path).size(), 20000u);
    const int keep = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(keep, 0);
    const int t = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(t, 0);
    struct stat st {};
    ::fstat(t, &st);
    if (st.st_size != 0) note("after O_TRUNC fstat " + std::to_string(st.st_size));
    ASSERT_EQ(::write(t, "abc", 3), 3);
    const int ap = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(ap, 0);
    ASSERT_EQ(::write(ap, "def", 3), 3);
    ::close(ap);
    ::close(t);
    const std::string got = readAll(path);
    if (got != "abcdef") note("read " + std::to_string(got.size()) + " B: " + got.substr(0, 8));
    ::close(keep);
  }
  EXPECT_EQ(bad, 0) << first;
}

class OwnChangesTwoMounts : public TwoMountsFixture {
 protected:
  void SetUp() override { mountBoth(); }
};

// Processes on B rename their own files back and forth in folder "x"
// without pause; meanwhile stats on B of names in the same folder, made
// through A, which no rename touches, all find their file.
TEST_F(OwnChangesTwoMounts, RenamesInAFolderFailNoLookUpOfAnotherNameInIt) {
  if (!a_) return;
  for (const char* folder : {"same", "other"}) {
    SCOPED_TRACE(folder);
    const std::string x = std::string("x-") + folder;
    const std::string y = std::string(folder) == "same" ? x : std::string("y-") + folder;
    ASSERT_EQ(::mkdir(a_->path(x).c_str(), 0755), 0);
    if (y != x) {
      ASSERT_EQ(::mkdir(a_->path(y).c_str(), 0755), 0);
    }
    constexpr int kNames = 1500;
    for (int i = 0; i < kNames; ++i) writeAll(a_->path(y + "/n" + std::to_string(i)), "");
    std::vector<pid_t> renamers;
    for (int r = 0; r < 2; ++r) {
      const std::string a = b_->path(x + "/r" + std::to_string(r) + "a");
      const std::string b = b_->path(x + "/r" + std::to_string(r) + "b");
      writeAll(a, "");
      renamers.push_back(forkLoop(6.0, [a, b] {
        ::rename(a.c_str(), b.c_str());
        ::rename(b.c_str(), a.c_str());
      }));
    }
    std::this_thread::sleep_for(200ms);
    Errors errors;
    for (int i = 0; i < kNames; ++i) {
      struct stat st {};
      if (::stat(b_->path(y + "/n" + std::to_string(i)).c_str(), &st) != 0) ++errors.byErrno[errno];
    }
    for (pid_t pid : renamers) EXPECT_EQ(reap(pid), 0);
    EXPECT_EQ(errors.total(), 0) << errors.text();
  }
}

// A rename to another spelling of the same name (the cluster's names are
// case-insensitive): rename(2) of "q" to "Q" gives the folder or file the new
// spelling, as both mounts list it, whether or not this mount had looked the
// new spelling up first (the kernel looks up both names of a rename).
TEST_F(OwnChangesTwoMounts, ARenameToAnotherSpellingRenames) {
  if (!a_) return;
  const struct {
    const char* what;
    bool folder;
    bool lookedUpFirst;
  } rows[] = {
      {"folder", true, false},
      {"folder, new spelling looked up first", true, true},
      {"file", false, false},
  };
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string in = "spelling" + std::to_string(row++);
    ASSERT_EQ(::mkdir(b_->path(in).c_str(), 0755), 0);
    const std::string lower = b_->path(in + "/q");
    const std::string upper = b_->path(in + "/Q");
    if (r.folder) {
      ASSERT_EQ(::mkdir(lower.c_str(), 0755), 0);
      writeAll(lower + "/f", "f");
    } else {
      writeAll(lower, "q");
    }
    if (r.lookedUpFirst) {
      EXPECT_EQ(statErrno(upper), 0);
    }
    ASSERT_EQ(::rename(lower.c_str(), upper.c_str()), 0) << std::strerror(errno);
    const auto names = [](const std::string& folder) {
      std::vector<std::string> listed;
      if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            listed.emplace_back(entry->d_name);
          }
        }
        ::closedir(dir);
      }
      return listed;
    };
    EXPECT_EQ(names(b_->path(in)), std::vector<std::string>{"Q"}) << "on the renaming mount";
    EXPECT_EQ(names(a_->path(in)), std::vector<std::string>{"Q"}) << "on the other mount";
  }
}

// A folder that a process on B renames back and forth (in the root, or into
// another folder and back) while a thread of B stats names in it that B
// never looked up (made through A), through a descriptor of the folder: the
// folder follows its moves on this mount, so no stat finds a name missing;
// one that a rename of the folder overtook again and again fails with
// ESTALE (the caller may try again). Once the renames stop (and the mount
// heard of them) the folder still has its name: a link count above 0, calls
// by name through it work.
TEST_F(OwnChangesTwoMounts, CallsThroughAFolderDescriptorWhileThisMountRenamesTheFolder) {
  if (!a_) return;
  const struct {
    const char* name;
    const char* folder;
    const char* other;
  } cases[] = {{"in the root", "d1", "e1"}, {"into another folder", "d2", "g/d2"}};
  ASSERT_EQ(::mkdir(a_->path("g").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(a_->path(c.folder).c_str(), 0755), 0);
    constexpr int kNames = 1500;
    for (int i = 0; i < kNames; ++i) {
      writeAll(a_->path(std::string(c.folder) + "/n" + std::to_string(i)), "");
    }
    const int dfd = ::open(b_->path(c.folder).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    const std::string from = b_->path(c.folder);
    const std::string to = b_->path(c.other);
    const pid_t renamer = ::fork();
    if (renamer == 0) {
      int done = 0, failedThere = 0, failedBack = 0;
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < end) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
          ++failedThere;
          continue;
        }
        while (::rename(to.c_str(), from.c_str()) != 0) ++failedBack;
        ++done;
      }
      std::fprintf(stderr, "renamer: %d back and forth, %d failed there, %d failed back\n", done,
                   failedThere, failedBack);
      _exit(0);
    }
    std::this_thread::sleep_for(100ms);
    Errors errors;
    for (int i = 0; i < kNames; ++i) {
      struct stat st {};
      char name[32];
      std::snprintf(name, sizeof name, "n%d", i);
      if (::fstatat(dfd, name, &st, 0) != 0) ++errors.byErrno[errno];
    }
    EXPECT_EQ(reap(renamer), 0);
    EXPECT_EQ(errors.total(), errors.byErrno[ESTALE]) << c.name << ": " << errors.text();
    std::printf("%s: %d of %d stats failed with ESTALE\n", c.name, errors.byErrno[ESTALE], kNames);
    std::this_thread::sleep_for(1s);
    struct stat st {};
    ASSERT_EQ(::fstat(dfd, &st), 0);
    EXPECT_GT(st.st_nlink, 0u) << c.name;
    EXPECT_EQ(::fstatat(dfd, "n0", &st, AT_STATX_FORCE_SYNC), 0) << std::strerror(errno);
    const int made = ::openat(dfd, "made-after", O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(made, 0) << c.name << ": " << std::strerror(errno);
    if (made >= 0) ::close(made);
    ::close(dfd);
  }
}

// Folders that this mount removes and makes again, renames over an empty
// folder, or renames away and back, each held open by a descriptor here
// while it happens: once the mount heard of its own changes, a descriptor of
// a folder that still has its name keeps it (calls by name through it work),
// and one of a folder that went shows a link count of 0.
TEST_F(OwnChangesTwoMounts, ThisMountsOwnFolderChangesUnnameOnlyWhatWent) {
  if (!a_) return;
  int wrong = 0;
  std::string first;
  auto expectNamed = [&](int fd, bool named, const std::string& what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_nlink > 0) != named) {
      ++wrong;
      if (first.empty()) first = what + ": link count " + std::to_string(st.st_nlink);
      return;
    }
    if (named) {
      const int made = ::openat(fd, "probe", O_CREAT | O_WRONLY, 0644);
      if (made < 0) {
        ++wrong;
        if (first.empty()) first = what + ": create through it: " + std::strerror(errno);
      } else {
        ::close(made);
        ::unlinkat(fd, "probe", 0);
      }
    }
  };
  for (int round = 0; round < 20; ++round) {
    const std::string r = std::to_string(round);
    // Removed and made again.
    ASSERT_EQ(::mkdir(b_->path("re" + r).c_str(), 0755), 0);
    const int old = ::open(b_->path("re" + r).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::rmdir(b_->path("re" + r).c_str()), 0);
    ASSERT_EQ(::mkdir(b_->path("re" + r).c_str(), 0755), 0);
    const int made = ::open(b_->path("re" + r).c_str(), O_RDONLY | O_DIRECTORY);
    // Renamed over an empty folder.
    ASSERT_EQ(::mkdir(b_->path("src" + r).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b_->path("dst" + r).c_str(), 0755), 0);
    const int src = ::open(b_->path("src" + r).c_str(), O_RDONLY | O_DIRECTORY);
    const int dst = ::open(b_->path("dst" + r).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::rename(b_->path("src" + r).c_str(), b_->path("dst" + r).c_str()), 0);
    // Renamed away and back, into a folder and out.
    ASSERT_EQ(::mkdir(b_->path("ab" + r).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b_->path("ab" + r + "/in").c_str(), 0755), 0);
    const int ab = ::open(b_->path("ab" + r).c_str(), O_RDONLY | O_DIRECTORY);
    const int in = ::open(b_->path("ab" + r + "/in").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::rename(b_->path("ab" + r).c_str(), b_->path("ab" + r + "-away").c_str()), 0);
    ASSERT_EQ(::rename(b_->path("ab" + r + "-away/in").c_str(), b_->path("in" + r).c_str()), 0);
    ASSERT_EQ(::rename(b_->path("in" + r).c_str(), b_->path("ab" + r + "-away/in").c_str()), 0);
    ASSERT_EQ(::rename(b_->path("ab" + r + "-away").c_str(), b_->path("ab" + r).c_str()), 0);
    std::this_thread::sleep_for(round % 2 == 0 ? 300ms : 0ms);
    expectNamed(old, false, "removed " + r);
    expectNamed(made, true, "made again " + r);
    expectNamed(src, true, "renamed over " + r);
    expectNamed(dst, false, "renamed over by " + r);
    expectNamed(ab, true, "away and back " + r);
    expectNamed(in, true, "inner, away and back " + r);
    for (int fd : {old, made, src, dst, ab, in}) ::close(fd);
  }
  EXPECT_EQ(wrong, 0) << first;
}

// Opens and closes of one file from many threads and processes at once on
// one mount, while other descriptors write and truncate it: none fails,
// none hangs, and the mount closes it at the end.
TEST_F(OwnChangesTwoMounts, OpensAndClosesOfOneFileFromManyThreadsAndProcesses) {
  if (!a_) return;
  const std::string path = b_->path("busy");
  ASSERT_EQ(writeSynced(path, std::string(100000, 'x')), "");
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    children.push_back(forkLoop(4.0, [path] {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) _exit(1);
      char buffer[4096];
      if (::pread(fd, buffer, sizeof buffer, 0) < 0) _exit(2);
      ::close(fd);
    }));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        const int fd = ::open(path.c_str(), t == 0 ? O_RDWR : O_RDONLY);
        if (fd < 0) {
          ++failures;
          continue;
        }
        if (t == 0) {
          const std::string text(50000, 'y');
          if (::pwrite(fd, text.data(), text.size(), 0) < 0 || ::ftruncate(fd, 100000) != 0) {
            ++failures;
          }
        } else {
          char buffer[4096];
          if (::pread(fd, buffer, sizeof buffer, 0) < 0) ++failures;
        }
        ::close(fd);
      }
    });
  }
  for (pid_t pid : children) EXPECT_EQ(reap(pid), 0);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(readAll(a_->path("busy")).size(), 100000u);
}

// Calls below a folder that this mount moves without pause, from threads
// through a descriptor of the folder "f" of "y/p/f" and from processes whose
// working folder it is, all at once. "y" was renamed here once before (from
// "y0"); a process of this mount moves "p" or "y" as the row says, again and
// again. Every call by a name below gives the answer that the names in "f"
// give, whatever moved meanwhile: stats and opens of the names made there
// (through A, so that this mount asks the cluster for each) find them, a
// stat of a missing name fails with ENOENT (never ESTALE), an exclusive
// create succeeds and its file is in "f" as A finds it, and a file held open
// in "f" keeps a link count of 1. Once the moves stop, the folder and the
// held file still have their names.
struct MovedHereRow {
  const char* name;
  // One round of the mover, as pairs of paths: a rename from the first to
  // the second, or a mkdir of the second where the first is empty.
  std::vector<std::pair<const char*, const char*>> round;
};

void PrintTo(const MovedHereRow& row, std::ostream* out) { *out << row.name; }

class OwnChangesMovedHere : public OwnChangesTwoMounts,
                            public testing::WithParamInterface<MovedHereRow> {};

TEST_P(OwnChangesMovedHere, CallsBelowTheMovedFolderAnswerAsTheNamesThere) {
  if (!a_) return;
  constexpr int kNames = 1500;
  constexpr int kThreads = 2;
  constexpr int kProcesses = 2;
  constexpr int kCallers = kThreads + kProcesses;
  for (const char* folder : {"y0", "y0/p", "y0/p/f", "z"}) {
    ASSERT_EQ(::mkdir(a_->path(folder).c_str(), 0755), 0) << folder << ": " << std::strerror(errno);
  }
  {
    std::atomic<int> unmade{0};
    std::vector<std::thread> makers;
    for (int m = 0; m < 4; ++m) {
      makers.emplace_back([&, m] {
        for (int i = m; i < kNames; i += 4) {
          const std::string path = a_->path("y0/p/f/n" + std::to_string(i));
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0 || ::close(fd) != 0) ++unmade;
        }
      });
    }
    for (std::thread& maker : makers) maker.join();
    ASSERT_EQ(unmade.load(), 0);
  }
  ASSERT_EQ(writeSynced(a_->path("y0/p/f/held"), "held"), "");
  ASSERT_EQ(::rename(b_->path("y0").c_str(), b_->path("y").c_str()), 0) << std::strerror(errno);
  const int folder = ::open(b_->path("y/p/f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0) << std::strerror(errno);
  const int held = ::open(b_->path("y/p/f/held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  struct stat heldBefore {};
  ASSERT_EQ(::fstat(held, &heldBefore), 0);

  // What each caller met, in memory that the processes share: per call,
  // how often it failed with ENOENT, with ESTALE, or otherwise went wrong.
  enum Call { kExisting, kMissing, kCreate, kHeldByName, kHeld, kFolder, kCalls };
  enum Outcome { kEnoent, kEstale, kWrong, kOutcomes };
  struct Shared {
    std::atomic<int> go;
    std::atomic<int> stop;
    std::atomic<long> rounds;
    std::atomic<int> moverFailed;
    std::atomic<int> faults[kCallers][kCalls][kOutcomes];
    std::atomic<int> firstWrong[kCallers];
    std::atomic<bool> created[kNames];
  };
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED) << std::strerror(errno);
  auto* shared = new (memory) Shared{};

  // Caller `c` through `at` (the descriptor, or AT_FDCWD in the working
  // folder), once `go` is set: only system calls, as the test process has
  // threads. The stats of the held file and of the folder have the kernel
  // ask the client each time.
  const std::uint64_t heldInode = heldBefore.st_ino;
  const auto calls = [shared, held, heldInode](int c, int at) {
    auto& faults = shared->faults[c];
    // The call failed with `error`, or (0) answered wrong.
    const auto fault = [&](Call call, int error) {
      if (error == ENOENT && call != kMissing) {
        ++faults[call][kEnoent];
      } else if (error == ESTALE) {
        ++faults[call][kEstale];
      } else {
        ++faults[call][kWrong];
        int none = 0;
        shared->firstWrong[c].compare_exchange_strong(none, error == 0 ? -1 : error);
      }
    };
    const auto statAsked = [](int dir, const char* name, int flags, struct statx& stx) {
      return ::statx(dir, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx) == 0 ? 0
                                                                                           : errno;
    };
    while (shared->go.load() == 0) ::usleep(1'000);
    for (int i = c; i < kNames; i += kCallers) {
      char name[32];
      std::snprintf(name, sizeof name, "n%d", i);
      struct stat st {};
      const int fd =
          i % 2 == 0 ? ::fstatat(at, name, &st, 0) : ::openat(at, name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fault(kExisting, errno);
      } else if (i % 2 == 1) {
        ::close(fd);
      }
      std::snprintf(name, sizeof name, "missing%d", i);
      if (::fstatat(at, name, &st, 0) == 0) {
        fault(kMissing, 0);
      } else if (errno != ENOENT) {
        fault(kMissing, errno);
      }
      std::snprintf(name, sizeof name, "c%d", i);
      const int made = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (made < 0) {
        fault(kCreate, errno);
      } else {
        shared->created[i] = true;
        ::close(made);
      }
      struct statx stx {};
      if (const int error = statAsked(at, "held", 0, stx)) {
        fault(kHeldByName, error);
      } else if (stx.stx_ino != heldInode || stx.stx_nlink != 1) {
        fault(kHeldByName, 0);
      }
      if (const int error = statAsked(held, "", AT_EMPTY_PATH, stx)) {
        fault(kHeld, error);
      } else if (stx.stx_nlink != 1) {
        fault(kHeld, 0);
      }
      if (const int error = statAsked(at, at == AT_FDCWD ? "." : "", AT_EMPTY_PATH, stx)) {
        fault(kFolder, error);
      } else if (stx.stx_nlink == 0) {
        fault(kFolder, 0);
      }
    }
  };
  std::vector<pid_t> processes;
  const std::string workingFolder = b_->path("y/p/f");
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      if (::chdir(workingFolder.c_str()) != 0) ::_exit(1);
      calls(kThreads + p, AT_FDCWD);
      ::_exit(0);
    }
    processes.push_back(child);
  }

  // The mover makes only system calls too.
  std::vector<std::pair<std::string, std::string>> round;
  for (const auto& [from, to] : GetParam().round) {
    round.emplace_back(*from == '\0' ? "" : b_->path(from), b_->path(to));
  }
  const pid_t mover = ::fork();
  ASSERT_GE(mover, 0) << std::strerror(errno);
  if (mover == 0) {
    while (shared->go.load() == 0) ::usleep(1'000);
    while (shared->stop.load() == 0) {
      for (const auto& [from, to] : round) {
        const int done =
            from.empty() ? ::mkdir(to.c_str(), 0755) : ::rename(from.c_str(), to.c_str());
        if (done != 0) {
          shared->moverFailed = errno;
          ::_exit(1);
        }
      }
      shared->rounds.fetch_add(1);
    }
    ::_exit(0);
  }
  // The callers have their working folder before the moves begin, and begin
  // once the moves are under way.
  std::this_thread::sleep_for(100ms);
  shared->go = 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { calls(t, folder); });
  for (std::thread& thread : threads) thread.join();
  for (pid_t child : processes) EXPECT_EQ(reap(child), 0) << "a caller could not chdir";
  shared->stop = 1;
  EXPECT_EQ(reap(mover), 0) << "a move failed: " << std::strerror(shared->moverFailed.load());
  const long rounds = shared->rounds.load();

  // Each call's name, and what its wrong answers are besides ENOENT and
  // ESTALE.
  const char* kCallNames[kCalls][2] = {
      {"stat or open of an existing name", "other errors"},
      {"stat of a missing name", "found it, or other errors"},
      {"exclusive create", "other errors"},
      {"stat of the held file by name", "another file, a link count but 1, or other errors"},
      {"stat of the held file through its descriptor", "a link count but 1, or other errors"},
      {"stat of the folder itself", "a link count of 0, or other errors"}};
  std::string text;
  int faults = 0;
  for (int c = 0; c < kCallers; ++c) {
    for (int call = 0; call < kCalls; ++call) {
      for (int outcome = 0; outcome < kOutcomes; ++outcome) {
        if (const int n = shared->faults[c][call][outcome].load()) {
          faults += n;
          text += std::string(c < kThreads ? "thread " : "process ") + std::to_string(c) + ", " +
                  kCallNames[call][0] + ": " + std::to_string(n) + " " +
                  (outcome == kEnoent   ? "ENOENT"
                   : outcome == kEstale ? "ESTALE"
                                        : kCallNames[call][1]) +
                  "; ";
        }
      }
    }
    if (const int e = shared->firstWrong[c].load()) {
      text +=
          "(the first of the last: " + std::string(e < 0 ? "the answer" : std::strerror(e)) + ") ";
    }
  }
  EXPECT_EQ(faults, 0) << "while " << rounds << " rounds of moves ran: " << text;
  std::printf("%s: %ld rounds of moves, %d calls below, %d failed\n", GetParam().name, rounds,
              kNames * kCalls, faults);

  // Every create that succeeded made its file in "f", as A finds the
  // cluster's tree.
  int elsewhere = 0;
  std::string firstElsewhere;
  for (int i = 0; i < kNames; ++i) {
    if (!shared->created[i].load()) continue;
    if (const int error = statErrno(a_->path("y/p/f/c" + std::to_string(i)))) {
      if (elsewhere++ == 0) firstElsewhere = "c" + std::to_string(i) + ": " + std::strerror(error);
    }
  }
  EXPECT_EQ(elsewhere, 0) << "created names missing from y/p/f on A; the first: " << firstElsewhere;
  ::munmap(memory, sizeof(Shared));

  // The folder and the held file keep their names once the moves stopped.
  std::this_thread::sleep_for(500ms);
  struct stat st {};
  ASSERT_EQ(::fstat(folder, &st), 0) << std::strerror(errno);
  EXPECT_GT(st.st_nlink, 0u) << "the folder lost its name";
  EXPECT_EQ(::fstatat(folder, "n0", &st, 0), 0)
      << "n0 through the descriptor: " << std::strerror(errno);
  const int after = ::openat(folder, "after", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(after, 0) << "a create through the descriptor: " << std::strerror(errno);
  if (after >= 0) ::close(after);
  EXPECT_TRUE(eventually([&] { return statErrno(a_->path("y/p/f/after")) == 0; }, 5s));
  ASSERT_EQ(::fstat(held, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_nlink, 1u) << "the held file lost its name";
  EXPECT_EQ(::stat(b_->path("y/p/f/held").c_str(), &st), 0)
      << "the held file by name: " << std::strerror(errno);
  EXPECT_EQ(st.st_ino, heldBefore.st_ino);
  EXPECT_EQ(::close(held), 0);
  EXPECT_EQ(::close(folder), 0);
}

const MovedHereRow kMovedHereRows[] = {
    {"OutOfTheRenamedFolderAndBack", {{"y/p", "p"}, {"p", "y/p"}}},
    {"WithinTheRenamedFolder", {{"y/p", "y/q"}, {"y/q", "y/p"}}},
    {"IntoAnotherFolderAndBack", {{"y/p", "z/p"}, {"z/p", "y/p"}}},
    {"OverAnEmptyFolderAndBack", {{"", "q"}, {"y/p", "q"}, {"q", "y/p"}}},
    {"TheRenamedFolderAwayAndBack", {{"y", "z/y"}, {"z/y", "y"}}},
};

INSTANTIATE_TEST_SUITE_P(Moves, OwnChangesMovedHere, testing::ValuesIn(kMovedHereRows),
                         [](const testing::TestParamInfo<MovedHereRow>& info) {
                           return info.param.name;
                         });

}  // namespace
