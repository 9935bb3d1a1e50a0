// What a mount's names and attributes show while other calls on it, or
// another mount, change them at the same time: two mounts of one cluster,
// several processes and threads of the second at once.
// - An open after the other mount's fsync reads the whole new version, also
//   when a stat answered from this mount's cache overlapped a listing that
//   the cluster answered late (close-to-open).
// - A look-up of a name this mount has never seen does not fail because
//   other processes here rename files in another folder meanwhile.
// - A file held open in a folder the other mount moved keeps its link count
//   of 1, however many threads stat it at once.
// - A folder descriptor, or a working folder, of a folder the other mount
//   moved never reaches a new folder made under the old name: calls by name
//   through it fail with ENOENT, listings with ESTALE.
// - A folder that the other mount moved away and back, or renamed, has one
//   name again once this mount looked it up there: a descriptor or working
//   folder of it lists it, opens and makes files in it.
// - A folder held open hears of the other mount's removals in it, also after
//   this mount looked it up by another spelling of its name.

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
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/cluster_process.h"
#include "support/mounted_client/mounted_client.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

using namespace std::chrono_literals;

// errno of stat(2), 0 when it succeeds.
int statErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The link count that statx through `fd` reports with the kernel asking the
// client (AT_STATX_FORCE_SYNC), or -errno.
long linksAskedThrough(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx) != 0) {
    return -errno;
  }
  return stx.stx_nlink;
}

// getdents64 through `fd` from the start: the names besides "." and "..",
// or the errno it failed with in `error`.
std::vector<std::string> namesThrough(int fd, int& error) {
  std::vector<std::string> names;
  error = 0;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error = errno;
    return names;
  }
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      error = errno;
      return names;
    }
    if (got == 0) return names;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
      at += entry->d_reclen;
    }
  }
}

// Two mounts, A and B, of a cluster that runs in a process of its own, so
// that the test can stop all of it for a moment.
class NodeNamesPaused : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    for (auto* client : {&a_, &b_}) {
      MountedClientOptions options;
      options.clusterProcess = &cluster_;
      options.hangLimit = 120s;
      *client = std::make_unique<MountedClient>(options);
    }
  }

  void TearDown() override {
    cluster_.resume();
    for (MountedClient* client : {b_.get(), a_.get()}) {
      if (client != nullptr) expectStopsCleanly(*client);
    }
    b_.reset();
    a_.reset();
  }

  ClusterProcess cluster_;
  std::unique_ptr<MountedClient> a_;
  std::unique_ptr<MountedClient> b_;
};

