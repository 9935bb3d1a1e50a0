// Programs that share a folder through two mounts of one cluster, as a
// randomized workload with a model of what each of them may see.
//
// Worker processes on both mounts replace a few stable names again and again
// with files written on a temporary name (written whole, appended to, cut
// short, fsynced or not, closed before or after the rename), hold descriptors
// of the stable names across those renames, make files that they remove
// while open and keep using, and stat and list the folder. Every version of a
// stable name is recorded before its rename (its inode, the lengths it went
// through, the mount that wrote it), and its bytes tell its name, version and
// final length, so that a wrong file is recognisable wherever it shows up:
// - a held descriptor keeps its file: the same st_ino, and the same bytes
//   once it read a finished version (in the other mount's plain-close window
//   a version may still grow to one of its recorded lengths, or be empty);
// - a fresh open on the writer's mount reads a whole version with its final
//   length; on the other mount, a length that the version had (or an empty
//   file) unless it was fsynced before its rename, when only the final one;
// - st_ino is the inode of the version read, and st_size its length;
// - both mounts hold the folder open throughout, so that each hears of the
//   other's renames: a fresh open never reads a version that a rename had
//   replaced longer than a notification's lag before, and once the churn is
//   over each name leads to what the cluster holds on both mounts.
//
// The seed is printed; VYR_CHURN_SEED replays a run's choices, and
// VYR_CHURN_SECONDS runs it longer than the default (by hand).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

constexpr int kStableNames = 3;
constexpr int kWorkersPerMount = 3;
constexpr int kDefaultSeconds = 20;
// Where a version's bytes tell what it is: "s1 v0000000300000012 final 004711\n".
constexpr std::size_t kHeaderBytes = 34;
constexpr std::size_t kMinimumLength = 40;
constexpr std::size_t kMaximumLength = 48 * 1024;
// How many iterations a held descriptor stays open.
constexpr int kHeldIterations = 4;
constexpr int kMostFailuresPerWorker = 20;

