// Programs on two mounts of one cluster that work in folders of their own
// while others rename, move folders and the whole cluster stops for a
// moment, as a randomized workload with a model of what each may see. The
// cluster runs in a process of its own, so that it can be frozen (SIGSTOP)
// and let go (SIGCONT) as a whole.
//
// Worker processes, on each mount:
// - renamers rename a file of their own back and forth between two names
//   in a folder of their own without pause, and hold it open: every rename
//   succeeds, a stat by the name it has now meets it, and its descriptor
//   shows a link count of 1;
// - lookers make new folders full of new files through the other mount
//   (each file fsynced), and then stat, open and list them here, where the
//   names were never looked at before, while the renamers rename elsewhere:
//   a call by a name that nobody renames never fails with ESTALE; it finds
//   the file that the other mount made and reads all of it; where this mount
//   holds the folder open, no name made there is missing from a look-up or a
//   listing once a notification's lag has passed;
// - movers hold a file open in a folder that the other mount then moves:
//   once this mount has heard of the move (its old name is gone here), 1 to
//   4 threads stat the held file at once, with AT_STATX_FORCE_SYNC or
//   fstat, and every stat shows its inode, its length and a link count of 1
//   (the file still has its name, in the moved folder), and its bytes.
// - own movers move a folder of names made through the other mount again
//   and again on this mount (out of a folder renamed here before and back,
//   within it, into another folder, or the renamed folder itself away and
//   back), while threads through a descriptor of the folder and a process
//   working in it stat and open those names, stat missing ones, make and
//   remove files there, and stat a file held open there: no call fails but
//   a stat of a missing name (ENOENT), the files made are in the folder as
//   the other mount finds it, and the folder and the held file keep their
//   names;
// - returners hold a folder made through the other mount, through a
//   descriptor or as their working folder, and the other mount moves it away
//   and back, or renames it: once this mount has heard of the move and has
//   looked the folder up by the name it has now, the descriptor or working
//   folder lists it, opens its file and makes a new one in it, as the other
//   mount finds.
// Meanwhile the test itself rewrites a file through one mount (fsynced and
// closed) and lists its folder through the other while the whole cluster
// stops for tens to hundreds of milliseconds, with stats of the rewritten
// file during the listing: the listing and the stats only wait, and a fresh
// open afterwards reads the whole new version (close-to-open).
//
// The seed is printed; VYR_CHURN_SEED replays a run's choices, and
// VYR_CHURN_SECONDS runs it longer than the default (by hand).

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
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/mounted_client/cluster_process.h"
#include "support/mounted_client/mounted_client.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

constexpr int kDefaultSeconds = 20;
constexpr int kRenamersPerMount = 2;
constexpr int kLookersPerMount = 2;
constexpr int kMoversPerMount = 1;
constexpr int kOwnMoversPerMount = 1;
constexpr int kReturnersPerMount = 1;
constexpr int kMostFailuresPerWorker = 20;
// How long after another mount's change this mount may still answer as
// before while it holds the folder open: the master's notification is on
// its way (0.01 s on an idle machine), generously more on a loaded one, and
// the cluster may be stopped for a moment meanwhile.
constexpr std::int64_t kNotificationLagNs = 3'000'000'000;