// B has read "f" at 3,000 B, so its kernel holds the pages and the length;
// A rewrites it to 20,000 B and fsyncs. B lists the folder (a listing that
// hands the kernel every name's attributes) while the cluster is stopped, and
// meanwhile stats "f", which B answers from its cache (3,000 B): the
// kernel takes that answer and drops the listing's entry of "f" (20,000 B)
// when the listing comes back, since the stat overtook it. B's next open must
// still read all 20,000 B and fstat 20,000: an open after the writer's fsync
// reads what the writer wrote.
TEST_F(NodeNamesPaused, AnOpenAfterAListingThatAStatOvertookReadsTheWholeFile) {
  // Trials in which the stat came while the listing waited; on a loaded
  // machine the listing may be answered before the cluster stops, and that
  // trial shows nothing (it is tried again, up to kAttempts in all).
  constexpr int kTrials = 3;
  constexpr int kAttempts = 10;
  constexpr std::size_t kOld = 3000;
  constexpr std::size_t kNew = 20000;
  int stale = 0;
  int trials = 0;
  std::string first;
  for (int trial = 0; trial < kAttempts && trials < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string folder = "listed" + std::to_string(trial);
    const std::string name = folder + "/f";
    ASSERT_EQ(::mkdir(a_->path(folder).c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(writeSynced(a_->path(name), std::string(kOld, 'o')), "");
    ASSERT_EQ(readAll(b_->path(name)), std::string(kOld, 'o'));
    const std::string rewritten(kNew, 'n');
    ASSERT_EQ(writeSynced(a_->path(name), rewritten), "");

    // The folder is open before the stop, so that only the listing's request
    // for the names waits for the cluster.
    const int folderFd = ::open(b_->path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0) << std::strerror(errno);
    cluster_.pause();
    std::atomic<bool> listed{false};
    int listError = 0;
    std::vector<std::string> names;
    std::thread lister([&] {
      names = namesThrough(folderFd, listError);
      listed = true;
    });
    // The listing's request is with the client, waiting for the cluster.
    std::this_thread::sleep_for(300ms);
    struct statx stx {};
    const int statted =
        ::statx(AT_FDCWD, b_->path(name).c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx);
    const int statError = errno;
    const bool overlapped = !listed.load();
    std::this_thread::sleep_for(200ms);
    cluster_.resume();
    lister.join();
    EXPECT_EQ(listError, 0) << std::strerror(listError);
    EXPECT_EQ(names, std::vector<std::string>{"f"});
    EXPECT_EQ(::close(folderFd), 0);
    ASSERT_EQ(statted, 0) << std::strerror(statError);
    if (!overlapped) {
      continue;
    }
    ++trials;

    const int fd = ::open(b_->path(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string read = readAllFrom(fd);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(::close(fd), 0);
    if (read != rewritten || st.st_size != static_cast<off_t>(kNew)) {
      if (stale++ == 0) {
        first.append("the open read ").append(std::to_string(read.size()));
        first.append(" B (the stat during the listing showed ");
        first.append(std::to_string(stx.stx_size)).append(" B), fstat showed ");
        first.append(std::to_string(st.st_size)).append(" B");
      }
    }
  }
  EXPECT_GT(trials, 0) << "the listing ended before the stat in every attempt";
  EXPECT_EQ(stale, 0) << "in " << trials << " trials; the first: " << first;
}

class NodeNames : public TwoMountsFixture {
 protected:
  void SetUp() override { mountBoth(); }
};

// B holds folder "q" open, which watches the names in it, and looks the
// folder up once by a spelling (the cluster's names are case-insensitive);
// then A removes "q/f". B finds "q/f" gone within seconds, far below the
// 30 s that B keeps an answer it heard nothing against, whichever spelling
// the look-up used.
TEST_F(NodeNames, ARemovalInAHeldFolderReachesThisMountAfterALookUpByAnotherSpelling) {
  if (!a_) return;
  int row = 0;
  for (const char* spelling : {"q", "Q"}) {
    SCOPED_TRACE(spelling);
    const std::string in = "watched" + std::to_string(row++);
    ASSERT_EQ(::mkdir(a_->path(in).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(a_->path(in + "/q").c_str(), 0755), 0);
    writeAll(a_->path(in + "/q/f"), "f");
    const int held = ::open(b_->path(in + "/q").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_EQ(statErrno(b_->path(in + "/q/f")), 0);
    ASSERT_EQ(statErrno(b_->path(in + "/" + spelling)), 0);
    ASSERT_EQ(::unlink(a_->path(in + "/q/f").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return statErrno(b_->path(in + "/q/f")) == ENOENT; }, 5s))
        << "B still finds q/f 5 s after A removed it";
    ::close(held);
  }
}

// B holds "d/f" open and the root listed (so the cluster tells B of changes
// there); A moves "d". Once B finds "d" gone, `threads` threads of B stat
// the held file at once through its descriptor, each having the kernel ask
// the client: the file keeps its name in the moved folder, so every answer,
// and the descriptor's fstat after them, shows a link count of 1.
struct HeldRow {
  const char* name;
  int threads;
};

void PrintTo(const HeldRow& row, std::ostream* out) { *out << row.name; }

class NodeNamesHeldInAMovedFolder : public NodeNames,
                                    public testing::WithParamInterface<HeldRow> {};

TEST_P(NodeNamesHeldInAMovedFolder, StatsAtOnceKeepALinkCountOfOne) {
  constexpr int kTrials = 30;
  const int threads = GetParam().threads;
  DIR* root = ::opendir(b_->path("").c_str());
  ASSERT_NE(root, nullptr) << std::strerror(errno);
  while (::readdir(root) != nullptr) {
  }
  int unlinked = 0, failed = 0, unheard = 0;
  std::string first;
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string folder = "held" + std::to_string(trial);
    ASSERT_EQ(::mkdir(a_->path(folder).c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(writeSynced(a_->path(folder + "/f"), "held"), "");
    const int fd = ::open(b_->path(folder + "/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(linksAskedThrough(fd), 1);
    ASSERT_EQ(::rename(a_->path(folder).c_str(), a_->path(folder + "-moved").c_str()), 0)
        << std::strerror(errno);
    if (!eventually([&] { return statErrno(b_->path(folder)) == ENOENT; }, 5s)) ++unheard;

    std::atomic<int> ready{0};
    std::vector<long> links(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> statters;
    for (int t = 0; t < threads; ++t) {
      statters.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        links[static_cast<std::size_t>(t)] = linksAskedThrough(fd);
      });
    }
    for (std::thread& statter : statters) statter.join();
    links.push_back(linksAskedThrough(fd));
    bool zero = false, error = false;
    for (long count : links) {
      zero = zero || count == 0;
      error = error || count < 0 || count > 1;
    }
    unlinked += zero ? 1 : 0;
    failed += error ? 1 : 0;
    if ((zero || error) && first.empty()) {
      first = "trial " + std::to_string(trial) + ":";
      for (long count : links) first.append(" ").append(std::to_string(count));
      first += " (one per thread, then the fstat after them)";
    }
    EXPECT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(::closedir(root), 0);
  EXPECT_EQ(unheard, 0) << "B still found the moved folder's old name after 5 s";
  EXPECT_EQ(unlinked, 0) << "a link count of 0 in " << kTrials << " trials; the first, " << first;
  EXPECT_EQ(failed, 0) << "another answer in " << kTrials << " trials; the first, " << first;
}

const HeldRow kHeldRows[] = {{"OneThread", 1}, {"TwoThreads", 2}, {"FourThreads", 4}};

INSTANTIATE_TEST_SUITE_P(Threads, NodeNamesHeldInAMovedFolder, testing::ValuesIn(kHeldRows),
                         [](const testing::TestParamInfo<HeldRow>& info) {
                           return info.param.name;
                         });

// A made names in "y" that B has never looked at; B stats each once, from
// several threads, while `renamers` processes of B rename files of their own
// back and forth in "x". A rename in "x" changes no name in "y": every stat
// finds its file.
struct LookUpRow {
  const char* name;
  int renamers;
};

void PrintTo(const LookUpRow& row, std::ostream* out) { *out << row.name; }

class NodeNamesLookUpsElsewhere : public NodeNames,
                                  public testing::WithParamInterface<LookUpRow> {};

TEST_P(NodeNamesLookUpsElsewhere, FindEveryNameWhileRenamesRunInAnotherFolder) {
  constexpr int kNames = 2000;
  constexpr int kMakers = 4;
  constexpr int kStatters = 4;
  constexpr int kMostRenamers = 8;
  const int renamers = GetParam().renamers;
  ASSERT_LE(renamers, kMostRenamers);
  ASSERT_EQ(::mkdir(a_->path("y").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(b_->path("x").c_str(), 0755), 0) << std::strerror(errno);
  const auto name = [](int i) { return "y/n" + std::to_string(i); };
  {
    std::atomic<int> unmade{0};
    std::vector<std::thread> makers;
    for (int m = 0; m < kMakers; ++m) {
      makers.emplace_back([&, m] {
        for (int i = m; i < kNames; i += kMakers) {
          const int fd =
              ::open(a_->path(name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0 || ::close(fd) != 0) unmade.fetch_add(1);
        }
      });
    }
    for (std::thread& maker : makers) maker.join();
    ASSERT_EQ(unmade.load(), 0);
  }
  ASSERT_EQ(statErrno(b_->path("y")), 0);

  // Each renamer makes only system calls (the test process has threads),
  // until `stop`; it counts its renames in shared memory.
  struct Shared {
    std::atomic<int> stop;
    std::atomic<long> renames[kMostRenamers];
  };
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED) << std::strerror(errno);
  auto* shared = new (memory) Shared{};
  std::vector<std::string> paths;
  for (int r = 0; r < renamers; ++r) {
    for (const char* side : {"-a", "-b"}) {
      paths.push_back(b_->path("x/r" + std::to_string(r) + side));
    }
    ASSERT_EQ(writeSynced(paths[static_cast<std::size_t>(2 * r)], "renamed"), "");
  }
  std::vector<pid_t> children;
  for (int r = 0; r < renamers; ++r) {
    const char* from = paths[static_cast<std::size_t>(2 * r)].c_str();
    const char* to = paths[static_cast<std::size_t>(2 * r + 1)].c_str();
    const pid_t child = ::fork();
    if (child == 0) {
      while (shared->stop.load() == 0) {
        if (::rename(from, to) != 0) ::_exit(1);
        if (::rename(to, from) != 0) ::_exit(2);
        shared->renames[r].fetch_add(2);
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0) << std::strerror(errno);
    children.push_back(child);
  }
  // The renames are under way before the first stat.
  for (int r = 0; r < renamers; ++r) {
    EXPECT_TRUE(eventually([&] { return shared->renames[r].load() >= 10; }, 10s));
  }

  std::vector<std::map<int, int>> failures(kStatters);
  std::vector<std::thread> statters;
  for (int t = 0; t < kStatters; ++t) {
    statters.emplace_back([&, t] {
      for (int i = t; i < kNames; i += kStatters) {
        if (const int error = statErrno(b_->path(name(i)))) {
          ++failures[static_cast<std::size_t>(t)][error];
        }
      }
    });
  }
  for (std::thread& statter : statters) statter.join();
  long renames = 0;
  for (int r = 0; r < renamers; ++r) renames += shared->renames[r].load();
  shared->stop = 1;
  for (pid_t child : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a renamer ended with " << status << " (1, 2: a rename failed)";
  }
  ::munmap(memory, sizeof(Shared));

  int failed = 0;
  std::map<int, int> byError;
  for (const auto& counts : failures) {
    for (const auto& [error, count] : counts) {
      failed += count;
      byError[error] += count;
    }
  }
  std::string errors;
  for (const auto& [error, count] : byError) {
    errors.append(" ").append(std::to_string(count)).append(" with ").append(std::strerror(error));
  }
  EXPECT_EQ(failed, 0) << "stats of " << kNames << " names failed while " << renames
                       << " renames ran elsewhere:" << errors;
}

const LookUpRow kLookUpRows[] = {{"NoRenames", 0}, {"OneRenamer", 1}, {"FourRenamers", 4}};

INSTANTIATE_TEST_SUITE_P(Renamers, NodeNamesLookUpsElsewhere, testing::ValuesIn(kLookUpRows),
                         [](const testing::TestParamInfo<LookUpRow>& info) {
                           return info.param.name;
                         });

// B holds folder "c" open, through a descriptor or as a child process's
// working folder; A moves "c" away and makes a new "c" holding "other".
// B watches the root, so the cluster tells it of the move; nothing on B
// looks the old name up again. Once B has been told, each call by name
// through the old folder fails with ENOENT (a listing with ESTALE) and
// reaches nothing of A's new folder: it finds, removes and makes nothing
// there, nor in the moved folder.
enum class ByName { kOpen, kStat, kUnlink, kCreate, kCreateExclusive, kMkdir, kList };
enum class Through { kDescriptor, kWorkingFolder };

struct MovedRow {
  const char* name;
  ByName call;
  Through through;
};

void PrintTo(const MovedRow& row, std::ostream* out) { *out << row.name; }

// The call by name relative to `folder`: 0, or the errno it failed with.
// Only system calls, so that a child of this threaded process may make it.
int callByName(int folder, ByName call) {
  struct stat st {};
  int result = -1;
  switch (call) {
    case ByName::kOpen:
      result = ::openat(folder, "other", O_RDONLY | O_CLOEXEC);
      break;
    case ByName::kStat:
      result = ::fstatat(folder, "other", &st, 0);
      break;
    case ByName::kUnlink:
      result = ::unlinkat(folder, "other", 0);
      break;
    case ByName::kCreate:
      result = ::openat(folder, "new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      break;
    case ByName::kCreateExclusive:
      result = ::openat(folder, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      break;
    case ByName::kMkdir:
      result = ::mkdirat(folder, "new", 0755);
      break;
    case ByName::kList:
      break;
  }
  if (result < 0) return errno;
  if (call == ByName::kOpen || call == ByName::kCreate || call == ByName::kCreateExclusive) {
    ::close(result);
  }
  return 0;
}

class NodeNamesMovedFolder : public NodeNames, public testing::WithParamInterface<MovedRow> {};

TEST_P(NodeNamesMovedFolder, CallsByNameThroughItReachNothingOfTheNewFolder) {
  const MovedRow& row = GetParam();
  DIR* root = ::opendir(b_->path("").c_str());
  ASSERT_NE(root, nullptr) << std::strerror(errno);
  while (::readdir(root) != nullptr) {
  }
  ASSERT_EQ(::mkdir(a_->path("c").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(writeSynced(a_->path("c/inside"), "inside\n"), "");
  const int held = ::open(b_->path("c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  struct stat folder {};
  ASSERT_EQ(::fstat(held, &folder), 0);

  // The child takes "c" as its working folder, says so on `ready`, and waits
  // on `go` to make the call: its errno comes back on `ready` (or, for the
  // listing, `ls` writes what it lists into `listed`).
  int ready[2] = {-1, -1}, go[2] = {-1, -1}, listed[2] = {-1, -1};
  pid_t child = -1;
  if (row.through == Through::kWorkingFolder) {
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(listed, O_CLOEXEC), 0);
    const std::string path = b_->path("c");
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    child = ::fork();
    if (child == 0) {
      char byte = 0;
      if (::chdir(path.c_str()) != 0 || ::write(ready[1], &byte, 1) != 1 ||
          ::read(go[0], &byte, 1) != 1) {
        ::_exit(1);
      }
      if (row.call == ByName::kList) {
        ::dup2(listed[1], STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::execlp("ls", "ls", "-a", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      const int error = callByName(AT_FDCWD, row.call);
      ::_exit(::write(ready[1], &error, sizeof error) == sizeof error ? 0 : 1);
    }
    ASSERT_GT(child, 0) << std::strerror(errno);
    ::close(quiet);
    ::close(go[0]);
    ::close(listed[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child took no working folder";
  }

  const long long moves = b_->statistic("metawatch.move-from");
  ASSERT_EQ(::rename(a_->path("c").c_str(), a_->path("c-moved").c_str()), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mkdir(a_->path("c").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(writeSynced(a_->path("c/other"), "A's new folder\n"), "");
  // B hears of the move from the cluster, as it watches the root; nothing
  // here looks the old name up again.
  EXPECT_TRUE(eventually([&] { return b_->statistic("metawatch.move-from") > moves; }, 5s))
      << "B was not told of the move";
  std::this_thread::sleep_for(100ms);

  int error = -1;
  std::string listing;
  int listedCode = -1;
  if (row.through == Through::kDescriptor) {
    if (row.call == ByName::kList) {
      for (const std::string& entry : namesThrough(held, error)) listing += entry + " ";
    } else {
      error = callByName(held, row.call);
    }
  } else {
    char byte = 0;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    if (row.call == ByName::kList) {
      char buffer[4096];
      for (ssize_t got; (got = ::read(listed[0], buffer, sizeof buffer)) > 0;) {
        listing.append(buffer, static_cast<std::size_t>(got));
      }
    } else {
      EXPECT_EQ(::read(ready[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    listedCode = WEXITSTATUS(status);
    for (int fd : {ready[0], ready[1], go[1], listed[0]}) ::close(fd);
  }

  if (row.call == ByName::kList) {
    EXPECT_EQ(listing.find("other"), std::string::npos) << "it listed A's new folder: " << listing;
    if (row.through == Through::kDescriptor) {
      EXPECT_EQ(error, ESTALE) << std::strerror(error) << "; listed: " << listing;
    } else {
      EXPECT_NE(listedCode, 0) << "ls listed the folder: " << listing;
    }
  } else {
    EXPECT_EQ(error, ENOENT) << (error == 0 ? "the call succeeded" : std::strerror(error));
  }
  // A's new folder holds what A put there, and nothing else.
  EXPECT_EQ(readAll(a_->path("c/other")), "A's new folder\n") << "A's file is gone";
  EXPECT_EQ(statErrno(a_->path("c/new")), ENOENT) << "a name made in A's new folder";
  EXPECT_EQ(statErrno(a_->path("c-moved/new")), ENOENT) << "a name made in the moved folder";
  EXPECT_EQ(::close(held), 0);
  EXPECT_EQ(::closedir(root), 0);
}

const MovedRow kMovedRows[] = {
    {"OpenThroughDescriptor", ByName::kOpen, Through::kDescriptor},
    {"StatThroughDescriptor", ByName::kStat, Through::kDescriptor},
    {"UnlinkThroughDescriptor", ByName::kUnlink, Through::kDescriptor},
    {"CreateThroughDescriptor", ByName::kCreate, Through::kDescriptor},
    {"CreateExclusiveThroughDescriptor", ByName::kCreateExclusive, Through::kDescriptor},
    {"MkdirThroughDescriptor", ByName::kMkdir, Through::kDescriptor},
    {"ListThroughDescriptor", ByName::kList, Through::kDescriptor},
    {"OpenInWorkingFolder", ByName::kOpen, Through::kWorkingFolder},
    {"StatInWorkingFolder", ByName::kStat, Through::kWorkingFolder},
    {"UnlinkInWorkingFolder", ByName::kUnlink, Through::kWorkingFolder},
    {"CreateInWorkingFolder", ByName::kCreate, Through::kWorkingFolder},
    {"CreateExclusiveInWorkingFolder", ByName::kCreateExclusive, Through::kWorkingFolder},
    {"MkdirInWorkingFolder", ByName::kMkdir, Through::kWorkingFolder},
    {"ListInWorkingFolder", ByName::kList, Through::kWorkingFolder},
};

INSTANTIATE_TEST_SUITE_P(Calls, NodeNamesMovedFolder, testing::ValuesIn(kMovedRows),
                         [](const testing::TestParamInfo<MovedRow>& info) {
                           return info.param.name;
                         });

// B holds folder "x" open, through a descriptor or as a child process's
// working folder, and watches the root; A moves "x" away and back, or to
// "x2" for good. Once B has heard of the move, and has looked the folder up
// again by the name it has now and found the same folder there, that folder
// has its one name again: through the descriptor or the working folder B
// lists it, opens the file in it and makes a new one, and the new file lands
// in the cluster's folder, as A sees it.
enum class Back { kBack, kElsewhere };

struct ReachedRow {
  const char* name;
  Through through;
  Back where;
};

void PrintTo(const ReachedRow& row, std::ostream* out) { *out << row.name; }

// What a call through the held folder (`folder`: its descriptor, or
// AT_FDCWD in the working folder) did: 0, or the errno it failed with; a
// listing that succeeds without "f" is ENOENT, and a read of "f" other than
// its bytes is EIO. Only system calls, so that a child of this threaded
// process may make them.
int callThroughFolder(int folder, char call) {
  switch (call) {
    case 'l': {
      const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      int error = 0;
      const bool found = [&] {
        alignas(8) char buffer[4096];
        for (;;) {
          const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
          if (got <= 0) {
            error = got < 0 ? errno : 0;
            return false;
          }
          for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (std::strcmp(entry->d_name, "f") == 0) return true;
            at += entry->d_reclen;
          }
        }
      }();
      ::close(fd);
      return error != 0 ? error : found ? 0 : ENOENT;
    }
    case 'o': {
      const int fd = ::openat(folder, "f", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno;
      char buffer[16] = {};
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      return got == 2 && std::memcmp(buffer, "f\n", 2) == 0 ? 0 : got < 0 ? errno : EIO;
    }
    case 'c': {
      const int fd = ::openat(folder, "g", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return errno;
      const bool written = ::write(fd, "g\n", 2) == 2;
      return ::close(fd) == 0 && written ? 0 : EIO;
    }
  }
  return EINVAL;
}

class NodeNamesFolderMovedBack : public NodeNames,
                                 public testing::WithParamInterface<ReachedRow> {};

TEST_P(NodeNamesFolderMovedBack, CallsThroughTheHeldFolderReachItAgainOnceLookedUp) {
  const ReachedRow& row = GetParam();
  const std::string at = row.where == Back::kBack ? "x" : "x2";
  DIR* root = ::opendir(b_->path("").c_str());
  ASSERT_NE(root, nullptr) << std::strerror(errno);
  while (::readdir(root) != nullptr) {
  }
  ASSERT_EQ(::mkdir(a_->path("x").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(writeSynced(a_->path("x/f"), "f\n"), "");
  const int held = ::open(b_->path("x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  struct stat folder {};
  ASSERT_EQ(::fstat(held, &folder), 0);

  // The child takes "x" as its working folder and makes each call that a
  // byte on `go` names, answering its errno on `done`.
  int go[2] = {-1, -1}, done[2] = {-1, -1};
  pid_t child = -1;
  if (row.through == Through::kWorkingFolder) {
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const std::string path = b_->path("x");
    child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      ::close(done[0]);
      int error = ::chdir(path.c_str()) == 0 ? 0 : errno;
      if (::write(done[1], &error, sizeof error) != sizeof error) ::_exit(1);
      for (char call = 0; ::read(go[0], &call, 1) == 1;) {
        error = callThroughFolder(AT_FDCWD, call);
        if (::write(done[1], &error, sizeof error) != sizeof error) ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0) << std::strerror(errno);
    ::close(go[0]);
    ::close(done[1]);
    int error = -1;
    ASSERT_EQ(::read(done[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    ASSERT_EQ(error, 0) << "chdir: " << std::strerror(error);
  }
  const auto call = [&](char which) {
    if (row.through == Through::kDescriptor) return callThroughFolder(held, which);
    int error = -1;
    if (::write(go[1], &which, 1) != 1 ||
        ::read(done[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
      return -1;
    }
    return error;
  };
  const auto named = [](int error) {
    return error == 0  ? std::string("done")
           : error < 0 ? "the child is gone"
                       : std::strerror(error);
  };
  ASSERT_EQ(call('o'), 0) << "before the move";

  ASSERT_EQ(::rename(a_->path("x").c_str(), a_->path("x-away").c_str()), 0) << std::strerror(errno);
  // B hears of the move, as it watches the root.
  EXPECT_TRUE(eventually([&] { return statErrno(b_->path("x")) == ENOENT; }, 5s))
      << "B still finds the old name";
  if (row.where == Back::kBack) {
    ASSERT_EQ(::rename(a_->path("x-away").c_str(), a_->path("x").c_str()), 0)
        << std::strerror(errno);
  } else {
    ASSERT_EQ(::rename(a_->path("x-away").c_str(), a_->path(at).c_str()), 0)
        << std::strerror(errno);
  }
  // B looks the folder up by the name it has now, and finds the same one.
  struct stat found {};
  EXPECT_TRUE(eventually([&] { return ::stat(b_->path(at).c_str(), &found) == 0; }, 5s))
      << at << ": " << std::strerror(errno);
  EXPECT_EQ(found.st_ino, folder.st_ino);

  const int listed = call('l');
  const int opened = call('o');
  const int made = call('c');
  EXPECT_EQ(listed, 0) << "list: " << named(listed);
  EXPECT_EQ(opened, 0) << "open f: " << named(opened);
  EXPECT_EQ(made, 0) << "create g: " << named(made);
  // The new file is in the cluster's folder, under the name it has now.
  EXPECT_TRUE(eventually([&] { return readAll(a_->path(at + "/g")) == "g\n"; }, 5s))
      << "A reads " << at << "/g as \"" << readAll(a_->path(at + "/g")) << "\"";
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0) << std::strerror(errno);
  EXPECT_GT(st.st_nlink, 0u) << "the held folder shows no link";
  if (child > 0) {
    ::close(go[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(done[0]);
  }
  EXPECT_EQ(::close(held), 0);
  EXPECT_EQ(::closedir(root), 0);
}

const ReachedRow kReachedRows[] = {
    {"AwayAndBackThroughDescriptor", Through::kDescriptor, Back::kBack},
    {"AwayAndBackInWorkingFolder", Through::kWorkingFolder, Back::kBack},
    {"RenamedThroughDescriptor", Through::kDescriptor, Back::kElsewhere},
    {"RenamedInWorkingFolder", Through::kWorkingFolder, Back::kElsewhere},
};

INSTANTIATE_TEST_SUITE_P(Moves, NodeNamesFolderMovedBack, testing::ValuesIn(kReachedRows),
                         [](const testing::TestParamInfo<ReachedRow>& info) {
                           return info.param.name;
                         });

}  // namespace