std::uint64_t environmentNumber(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

std::string stableName(int index) { return std::string("s").append(std::to_string(index)); }

// One version of a stable name, as its writer records it before the rename.
struct Version {
  std::uint64_t version = 0;
  std::uint64_t inode = 0;
  std::uint32_t lengths[3] = {};  // written whole, appended to, cut: the last is final
  std::uint8_t name = 0;
  std::uint8_t mount = 0;
  std::uint8_t fsynced = 0;
  std::uint8_t unused = 0;

  std::uint32_t finalLength() const { return lengths[2]; }
  bool hadLength(std::uint64_t length) const {
    return std::find(std::begin(lengths), std::end(lengths), length) != std::end(lengths);
  }
};
static_assert(sizeof(Version) == 32);

// When a version's rename onto its stable name ran, on the machine's
// monotonic clock (one for every process).
struct Renamed {
  std::uint64_t version = 0;
  std::int64_t startNs = 0;
  std::int64_t endNs = 0;
  std::uint8_t name = 0;
  std::uint8_t unused[7] = {};
};
static_assert(sizeof(Renamed) == 32);

// How long after a rename over a name a fresh open may still
// reach the file that the name led to before: the master's change
// notification is on its way (0.01 s on an idle machine), generously more
// on a loaded one. A name cached beyond it is the fault.
constexpr std::int64_t kNotificationLagNs = 3'000'000'000;

// Times that tell who set them: a descriptor's futimens sets the inode
// number of its file past kInodeTagBase, a utimes by name the name's index
// past kNameTagBase. A file that shows another inode's tag was changed
// through a descriptor of another file; only descriptors make files
// read-only, so a read-only file carries its own tag (or its name's, set
// by name since).
constexpr time_t kInodeTagBase = 1'500'000'000;
constexpr time_t kInodeTagSpan = 100'000'000;
constexpr time_t kNameTagBase = 1'400'000'000;

bool readOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// What is wrong with the mode and time of a version of `name` that fstat or
// stat showed as `st`; empty when nothing is. `settled`: the version's data
// had reached the cluster before its rename, so that no write-back moves its
// time since (one that does leaves a read-only file with a time of now).
std::string attributesFault(int name, const struct stat& st, bool settled) {
  const time_t mtime = st.st_mtim.tv_sec;
  const bool inodeTag = mtime >= kInodeTagBase && mtime < kInodeTagBase + kInodeTagSpan;
  const bool nameTag = mtime >= kNameTagBase && mtime < kNameTagBase + kStableNames;
  std::string fault;
  if (inodeTag && mtime != kInodeTagBase + static_cast<time_t>(st.st_ino)) {
    fault = "the time that a descriptor of ino " + std::to_string(mtime - kInodeTagBase) +
            " set";
  } else if (nameTag && mtime != kNameTagBase + name) {
    fault = "the time set by the name s" + std::to_string(mtime - kNameTagBase);
  } else if (settled && readOnly(st) && !inodeTag && !nameTag) {
    fault = "read-only, its time set by nobody";
  }
  return fault.empty() ? fault
                       : fault + " (ino " + std::to_string(st.st_ino) + ", mode " +
                             std::to_string(st.st_mode & 0777) + ", mtime " +
                             std::to_string(mtime) + ")";
}

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

char patternByte(std::uint64_t version, std::size_t at) {
  if (at % 64 == 63) return '\n';
  const std::uint64_t mixed = (version * 0x9E3779B97F4A7C15ull) ^ (at * 0xBF58476D1CE4E5B9ull);
  return static_cast<char>('a' + (mixed >> 29) % 26);
}

// Bytes [from, to) of a version whose final length is `finalLength`.
std::string versionBytes(int name, std::uint64_t version, std::uint32_t finalLength,
                         std::size_t from, std::size_t to) {
  char header[kHeaderBytes + 1];
  std::snprintf(header, sizeof header, "%s v%016" PRIx64 " final %06u\n",
                stableName(name).c_str(), version, finalLength);
  std::string bytes;
  bytes.reserve(to - from);
  for (std::size_t at = from; at < to; ++at) {
    bytes.push_back(at < kHeaderBytes ? header[at] : patternByte(version, at));
  }
  return bytes;
}

// What the header of some bytes says, when they have one.
struct Header {
  int name = -1;
  std::uint64_t version = 0;
  std::uint32_t finalLength = 0;
};
bool parseHeader(const std::string& bytes, Header& header) {
  if (bytes.size() < kHeaderBytes) return false;
  unsigned finalLength = 0;
  return std::sscanf(bytes.c_str(), "s%d v%16" SCNx64 " final %6u", &header.name, &header.version,
                     &finalLength) == 3 &&
         (header.finalLength = finalLength, true);
}

std::string describe(const std::string& bytes) {
  Header header;
  std::ostringstream text;
  if (bytes.empty()) {
    text << "[empty]";
  } else if (parseHeader(bytes, header)) {
    text << "[s" << header.name << " v" << std::hex << header.version << std::dec << " final "
         << header.finalLength << ", " << bytes.size() << " B]";
  } else {
    text << "[" << bytes.size() << " B unrecognisable: "
         << bytes.substr(0, std::min<std::size_t>(bytes.size(), 20)) << "]";
  }
  return text.str();
}

// The whole file through `fd` from offset 0, or an error text.
bool readWhole(int fd, std::string& bytes, std::string& error) {
  bytes.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (got < 0) {
      error = std::string("read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// At `at`, or at the end where the descriptor appends (the kernel's idea of
// the file's length places the bytes then).
bool writeWhole(int fd, const std::string& bytes, off_t at, bool appends = false) {
  const ssize_t written = appends ? ::write(fd, bytes.data(), bytes.size())
                                  : ::pwrite(fd, bytes.data(), bytes.size(), at);
  return written == static_cast<ssize_t>(bytes.size());
}

// One worker process on one mount.
class Worker {
 public:
  Worker(int id, int mount, std::string folder, std::string log, std::string renames,
         std::uint64_t seed, std::chrono::steady_clock::time_point end)
      : id_(id), mount_(mount), folder_(std::move(folder)), log_(std::move(log)),
        renamesLog_(std::move(renames)), random_(seed), end_(end) {}

  // What the worker did, in a line.
  std::string tally() const {
    return "mount " + std::string(mount_ == 0 ? "A" : "B") + " worker " + std::to_string(id_) +
           ": " + std::to_string(iteration_) + " iterations, " + std::to_string(made_) +
           " files made, " + std::to_string(opens_) + " opens (" + std::to_string(staleOpens_) +
           " stale), " + std::to_string(heldChecks_) + " checks of held descriptors, " +
           std::to_string(staleAttributes_) + " stale attribute changes";
  }

  // The failures, one line each.
  std::vector<std::string> run() {
    while (std::chrono::steady_clock::now() < end_ &&
           failures_.size() < static_cast<std::size_t>(kMostFailuresPerWorker)) {
      ++iteration_;
      const int choice = pick(0, 99);
      if (choice < 35) {
        publish();
      } else if (choice < 65) {
        holdAndOpen();
      } else if (choice < 78) {
        removedWhileOpen();
      } else if (choice < 88) {
        changeAttributes();
      } else {
        statAndList();
      }
      recheckHeld(false);
    }
    recheckHeld(true);
    if (listing_ != nullptr) ::closedir(listing_);
    return failures_;
  }

 private:
  struct Held {
    int fd = -1;
    int name = 0;
    std::uint64_t inode = 0;
    std::string bytes;
    // Whether the first read was a whole version: its bytes stay as they are.
    bool finished = false;
    int since = 0;
  };

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  void fail(const std::string& what) {
    failures_.push_back("mount " + std::string(mount_ == 0 ? "A" : "B") + " worker " +
                        std::to_string(id_) + " iteration " + std::to_string(iteration_) + ": " +
                        what);
  }

  // The recorded version, reading the log again when it is not known yet.
  const Version* recorded(std::uint64_t version) {
    for (int pass = 0; pass < 2; ++pass) {
      if (auto found = versions_.find(version); found != versions_.end()) return &found->second;
      std::ifstream in(log_, std::ios::binary);
      Version entry;
      while (in.read(reinterpret_cast<char*>(&entry), sizeof entry)) {
        versions_[entry.version] = entry;
      }
    }
    return nullptr;
  }

  // The recorded version of an inode.
  const Version* ofInode(std::uint64_t inode) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [number, version] : versions_) {
        if (version.inode == inode) return &version;
      }
      recorded(0);
    }
    return nullptr;
  }

  void record(const Version& version) {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, &version, sizeof version) != sizeof version) {
      fail(std::string("cannot record a version: ") + std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
    versions_[version.version] = version;
  }

  // attributesFault for what `st` shows, a version of `name`.
  std::string attributesFault(int name, const struct stat& st) {
    const Version* version = ofInode(st.st_ino);
    return ::attributesFault(name, st, version != nullptr && version->fsynced != 0);
  }

  void recordRename(const Renamed& renamed) {
    const int fd = ::open(renamesLog_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, &renamed, sizeof renamed) != sizeof renamed) {
      fail(std::string("cannot record a rename: ") + std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
  }

  // A rename that replaced `version` of `name` (one begun after
  // the version's own rename had ended), ended before `beforeNs`; null when
  // none did (a version whose own rename is not recorded yet is recent).
  const Renamed* replacedBy(int name, std::uint64_t version, std::int64_t beforeNs) {
    std::ifstream in(renamesLog_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(renamesRead_));
    Renamed entry;
    while (in.read(reinterpret_cast<char*>(&entry), sizeof entry)) {
      renamesRead_ += sizeof entry;
      renamed_[entry.version] = entry;
      if (entry.name < kStableNames) renamesOf_[entry.name].push_back(entry);
    }
    std::int64_t ownEnd = 0;  // the first versions were there before any worker
    if (auto own = renamed_.find(version); own != renamed_.end()) {
      ownEnd = own->second.endNs;
    } else if (version >> 32 != 999) {
      return nullptr;
    }
    for (const Renamed& other : renamesOf_[name]) {
      if (other.startNs > ownEnd && other.endNs < beforeNs) return &other;
    }
    return nullptr;
  }

  // Whether `bytes`, read through a descriptor whose fstat gave `st`, are a
  // state that a version of `name` may show to a fresh open on this mount;
  // `finished` tells whether it is the version's final one. `empty`: an empty
  // file is allowed (the other mount's window).
  bool allowed(const char* how, int name, const std::string& bytes, const struct stat& st,
               bool& finished, bool heldSince = false) {
    finished = false;
    // In the other mount's plain-close window a version of it may show any
    // length it had, or none, and grow between the read and the fstat.
    const Version* ofFile = ofInode(st.st_ino);
    const bool window = ofFile != nullptr && ofFile->name == name && ofFile->mount != mount_ &&
                        !ofFile->fsynced;
    const auto windowLength = [&](std::uint64_t length) {
      return window && (length == 0 || ofFile->hadLength(length));
    };
    if (static_cast<std::uint64_t>(st.st_size) != bytes.size() &&
        !(windowLength(st.st_size) && windowLength(bytes.size()))) {
      Header header;
      const Version* read = parseHeader(bytes, header) ? recorded(header.version) : nullptr;
      fail(std::string(how) + " s" + std::to_string(name) + ": read " + describe(bytes) +
           " but st_size " + std::to_string(st.st_size) + ", ino " + std::to_string(st.st_ino) +
           ", nlink " + std::to_string(st.st_nlink) +
           (read != nullptr ? " (the version read is ino " + std::to_string(read->inode) + ")"
                            : std::string()));
      return false;
    }
    if (bytes.empty()) {
      if (!window) {
        fail(std::string(how) + " s" + std::to_string(name) + ": empty, ino " +
             std::to_string(st.st_ino) + " (not in the other mount's window)");
      }
      return window;
    }
    Header header;
    const Version* version = parseHeader(bytes, header) ? recorded(header.version) : nullptr;
    if (version == nullptr || header.name != name || version->name != name) {
      fail(std::string(how) + " s" + std::to_string(name) + ": read an unknown file " +
           describe(bytes) + ", ino " + std::to_string(st.st_ino));
      return false;
    }
    const std::string expected =
        versionBytes(name, version->version, version->finalLength(), 0, bytes.size());
    if (bytes != expected) {
      std::size_t at = 0;
      while (at < bytes.size() && bytes[at] == expected[at]) ++at;
      fail(std::string(how) + " s" + std::to_string(name) + ": " + describe(bytes) +
           " differs from its version's bytes at " + std::to_string(at) +
           (bytes[at] == '\0' ? " (zeros)" : ""));
      return false;
    }
    if (st.st_ino != version->inode) {
      fail(std::string(how) + " s" + std::to_string(name) + ": " + describe(bytes) + " of ino " +
           std::to_string(version->inode) + " shows st_ino " + std::to_string(st.st_ino));
      return false;
    }
    if (const std::string fault = attributesFault(name, st); !fault.empty()) {
      fail(std::string(how) + " s" + std::to_string(name) + ": " + describe(bytes) + " shows " +
           fault);
      return false;
    }
    finished = bytes.size() == version->finalLength();
    const bool ownMount = version->mount == mount_;
    if (!finished && (ownMount || version->fsynced || !version->hadLength(bytes.size()))) {
      fail(std::string(how) + " s" + std::to_string(name) + ": " + describe(bytes) +
           " is not a length that the version may show here (" +
           (ownMount ? "written on this mount" : version->fsynced ? "fsynced" : "never had it") +
           ")" + (heldSince ? " (held)" : ""));
      return false;
    }
    return true;
  }

  // A new file's descriptor and inode; -1 (a failure) when it cannot be made.
  int create(const std::string& name, bool appends, std::uint64_t& inode) {
    const int fd = ::open(name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | (appends ? O_APPEND : 0), 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      fail("create " + name + ": " + std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return -1;
    }
    inode = st.st_ino;
    return fd;
  }

  // A new version of a stable name, written on a temporary name and renamed
  // over the stable one.
  void publish() {
    const int name = pick(0, kStableNames - 1);
    const std::uint64_t version = (static_cast<std::uint64_t>(mount_ * 100 + id_) << 32) | ++made_;
    const std::string temporary = path("t" + std::to_string(mount_) + "_" + std::to_string(id_) +
                                       "_" + std::to_string(made_));
    Version v;
    v.version = version;
    v.name = static_cast<std::uint8_t>(name);
    v.mount = static_cast<std::uint8_t>(mount_);
    const std::uint32_t whole = static_cast<std::uint32_t>(pick(kMinimumLength, kMaximumLength));
    const bool append = pick(0, 2) == 0;
    const bool cut = pick(0, 3) == 0;
    v.lengths[0] = whole;
    v.lengths[1] = append ? whole + static_cast<std::uint32_t>(pick(1, 8192)) : whole;
    v.lengths[2] = cut ? static_cast<std::uint32_t>(pick(kMinimumLength, v.lengths[1])) : v.lengths[1];
    v.fsynced = pick(0, 3) == 0;
    const bool closeAfterRename = pick(0, 1) == 0;
    const bool appends = pick(0, 1) == 0;

    const int fd = create(temporary, appends, v.inode);
    if (fd < 0) return;
    const std::uint32_t final = v.finalLength();
    bool done = writeWhole(fd, versionBytes(name, version, final, 0, v.lengths[0]), 0, appends);
    if (done && append) {
      done = writeWhole(fd, versionBytes(name, version, final, v.lengths[0], v.lengths[1]),
                        v.lengths[0], appends);
    }
    if (done && cut) done = ::ftruncate(fd, v.lengths[2]) == 0;
    if (done && v.fsynced) done = ::fsync(fd) == 0;
    if (!done) {
      fail("write " + temporary + ": " + std::strerror(errno));
      ::close(fd);
      return;
    }
    if (!closeAfterRename && ::close(fd) != 0) {
      return fail("close " + temporary + ": " + std::strerror(errno));
    }
    record(v);
    Renamed renamed;
    renamed.version = version;
    renamed.name = v.name;
    renamed.startNs = monotonicNs();
    if (::rename(temporary.c_str(), path(stableName(name)).c_str()) != 0) {
      fail("rename " + temporary + ": " + std::strerror(errno));
    } else {
      renamed.endNs = monotonicNs();
      recordRename(renamed);
    }
    if (closeAfterRename) {
      // The descriptor of the renamed file still reads what it wrote.
      std::string bytes, error;
      struct stat now {};
      if (!readWhole(fd, bytes, error) || ::fstat(fd, &now) != 0) {
        fail("the writer's descriptor of s" + std::to_string(name) + ": " + error);
      } else if (bytes != versionBytes(name, version, final, 0, final) || now.st_ino != v.inode) {
        fail("the writer's descriptor of s" + std::to_string(name) + " after its rename reads " +
             describe(bytes) + " ino " + std::to_string(now.st_ino) + ", wrote v" +
             std::to_string(version) + " ino " + std::to_string(v.inode));
      }
      if (::close(fd) != 0) fail("close after rename: " + std::string(std::strerror(errno)));
    }
  }

  // A fresh open of a stable name, checked, and held for a few iterations.
  void holdAndOpen() {
    const int name = pick(0, kStableNames - 1);
    const std::int64_t openedNs = monotonicNs();
    const int fd = ::open(path(stableName(name)).c_str(),
                          (pick(0, 1) == 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    ++opens_;
    if (fd < 0 && errno == ESTALE) {
      // The name was renamed over between the kernel's look-up and the open
      // twice in a row (the kernel looks again once): the open of the file it
      // found can only fail then, as on any network file system.
      ++staleOpens_;
      return;
    }
    if (fd < 0 && errno == EACCES) {
      // Made read-only through a descriptor meanwhile: the file carries
      // its tag, or the refusal was not its own.
      struct stat st {};
      const int reading = ::open(path(stableName(name)).c_str(), O_RDONLY | O_CLOEXEC);
      if (reading >= 0 && ::fstat(reading, &st) == 0) {
        const time_t mtime = st.st_mtim.tv_sec;
        const Version* version = ofInode(st.st_ino);
        // A file that took the name within a notification's lag of the
        // open may have been met after the refusal of the one it replaced.
        replacedBy(name, version != nullptr ? version->version : 0, 0);
        const auto own = version != nullptr ? renamed_.find(version->version) : renamed_.end();
        const bool renamedJustBefore =
            own != renamed_.end() && own->second.endNs > openedNs - kNotificationLagNs;
        if (version != nullptr && version->fsynced != 0 && !renamedJustBefore &&
            mtime != kInodeTagBase + static_cast<time_t>(st.st_ino) &&
            mtime != kNameTagBase + name) {
          fail("open s" + std::to_string(name) + " for writing: EACCES, but ino " +
               std::to_string(st.st_ino) + " was never made read-only (mode " +
               std::to_string(st.st_mode & 0777) + ", mtime " + std::to_string(mtime) + ")");
        }
      }
      if (reading >= 0) ::close(reading);
      return;
    }
    if (fd < 0) return fail("open s" + std::to_string(name) + ": " + std::strerror(errno));
    Held held;
    held.fd = fd;
    held.name = name;
    std::string error;
    struct stat st {};
    if (!readWhole(fd, held.bytes, error) || ::fstat(fd, &st) != 0) {
      fail("fresh open of s" + std::to_string(name) + ": " + error);
      ::close(fd);
      return;
    }
    held.inode = st.st_ino;
    bool fresh = allowed("fresh open of", name, held.bytes, st, held.finished);
    Header header;
    if (fresh && parseHeader(held.bytes, header)) {
      // Both mounts watch the folder: a rename over the name reaches every
      // mount within a notification's lag.
      if (const Renamed* by = replacedBy(name, header.version, openedNs - kNotificationLagNs)) {
        fail("fresh open of s" + std::to_string(name) + " read " + describe(held.bytes) +
             ", ino " + std::to_string(st.st_ino) + ", which v" +
             std::to_string(by->version) + " had replaced " +
             std::to_string((openedNs - by->endNs) / 1'000'000) + " ms before the open");
        fresh = false;
      }
    }
    if (!fresh ||
        held_.size() >= 6 || pick(0, 2) == 0) {
      ::close(fd);
      return;
    }
    held_.push_back(std::move(held));
  }

  // Every held descriptor still shows its file; those held long enough (or
  // all, at the end) are closed.
  void recheckHeld(bool all) {
    for (auto it = held_.begin(); it != held_.end();) {
      Held& held = *it;
      ++held.since;
      if (!all && held.since % 2 != 0) {
        ++it;
        continue;
      }
      std::string bytes, error;
      struct stat st {};
      const std::string what = "held descriptor of s" + std::to_string(held.name);
      if (!readWhole(held.fd, bytes, error) || ::fstat(held.fd, &st) != 0) {
        fail(what + ": " + error);
      } else if (++heldChecks_, st.st_ino != held.inode) {
        fail(what + ": first read " + describe(held.bytes) + " ino " +
             std::to_string(held.inode) + ", now " + describe(bytes) + " ino " +
             std::to_string(st.st_ino));
      } else if (const std::string fault = attributesFault(held.name, st); !fault.empty()) {
        fail(what + " of ino " + std::to_string(held.inode) + " shows " + fault);
      } else if (held.finished && bytes != held.bytes) {
        fail(what + ": first read " + describe(held.bytes) + ", now " + describe(bytes) +
             (bytes.size() < held.bytes.size() && held.bytes.compare(0, bytes.size(), bytes) == 0
                  ? " (cut short)"
                  : ""));
      } else if (!held.finished) {
        bool finished = false;
        if (allowed("held", held.name, bytes, st, finished, true) && finished) {
          held.bytes = bytes;
          held.finished = true;
        }
      }
      if (all || held.since >= kHeldIterations) {
        ::close(held.fd);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Through a held descriptor: its file's time and read-only state, and
  // back; by name: the time and a mode with write bits, which reach what the
  // name leads to now. Each is seen at once through the same descriptor or
  // name on this mount (another holder of the same file may set it again).
  void changeAttributes() {
    if (!held_.empty() && pick(0, 2) != 0) {
      Held& held = held_[static_cast<std::size_t>(pick(0, static_cast<int>(held_.size()) - 1))];
      const std::string what = "held descriptor of s" + std::to_string(held.name);
      const time_t tag = kInodeTagBase + static_cast<time_t>(held.inode);
      const struct timespec times[2] = {{tag, 0}, {tag, 0}};
      struct stat st {};
      if (::futimens(held.fd, times) != 0 || ::fchmod(held.fd, 0444) != 0 ||
          ::fstat(held.fd, &st) != 0) {
        if (errno == ESTALE) {
          // A descriptor whose name leads to another file now may refuse
          // rather than change that file.
          ++staleAttributes_;
          ::fchmod(held.fd, 0644);
          return;
        }
        return fail(what + ": futimens, fchmod or fstat: " + std::strerror(errno));
      }
      // Its own time, or its name's set since; a write-back of a version
      // that was not fsynced may still move it.
      const Version* version = ofInode(held.inode);
      const bool settled = version != nullptr && version->fsynced != 0;
      if (st.st_ino != held.inode || !attributesFault(held.name, st).empty() ||
          (settled && st.st_mtim.tv_sec != tag && st.st_mtim.tv_sec != kNameTagBase + held.name)) {
        fail(what + " of ino " + std::to_string(held.inode) + " after futimens and fchmod: " +
             attributesFault(held.name, st) + " ino " + std::to_string(st.st_ino) + " mtime " +
             std::to_string(st.st_mtim.tv_sec) + " nlink " + std::to_string(st.st_nlink));
      }
      if (::fchmod(held.fd, 0644) != 0 && errno != ESTALE) {
        fail(what + ": fchmod back: " + std::strerror(errno));
      }
      return;
    }
    const int name = pick(0, kStableNames - 1);
    const std::string named = path(stableName(name));
    const time_t tag = kNameTagBase + name;
    const struct timespec times[2] = {{tag, 0}, {tag, 0}};
    struct stat st {};
    if (::utimensat(AT_FDCWD, named.c_str(), times, 0) != 0 || ::chmod(named.c_str(), 0644) != 0 ||
        ::stat(named.c_str(), &st) != 0) {
      if (errno == ESTALE) {
        // Renamed over between the kernel's look-up and the call twice in
        // a row, as an open may be.
        ++staleAttributes_;
        return;
      }
      return fail("utimes or chmod of s" + std::to_string(name) + ": " + std::strerror(errno));
    }
    if (const std::string fault = attributesFault(name, st); !fault.empty()) {
      fail("s" + std::to_string(name) + " after utimes and chmod by name shows " + fault);
    }
  }

  // A file removed while open keeps its inode and what was written to it.
  void removedWhileOpen() {
    const std::string name =
        path("u" + std::to_string(mount_) + "_" + std::to_string(id_) + "_" + std::to_string(++made_));
    const bool appends = pick(0, 1) == 0;
    std::uint64_t inode = 0;
    const int fd = create(name, appends, inode);
    if (fd < 0) return;
    struct stat st {};
    const std::uint64_t version = ~made_;
    std::string model = versionBytes(0, version, 0, 0, static_cast<std::size_t>(pick(1, 20000)));
    bool done = writeWhole(fd, model, 0, appends) && ::unlink(name.c_str()) == 0;
    for (int step = 0; done && step < 3; ++step) {
      switch (pick(0, 2)) {
        case 0: {  // append
          const std::size_t more = static_cast<std::size_t>(pick(1, 8000));
          const std::string bytes = versionBytes(0, version, 0, model.size(), model.size() + more);
          done = writeWhole(fd, bytes, static_cast<off_t>(model.size()), appends);
          model += bytes;
          break;
        }
        case 1: {  // cut
          model.resize(static_cast<std::size_t>(pick(0, static_cast<int>(model.size()))));
          done = ::ftruncate(fd, static_cast<off_t>(model.size())) == 0;
          break;
        }
        default:
          done = ::fsync(fd) == 0;
      }
    }
    if (done && pick(0, 1) == 0) {
      // Its time and read-only state change through the descriptor alone.
      const time_t tag = kInodeTagBase + static_cast<time_t>(inode);
      const struct timespec times[2] = {{tag, 0}, {tag, 0}};
      struct stat changed {};
      done = ::futimens(fd, times) == 0 && ::fchmod(fd, 0444) == 0 && ::fstat(fd, &changed) == 0;
      if (done && (changed.st_mtim.tv_sec != tag || !readOnly(changed))) {
        fail("removed open file of ino " + std::to_string(inode) + " after futimens and fchmod: " +
             "mtime " + std::to_string(changed.st_mtim.tv_sec) + ", mode " +
             std::to_string(changed.st_mode & 0777));
      }
      done = done && ::fchmod(fd, 0644) == 0 && ::fstat(fd, &changed) == 0;
      if (done && (changed.st_mtim.tv_sec != tag || readOnly(changed))) {
        fail("removed open file of ino " + std::to_string(inode) + " after fchmod back: mtime " +
             std::to_string(changed.st_mtim.tv_sec) + ", mode " +
             std::to_string(changed.st_mode & 0777));
      }
    }
    std::string bytes, error;
    if (!done || !readWhole(fd, bytes, error) || ::fstat(fd, &st) != 0) {
      fail("removed open file: " + (error.empty() ? std::string(std::strerror(errno)) : error));
    } else if (bytes != model || st.st_ino != inode ||
               static_cast<std::size_t>(st.st_size) != model.size() || st.st_nlink != 0) {
      fail("removed open file of ino " + std::to_string(inode) + " and " +
           std::to_string(model.size()) + " B reads " + std::to_string(bytes.size()) +
           " B (" + (bytes == model.substr(0, bytes.size()) ? "a prefix" : "other bytes") +
           "), st_ino " + std::to_string(st.st_ino) + ", st_size " + std::to_string(st.st_size) +
           ", st_nlink " + std::to_string(st.st_nlink));
    }
    ::close(fd);
  }

  void statAndList() {
    const int name = pick(0, kStableNames - 1);
    struct stat st {};
    if (::stat(path(stableName(name)).c_str(), &st) != 0) {
      return fail("stat s" + std::to_string(name) + ": " + std::strerror(errno));
    }
    const Version* version = ofInode(st.st_ino);
    if (version == nullptr || version->name != name) {
      fail("stat s" + std::to_string(name) + ": ino " + std::to_string(st.st_ino) +
           " is no version of it");
    } else if (const std::string fault = attributesFault(name, st); !fault.empty()) {
      fail("stat s" + std::to_string(name) + " shows " + fault);
    } else if (static_cast<std::uint64_t>(st.st_size) != version->finalLength() &&
               (version->mount == mount_ || version->fsynced ||
                (st.st_size != 0 && !version->hadLength(st.st_size)))) {
      fail("stat s" + std::to_string(name) + ": ino " + std::to_string(st.st_ino) + " of v" +
           std::to_string(version->version) + " (final " + std::to_string(version->finalLength()) +
           ") shows st_size " + std::to_string(st.st_size));
    }
    if (listing_ != nullptr && pick(0, 1) == 0) {
      ::closedir(listing_);
      listing_ = nullptr;
    }
    if (listing_ == nullptr) listing_ = ::opendir(folder_.c_str());
    if (listing_ == nullptr) return fail(std::string("opendir: ") + std::strerror(errno));
    // Held open between listings: the folder's changes are announced to this
    // mount while it is.
    ::rewinddir(listing_);
    int stable = 0;
    while (dirent* entry = ::readdir(listing_)) {
      stable += entry->d_name[0] == 's' ? 1 : 0;
    }
    if (stable != kStableNames) fail("the listing shows " + std::to_string(stable) + " stable names");
  }

  const int id_;
  const int mount_;
  const std::string folder_;
  const std::string log_;
  const std::string renamesLog_;
  std::mt19937_64 random_;
  const std::chrono::steady_clock::time_point end_;
  int iteration_ = 0;
  int opens_ = 0;
  int staleOpens_ = 0;
  int heldChecks_ = 0;
  int staleAttributes_ = 0;
  std::uint64_t made_ = 0;
  std::vector<Held> held_;
  DIR* listing_ = nullptr;
  std::map<std::uint64_t, Version> versions_;
  // The renames read so far, by version and by name (as recorded, once
  // each had ended); how far their log was read.
  std::map<std::uint64_t, Renamed> renamed_;
  std::vector<Renamed> renamesOf_[kStableNames];
  std::uint64_t renamesRead_ = 0;
  std::vector<std::string> failures_;
};

class ChurnWorkload : public TwoMountsFixture {
 protected:
  void SetUp() override { mountBoth(); }
};

// A worker runs in a process of its own, started afresh from this program:
// a process forked from the test, whose cluster and clients run threads,
// could find a lock (the allocator's under AddressSanitizer) held forever.
// What it is to do comes in the environment.
constexpr const char* kWorkerVariable = "VYR_CHURN_WORKER";
constexpr const char* kWorkerTest = "ChurnWorker.OneProcessOfTheWorkload";

struct WorkerTask {
  int id = 0;
  int mount = 0;
  std::uint64_t seed = 0;
  std::int64_t endNs = 0;  // on the steady clock, which every process shares
  std::string folder, log, renames, failures;

  // "id mount seed endNs" and the four paths, one line each.
  std::string encode() const {
    std::ostringstream out;
    out << id << ' ' << mount << ' ' << seed << ' ' << endNs << '\n'
        << folder << '\n' << log << '\n' << renames << '\n' << failures;
    return out.str();
  }
  static std::optional<WorkerTask> decode(const std::string& text) {
    std::istringstream in(text);
    WorkerTask task;
    in >> task.id >> task.mount >> task.seed >> task.endNs;
    in.ignore(1);
    if (!in || !std::getline(in, task.folder) || !std::getline(in, task.log) ||
        !std::getline(in, task.renames) || !std::getline(in, task.failures)) {
      return std::nullopt;
    }
    return task;
  }
};

// Starts a worker process; -1 when it cannot be started.
pid_t startWorker(const WorkerTask& task) {
  return startTestInProcess(kWorkerVariable, task.encode(), kWorkerTest);
}

TEST_F(ChurnWorkload, EveryDescriptorAndOpenSeesWhatTheModelAllows) {
  const std::uint64_t seed = environmentNumber(
      "VYR_CHURN_SEED", static_cast<std::uint64_t>(std::random_device{}()) << 16 ^
                            static_cast<std::uint64_t>(::getpid()));
  const auto seconds = static_cast<int>(environmentNumber("VYR_CHURN_SECONDS", kDefaultSeconds));
  std::printf("churn workload: seed %" PRIu64 " (VYR_CHURN_SEED), %d s\n", seed, seconds);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));

  const std::string log = (a_->directory() / "versions").string();
  const std::string renames = (a_->directory() / "renames").string();
  const std::string failuresPrefix = (a_->directory() / "failures-").string();
  ASSERT_EQ(::mkdir(a_->path("churn").c_str(), 0755), 0) << std::strerror(errno);
  {
    std::ofstream created(log, std::ios::binary);
    std::ofstream(renames, std::ios::binary);
  }
  // Every stable name starts as a fsynced version of the first mount.
  {
    for (int name = 0; name < kStableNames; ++name) {
      Version v;
      v.version = (std::uint64_t{999} << 32) | static_cast<std::uint64_t>(name + 1);
      v.name = static_cast<std::uint8_t>(name);
      v.fsynced = 1;
      v.lengths[0] = v.lengths[1] = v.lengths[2] = 1000;
      const std::string path = a_->path("churn/" + stableName(name));
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_TRUE(writeWhole(fd, versionBytes(name, v.version, 1000, 0, 1000), 0));
      ASSERT_EQ(::fsync(fd), 0);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      v.inode = st.st_ino;
      ASSERT_EQ(::close(fd), 0);
      std::ofstream(log, std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  struct stat seen {};
  ASSERT_EQ(::stat(b_->path("churn/s0").c_str(), &seen), 0) << std::strerror(errno);
  // Held open on both mounts to the end, as a file manager shows a folder:
  // each mount hears of the other's changes there all the while.
  std::unique_ptr<DIR, int (*)(DIR*)> watchedOnA(::opendir(a_->path("churn").c_str()), ::closedir);
  std::unique_ptr<DIR, int (*)(DIR*)> watchedOnB(::opendir(b_->path("churn").c_str()), ::closedir);
  ASSERT_TRUE(watchedOnA && watchedOnB) << std::strerror(errno);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> children;
  for (int mount = 0; mount < 2; ++mount) {
    for (int id = 0; id < kWorkersPerMount; ++id) {
      const std::string folder = (mount == 0 ? a_ : b_)->path("churn");
      const std::string failures =
          failuresPrefix + std::to_string(mount) + "-" + std::to_string(id);
      const std::uint64_t workerSeed = seed * 1000003 + static_cast<std::uint64_t>(mount * 16 + id);
      WorkerTask task;
      task.id = id;
      task.mount = mount;
      task.seed = workerSeed;
      task.endNs = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch())
                       .count();
      task.folder = folder;
      task.log = log;
      task.renames = renames;
      task.failures = failures;
      const pid_t child = startWorker(task);
      ASSERT_GE(child, 0) << std::strerror(errno);
      children.push_back(child);
    }
  }
  std::string failures;
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "a worker ended by signal " << WTERMSIG(status);
    EXPECT_NE(WIFEXITED(status) ? WEXITSTATUS(status) : 0, 127) << "a worker did not start";
  }
  const std::int64_t workersDoneNs = monotonicNs();
  for (int mount = 0; mount < 2; ++mount) {
    for (int id = 0; id < kWorkersPerMount; ++id) {
      std::ifstream in(failuresPrefix + std::to_string(mount) + "-" + std::to_string(id));
      failures += std::string(std::istreambuf_iterator<char>(in), {});
      std::ifstream tally(failuresPrefix + std::to_string(mount) + "-" + std::to_string(id) +
                          ".tally");
      std::printf("%s", std::string(std::istreambuf_iterator<char>(tally), {}).c_str());
    }
  }
  EXPECT_EQ(failures, "") << "seed " << seed << " (replay with VYR_CHURN_SEED=" << seed << ")";

  // Once the churn is over and written back, the cluster, both mounts and a
  // fresh look hold each stable name's last version whole.
  std::map<std::uint64_t, Version> versions;
  {
    std::ifstream in(log, std::ios::binary);
    Version entry;
    while (in.read(reinterpret_cast<char*>(&entry), sizeof entry)) versions[entry.version] = entry;
  }
  for (int name = 0; name < kStableNames; ++name) {
    SCOPED_TRACE(stableName(name));
    const auto whole = [&](const std::string& bytes, std::uint64_t inode) {
      Header header;
      if (!parseHeader(bytes, header) || versions.count(header.version) == 0) return false;
      const Version& v = versions.at(header.version);
      return v.name == name && v.inode == inode &&
             bytes == versionBytes(name, v.version, v.finalLength(), 0, v.finalLength());
    };
    std::string inCluster;
    std::uint32_t inode = 0;
    EXPECT_TRUE(eventually([&] {
      inode = cluster().metadata().find("/churn/" + stableName(name)).value_or(0);
      if (inode == 0) return false;
      const std::vector<std::uint8_t> data = cluster().fileData(inode);
      inCluster.assign(data.begin(), data.end());
      return whole(inCluster, inode);
    })) << "the cluster holds " << describe(inCluster) << " in ino " << inode;
    // The folder is watched on both mounts: each name leads to what the
    // cluster holds within a notification's lag of the last rename.
    for (MountedClient* client : {a_.get(), b_.get()}) {
      struct stat st {};
      bool same = false;
      for (;;) {
        same = ::stat(client->path("churn/" + stableName(name)).c_str(), &st) == 0 &&
               st.st_ino == inode;
        if (same || monotonicNs() > workersDoneNs + kNotificationLagNs) break;
        ::usleep(10'000);
      }
      EXPECT_TRUE(same) << "mount " << (client == a_.get() ? "A" : "B") << " stats ino "
                        << st.st_ino << " " << (monotonicNs() - workersDoneNs) / 1'000'000
                        << " ms after the last rename, the cluster holds ino " << inode;
    }
    for (MountedClient* client : {a_.get(), b_.get()}) {
      const int fd = ::open(client->path("churn/" + stableName(name)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      struct stat st {};
      std::string bytes, error;
      EXPECT_TRUE(readWhole(fd, bytes, error) && ::fstat(fd, &st) == 0) << error;
      EXPECT_TRUE(whole(bytes, st.st_ino) && bytes == inCluster)
          << "mount " << (client == a_.get() ? "A" : "B") << " reads " << describe(bytes)
          << " ino " << st.st_ino << ", the cluster holds " << describe(inCluster) << " in ino "
          << inode;
      ::close(fd);
    }
  }
}

// One worker of the churn workload, when the workload starts this program as
// one; skipped otherwise.
TEST(ChurnWorker, OneProcessOfTheWorkload) {
  const char* encoded = std::getenv(kWorkerVariable);
  if (encoded == nullptr) {
    GTEST_SKIP() << "runs only as a worker that the churn workload starts";
  }
  const std::optional<WorkerTask> task = WorkerTask::decode(encoded);
  if (!task) {
    _exit(126);
  }
  Worker worker(task->id, task->mount, task->folder, task->log, task->renames, task->seed,
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(task->endNs)));
  const std::vector<std::string> found = worker.run();
  std::ofstream out(task->failures);
  for (const std::string& line : found) out << line << "\n";
  out.close();
  std::ofstream(task->failures + ".tally") << worker.tally() << "\n";
  // The test's own fixture and output belong to the workload's process.
  _exit(found.empty() ? 0 : 1);
}

}  // namespace