std::uint64_t environmentNumber(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// `prefix` and then `number`.
std::string numbered(const char* prefix, long number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

const char* mountName(int mount) { return mount == 0 ? "A" : "B"; }

std::string errorName(int error) {
  switch (error) {
    case ESTALE:
      return "ESTALE";
    case ENOENT:
      return "ENOENT";
    case EIO:
      return "EIO";
    default:
      return std::strerror(error);
  }
}

// The bytes of a file that `tag` names: the tag and a line end, then a
// pattern of the tag, so that a piece of another file or offset shows.
std::string contentOf(const std::string& tag, std::size_t length) {
  std::uint64_t seed = 1469598103934665603ull;
  for (const char c : tag) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::string bytes;
  bytes.reserve(length);
  const std::string header = tag + "\n";
  for (std::size_t at = 0; at < length; ++at) {
    if (at < header.size()) {
      bytes.push_back(header[at]);
    } else if (at % 64 == 63) {
      bytes.push_back('\n');
    } else {
      const std::uint64_t mixed = (seed * 0x9E3779B97F4A7C15ull) ^ (at * 0xBF58476D1CE4E5B9ull);
      bytes.push_back(static_cast<char>('a' + (mixed >> 29) % 26));
    }
  }
  return bytes;
}

// What some bytes are, for a failure line.
std::string describe(const std::string& bytes) {
  const std::size_t end = std::min(bytes.find('\n'), std::min<std::size_t>(bytes.size(), 24));
  std::ostringstream text;
  text << "[" << bytes.size() << " B: " << bytes.substr(0, end) << "]";
  return text.str();
}

// The whole file through `fd` from offset 0; the error number, or 0.
int readWhole(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (got < 0) return errno;
    if (got == 0) return 0;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// A file of `bytes` made (O_EXCL) or rewritten in place (O_TRUNC) at
// `path`, fsynced and closed; the error number, or 0. `inode` takes its
// inode number.
int writeFile(const std::string& path, const std::string& bytes, bool create,
              std::uint64_t& inode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : O_TRUNC), 0644);
  if (fd < 0) return errno;
  struct stat st {};
  int error = 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::fstat(fd, &st) != 0) {
    error = errno != 0 ? errno : EIO;
  }
  inode = st.st_ino;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

enum class Role { kRenamer, kLooker, kMover, kOwnMover, kReturner };

const char* roleName(Role role) {
  switch (role) {
    case Role::kRenamer:
      return "renamer";
    case Role::kLooker:
      return "looker";
    case Role::kMover:
      return "mover";
    case Role::kOwnMover:
      return "own mover";
    case Role::kReturner:
      return "returner";
  }
  return "?";
}

// What a worker process is to do; it comes in the environment.
struct WorkerTask {
  Role role = Role::kRenamer;
  int id = 0;
  int mount = 0;  // the mount whose view the worker checks
  std::uint64_t seed = 0;
  std::int64_t endNs = 0;  // on the steady clock, which every process shares
  std::string mountPoints[2];
  std::string failures;

  std::string encode() const {
    std::ostringstream out;
    out << static_cast<int>(role) << ' ' << id << ' ' << mount << ' ' << seed << ' ' << endNs
        << '\n'
        << mountPoints[0] << '\n'
        << mountPoints[1] << '\n'
        << failures;
    return out.str();
  }
  static std::optional<WorkerTask> decode(const std::string& text) {
    std::istringstream in(text);
    WorkerTask task;
    int role = 0;
    in >> role >> task.id >> task.mount >> task.seed >> task.endNs;
    in.ignore(1);
    task.role = static_cast<Role>(role);
    if (!in || role < 0 || role > 4 || !std::getline(in, task.mountPoints[0]) ||
        !std::getline(in, task.mountPoints[1]) || !std::getline(in, task.failures)) {
      return std::nullopt;
    }
    return task;
  }
};

class Worker {
 public:
  explicit Worker(const WorkerTask& task)
      : task_(task),
        random_(task.seed),
        end_(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(task.endNs))) {}

  std::vector<std::string> run() {
    switch (task_.role) {
      case Role::kRenamer:
        renamer();
        break;
      case Role::kLooker:
        looker();
        break;
      case Role::kMover:
        mover();
        break;
      case Role::kOwnMover:
        ownMover();
        break;
      case Role::kReturner:
        returner();
        break;
    }
    return failures_;
  }

  std::string tally() const {
    return std::string("mount ") + mountName(task_.mount) + " " + roleName(task_.role) + " " +
           std::to_string(task_.id) + ": " + tally_ + "\n";
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool going() const {
    return std::chrono::steady_clock::now() < end_ &&
           failures_.size() < static_cast<std::size_t>(kMostFailuresPerWorker);
  }
  // `name` on this worker's mount, or on the other one.
  std::string here(const std::string& name) const {
    return task_.mountPoints[task_.mount] + "/" + name;
  }
  std::string there(const std::string& name) const {
    return task_.mountPoints[1 - task_.mount] + "/" + name;
  }

  void fail(const std::string& what) {
    failures_.push_back(std::string("mount ") + mountName(task_.mount) + " " +
                        roleName(task_.role) + " " + std::to_string(task_.id) + " round " +
                        std::to_string(round_) + ": " + what);
  }

  // A file of its own renamed back and forth in a folder of its own, held
  // open all the while.
  void renamer() {
    const std::string folder = "x" + std::to_string(task_.mount) + "_" + std::to_string(task_.id);
    if (::mkdir(here(folder).c_str(), 0755) != 0) {
      return fail("mkdir " + folder + ": " + errorName(errno));
    }
    const std::string names[2] = {folder + "/a", folder + "/b"};
    const int fd = ::open(here(names[0]).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::write(fd, "renamed back and forth\n", 23) != 23 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return fail("create " + names[0] + ": " + errorName(errno));
    }
    const std::uint64_t inode = st.st_ino;
    int at = 0;
    long renames = 0, stats = 0, fstats = 0;
    while (going()) {
      ++round_;
      if (::rename(here(names[at]).c_str(), here(names[1 - at]).c_str()) != 0) {
        fail("rename " + names[at] + " to " + names[1 - at] + ": " + errorName(errno));
        continue;
      }
      at = 1 - at;
      ++renames;
      const int choice = pick(0, 15);
      if (choice == 0) {
        ++stats;
        if (::stat(here(names[at]).c_str(), &st) != 0) {
          fail("stat " + names[at] + ", which it was just renamed to: " + errorName(errno));
        } else if (st.st_ino != inode) {
          fail("stat " + names[at] + " shows ino " + std::to_string(st.st_ino) + ", not " +
               std::to_string(inode));
        }
      } else if (choice == 1) {
        ++fstats;
        if (::fstat(fd, &st) != 0) {
          fail("fstat of the file renamed back and forth: " + errorName(errno));
        } else if (st.st_ino != inode || st.st_nlink != 1) {
          fail("fstat of the file renamed back and forth (ino " + std::to_string(inode) +
               ") shows ino " + std::to_string(st.st_ino) + ", nlink " +
               std::to_string(st.st_nlink));
        }
      }
    }
    ::close(fd);
    tally_ = std::to_string(renames) + " renames, " + std::to_string(stats) + " stats, " +
             std::to_string(fstats) + " fstats";
  }

  // Whether a look-up by a name made `madeNs` ago may still miss it: where
  // this mount holds the folder open, only within a notification's lag.
  bool mayMiss(bool held, std::int64_t madeNs) const {
    return !held || monotonicNs() < madeNs + kNotificationLagNs;
  }

  // Folders of new files made through the other mount, looked at here for
  // the first time.
  // A folder of the worker's own, made through the other mount and held open
  // here throughout, so that what is made and moved in it shows here;
  // nothing (the failure told) where it cannot be.
  DIR* watchedFolder(const std::string& base) {
    if (::mkdir(there(base).c_str(), 0755) != 0) {
      fail("mkdir " + base + " there: " + errorName(errno));
      return nullptr;
    }
    const std::int64_t baseNs = monotonicNs();
    DIR* watched = nullptr;
    while ((watched = ::opendir(here(base).c_str())) == nullptr && errno == ENOENT &&
           mayMiss(true, baseNs)) {
      ::usleep(5'000);
    }
    if (watched == nullptr) fail("opendir " + base + " here: " + errorName(errno));
    return watched;
  }

  void looker() {
    const std::string base = "y" + std::to_string(task_.mount) + "_" + std::to_string(task_.id);
    DIR* const watched = watchedFolder(base);
    if (watched == nullptr) return;
    long looks = 0, opens = 0, listings = 0, unseen = 0;
    while (going()) {
      ++round_;
      const std::string folder = base + "/b" + std::to_string(round_);
      if (::mkdir(there(folder).c_str(), 0755) != 0) {
        fail("mkdir " + folder + " there: " + errorName(errno));
        break;
      }
      struct Made {
        std::string name;
        std::uint64_t inode = 0;
        std::size_t length = 0;
      };
      std::vector<Made> made(static_cast<std::size_t>(pick(8, 40)));
      for (std::size_t index = 0; index < made.size(); ++index) {
        made[index].name = "n" + std::to_string(index);
        made[index].length = static_cast<std::size_t>(pick(1, 4000));
        const std::string path = folder + "/" + made[index].name;
        if (const int error = writeFile(there(path), contentOf(path, made[index].length), true,
                                        made[index].inode)) {
          fail("make " + path + " there: " + errorName(error));
          made.resize(index);
          break;
        }
      }
      const std::int64_t madeNs = monotonicNs();
      // Held open here too, or not: a name made there shows here at once
      // then; in a folder that this mount never looked into, what it has
      // not heard of yet it never cached either.
      const bool held = pick(0, 1) == 0;
      DIR* listing = nullptr;
      while (held && (listing = ::opendir(here(folder).c_str())) == nullptr && errno == ENOENT &&
             mayMiss(true, madeNs)) {
        ::usleep(5'000);
      }
      if (held && listing == nullptr) {
        fail("opendir " + folder + " here: " + errorName(errno));
        continue;
      }
      const int folderFd = listing != nullptr ? ::dirfd(listing) : -1;
      std::shuffle(made.begin(), made.end(), random_);
      const std::size_t listAt = static_cast<std::size_t>(pick(0, static_cast<int>(made.size())));
      for (std::size_t index = 0; index <= made.size(); ++index) {
        if (index == listAt && pick(0, 2) != 0) {
          ++listings;
          listFolder(folder, listing, held, madeNs, made.size(), unseen);
        }
        if (index == made.size()) break;
        const Made& file = made[index];
        const std::string path = folder + "/" + file.name;
        const int how = pick(0, 2);
        for (;;) {
          struct stat st {};
          int error = 0;
          std::string bytes;
          if (how == 2) {
            ++opens;
            const int fd = folderFd >= 0 && pick(0, 1) == 0
                               ? ::openat(folderFd, file.name.c_str(), O_RDONLY | O_CLOEXEC)
                               : ::open(here(path).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
              error = errno;
            } else {
              error = readWhole(fd, bytes);
              if (error == 0 && ::fstat(fd, &st) != 0) error = errno;
              ::close(fd);
            }
          } else {
            ++looks;
            const int done = how == 1 && folderFd >= 0
                                 ? ::fstatat(folderFd, file.name.c_str(), &st, 0)
                                 : ::stat(here(path).c_str(), &st);
            error = done == 0 ? 0 : errno;
          }
          if (error == ENOENT && mayMiss(held, madeNs)) {
            if (!held) {
              ++unseen;
              break;
            }
            ::usleep(5'000);
            continue;
          }
          const char* call = how == 2 ? "open" : how == 1 && folderFd >= 0 ? "fstatat" : "stat";
          if (error != 0) {
            fail(std::string(call) + " " + path + " (made there " +
                 std::to_string((monotonicNs() - madeNs) / 1'000'000) +
                 " ms before, never looked up here; folder " + (held ? "held" : "not held") +
                 "): " + errorName(error));
          } else if (st.st_ino != file.inode) {
            fail(std::string(call) + " " + path + " shows ino " + std::to_string(st.st_ino) +
                 ", made as ino " + std::to_string(file.inode));
          } else if (how == 2 && (bytes != contentOf(path, file.length) ||
                                  static_cast<std::size_t>(st.st_size) != file.length)) {
            fail("a fresh open of " + path + ", fsynced there at " + std::to_string(file.length) +
                 " B, reads " + describe(bytes) + ", st_size " + std::to_string(st.st_size));
          }
          break;
        }
      }
      if (listing != nullptr) ::closedir(listing);
    }
    ::closedir(watched);
    tally_ = std::to_string(round_) + " folders, " + std::to_string(looks) + " stats, " +
             std::to_string(opens) + " opens, " + std::to_string(listings) + " listings, " +
             std::to_string(unseen) + " names not found yet in folders not held";
  }

  // A listing of `folder` here, through the held descriptor or a new one:
  // it succeeds, and shows every name made there once this mount has had
  // time to hear of them.
  void listFolder(const std::string& folder, DIR* held, bool isHeld, std::int64_t madeNs,
                  std::size_t names, long& unseen) {
    for (;;) {
      DIR* const listing = held != nullptr ? held : ::opendir(here(folder).c_str());
      if (listing == nullptr) return fail("opendir " + folder + " here: " + errorName(errno));
      ::rewinddir(listing);
      std::set<std::string> found;
      errno = 0;
      while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == 'n') found.insert(entry->d_name);
      }
      const int error = errno;
      if (held == nullptr) ::closedir(listing);
      if (error != 0) return fail("readdir " + folder + " here: " + errorName(error));
      if (found.size() == names) return;
      if (!mayMiss(isHeld, madeNs)) {
        return fail("the listing of " + folder + " here shows " + std::to_string(found.size()) +
                    " of the " + std::to_string(names) + " names made there " +
                    std::to_string((monotonicNs() - madeNs) / 1'000'000) + " ms before");
      }
      if (!isHeld) {
        ++unseen;
        return;
      }
      ::usleep(5'000);
    }
  }

  // Files held open here in folders that the other mount moves, stat'ed by
  // several threads at once once this mount has heard of the move.
  void mover() {
    const std::string parent = "m" + std::to_string(task_.mount) + "_" + std::to_string(task_.id);
    if (::mkdir(here(parent).c_str(), 0755) != 0) {
      return fail("mkdir " + parent + ": " + errorName(errno));
    }
    // Held open here throughout: this mount hears of the moves in it.
    DIR* const watched = ::opendir(here(parent).c_str());
    if (watched == nullptr) return fail("opendir " + parent + ": " + errorName(errno));
    long stats = 0, heardMs = 0;
    while (going()) {
      ++round_;
      const std::string folder = parent + "/d" + std::to_string(round_);
      const std::string moved = folder + "-moved";
      const std::string file = folder + "/f";
      const std::string tag = file + " made";
      const std::size_t length = static_cast<std::size_t>(pick(1, 20000));
      const bool madeHere = pick(0, 1) == 0;
      const auto on = [&](bool hereToo, const std::string& name) {
        return hereToo ? here(name) : there(name);
      };
      std::uint64_t inode = 0;
      if (::mkdir(on(madeHere, folder).c_str(), 0755) != 0) {
        fail("mkdir " + folder + (madeHere ? " here: " : " there: ") + errorName(errno));
        break;
      }
      if (const int error = writeFile(on(madeHere, file), contentOf(tag, length), true, inode)) {
        fail("make " + file + (madeHere ? " here: " : " there: ") + errorName(error));
        break;
      }
      // Held here for reading or writing, its folder too at times.
      const std::int64_t madeNs = monotonicNs();
      int fd = -1;
      const int mode = pick(0, 1) == 0 ? O_RDONLY : O_RDWR;
      while ((fd = ::open(here(file).c_str(), mode | O_CLOEXEC)) < 0 && errno == ENOENT &&
             !madeHere && monotonicNs() < madeNs + kNotificationLagNs) {
        ::usleep(5'000);
      }
      if (fd < 0) {
        fail("open " + file + " (made " + (madeHere ? "here" : "there") + "): " + errorName(errno));
        continue;
      }
      const int folderFd =
          pick(0, 1) == 0 ? ::open(here(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      const std::string expected = contentOf(tag, length);
      std::string bytes;
      if (const int error = readWhole(fd, bytes)) {
        fail("read " + file + " held here: " + errorName(error));
      } else if (bytes != expected) {
        fail("a fresh open of " + file + " (" + std::to_string(length) + " B, fsynced " +
             (madeHere ? "here" : "there") + ") reads " + describe(bytes));
      }
      // The other mount moves the folder; this mount hears of it.
      if (::rename(there(folder).c_str(), there(moved).c_str()) != 0) {
        fail("rename " + folder + " to " + moved + " there: " + errorName(errno));
      } else {
        const std::int64_t movedNs = monotonicNs();
        struct stat st {};
        bool heard = false;
        while (!(heard = ::stat(here(folder).c_str(), &st) != 0 && errno == ENOENT) &&
               monotonicNs() < movedNs + kNotificationLagNs) {
          ::usleep(1'000);
        }
        heardMs += (monotonicNs() - movedNs) / 1'000'000;
        if (!heard) {
          fail("the old name " + folder + " still shows here " +
               std::to_string((monotonicNs() - movedNs) / 1'000'000) +
               " ms after the other mount moved the folder, which is held open here");
        } else {
          stats += statTogether(file, fd, inode, length);
          if (const int error = readWhole(fd, bytes)) {
            fail("read " + file + " held here after the move: " + errorName(error));
          } else if (bytes != expected) {
            fail("the held " + file + " reads " + describe(bytes) + " after the move, " +
                 std::to_string(length) + " B before");
          }
        }
      }
      ::close(fd);
      if (folderFd >= 0) ::close(folderFd);
      // Removed there, so that the folder stays small.
      if (::unlink(there(moved + "/f").c_str()) != 0 || ::rmdir(there(moved).c_str()) != 0) {
        if (errno != ENOENT) fail("remove " + moved + " there: " + errorName(errno));
      }
    }
    ::closedir(watched);
    tally_ = std::to_string(round_) + " moves, " + std::to_string(stats) +
             " stats of held files after them, heard of each after " +
             std::to_string(round_ > 0 ? heardMs / round_ : 0) + " ms on average";
  }

  // A folder of names made through the other mount, "f" in "o/p/f", where
  // "o" was renamed here once before; a process of this mount moves "p" (out
  // of "o", within it, into another folder) or "o" itself away and back
  // without pause, while two threads through a descriptor of "f" and a
  // process working in "f" stat, open, create and remove names there, and a
  // file held open in "f" is stat'ed. Every call answers as the names in
  // "f" do, whatever moved meanwhile.
  void ownMover() {
    const std::string tag = std::to_string(task_.mount) + "_" + std::to_string(task_.id);
    const std::string base = "o" + tag, first = base + "-first", aside = "oz" + tag;
    const std::string folder = base + "/p/f";
    for (const std::string& made : {first, first + "/p", first + "/p/f", aside}) {
      if (::mkdir(there(made).c_str(), 0755) != 0) {
        return fail("mkdir " + made + " there: " + errorName(errno));
      }
    }
    constexpr int kNames = 200;
    std::vector<std::size_t> lengths;
    std::uint64_t inode = 0;
    for (int i = 0; i < kNames; ++i) {
      lengths.push_back(static_cast<std::size_t>(pick(1, 3000)));
      const std::string name = numbered("n", i);
      if (const int error = writeFile(there(first + "/p/f/" + name),
                                      contentOf(name, lengths.back()), true, inode)) {
        return fail("make " + name + " there: " + errorName(error));
      }
    }
    std::uint64_t heldInode = 0;
    if (const int error = writeFile(there(first + "/p/f/held"), "held", true, heldInode)) {
      return fail("make held there: " + errorName(error));
    }
    const std::int64_t madeNs = monotonicNs();
    while (::rename(here(first).c_str(), here(base).c_str()) != 0) {
      if (errno != ENOENT || !mayMiss(true, madeNs)) {
        return fail("rename " + first + " to " + base + " here: " + errorName(errno));
      }
      ::usleep(5'000);
    }
    const int folderFd = ::open(here(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int held = ::open(here(folder + "/held").c_str(), O_RDWR | O_CLOEXEC);
    if (folderFd < 0 || held < 0) return fail("open " + folder + " here: " + errorName(errno));

    struct Shared {
      std::atomic<int> stop;
      std::atomic<long> rounds;
    };
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return fail("mmap: " + errorName(errno));
    auto* shared = new (memory) Shared{};
    // The processes are forked before any thread runs; each writes what it
    // found into a file of its own, which this process reads at the end.
    const std::string moverFile = task_.failures + ".moves", callerFile = task_.failures + ".cwd";
    const pid_t movesPid = ::fork();
    if (movesPid == 0) {
      const std::pair<std::string, std::string> ways[] = {{base + "/p", "op" + tag},
                                                          {base + "/p", base + "/q"},
                                                          {base + "/p", aside + "/p"},
                                                          {base, aside + "/o"}};
      while (shared->stop.load() == 0) {
        ++round_;
        const auto& [from, to] = ways[pick(0, 3)];
        if (::rename(here(from).c_str(), here(to).c_str()) != 0) {
          fail("move " + from + " to " + to + " here: " + errorName(errno));
          break;
        }
        if (::rename(here(to).c_str(), here(from).c_str()) != 0) {
          fail("move " + to + " back to " + from + " here: " + errorName(errno));
          break;
        }
        shared->rounds.fetch_add(1);
      }
      std::ofstream out(moverFile);
      for (const std::string& line : failures_) out << line << "\n";
      out.close();
      _exit(0);
    }
    random_.discard(1);
    const std::uint64_t callerSeed = random_();
    const pid_t callerPid = ::fork();
    if (callerPid == 0) {
      random_.seed(callerSeed);
      std::vector<std::string> found, created;
      std::string tally;
      if (::chdir(here(folder).c_str()) != 0) {
        found.push_back("chdir " + folder + " here: " + errorName(errno));
      } else {
        while (shared->rounds.load() < 5 && going()) ::usleep(1'000);
        belowMoves("the working folder", AT_FDCWD, held, heldInode, lengths, "w", random_, found,
                   created, tally);
      }
      std::ofstream out(callerFile);
      for (const std::string& line : found) out << line << "\n";
      out.close();
      std::ofstream names(callerFile + ".made");
      for (const std::string& name : created) names << name << "\n";
      names.close();
      _exit(0);
    }
    while (shared->rounds.load() < 5 && going()) ::usleep(1'000);
    std::vector<std::string> found[2], created[2];
    std::string tallies[2];
    std::vector<std::mt19937_64> randoms{std::mt19937_64(random_()), std::mt19937_64(random_())};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        belowMoves("a descriptor", folderFd, held, heldInode, lengths, numbered("t", t),
                   randoms[static_cast<std::size_t>(t)], found[t], created[t], tallies[t]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    int status = 0;
    ::waitpid(callerPid, &status, 0);
    shared->stop = 1;
    ::waitpid(movesPid, &status, 0);
    const long rounds = shared->rounds.load();
    ::munmap(memory, sizeof(Shared));
    for (const auto& lines : found) {
      for (const std::string& line : lines) fail(line);
    }
    {
      std::ifstream in(moverFile);
      for (std::string line; std::getline(in, line);) failures_.push_back(line);
    }
    std::ifstream callerLines(callerFile), callerMade(callerFile + ".made");
    for (std::string line; std::getline(callerLines, line);) fail(line);
    std::vector<std::string> kept = created[0];
    kept.insert(kept.end(), created[1].begin(), created[1].end());
    for (std::string line; std::getline(callerMade, line);) kept.push_back(line);
    // The names made through the folder and kept are in it, as the other
    // mount finds it.
    for (const std::string& name : kept) {
      struct stat st {};
      if (::stat(there(folder + "/" + name).c_str(), &st) != 0) {
        fail(name + ", made through " + folder +
             " here while it moved, is not in it there: " + errorName(errno));
        break;
      }
    }
    // Once the moves stopped, the folder and the held file have their names.
    struct stat st {};
    if (::fstat(folderFd, &st) != 0 || st.st_nlink == 0) {
      fail("the descriptor of " + folder + " shows no link after the moves");
    }
    if (::fstatat(folderFd, "n0", &st, 0) != 0) {
      fail("stat n0 through the descriptor of " + folder + " after the moves: " + errorName(errno));
    }
    if (::fstat(held, &st) != 0 || st.st_nlink != 1) {
      fail("the held " + folder + "/held shows " + std::to_string(st.st_nlink) +
           " links after the moves");
    }
    ::close(held);
    ::close(folderFd);
    tally_ =
        std::to_string(rounds) + " rounds of moves here; calls: " + tallies[0] + "; " + tallies[1];
  }

  // The calls below the moved folder through `at` (`through` tells which)
  // until the end; the first few failures go to `found`, and how many more
  // there were; the names made and kept to `created`.
  void belowMoves(const std::string& through, int at, int held, std::uint64_t heldInode,
                  const std::vector<std::size_t>& lengths, const std::string& who,
                  std::mt19937_64& random, std::vector<std::string>& found,
                  std::vector<std::string>& created, std::string& tally) {
    const auto choose = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(random);
    };
    const auto asked = [](int dir, const std::string& name, int flags, struct statx& stx) {
      return ::statx(dir, name.c_str(), flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx) == 0
                 ? 0
                 : errno;
    };
    long calls = 0, made = 0, failed = 0;
    int k = 0;
    while (std::chrono::steady_clock::now() < end_) {
      ++calls;
      ++k;
      std::string what;
      struct statx stx {};
      const int i = choose(0, static_cast<int>(lengths.size()) - 1);
      const std::string existing = numbered("n", i);
      switch (choose(0, 6)) {
        case 0:
          if (const int error = asked(at, existing, 0, stx)) {
            what = "stat (forced) " + existing + ": " + errorName(error);
          } else if (stx.stx_size != lengths[static_cast<std::size_t>(i)]) {
            what = "stat (forced) " + existing + " shows " + std::to_string(stx.stx_size) + " B";
          }
          break;
        case 1: {
          const int fd = ::openat(at, existing.c_str(), O_RDONLY | O_CLOEXEC);
          std::string bytes;
          if (fd < 0) {
            what = "open " + existing + ": " + errorName(errno);
          } else if (const int error = readWhole(fd, bytes)) {
            what = "read " + existing + ": " + errorName(error);
          } else if (bytes != contentOf(existing, lengths[static_cast<std::size_t>(i)])) {
            what = "open " + existing + " reads " + describe(bytes);
          }
          if (fd >= 0) ::close(fd);
          break;
        }
        case 2: {
          const std::string missing = "missing-" + who + "-" + std::to_string(k);
          if (const int error = asked(at, missing, 0, stx); error != ENOENT) {
            what = "stat " + missing +
                   ", a missing name: " + (error == 0 ? std::string("found") : errorName(error));
          }
          break;
        }
        case 3:
        case 4: {
          const std::string name = "c-" + who + "-" + std::to_string(k);
          const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) {
            what = "exclusive create " + name + ": " + errorName(errno);
          } else {
            ::close(fd);
            created.push_back(name);
            ++made;
          }
          break;
        }
        case 5:
          if (!created.empty()) {
            const std::string name = created.back();
            created.pop_back();
            if (::unlinkat(at, name.c_str(), 0) != 0) {
              what = "remove " + name + ", made through it: " + errorName(errno);
            }
          } else if (const int error = asked(held, "", AT_EMPTY_PATH, stx)) {
            what = "stat (forced) of the held file: " + errorName(error);
          } else if (stx.stx_nlink != 1 || stx.stx_ino != heldInode) {
            what = "stat (forced) of the held file shows nlink " + std::to_string(stx.stx_nlink);
          }
          break;
        case 6:
          if (const int error = asked(at, at == AT_FDCWD ? "." : "", AT_EMPTY_PATH, stx)) {
            what = "stat (forced) of the folder itself: " + errorName(error);
          } else if (stx.stx_nlink == 0) {
            what = "stat (forced) of the folder itself shows no link";
          }
          break;
      }
      if (!what.empty() && ++failed <= 3) {
        found.push_back(what + " (through " + through + " of a folder moved here meanwhile, " +
                        who + ")");
      }
    }
    if (failed > 3) {
      found.push_back(std::to_string(failed - 3) + " more calls through " + through +
                      " failed so (" + who + ")");
    }
    tally = who + " " + std::to_string(calls) + " calls, " + std::to_string(made) + " creates";
  }

  // Folders made through the other mount, held here through a descriptor or
  // as this process's working folder, that the other mount moves away and
  // back, or to another name: once this mount has heard of the move and
  // looked the folder up by the name it has now (the same folder), the
  // descriptor or working folder lists it, opens its file and makes a new
  // one there, as the other mount finds.
  void returner() {
    const std::string parent = "u" + std::to_string(task_.mount) + "_" + std::to_string(task_.id);
    DIR* const watched = watchedFolder(parent);
    if (watched == nullptr) return;
    long back = 0, renamed = 0;
    while (going()) {
      ++round_;
      const std::string folder = parent + "/d" + std::to_string(round_);
      const std::string away = folder + "-away";
      const bool comesBack = pick(0, 2) != 0;
      const std::string after = comesBack ? folder : folder + "-renamed";
      const std::string content = contentOf(folder + "/f", static_cast<std::size_t>(pick(1, 3000)));
      std::uint64_t inode = 0;
      if (::mkdir(there(folder).c_str(), 0755) != 0) {
        fail("mkdir " + folder + " there: " + errorName(errno));
        break;
      }
      if (const int error = writeFile(there(folder + "/f"), content, true, inode)) {
        fail("make " + folder + "/f there: " + errorName(error));
        break;
      }
      const std::int64_t madeNs = monotonicNs();
      int fd = -1;
      while ((fd = ::open(here(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 &&
             errno == ENOENT && mayMiss(true, madeNs)) {
        ::usleep(5'000);
      }
      if (fd < 0) {
        fail("open " + folder + " here: " + errorName(errno));
        continue;
      }
      struct stat held {};
      ::fstat(fd, &held);
      const bool working = pick(0, 1) == 0;
      if (working && ::fchdir(fd) != 0) {
        fail("fchdir " + folder + " here: " + errorName(errno));
      }
      const std::string through =
          std::string(working ? "the working folder " : "a descriptor of ") + folder +
          ", which the other mount moved " + (comesBack ? "away and back" : "to " + after) +
          " and this mount looked up there again";
      // The other mount moves it away; this mount hears of it.
      if (::rename(there(folder).c_str(), there(away).c_str()) != 0) {
        fail("rename " + folder + " there: " + errorName(errno));
      } else {
        const std::int64_t movedNs = monotonicNs();
        struct stat st {};
        bool heard = false;
        while (!(heard = ::stat(here(folder).c_str(), &st) != 0 && errno == ENOENT) &&
               monotonicNs() < movedNs + kNotificationLagNs) {
          ::usleep(1'000);
        }
        if (!heard) {
          fail("the old name " + folder + " still shows here " +
               std::to_string((monotonicNs() - movedNs) / 1'000'000) + " ms after the move");
        }
        if (::rename(there(away).c_str(), there(after).c_str()) != 0) {
          fail("rename " + away + " to " + after + " there: " + errorName(errno));
        } else {
          // This mount looks it up by the name it has now.
          const std::int64_t backNs = monotonicNs();
          int error = 0;
          while ((error = ::stat(here(after).c_str(), &st) == 0 ? 0 : errno) == ENOENT &&
                 monotonicNs() < backNs + kNotificationLagNs) {
            ::usleep(5'000);
          }
          if (error != 0) {
            fail("stat " + after + " here after the move: " + errorName(error));
          } else if (st.st_ino != held.st_ino) {
            fail(after + " here is ino " + std::to_string(st.st_ino) + ", the held folder " +
                 std::to_string(held.st_ino));
          } else {
            (comesBack ? back : renamed) += 1;
            throughReturned(working ? AT_FDCWD : fd, through, after, content);
          }
        }
      }
      if (working && ::chdir("/") != 0) fail("chdir /: " + errorName(errno));
      ::close(fd);
      // Removed there, so that the folder stays small.
      for (const std::string& name : {after + "/g", after + "/f", away + "/g", away + "/f"}) {
        ::unlink(there(name).c_str());
      }
      ::rmdir(there(after).c_str());
      ::rmdir(there(away).c_str());
    }
    ::closedir(watched);
    tally_ = std::to_string(back) + " folders moved away and back, " + std::to_string(renamed) +
             " renamed, looked up again here";
  }

  // Through `at`, a folder now at `after` that holds `content` as "f": a
  // listing shows "f", an open reads it, and a new "g" lands in `after`.
  void throughReturned(int at, const std::string& through, const std::string& after,
                       const std::string& content) {
    const int listed = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (listing == nullptr) {
      fail("list " + through + ": " + errorName(errno));
      if (listed >= 0) ::close(listed);
    } else {
      bool sawFile = false;
      errno = 0;
      while (const dirent* entry = ::readdir(listing))
        sawFile |= std::strcmp(entry->d_name, "f") == 0;
      const int error = errno;
      ::closedir(listing);
      if (error != 0 || !sawFile) {
        fail("list " + through + ": " + (error != 0 ? errorName(error) : "no f"));
      }
    }
    std::string bytes;
    const int fd = ::openat(at, "f", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fail("open f through " + through + ": " + errorName(errno));
    } else {
      if (const int error = readWhole(fd, bytes); error != 0 || bytes != content) {
        fail("read f through " + through + ": " +
             (error != 0 ? errorName(error) : describe(bytes)));
      }
      ::close(fd);
    }
    const int made = ::openat(at, "g", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0) {
      fail("create g through " + through + ": " + errorName(errno));
      return;
    }
    ::close(made);
    struct stat st {};
    const std::int64_t madeNs = monotonicNs();
    while (::stat(there(after + "/g").c_str(), &st) != 0 && mayMiss(true, madeNs)) {
      ::usleep(5'000);
    }
    if (::stat(there(after + "/g").c_str(), &st) != 0) {
      fail("g, made through " + through + ", is not in " + after + " there: " + errorName(errno));
    }
  }

  // 1 to 4 threads that stat the held file at once; how many stats ran.
  long statTogether(const std::string& file, int fd, std::uint64_t inode, std::size_t length) {
    const int threads = pick(1, 4);
    std::vector<int> counts, ways;
    for (int thread = 0; thread < threads; ++thread) {
      counts.push_back(pick(1, 4));
      ways.push_back(pick(0, 3));  // 0: fstat, else statx with AT_STATX_FORCE_SYNC
    }
    std::atomic<int> ready{0};
    std::mutex found;
    std::vector<std::string> faults;
    std::vector<std::thread> running;
    for (int thread = 0; thread < threads; ++thread) {
      running.emplace_back([&, thread] {
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        for (int count = 0; count < counts[thread]; ++count) {
          std::uint64_t ino = 0, size = 0, links = 0;
          int error = 0;
          if (ways[thread] == 0) {
            struct stat st {};
            error = ::fstat(fd, &st) == 0 ? 0 : errno;
            ino = st.st_ino, size = static_cast<std::uint64_t>(st.st_size), links = st.st_nlink;
          } else {
            struct statx stx {};
            error =
                ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx) == 0
                    ? 0
                    : errno;
            ino = stx.stx_ino, size = stx.stx_size, links = stx.stx_nlink;
          }
          std::string fault;
          if (error != 0) {
            fault = errorName(error);
          } else if (ino != inode || size != length || links != 1) {
            fault = "ino " + std::to_string(ino) + ", size " + std::to_string(size) + ", nlink " +
                    std::to_string(links);
          }
          if (!fault.empty()) {
            const std::lock_guard<std::mutex> lock(found);
            faults.push_back(std::string(ways[thread] == 0 ? "fstat" : "statx (forced)") +
                             " in thread " + std::to_string(thread + 1) + " of " +
                             std::to_string(threads) + ": " + fault);
            return;
          }
        }
      });
    }
    for (std::thread& thread : running) thread.join();
    if (!faults.empty()) {
      std::string text;
      for (const std::string& fault : faults) text += (text.empty() ? "" : "; ") + fault;
      fail("the held " + file + " (ino " + std::to_string(inode) + ", " + std::to_string(length) +
           " B), whose folder the other mount moved, shows " + text);
    }
    long total = 0;
    for (const int count : counts) total += count;
    return total;
  }

  const WorkerTask task_;
  std::mt19937_64 random_;
  const std::chrono::steady_clock::time_point end_;
  int round_ = 0;
  std::string tally_;
  std::vector<std::string> failures_;
};

// A worker runs in a process of its own, started afresh from this program:
// a process forked from the test, which runs threads, could find a lock (the
// allocator's under AddressSanitizer) held forever.
constexpr const char* kWorkerVariable = "VYR_FOLDER_CHURN_WORKER";
constexpr const char* kWorkerTest = "FolderChurnWorker.OneProcessOfTheWorkload";

// Starts a worker process; -1 when it cannot be started.
pid_t startWorker(const WorkerTask& task) {
  return startTestInProcess(kWorkerVariable, task.encode(), kWorkerTest);
}

class FolderChurnWorkload : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    cluster_ = std::make_unique<ClusterProcess>();
    for (auto& mount : mounts_) {
      MountedClientOptions options;
      options.clusterProcess = cluster_.get();
      mount = std::make_unique<MountedClient>(options);
    }
  }

  void TearDown() override {
    for (auto mount = std::rbegin(mounts_); mount != std::rend(mounts_); ++mount) {
      if (*mount != nullptr) expectStopsCleanly(**mount);
    }
    for (auto& mount : mounts_) mount.reset();
    cluster_.reset();
  }

  // Rounds until `end`: a file rewritten through one mount (fsynced and
  // closed), its folder listed through the other while the cluster stops
  // for a moment and the file is stat'ed there meanwhile, then opened there
  // afresh; the failures, one line each.
  std::vector<std::string> pauseRounds(std::uint64_t seed,
                                       std::chrono::steady_clock::time_point end,
                                       std::string& tally) {
    std::mt19937_64 random(seed);
    const auto pick = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(random);
    };
    std::vector<std::string> failures;
    const std::string folder = "p";
    const std::string file = folder + "/f";
    std::size_t length = 3000;
    std::string tag = "p/f round 0";
    std::uint64_t inode = 0;
    if (::mkdir(mounts_[0]->path(folder).c_str(), 0755) != 0 ||
        writeFile(mounts_[0]->path(file), contentOf(tag, length), true, inode) != 0) {
      failures.push_back("cannot make " + file + ": " + errorName(errno));
      return failures;
    }
    int round = 0, paused = 0;
    long pausedMs = 0;
    while (std::chrono::steady_clock::now() < end && failures.size() < 20) {
      ++round;
      const int writer = pick(0, 1), reader = 1 - writer;
      const std::string onReader = mounts_[reader]->path(file);
      const std::string prefix = "pause round " + std::to_string(round) + ": ";
      // The reader has the file's old version in its caches, or some of it.
      const int before = pick(0, 2);
      if (before == 1) {
        struct stat st {};
        ::stat(onReader.c_str(), &st);
      } else if (before == 2) {
        std::string bytes;
        const int fd = ::open(onReader.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          readWhole(fd, bytes);
          ::close(fd);
        }
      }
      // Held open on the reader's mount during the round, or not.
      DIR* const watched =
          pick(0, 2) == 0 ? ::opendir(mounts_[reader]->path(folder).c_str()) : nullptr;
      std::size_t newLength = length;
      while (newLength == length) newLength = static_cast<std::size_t>(pick(1, 64 * 1024));
      const std::string newTag = "p/f round " + std::to_string(round);
      if (const int error =
              writeFile(mounts_[writer]->path(file), contentOf(newTag, newLength), false, inode)) {
        failures.push_back(prefix + "rewrite on mount " + mountName(writer) + ": " +
                           errorName(error));
        if (watched != nullptr) ::closedir(watched);
        break;
      }
      length = newLength;
      tag = newTag;

      // The listing and the stats, in threads of their own; the cluster
      // stops before the listing begins (or not at all in some rounds).
      const bool pause = pick(0, 4) != 0;
      const int pauseMs = pick(20, 300);
      const int statThreads = pick(0, 3);
      std::mutex found;
      std::vector<std::string> faults;
      // Opened before the cluster stops, mostly, so that the listing's
      // request is on its way while the stats run.
      DIR* const opened =
          pick(0, 3) != 0 ? ::opendir(mounts_[reader]->path(folder).c_str()) : nullptr;
      if (pause) cluster_->pause();
      const auto pausedAt = std::chrono::steady_clock::now();
      std::thread listing([&] {
        DIR* const dir =
            opened != nullptr ? opened : ::opendir(mounts_[reader]->path(folder).c_str());
        int error = dir == nullptr ? errno : 0;
        bool sawFile = false;
        if (dir != nullptr) {
          errno = 0;
          while (const dirent* entry = ::readdir(dir))
            sawFile |= std::strcmp(entry->d_name, "f") == 0;
          error = errno;
          ::closedir(dir);
        }
        if (error != 0 || !sawFile) {
          const std::lock_guard<std::mutex> lock(found);
          faults.push_back("the listing on mount " + std::string(mountName(reader)) +
                           (error != 0 ? " fails: " + errorName(error) : " misses f"));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(2, 15)));
      std::vector<std::thread> stats;
      for (int thread = 0; thread < statThreads; ++thread) {
        const bool forced = pick(0, 2) != 0;
        const int count = pick(1, 3);
        stats.emplace_back([&, forced, count] {
          for (int at = 0; at < count; ++at) {
            struct statx stx {};
            const int done = ::statx(AT_FDCWD, onReader.c_str(),
                                     forced ? AT_STATX_FORCE_SYNC : AT_STATX_SYNC_AS_STAT,
                                     STATX_BASIC_STATS, &stx);
            if (done != 0) {
              const std::lock_guard<std::mutex> lock(found);
              faults.push_back("a stat of f on mount " + std::string(mountName(reader)) +
                               " during the listing fails: " + errorName(errno));
              return;
            }
          }
        });
      }
      if (pause) {
        std::this_thread::sleep_until(pausedAt + std::chrono::milliseconds(pauseMs));
        cluster_->resume();
        ++paused;
        pausedMs += pauseMs;
      }
      for (std::thread& thread : stats) thread.join();
      listing.join();
      if (watched != nullptr) ::closedir(watched);
      const std::string round_is = " (mount " + std::string(mountName(writer)) + " rewrote it to " +
                                   std::to_string(length) + " B and fsynced" +
                                   (pause ? ", cluster stopped " + std::to_string(pauseMs) + " ms"
                                          : std::string(", no pause")) +
                                   ", " + std::to_string(statThreads) +
                                   (statThreads == 1 ? " thread" : " threads") + " stat'ed it)";
      for (const std::string& fault : faults) failures.push_back(prefix + fault + round_is);

      // Close-to-open: the reader opens the file afresh and reads the whole
      // version that the writer fsynced before.
      const int fd = ::open(onReader.c_str(), O_RDONLY | O_CLOEXEC);
      std::string bytes;
      struct stat st {};
      const int error = fd < 0 ? errno : readWhole(fd, bytes);
      if (fd >= 0 && error == 0) ::fstat(fd, &st);
      if (fd >= 0) ::close(fd);
      if (error != 0) {
        failures.push_back(prefix + "a fresh open of f on mount " + mountName(reader) + ": " +
                           errorName(error) + round_is);
      } else if (bytes != contentOf(tag, length) ||
                 static_cast<std::size_t>(st.st_size) != length || st.st_ino != inode) {
        failures.push_back(prefix + "a fresh open of f on mount " + mountName(reader) + " reads " +
                           describe(bytes) + ", fstat shows " + std::to_string(st.st_size) +
                           " B, ino " + std::to_string(st.st_ino) + round_is);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(50, 400)));
    }
    tally = "pauses: " + std::to_string(round) + " rounds, " + std::to_string(paused) +
            " with the cluster stopped, " + std::to_string(pausedMs) + " ms in all\n";
    return failures;
  }

  std::unique_ptr<ClusterProcess> cluster_;
  std::unique_ptr<MountedClient> mounts_[2];
};

TEST_F(FolderChurnWorkload, EveryLookUpStatAndOpenSeesWhatTheModelAllows) {
  const std::uint64_t seed =
      environmentNumber("VYR_CHURN_SEED", static_cast<std::uint64_t>(std::random_device{}()) << 16 ^
                                              static_cast<std::uint64_t>(::getpid()));
  const auto seconds = static_cast<int>(environmentNumber("VYR_CHURN_SECONDS", kDefaultSeconds));
  std::printf("folder churn workload: seed %" PRIu64 " (VYR_CHURN_SEED), %d s\n", seed, seconds);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string failuresPrefix = (mounts_[0]->directory() / "failures-").string();
  std::vector<pid_t> children;
  std::vector<std::string> failureFiles;
  for (int mount = 0; mount < 2; ++mount) {
    for (const auto& [role, count] :
         {std::pair{Role::kRenamer, kRenamersPerMount}, std::pair{Role::kLooker, kLookersPerMount},
          std::pair{Role::kMover, kMoversPerMount}, std::pair{Role::kOwnMover, kOwnMoversPerMount},
          std::pair{Role::kReturner, kReturnersPerMount}}) {
      for (int id = 0; id < count; ++id) {
        WorkerTask task;
        task.role = role;
        task.id = id;
        task.mount = mount;
        task.seed = seed * 1000003 +
                    static_cast<std::uint64_t>(mount * 256 + static_cast<int>(role) * 16 + id);
        task.endNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
        task.mountPoints[0] = mounts_[0]->mountPoint();
        task.mountPoints[1] = mounts_[1]->mountPoint();
        task.failures = failuresPrefix + std::to_string(children.size());
        const pid_t child = startWorker(task);
        ASSERT_GE(child, 0) << std::strerror(errno);
        children.push_back(child);
        failureFiles.push_back(task.failures);
      }
    }
  }
  std::string pauseTally;
  const std::vector<std::string> pauseFailures = pauseRounds(seed, end, pauseTally);
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "a worker ended by signal " << WTERMSIG(status);
    EXPECT_NE(WIFEXITED(status) ? WEXITSTATUS(status) : 0, 127) << "a worker did not start";
  }
  std::string failures;
  for (const std::string& line : pauseFailures) failures += line + "\n";
  std::printf("%s", pauseTally.c_str());
  for (const std::string& file : failureFiles) {
    std::ifstream in(file);
    failures += std::string(std::istreambuf_iterator<char>(in), {});
    std::ifstream tally(file + ".tally");
    std::printf("%s", std::string(std::istreambuf_iterator<char>(tally), {}).c_str());
  }
  EXPECT_EQ(failures, "") << "seed " << seed << " (replay with VYR_CHURN_SEED=" << seed << ")";
}

// One worker of the workload, when the workload starts this program as one;
// skipped otherwise.
TEST(FolderChurnWorker, OneProcessOfTheWorkload) {
  const char* encoded = std::getenv(kWorkerVariable);
  if (encoded == nullptr) {
    GTEST_SKIP() << "runs only as a worker that the folder churn workload starts";
  }
  const std::optional<WorkerTask> task = WorkerTask::decode(encoded);
  if (!task) {
    _exit(126);
  }
  Worker worker(*task);
  const std::vector<std::string> found = worker.run();
  std::ofstream out(task->failures);
  for (const std::string& line : found) out << line << "\n";
  out.close();
  std::ofstream(task->failures + ".tally") << worker.tally();
  // The test's own fixture and output belong to the workload's process.
  _exit(found.empty() ? 0 : 1);
}

}  // namespace
