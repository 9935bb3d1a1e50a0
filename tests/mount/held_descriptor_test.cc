// What calls through a held descriptor reach once its file's name is gone:
// removed, renamed over, or its folder moved, on the holding mount or on
// another one. fchmod, futimens, ftruncate and writes through the descriptor
// change the file it was opened on, and never the file that has the name
// now, whether or not the holding mount opened the name again meanwhile, and
// whichever descriptor is closed first; fstat and read through it keep
// answering for its file, past the attribute cache time.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/mount_fixture.h"
#include "support/mounted_client/two_mounts_fixture.h"

namespace {

bool writable(mode_t mode) { return (mode & 0222) != 0; }

// What happens to the held file's name, and on which mount.
enum class Change {
  kRenamedOverHere,
  kRemovedAndMadeAgainHere,
  kRenamedOverThere,
  kRemovedAndMadeAgainThere,
  kFolderMovedThere,
};

struct Case {
  const char* name;
  Change change;
  // The holding mount opens the name again (and so meets the new file)
  // before the calls through the held descriptor.
  bool openedAgain;
  // It lists the root and the folder meanwhile, so that the master tells
  // it of the change; else it finds the change when its cached attributes
  // expire.
  bool listed;
  // The held descriptor is closed before the new name's descriptor.
  bool heldClosedFirst;
};

const Case kCases[] = {
    {"RenamedOverHere", Change::kRenamedOverHere, false, false, true},
    {"RenamedOverHereOpenedAgain", Change::kRenamedOverHere, true, false, false},
    {"RemovedAndMadeAgainHere", Change::kRemovedAndMadeAgainHere, true, false, true},
    {"RenamedOverThere", Change::kRenamedOverThere, false, false, true},
    {"RenamedOverThereListed", Change::kRenamedOverThere, false, true, false},
    {"RenamedOverThereOpenedAgain", Change::kRenamedOverThere, true, true, false},
    {"RenamedOverThereOpenedAgainUnheard", Change::kRenamedOverThere, true, false, true},
    {"RemovedAndMadeAgainThere", Change::kRemovedAndMadeAgainThere, false, false, false},
    {"RemovedAndMadeAgainThereOpenedAgain", Change::kRemovedAndMadeAgainThere, true, true, true},
    {"FolderMovedThere", Change::kFolderMovedThere, false, false, true},
    {"FolderMovedThereOpenedAgain", Change::kFolderMovedThere, true, true, false},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HeldDescriptor : public TwoMountsFixture, public testing::WithParamInterface<Case> {
 protected:
  const fake_master::Node* clusterNode(std::uint32_t inode) {
    node_ = cluster().metadata().node(inode);
    return node_ ? &*node_ : nullptr;
  }

  std::optional<fake_master::Node> node_;
};

// Held: "d/f" with 3000 B, opened for reading and writing on A. The other
// file that gets the name holds 40 B.
TEST_P(HeldDescriptor, CallsThroughItChangeItsOwnFileOnly) {
  const Case& c = GetParam();
  mountBoth({"--file-attributes-cache-timeout=1s"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(::mkdir(a_->path("d").c_str(), 0755), 0);
  std::vector<DIR*> listings;
  if (c.listed) {
    for (const char* folder : {"", "d"}) {
      listings.push_back(::opendir(a_->path(folder).c_str()));
      ASSERT_NE(listings.back(), nullptr) << std::strerror(errno);
    }
  }
  const std::string held(3000, 'h');
  const std::string other(40, 'n');
  ASSERT_EQ(writeSynced(a_->path("d/f"), held), "");
  const int fd = ::open(a_->path("d/f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  const auto heldInode = static_cast<std::uint32_t>(before.st_ino);

  switch (c.change) {
    case Change::kRenamedOverHere:
      ASSERT_EQ(writeSynced(a_->path("d/g"), other), "");
      ASSERT_EQ(::rename(a_->path("d/g").c_str(), a_->path("d/f").c_str()), 0)
          << std::strerror(errno);
      break;
    case Change::kRemovedAndMadeAgainHere:
      ASSERT_EQ(::unlink(a_->path("d/f").c_str()), 0) << std::strerror(errno);
      ASSERT_EQ(writeSynced(a_->path("d/f"), other), "");
      break;
    case Change::kRenamedOverThere:
      ASSERT_EQ(writeSynced(b_->path("d/g"), other), "");
      ASSERT_EQ(::rename(b_->path("d/g").c_str(), b_->path("d/f").c_str()), 0)
          << std::strerror(errno);
      break;
    case Change::kRemovedAndMadeAgainThere:
      ASSERT_EQ(::unlink(b_->path("d/f").c_str()), 0) << std::strerror(errno);
      ASSERT_EQ(writeSynced(b_->path("d/f"), other), "");
      break;
    case Change::kFolderMovedThere:
      ASSERT_EQ(::rename(b_->path("d").c_str(), b_->path("moved").c_str()), 0)
          << std::strerror(errno);
      ASSERT_EQ(::mkdir(b_->path("d").c_str(), 0755), 0);
      ASSERT_EQ(writeSynced(b_->path("d/f"), other), "");
      break;
  }
  if (HasFatalFailure()) return;
  const std::uint32_t otherInode = cluster().metadata().find("/d/f").value_or(0);
  ASSERT_NE(otherInode, 0u);
  ASSERT_NE(otherInode, heldInode);

  int again = -1;
  if (c.openedAgain) {
    struct stat named {};
    EXPECT_TRUE(eventually([&] {
      return ::stat(a_->path("d/f").c_str(), &named) == 0 && named.st_ino == otherInode;
    })) << "A still finds ino "
        << named.st_ino;
    again = ::open(a_->path("d/f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_TRUE(readAllFrom(again) == other) << "the name opened the held file again";
  }

  // Through the held descriptor: 5 bytes long with "HELD" at its start,
  // then read-only with times of 2008 (set after the writes, which move the
  // modification time).
  const timespec times[2] = {{1'100'000'000, 0}, {1'200'000'000, 0}};
  EXPECT_EQ(::ftruncate(fd, 5), 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, "HELD", 4, 0), 4) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::fchmod(fd, 0444), 0) << std::strerror(errno);
  EXPECT_EQ(::futimens(fd, times), 0) << std::strerror(errno);

  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_FALSE(writable(st.st_mode)) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mtime, times[1].tv_sec);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(readAllFrom(fd) == std::string("HELD") + 'h') << "the held file's bytes";
  if (const fake_master::Node* node = clusterNode(heldInode)) {
    EXPECT_FALSE(writable(node->mode)) << std::oct << node->mode;
    EXPECT_EQ(node->mtime, times[1].tv_sec);
    EXPECT_EQ(node->length, 5u);
  } else {
    ADD_FAILURE() << "the held file is gone from the cluster while it is open";
  }

  // The file that has the name now is as it was made, in the cluster and
  // through a new open on either mount.
  const fake_master::Node* node = clusterNode(otherInode);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(writable(node->mode)) << std::oct << node->mode;
  EXPECT_NE(node->mtime, times[1].tv_sec);
  EXPECT_EQ(node->length, other.size());
  EXPECT_EQ(a_->cluster().fileData(otherInode),
            std::vector<std::uint8_t>(other.begin(), other.end()));
  for (MountedClient* mount : {a_.get(), b_.get()}) {
    SCOPED_TRACE(mount == a_.get() ? "A, the holding mount" : "B");
    const int opened = ::open(mount->path("d/f").c_str(), O_RDWR | O_CLOEXEC);
    if (opened < 0) {
      ADD_FAILURE() << "open for writing: " << std::strerror(errno);
      continue;
    }
    struct stat fresh {};
    EXPECT_EQ(::fstat(opened, &fresh), 0);
    EXPECT_EQ(fresh.st_ino, otherInode);
    EXPECT_TRUE(writable(fresh.st_mode)) << std::oct << fresh.st_mode;
    EXPECT_NE(fresh.st_mtime, times[1].tv_sec);
    EXPECT_TRUE(readAllFrom(opened) == other) << "the other file's bytes";
    EXPECT_EQ(::close(opened), 0);
  }

  if (c.heldClosedFirst) {
    EXPECT_EQ(::close(fd), 0);
  }
  if (again >= 0) {
    EXPECT_EQ(::close(again), 0);
  }
  if (!c.heldClosedFirst) {
    EXPECT_EQ(::close(fd), 0);
  }
  for (DIR* listing : listings) {
    EXPECT_EQ(::closedir(listing), 0);
  }
  // Nothing that the closes wrote back or set reached the other file.
  node = clusterNode(otherInode);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(writable(node->mode)) << std::oct << node->mode;
  EXPECT_NE(node->mtime, times[1].tv_sec);
  EXPECT_EQ(a_->cluster().fileData(otherInode),
            std::vector<std::uint8_t>(other.begin(), other.end()));
  if (c.change == Change::kFolderMovedThere) {
    // The moved file kept what its descriptor set, under its new name.
    struct stat moved {};
    ASSERT_EQ(::stat(b_->path("moved/f").c_str(), &moved), 0) << std::strerror(errno);
    EXPECT_EQ(moved.st_ino, before.st_ino);
    EXPECT_FALSE(writable(moved.st_mode)) << std::oct << moved.st_mode;
    EXPECT_EQ(moved.st_mtime, times[1].tv_sec);
    EXPECT_EQ(readAll(b_->path("moved/f")), std::string("HELD") + 'h');
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldDescriptor, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A holds "d/f" open and lists "d" (so the master tells it of the folder's
// changes); B holds it open too, and removes the file or renames another
// over it. Through A's descriptor the file stays readable, writable and
// stat-able, with a link count of 0 from when A hears of the change (not
// when its cached attributes expire, 30 s here), and with its own length and
// data: those that B's descriptor gave it since too.
class HeldWhileAnotherMountChanges : public TwoMountsFixture,
                                     public testing::WithParamInterface<bool> {};

TEST_P(HeldWhileAnotherMountChanges, ItsFileStaysReadableAndStatable) {
  const bool renamedOver = GetParam();
  mountBoth();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(::mkdir(a_->path("d").c_str(), 0755), 0);
  const std::string held(7000, 'h');
  ASSERT_EQ(writeSynced(a_->path("d/f"), held), "");
  DIR* listed = ::opendir(a_->path("d").c_str());
  ASSERT_NE(listed, nullptr) << std::strerror(errno);
  const int fd = ::open(a_->path("d/f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "W", 1), 1);
  ASSERT_EQ(::fsync(fd), 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  const int other = ::open(b_->path("d/f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);

  if (renamedOver) {
    ASSERT_EQ(writeSynced(b_->path("d/g"), "other"), "");
    ASSERT_EQ(::rename(b_->path("d/g").c_str(), b_->path("d/f").c_str()), 0)
        << std::strerror(errno);
  } else {
    ASSERT_EQ(::unlink(b_->path("d/f").c_str()), 0) << std::strerror(errno);
  }
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return ::fstat(fd, &st) == 0 && st.st_nlink == 0; },
                         std::chrono::seconds(10)))
      << "fstat: " << std::strerror(errno) << ", links " << st.st_nlink;
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_size, static_cast<off_t>(held.size()));
  EXPECT_EQ(st.st_mtime, before.st_mtime);

  // B appends through its descriptor; A's own write then has A's kernel ask
  // for the attributes again, which are the file's.
  const std::string appended(1000, 'b');
  ASSERT_EQ(::pwrite(other, appended.data(), appended.size(), static_cast<off_t>(held.size())),
            static_cast<ssize_t>(appended.size()))
      << std::strerror(errno);
  ASSERT_EQ(::fsync(other), 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, "+", 1, 1), 1) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(held.size() + appended.size()));
  const std::string content = "W+" + held.substr(2) + appended;
  EXPECT_TRUE(readAllFrom(fd) == content) << "the held file's bytes through A";
  EXPECT_EQ(::pwrite(fd, "E", 1, static_cast<off_t>(content.size())), 1) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, static_cast<off_t>(content.size() + 1));
  EXPECT_TRUE(readAllFrom(fd) == content + "E") << "the held file's bytes through A";
  EXPECT_EQ(::close(other), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::closedir(listed), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, HeldWhileAnotherMountChanges, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "RenamedOver" : "Removed";
                         });

// B moves the folder of a file that A holds open: the file keeps its name in
// the moved folder, so A's descriptor shows it linked (1) once A finds the
// old path gone, after its cached attributes expired (1 s here); the folder
// is what lost its name on A.
class HeldInAFolderMovedElsewhere : public TwoMountsFixture {};

TEST_F(HeldInAFolderMovedElsewhere, KeepsALinkCountOfOne) {
  mountBoth({"--file-attributes-cache-timeout=1s"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(::mkdir(a_->path("d").c_str(), 0755), 0);
  ASSERT_EQ(writeSynced(a_->path("d/f"), "held"), "");
  const int fd = ::open(a_->path("d/f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  ASSERT_EQ(::rename(b_->path("d").c_str(), b_->path("e").c_str()), 0) << std::strerror(errno);

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_size, 4);
  struct stat folder {};
  EXPECT_NE(::stat(a_->path("d").c_str(), &folder), 0);
  ASSERT_EQ(::stat(a_->path("e/f").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(::pwrite(fd, "HELD", 4, 0), 4);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(readAll(b_->path("e/f")), "HELD");
}

// One mount, two processes: this one holds "d/a" open, writes through it and
// calls fstat, and changes, stats and opens the file by name, while another
// renames it to "d/b" and back for a few seconds. A rename on this mount is
// never a removal: whichever name the file has, its descriptors and its
// names show a link count of 1, during the renames and after them, and it
// holds the last write.
class HeldWhileRenamedHere : public MountFixture {};

TEST_F(HeldWhileRenamedHere, KeepsItsLinkCountAndItsLastWrite) {
  ASSERT_EQ(::mkdir(client_->path("d").c_str(), 0755), 0);
  const std::string names[2] = {client_->path("d/a"), client_->path("d/b")};
  ASSERT_EQ(writeSynced(names[0], std::string(4096, '.')), "");
  const int fd = ::open(names[0].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);

  // The renamer makes only system calls: the test process has threads.
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += 3;
  const pid_t renamer = ::fork();
  ASSERT_GE(renamer, 0) << std::strerror(errno);
  if (renamer == 0) {
    for (;;) {
      if (::rename(names[0].c_str(), names[1].c_str()) != 0) ::_exit(1);
      if (::rename(names[1].c_str(), names[0].c_str()) != 0) ::_exit(2);
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) {
        ::_exit(0);
      }
    }
  }

  // Calls by name may meet the name gone (ENOENT): it is under the other
  // one for a moment. Anything else, and any link count but 1, is counted.
  int unlinked = 0, otherFile = 0, failed = 0, calls = 0;
  std::string firstFailure;
  const auto fault = [&](int& counter, const std::string& what) {
    if (counter++ == 0 && firstFailure.empty()) firstFailure = what;
  };
  const auto byName = [&](const char* call, int result) {
    if (result != 0 && errno != ENOENT) {
      fault(failed, std::string(call) + ": " + std::strerror(errno));
    }
  };
  const auto linked = [&](const char* how, const struct stat& st) {
    if (st.st_ino != before.st_ino) fault(otherFile, std::string(how) + " found another file");
    if (st.st_nlink != 1) {
      fault(unlinked, std::string(how) + " showed " + std::to_string(st.st_nlink) + " links");
    }
  };
  std::uint64_t written = 0;
  int status = 0;
  while (::waitpid(renamer, &status, WNOHANG) == 0) {
    ++calls;
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%015llu", static_cast<unsigned long long>(++written));
    if (::pwrite(fd, stamp, 15, 0) != 15)
      fault(failed, std::string("pwrite: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      fault(failed, std::string("fstat: ") + std::strerror(errno));
    } else {
      linked("fstat", st);
    }
    const std::string& name = names[written % 2];
    const timespec times[2] = {{1'100'000'000, 0}, {1'200'000'000, 0}};
    switch (written % 5) {
      case 0:
        byName("chmod", ::chmod(name.c_str(), 0755));
        break;
      case 1:
        byName("utimes", ::utimensat(AT_FDCWD, name.c_str(), times, 0));
        break;
      case 2:
        byName("truncate", ::truncate(name.c_str(), 4096));
        break;
      case 3:
        if (::stat(name.c_str(), &st) == 0) {
          linked("stat", st);
        } else {
          byName("stat", -1);
        }
        break;
      case 4:
        if (const int opened = ::open(name.c_str(), O_RDONLY | O_CLOEXEC); opened >= 0) {
          if (::fstat(opened, &st) == 0) linked("a fresh open's fstat", st);
          ::close(opened);
        } else {
          byName("open", -1);
        }
        break;
    }
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the renamer failed: " << status;
  EXPECT_EQ(unlinked, 0) << "in " << calls << " rounds; the first: " << firstFailure;
  EXPECT_EQ(otherFile, 0) << "in " << calls << " rounds; the first: " << firstFailure;
  EXPECT_EQ(failed, 0) << "in " << calls << " rounds; the first: " << firstFailure;

  // Renamed back to "d/a" at the end: the descriptor and the name show the
  // file linked, before the descriptor's close and after it.
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::stat(names[0].c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(::close(fd), 0);
  ASSERT_EQ(::stat(names[0].c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_nlink, 1u);
  char last[16];
  std::snprintf(last, sizeof last, "%015llu", static_cast<unsigned long long>(written));
  EXPECT_EQ(readAll(names[0]).substr(0, 15), last);
}

}  // namespace
