// The FUSE backend mounted for real over the in-memory volume: what the
// kernel's requests become, and how sessions start and end.

#include "kit/fuse_kit_backend.h"

#define FUSE_USE_VERSION 314

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "core/captured_log.h"
#include "core/stats_registry.h"
#include "kit_fuse/memory_volume.h"
#include "support/another_user.h"
#include "support/child_process.h"
#include "support/errno_of.h"
#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounts_table.h"
#include "support/random_bytes.h"
#include "support/record_locks.h"
#include "support/temp_dir.h"

namespace {

using vyr_test::MemoryVolume;

// Why FUSE cannot be mounted here, or empty when it can: the device must
// open and the plain library must mount and unmount an empty file system.
std::string fuseUnusableReason() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  }
  ::close(fd);
  TempDir dir;
  std::filesystem::create_directory(dir.path("probe"));
  char program[] = "probe";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fuse_lowlevel_ops ops{};
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (session == nullptr) {
    return "a FUSE session cannot be created";
  }
  int mounted = fuse_session_mount(session, dir.path("probe").c_str());
  if (mounted == 0) {
    fuse_session_unmount(session);
  }
  fuse_session_destroy(session);
  return mounted == 0 ? "" : "FUSE file systems cannot be mounted here";
}

const std::string& unusableReason() {
  static const std::string reason = fuseUnusableReason();
  return reason;
}

// A descriptor closed at the end of its scope, also when an assertion ends
// the test early: the mount is only deleted once nothing is open on it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  operator int() const { return fd_; }
  void close() { reset(-1); }
  // The descriptor, no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// A kit over the FUSE backend, mounted on a fresh directory with the memory
// volume's events.
class FuseKit : public testing::Test {
 protected:
  void SetUp() override {
    if (!unusableReason().empty()) {
      GTEST_SKIP() << unusableReason();
    }
    std::filesystem::create_directory(dir_.path("mnt"));
    mountPath_ = std::filesystem::canonical(dir_.path("mnt")).string();
    auto backend = std::make_unique<FuseKitBackend>();
    backend_ = backend.get();
    kit_ = std::make_unique<CBFSConnect>(std::move(backend));
    kit_->Initialize(kProductName);
    kit_->setFileSystemName("VYR");
    kit_->setSectorSize(512);
    kit_->setMetadataCacheTimeout(cacheMicroseconds_);
    kit_->setEvents(volume_.events(rangeLocks_));
    kit_->createStorage();
    kit_->mountMedia(60000);
    kit_->addMountingPoint(toWide(mountPath_ + ";VYR-127.0.0.1;VYR"), 0x10040001);
    watchdog_ = std::thread([this] { watch(); });
  }

  void TearDown() override {
    if (kit_) {
      while (kit_->mountingPointCount() > 0) {
        kit_->deleteMountingPoint(0);
      }
      // The loop of a detached mount ends a moment after the kernel let go
      // of it; under load or a sanitizer that moment may outlast the
      // backend's own wait, so the unmount is tried again meanwhile.
      EXPECT_TRUE(eventually([&] {
        try {
          kit_->unmountMedia(false);
          return true;
        } catch (const ECBFSConnectError&) {
          return false;
        }
      }));
      kit_->deleteStorage(false);
      kit_.reset();
    }
    if (watchdog_.joinable()) {
      {
        MutexLock lock(watchMutex_);
        finished_ = true;
      }
      watched_.notify_all();
      watchdog_.join();
    }
  }

  // A test that waits on its own mount would wait for ever, and a process
  // that ends with a file open on it cannot exit: after a minute the
  // connection is aborted, which fails every waiting request.
  void watch() EXCLUDES(watchMutex_) {
    MutexLock lock(watchMutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished_) {
      if (watched_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        ADD_FAILURE() << "The test hung on its mount; aborting the connection";
        ::umount2(mountPath_.c_str(), MNT_FORCE);
        ::umount2(mountPath_.c_str(), MNT_DETACH);
        return;
      }
    }
  }

  std::string at(const std::string& name) const { return mountPath_ + "/" + name; }

  TempDir dir_;
  std::string mountPath_;
  // Whether the volume handles the byte-range lock events.
  bool rangeLocks_ = false;
  // How long the kernel may keep names and attributes.
  std::int64_t cacheMicroseconds_ = 0;
  MemoryVolume volume_;
  FuseKitBackend* backend_ = nullptr;
  std::unique_ptr<CBFSConnect> kit_;
  std::thread watchdog_;
  Mutex watchMutex_;
  std::condition_variable watched_;
  bool finished_ GUARDED_BY(watchMutex_) = false;
};

TEST(FuseKitBackendTable, OpenFlagsBecomeAccessAndAttributeFlags) {
  struct Case {
    int flags;
    std::uint32_t access;
    std::uint32_t attributes;
  } cases[] = {
      {O_RDONLY, 0x120089, 0},
      {O_WRONLY, 0x120116, 0},
      {O_RDWR, 0x12019F, 0},
      {O_RDONLY | O_DIRECT, 0x120089, 0x20000000},
      {O_WRONLY | O_SYNC, 0x120116, 0x80000000},
      {O_RDWR | O_DSYNC | O_DIRECT, 0x12019F, 0xA0000000},
      {O_RDWR | O_APPEND | O_NOATIME, 0x12019F, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FuseKitBackend::accessOf(c.flags), c.access) << c.flags;
    EXPECT_EQ(FuseKitBackend::attributeFlagsOf(c.flags), c.attributes) << c.flags;
  }
}

TEST(FuseKitBackendMountingPoint, MalformedPointsAndMissingDirectoriesAreRefused) {
  TempDir dir;
  std::string file = dir.write("file", "x");
  auto backend = std::make_unique<FuseKitBackend>();
  CBFSConnect kit(std::move(backend));
  kit.setEvents(MemoryVolume().events());
  kit.createStorage();
  kit.mountMedia(1000);
  struct Case {
    std::string point;
    int code;
    std::string text;
  } cases[] = {
      {dir.path("x"), EINVAL,
       "Invalid mounting point '" + dir.path("x") + "': expected mount point;server;volume"},
      {";server;volume", EINVAL,
       "Invalid mounting point ';server;volume': expected mount point;server;volume"},
      {dir.path("x") + ";a;b;c", EINVAL,
       "Invalid mounting point '" + dir.path("x") + ";a;b;c': expected mount point;server;volume"},
      {dir.path("missing") + ";s;v", ENOENT,
       "Mount point " + dir.path("missing") + ": No such file or directory"},
      {file + ";s;v", ENOTDIR, "Mount point " + file + ": Not a directory"},
  };
  for (const Case& c : cases) {
    try {
      kit.addMountingPoint(toWide(c.point), 0);
      ADD_FAILURE() << c.point << " was accepted";
    } catch (const ECBFSConnectError& e) {
      EXPECT_EQ(e.code(), c.code) << c.point;
      EXPECT_EQ(e.message(), c.text);
    }
  }
  EXPECT_EQ(kit.mountingPointCount(), 0);
  kit.unmountMedia(false);
  kit.deleteStorage(false);
}

TEST_F(FuseKit, MountShowsSourceAndSubtypeAndDeleteUnmounts) {
  std::string line = mountsLineOf(mountPath_);
  EXPECT_EQ(line.rfind("VYR-127.0.0.1:VYR " + mountPath_ + " fuse.VYR ", 0), 0u) << line;
  EXPECT_NE(line.find("max_read=1048576"), std::string::npos) << line;
  EXPECT_EQ(line.find("allow_other"), std::string::npos) << line;
  EXPECT_EQ(kit_->mountingPointCount(), 1);
  // The root answers once the session has started; mount came first.
  struct stat st {};
  ASSERT_EQ(::stat(mountPath_.c_str(), &st), 0);
  EXPECT_EQ(volume_.logOf("").at(0), "OnMount");

  // A second mount on the same directory is refused.
  try {
    kit_->addMountingPoint(toWide(mountPath_ + ";a;b"), 0);
    ADD_FAILURE() << "mounted twice";
  } catch (const ECBFSConnectError& e) {
    EXPECT_EQ(e.code(), EBUSY);
  }

  // Deleting the mounting point detaches it without waiting; the unmount of
  // the media reaps the session once it has let go.
  kit_->deleteMountingPoint(0);
  EXPECT_EQ(kit_->mountingPointCount(), 0);
  EXPECT_EQ(mountsLineOf(mountPath_), "");
  kit_->unmountMedia(false);
  EXPECT_EQ(volume_.logOf("OnUnmount").size(), 1u);
  // The directory is the plain directory again.
  EXPECT_TRUE(std::filesystem::is_empty(mountPath_));
}

TEST_F(FuseKit, FusermountEndsTheSession) {
  struct stat st {};
  ASSERT_EQ(::stat(mountPath_.c_str(), &st), 0);
  ASSERT_EQ(std::system(("fusermount3 -u " + mountPath_).c_str()), 0);
  ASSERT_TRUE(eventually([&] { return kit_->mountingPointCount() == 0; }));
  EXPECT_EQ(mountsLineOf(mountPath_), "");
  // Deleting a point that went from outside is refused; the tear-down reaps
  // the session.
  try {
    backend_->deleteMountingPoint(0);
    ADD_FAILURE() << "deleted an ended session";
  } catch (const ECBFSConnectError& e) {
    EXPECT_EQ(e.code(), EINVAL);
  }
  kit_->unmountMedia(false);
  EXPECT_EQ(volume_.logOf("OnUnmount").size(), 1u);
  kit_->deleteStorage(false);
  EXPECT_FALSE(kit_->storageExists());
}

TEST_F(FuseKit, UnmountWithoutForceIsRefusedWhileMountedAndForceEndsTheSession) {
  try {
    kit_->unmountMedia(false);
    ADD_FAILURE() << "unmounted while mounted";
  } catch (const ECBFSConnectError& e) {
    EXPECT_EQ(e.code(), EBUSY);
  }
  EXPECT_EQ(kit_->mountingPointCount(), 1);
  kit_->unmountMedia(true);
  EXPECT_EQ(kit_->mountingPointCount(), 0);
  EXPECT_EQ(mountsLineOf(mountPath_), "");
}

TEST_F(FuseKit, AnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  volume_.addFile(u"\\f", "x");
  EXPECT_EQ(statErrnoAsNobody(mountPath_ + "/f"), EACCES);
}

TEST_F(FuseKit, GetattrReportsTheVolumesInformation) {
  volume_.addDirectory(u"\\dir");
  volume_.addFile(u"\\dir\\file", std::string(1000, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat(at("dir/file").c_str(), &st), 0);
  auto node = volume_.node(u"\\dir\\file");
  EXPECT_EQ(st.st_ino, static_cast<ino_t>(node->fileId));
  EXPECT_EQ(st.st_mode, S_IFREG | 0755u);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(st.st_blocks, 2);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
  EXPECT_EQ(st.st_mtim.tv_sec, 0);

  ASSERT_EQ(::stat(at("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);

  EXPECT_EQ(errnoOf(::stat(at("dir/missing").c_str(), &st)), ENOENT);
  // A name with "\" would name another path in the cluster.
  EXPECT_EQ(errnoOf(::stat(at("dir\\file").c_str(), &st)), EINVAL);
  // Failures of names the kernel has not seen yet (for a name it knows, a
  // failed look-up only makes it look the name up afresh).
  volume_.addFile(u"\\fresh", "x");
  volume_.failNext("OnGetFileInfo", EACCES);
  EXPECT_EQ(errnoOf(::stat(at("fresh").c_str(), &st)), EACCES);
  volume_.failNext("OnGetFileInfo", EIO);
  EXPECT_EQ(errnoOf(::stat(at("fresh").c_str(), &st)), EIO);
  EXPECT_EQ(errnoOf(::stat(at("fresh").c_str(), &st)), 0);
  // Look-ups come without a handle.
  for (const std::string& line : volume_.logOf("OnGetFileInfo \\dir\\file")) {
    EXPECT_NE(line.find(" cur=- pid=" + std::to_string(::getpid())), std::string::npos) << line;
  }
}

// What a program sees when the volume fails with one of the cluster's
// statuses: its errno, through the look-up of a name the kernel has not seen
// yet. EIO where nothing closer fits. The kernel looks a name up once more
// after ESTALE, so a stale handle shows at a read, which it does not repeat.
TEST_F(FuseKit, EachStatusOfAFailureReachesTheProgramAsItsErrno) {
  const std::pair<VyrStatus, int> statuses[] = {
      {VyrStatus::kOperationNotPermitted, EPERM},
      {VyrStatus::kNotADirectory, ENOTDIR},
      {VyrStatus::kNoSuchFileOrDirectory, ENOENT},
      {VyrStatus::kPermissionDenied, EACCES},
      {VyrStatus::kFileExists, EEXIST},
      {VyrStatus::kInvalidArgument, EINVAL},
      {VyrStatus::kDirectoryNotEmpty, ENOTEMPTY},
      {VyrStatus::kNoSpaceLeft, ENOSPC},
      {VyrStatus::kReadOnlyFileSystem, EROFS},
      {VyrStatus::kQuotaExceeded, EDQUOT},
      {VyrStatus::kAttributeNotFound, ENODATA},
      {VyrStatus::kTimeout, ETIMEDOUT},
      {VyrStatus::kTooManySymbolicLinks, ELOOP},
      {VyrStatus::kNameTooLong, ENAMETOOLONG},
      {VyrStatus::kIsADirectory, EISDIR},
      {VyrStatus::kWouldBlock, EAGAIN},
      {VyrStatus::kFunctionNotImplemented, EOPNOTSUPP},
      {VyrStatus::kSharingViolation, EBUSY},
      {VyrStatus::kFileTooLarge, EFBIG},
      {VyrStatus::kCrossDeviceLink, EXDEV},
      {VyrStatus::kNoDisksForChunk, ENOSPC},
      {VyrStatus::kChunkLost, EIO},
      {VyrStatus::kIoError, EIO},
      {VyrStatus::kCrcError, EIO},
      {VyrStatus::kUnknownStatus, EIO},
      {static_cast<VyrStatus>(200), EIO},
  };
  int fresh = 0;
  // Fails the look-up of a new name as `fail` says; the errno of its stat.
  auto statFailedBy = [&](const std::function<void()>& fail) {
    const std::string name = "fresh-" + std::to_string(++fresh);
    volume_.addFile(toWide("\\" + name), "x");
    fail();
    struct stat st {};
    return errnoOf(::stat(at(name).c_str(), &st));
  };
  for (const auto& [status, expected] : statuses) {
    const VyrStatus failure = status;
    EXPECT_EQ(statFailedBy([&] { volume_.failNextWithStatus("OnGetFileInfo", failure); }), expected)
        << "status " << static_cast<int>(status) << " " << statusText(status);
  }

  volume_.addFile(u"\\stale", "x");
  Fd fd(::open(at("stale").c_str(), O_RDONLY | O_DIRECT));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  volume_.failNextWithStatus("OnReadFile", VyrStatus::kStaleFileHandle);
  std::vector<char> buffer(4096);
  EXPECT_EQ(errnoOf(::pread(fd, buffer.data(), buffer.size(), 0)), ESTALE);
}

TEST_F(FuseKit, AControlFileGetsAnIdAndReadsPastItsReportedSize) {
  volume_.addControlFile(u"\\.-stats", "statistics text");
  struct stat st {};
  ASSERT_EQ(::stat(at(".-stats").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(st.st_ino, 0u);
  struct stat again {};
  ASSERT_EQ(::stat(at(".-stats").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(readAll(at(".-stats")), "statistics text");
}

TEST_F(FuseKit, StatfsReportsTheVolumeSizeInSectors) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mountPath_.c_str(), &st), 0);
  EXPECT_EQ(st.f_frsize, 512u);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_blocks, 2147483648u);
  EXPECT_EQ(st.f_bavail, 536870912u);
  EXPECT_EQ(st.f_namemax, 255u);
  volume_.failNext("OnGetVolumeSize", ETIMEDOUT);
  EXPECT_EQ(errnoOf(::statvfs(mountPath_.c_str(), &st)), ETIMEDOUT);
}

TEST_F(FuseKit, ListingOpensEnumeratesAndCloses) {
  volume_.addDirectory(u"\\dir");
  volume_.addFile(u"\\dir\\b", "bb");
  volume_.addDirectory(u"\\dir\\a");
  volume_.addControlFile(u"\\.-stats", "x");
  volume_.clearLog();

  DIR* listing = ::opendir(at("dir").c_str());
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  std::map<std::string, ino_t> inodes;
  while (dirent* entry = ::readdir(listing)) {
    names.push_back(entry->d_name);
    inodes[entry->d_name] = entry->d_ino;
  }
  ::closedir(listing);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));
  EXPECT_EQ(inodes["b"], static_cast<ino_t>(volume_.node(u"\\dir\\b")->fileId));

  std::string pid = std::to_string(::getpid());
  std::vector<std::string> opens = volume_.logOf("OnOpenFile");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0],
            "OnOpenFile \\dir access=0x1 attr=0x10 share=7 disp=1 orig=0x1 file=1 hid=1 "
            "cur=1 pid=" +
                pid);
  std::vector<std::string> enumeration = volume_.logOf("OnEnumerateDirectory");
  ASSERT_EQ(enumeration.size(), 5u);
  EXPECT_EQ(enumeration[0], "OnEnumerateDirectory \\dir mask=* index=0 restart=0 cur=1 pid=" + pid);
  EXPECT_EQ(enumeration[4], "OnEnumerateDirectory \\dir mask=* index=4 restart=0 cur=1 pid=" + pid);
  // The kernel sends the release after closedir has returned.
  ASSERT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  EXPECT_EQ(volume_.logOf("OnCloseDirectoryEnumeration"),
            std::vector<std::string>{"OnCloseDirectoryEnumeration \\dir"});
  auto tail = volume_.log();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2].rfind("OnCleanupFile \\dir file=1 hid=1 cur=1", 0), 0u);
  EXPECT_EQ(tail.back().rfind("OnCloseFile \\dir file=1 hid=1 cur=1", 0), 0u);

  // A failing listing fails the read of the directory.
  volume_.failNext("OnEnumerateDirectory", EACCES);
  listing = ::opendir(at("dir").c_str());
  ASSERT_NE(listing, nullptr);
  errno = 0;
  EXPECT_EQ(::readdir(listing), nullptr);
  EXPECT_EQ(errno, EACCES);
  ::closedir(listing);
  volume_.failNext("OnOpenFile", EACCES);
  EXPECT_EQ(::opendir(at("dir").c_str()), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(FuseKit, MkdirCreatesAndClosesAHandle) {
  ASSERT_EQ(::mkdir(at("new").c_str(), 0777), 0);
  EXPECT_TRUE(volume_.node(u"\\new")->directory);
  std::string pid = std::to_string(::getpid());
  // A handle that may do nothing: one that may list would be checked first.
  EXPECT_EQ(volume_.logOf("OnCreateFile"),
            std::vector<std::string>{"OnCreateFile \\new access=0x0 attr=0x10 share=7 disp=2 "
                                     "orig=0x0 file=1 hid=1 cur=1 pid=" +
                                     pid});
  // Nothing saw the handle: it is only closed.
  EXPECT_EQ(volume_.logOf("OnCleanupFile").size(), 0u);
  EXPECT_EQ(volume_.logOf("OnCloseFile").size(), 1u);
  EXPECT_EQ(volume_.openFileObjects(), 0);
  EXPECT_EQ(errnoOf(::mkdir(at("new").c_str(), 0777)), EEXIST);
  EXPECT_EQ(errnoOf(::mkdir(at("missing/new").c_str(), 0777)), ENOENT);
}

TEST_F(FuseKit, OpenFlagsBecomeAccessMasksAndFlags) {
  volume_.addFile(u"\\f", "data");
  struct Case {
    int flags;
    std::string expected;
  } cases[] = {
      {O_RDONLY, "access=0x120089 attr=0x0 share=7 disp=1 orig=0x120089"},
      {O_WRONLY, "access=0x120116 attr=0x0 share=7 disp=1 orig=0x120116"},
      {O_RDWR, "access=0x12019f attr=0x0 share=7 disp=1 orig=0x12019f"},
      {O_RDONLY | O_DIRECT, "access=0x120089 attr=0x20000000 share=7 disp=1 orig=0x120089"},
      {O_WRONLY | O_SYNC, "access=0x120116 attr=0x80000000 share=7 disp=1 orig=0x120116"},
      {O_RDWR | O_DSYNC, "access=0x12019f attr=0x80000000 share=7 disp=1 orig=0x12019f"},
  };
  for (const Case& c : cases) {
    volume_.clearLog();
    Fd fd(::open(at("f").c_str(), c.flags));
    ASSERT_GE(fd, 0) << c.flags << ": " << std::strerror(errno);
    fd.close();
    std::vector<std::string> opens = volume_.logOf("OnOpenFile");
    ASSERT_EQ(opens.size(), 1u) << c.flags;
    EXPECT_EQ(opens[0].rfind("OnOpenFile \\f " + c.expected + " ", 0), 0u) << opens[0];
  }
  volume_.failNext("OnOpenFile", EBUSY);
  EXPECT_EQ(errnoOf(::open(at("f").c_str(), O_RDONLY)), EBUSY);
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
}

TEST_F(FuseKit, CreateMapsTheAccessAndFallsBackToOpenWithoutExcl) {
  Fd fd(::open(at("new").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  fd.close();
  std::vector<std::string> creates = volume_.logOf("OnCreateFile");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].rfind("OnCreateFile \\new access=0x120116 attr=0x80 share=7 disp=2 "
                             "orig=0x120116 ",
                             0),
            0u)
      << creates[0];
  EXPECT_FALSE(volume_.node(u"\\new")->directory);
  EXPECT_EQ(errnoOf(::open(at("new").c_str(), O_CREAT | O_RDWR | O_EXCL, 0644)), EEXIST);

  // The name appears between the kernel's look-up and the create.
  volume_.addFile(u"\\raced", "x");
  volume_.hideFromLookup(u"\\raced");
  volume_.clearLog();
  fd.reset(::open(at("raced").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  fd.close();
  EXPECT_EQ(volume_.logOf("OnCreateFile").size(), 0u);  // refused with 80, not logged
  std::vector<std::string> opens = volume_.logOf("OnOpenFile");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].rfind("OnOpenFile \\raced access=0x12019f attr=0x0 share=7 disp=1 ", 0), 0u)
      << opens[0];
  EXPECT_EQ(errnoOf(::open(at("raced").c_str(), O_CREAT | O_RDWR | O_EXCL, 0644)), EEXIST);
}

TEST_F(FuseKit, HandlesOfOneNameShareOneFileObject) {
  volume_.addFile(u"\\f", "data");
  Fd first(::open(at("f").c_str(), O_RDONLY));
  Fd second(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  EXPECT_EQ(volume_.openFileObjects(), 1);
  std::vector<std::string> opens = volume_.logOf("OnOpenFile");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_NE(opens[0].find(" file=1 hid=1 "), std::string::npos) << opens[0];
  EXPECT_NE(opens[1].find(" file=1 hid=2 "), std::string::npos) << opens[1];
  first.close();
  second.close();
  ASSERT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  // The last close freed the object: the next open starts afresh.
  Fd third(::open(at("f").c_str(), O_RDONLY));
  ASSERT_GE(third.get(), 0);
  EXPECT_NE(volume_.logOf("OnOpenFile").back().find(" file=2 hid=3 "), std::string::npos);
}

TEST_F(FuseKit, DataGoesThroughInRequestsOfUpToOneMebibyte) {
  volume_.addFile(u"\\big", "");
  const std::vector<std::uint8_t> bytes = randomBytes(3 * 1024 * 1024 + 512 * 1024, 7);
  const std::string data(bytes.begin(), bytes.end());
  Fd fd(::open(at("big").c_str(), O_WRONLY));
  ASSERT_GE(fd, 0);
  for (std::size_t done = 0; done < data.size();) {
    ssize_t written =
        ::write(fd, data.data() + done, std::min<std::size_t>(2 << 20, data.size() - done));
    ASSERT_GT(written, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(written);
  }
  ASSERT_EQ(::fsync(fd), 0);
  fd.close();
  EXPECT_EQ(volume_.node(u"\\big")->data, data);
  EXPECT_EQ(volume_.largestWrite(), 1u << 20);
  EXPECT_EQ(readAll(at("big")), data);

  // Every write and the flush name their own handle as the current one.
  std::string pid = std::to_string(::getpid());
  for (const std::string& line : volume_.logOf("OnWriteFile")) {
    EXPECT_NE(line.find(" cur=1 pid=" + pid), std::string::npos) << line;
  }
  EXPECT_EQ(volume_.logOf("OnFlushFile"),
            std::vector<std::string>{"OnFlushFile \\big cur=1 pid=" + pid});

  volume_.failNext("OnReadFile", ETIMEDOUT);
  fd.reset(::open(at("big").c_str(), O_RDONLY | O_DIRECT));
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(4096);
  EXPECT_EQ(errnoOf(static_cast<int>(::pread(fd, buffer.data(), buffer.size(), 0))), ETIMEDOUT);
  fd.close();
  volume_.failNext("OnWriteFile", ENOSPC);
  fd.reset(::open(at("big").c_str(), O_WRONLY | O_DIRECT));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(errnoOf(static_cast<int>(::pwrite(fd, buffer.data(), buffer.size(), 0))), ENOSPC);
  fd.close();
}

// The kernel reads ahead in requests of its read-ahead window, 128 KiB
// unless the mount raises it: a sequential read through the page cache
// comes in requests far larger than that (each still fitting a spliced
// reply), so that a mebibyte costs about one request instead of eight.
TEST_F(FuseKit, ASequentialReadComesInRequestsLargerThanTheKernelsDefaultWindow) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may raise a mount's read-ahead";
  }
  const std::vector<std::uint8_t> bytes = randomBytes(8 * 1024 * 1024, 11);
  volume_.addFile(u"\\seq", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(readAll(at("seq")), std::string(bytes.begin(), bytes.end()));
  EXPECT_GT(volume_.largestRead(), 128u * 1024);
  EXPECT_LE(volume_.largestRead(), 1u << 20);
}

// Bytes that a read hands over by reference stay the reply's only until it
// has gone to the kernel: they are let go of then, on the request's thread,
// not when that thread sends its next spliced reply or ends (libfuse
// cancels its threads when the session ends, after which nothing that the
// block pools' users share may depend on what the thread still runs).
TEST_F(FuseKit, BytesLentToASplicedReplyAreLetGoOfOnceItIsSent) {
  const std::vector<std::uint8_t> random = randomBytes(16 * 4096, 5);
  auto bytes = std::make_shared<const std::string>(random.begin(), random.end());
  volume_.addFile(u"\\lent", *bytes);
  const std::weak_ptr<const std::string> lent = bytes;
  volume_.lendNextRead(std::move(bytes));
  Counter& byReference = StatsRegistry::instance().getCounter("FuseKit.read-blocks.by-reference");
  const std::int64_t before = byReference.value();

  Fd fd(::open(at("lent").c_str(), O_RDONLY | O_DIRECT));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  void* memory = nullptr;
  ASSERT_EQ(::posix_memalign(&memory, 4096, random.size()), 0);
  std::unique_ptr<void, decltype(&std::free)> buffer(memory, &std::free);
  ASSERT_EQ(::pread(fd, buffer.get(), random.size(), 0), static_cast<ssize_t>(random.size()));
  EXPECT_EQ(std::memcmp(buffer.get(), random.data(), random.size()), 0);
  if (byReference.value() == before) {
    GTEST_SKIP() << "the kernel takes no spliced replies";
  }
  EXPECT_TRUE(eventually([&] { return lent.expired(); }))
      << "the bytes are still held after their reply went";
}

TEST_F(FuseKit, ReleaseCleansUpAndClosesTheHandle) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  volume_.clearLog();
  fd.close();
  ASSERT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  std::vector<std::string> log = volume_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("OnCleanupFile \\f file=1 hid=1 cur=1 ", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("OnCloseFile \\f file=1 hid=1 cur=1 ", 0), 0u) << log[1];
}

// close(2) is the handle's cleanup, at every close of a descriptor of the
// handle, and fails as the cleanup does; the release then only closes. fsync
// flushes with the request's own handle.
TEST_F(FuseKit, EachCloseCleansUpAndFailsAsTheCleanupDoes) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDONLY));
  ASSERT_GE(fd, 0);
  const int copy = ::dup(fd);
  ASSERT_GE(copy, 0);
  volume_.clearLog();
  ASSERT_EQ(::fsync(fd), 0);
  volume_.failNext("OnCleanupFile", ENOSPC);  // disk full
  errno = 0;
  EXPECT_EQ(::close(copy), -1);
  EXPECT_EQ(errno, ENOSPC);
  fd.close();
  ASSERT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  std::vector<std::string> log = volume_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("OnFlushFile \\f cur=1", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("OnCleanupFile \\f file=1 hid=1 cur=1 ", 0), 0u) << log[1];
  EXPECT_EQ(log[2].rfind("OnCloseFile \\f file=1 hid=1 cur=1 ", 0), 0u) << log[2];
}

TEST_F(FuseKit, TruncateUsesTheHandleOrAnInternalOpen) {
  volume_.addFile(u"\\f", std::string(1000, 'x'));
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  volume_.clearLog();
  ASSERT_EQ(::ftruncate(fd, 100), 0);
  EXPECT_EQ(volume_.node(u"\\f")->data.size(), 100u);
  std::vector<std::string> sets = volume_.logOf("OnSetEndOfFile");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].rfind("OnSetEndOfFile \\f size=100 cur=1 ", 0), 0u) << sets[0];
  fd.close();

  ASSERT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  volume_.clearLog();
  ASSERT_EQ(::truncate(at("f").c_str(), 5 << 20), 0);
  EXPECT_EQ(volume_.node(u"\\f")->data.size(), 5u << 20);
  std::vector<std::string> log = volume_.logOf("On");
  std::erase_if(log, [](const std::string& line) { return line.rfind("OnGetFileInfo", 0) == 0; });
  // The handle opened for the truncation is only closed.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("OnOpenFile \\f access=0x120116 attr=0x0 share=7 disp=1 orig=0x120116 "
                         "file=2 hid=2 cur=2 ",
                         0),
            0u)
      << log[0];
  EXPECT_EQ(log[1].rfind("OnSetEndOfFile \\f size=5242880 cur=2 ", 0), 0u) << log[1];
  EXPECT_EQ(log[2].rfind("OnCloseFile \\f file=2 hid=2", 0), 0u) << log[2];

  // A truncating open: an open, then a truncate that the kernel sends
  // without the new handle.
  volume_.clearLog();
  fd.reset(::open(at("f").c_str(), O_WRONLY | O_TRUNC));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(volume_.node(u"\\f")->data.size(), 0u);
  sets = volume_.logOf("OnSetEndOfFile");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].rfind("OnSetEndOfFile \\f size=0 cur=4 ", 0), 0u) << sets[0];
  fd.close();

  volume_.failNext("OnSetEndOfFile", EFBIG);
  EXPECT_EQ(errnoOf(::truncate(at("f").c_str(), 1)), EFBIG);
  ASSERT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
}

TEST_F(FuseKit, UtimensSetsGivenTimesOnlyAndClampsThem) {
  volume_.addFile(u"\\f", "x");
  auto fileTime = [](std::int64_t seconds, std::int64_t hundredNs = 0) {
    return std::to_string(MemoryVolume::kEpoch + seconds * MemoryVolume::kSecond + hundredNs);
  };
  struct Case {
    timespec times[2];
    std::string expected;
  } cases[] = {
      {{{1000, 500}, {2000, 0}}, "atime=" + fileTime(1000, 5) + " mtime=" + fileTime(2000)},
      {{{0, UTIME_OMIT}, {2000, 0}}, "atime=- mtime=" + fileTime(2000)},
      {{{1000, 0}, {0, UTIME_OMIT}}, "atime=" + fileTime(1000) + " mtime=-"},
      {{{-5, 0}, {0x100000000LL + 5, 0}},
       "atime=" + fileTime(0) + " mtime=" + fileTime(0xFFFFFFFFLL)},
  };
  for (const Case& c : cases) {
    volume_.clearLog();
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), c.times, 0), 0) << std::strerror(errno);
    std::vector<std::string> sets = volume_.logOf("OnSetFileAttributes");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(
        sets[0].rfind("OnSetFileAttributes \\f crtime=- " + c.expected + " ctime=- attr=0 ", 0), 0u)
        << sets[0];
    // Without a handle, inside an open for writing attributes.
    std::vector<std::string> opens = volume_.logOf("OnOpenFile");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].rfind("OnOpenFile \\f access=0x100 attr=0x0 share=7 disp=1 ", 0), 0u);
  }

  // UTIME_NOW: the current time. The kernel hands no handle with times, not
  // even for a descriptor's: the handle that the file is open with serves,
  // not an open of the name, which may lead to another file by now.
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  volume_.clearLog();
  timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(::futimens(fd, now), 0);
  auto node = volume_.node(u"\\f");
  std::int64_t seconds = (node->writeTime - MemoryVolume::kEpoch) / MemoryVolume::kSecond;
  std::int64_t beforeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(seconds, beforeSeconds);
  EXPECT_LE(seconds, beforeSeconds + 60);
  EXPECT_EQ(node->accessTime, node->writeTime);
  EXPECT_EQ(volume_.logOf("OnOpenFile").size(), 0u);
  fd.close();
}

TEST_F(FuseKit, ChangeNotificationsDropTheKernelsCachedData) {
  volume_.addFile(u"\\f", "aaaa");
  Fd fd(::open(at("f").c_str(), O_RDONLY));
  ASSERT_GE(fd, 0);
  char buffer[4];
  ASSERT_EQ(::pread(fd, buffer, 4, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "aaaa");
  // Changed behind the kernel's back: the cached pages still serve.
  volume_.setData(u"\\f", "bbbb");
  ASSERT_EQ(::pread(fd, buffer, 4, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "aaaa");

  vyr_test::CapturedLog log;
  kit_->notifyDirectoryChange(u"\\f", CBFSConnect::kDirectoryChangeModified, false);
  EXPECT_TRUE(eventually(
      [&] { return ::pread(fd, buffer, 4, 0) == 4 && std::string(buffer, 4) == "bbbb"; }));
  fd.close();
  // Names the kernel holds nothing of, and additions with their parent.
  kit_->notifyDirectoryChange(u"\\never\\seen", CBFSConnect::kDirectoryChangeAdded, false);
  kit_->notifyDirectoryChange(u"\\f", CBFSConnect::kDirectoryChangeRemoved, false);
  kit_->notifyDirectoryChange(u"\\", CBFSConnect::kDirectoryChangeModified, false);
  // Delivered in order: once this one has been, so have the others.
  volume_.setData(u"\\f", "cccc");
  fd.reset(::open(at("f").c_str(), O_RDONLY));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, buffer, 4, 0), 4);
  kit_->notifyDirectoryChange(u"\\f", CBFSConnect::kDirectoryChangeModified, false);
  volume_.setData(u"\\f", "dddd");
  EXPECT_TRUE(eventually(
      [&] { return ::pread(fd, buffer, 4, 0) == 4 && std::string(buffer, 4) == "dddd"; }));
  fd.close();
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

bool isEpollWait(long number) {
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) {
    return true;
  }
#endif
  return number == SYS_epoll_pwait;
}

// How many of this process's threads wait in the kernel for a request of a
// FUSE device: in a read of it, or in an epoll wait whose set holds it.
int threadsWaitingOnTheDevice() {
  std::set<std::string> devices;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error) == "/dev/fuse") {
      devices.insert(fd.path().filename().string());
    }
  }
  const auto watchesADevice = [&](const std::string& epoll) {
    std::ifstream info("/proc/self/fdinfo/" + epoll);
    for (std::string word; info >> word;) {
      if (word == "tfd:" && info >> word && devices.count(word) != 0) {
        return true;
      }
    }
    return false;
  };
  int waiting = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream call(task.path() / "syscall");
    long number = -1;
    std::string first;
    if (!(call >> number >> first)) {
      continue;
    }
    const std::string fd = std::to_string(std::stoul(first, nullptr, 16));
    if ((number == SYS_read && devices.count(fd) != 0) ||
        (isEpollWait(number) && watchesADevice(fd))) {
      ++waiting;
    }
  }
  return waiting;
}

TEST_F(FuseKit, RequestsAreServedConcurrentlyAndHandlersSeeTheirRequest) {
  // Look-ups are the kernel's synchronous requests: each holds a thread of
  // the loop while it waits, as a waiting lock does. The kernel looks up
  // one name of a directory at a time, so each waits in its own directory.
  constexpr int kLookups = 40;
  volume_.addFile(u"\\f", "data");
  for (int i = 0; i < kLookups; ++i) {
    volume_.addDirectory(u"\\d" + toWide(std::to_string(i)));
    volume_.addFile(u"\\d" + toWide(std::to_string(i)) + u"\\waiter", "x");
  }
  volume_.gatherLookups(kLookups);
  std::vector<std::thread> lookups;
  std::vector<int> results(kLookups, -1);
  for (int i = 0; i < kLookups; ++i) {
    std::string path = at("d");
    path += std::to_string(i);
    path += "/waiter";
    lookups.emplace_back([&results, i, path] {
      struct stat st {};
      results[i] = errnoOf(::stat(path.c_str(), &st));
    });
  }
  for (std::thread& lookup : lookups) {
    lookup.join();
  }
  EXPECT_EQ(results, std::vector<int>(kLookups, 0));
  // The loop's threads that served them, idle now, each wait for the kernel's
  // next request themselves: none waits for another to have taken one first,
  // which would cost a wake-up of a thread for every request served.
  EXPECT_TRUE(eventually([] { return threadsWaitingOnTheDevice() >= kLookups; }))
      << threadsWaitingOnTheDevice() << " threads wait on the device";

  // A handler re-arming its timer only counts.
  volume_.onRead([](CBFSConnect* kit) { kit->resetTimeout(60000); });
  EXPECT_EQ(readAll(at("f")), "data");
  EXPECT_EQ(backend_->timeoutResets(), 1u);
  // Outside a request there is neither an originator nor a handle.
  EXPECT_EQ(kit_->originatorProcessId(), std::nullopt);
  EXPECT_EQ(kit_->currentHandleInfo(), nullptr);
}

TEST_F(FuseKit, DeletingTheMountingPointFromAHandlerEndsTheSession) {
  volume_.addFile(u"\\f", "data");
  volume_.onRead([](CBFSConnect* kit) { kit->deleteMountingPoint(0); });
  // The file stays readable until it is closed; the mount, in use then,
  // stays until the unmount of the media finds it unused.
  EXPECT_EQ(readAll(at("f")), "data");
  EXPECT_EQ(kit_->mountingPointCount(), 0);
  kit_->unmountMedia(false);
  EXPECT_EQ(mountsLineOf(mountPath_), "");
  EXPECT_EQ(volume_.logOf("OnUnmount").size(), 1u);
  // Every handle was closed, whether its release arrived or not.
  EXPECT_EQ(volume_.openFileObjects(), 0);
  EXPECT_EQ(volume_.logOf("OnCloseFile").size(), volume_.logOf("OnOpenFile").size());
}

TEST_F(FuseKit, AForcedUnmountClosesWhatIsStillOpen) {
  struct statfs control {};
  if (::geteuid() != 0 &&
      (::statfs("/sys/fs/fuse/connections", &control) != 0 || control.f_type != 0x65735543)) {
    GTEST_SKIP() << "without root, aborting a connection needs the FUSE control file system";
  }
  volume_.addFile(u"\\f", "data");
  volume_.addFile(u"\\removed", "data");
  Fd fd(::open(at("f").c_str(), O_RDONLY));
  ASSERT_GE(fd, 0);
  Fd removed(::open(at("removed").c_str(), O_RDONLY));
  ASSERT_GE(removed, 0);
  ASSERT_EQ(::unlink(at("removed").c_str()), 0);
  // The handle that removed the name closes after the unlink's answer.
  ASSERT_TRUE(eventually([&] { return volume_.logOf("OnCloseFile").size() == 1; }));
  volume_.clearLog();
  kit_->unmountMedia(true);
  EXPECT_EQ(kit_->mountingPointCount(), 0);
  EXPECT_EQ(mountsLineOf(mountPath_), "");
  // No close(2) waits for a cleanup: the handles are only closed, and
  // nothing else is asked of the volume.
  EXPECT_EQ(volume_.logOf("OnCleanupFile").size(), 0u);
  EXPECT_EQ(volume_.logOf("OnCloseFile").size(), 2u);
  EXPECT_EQ(volume_.logOf("On").size(), 3u) << testing::PrintToString(volume_.log());
  EXPECT_EQ(volume_.openFileObjects(), 0);
  // The descriptor outlived its session: it fails instead of waiting.
  char buffer[4];
  EXPECT_EQ(errnoOf(static_cast<int>(::pread(fd, buffer, sizeof buffer, 0))), ENOTCONN);
}

// The volume's events of a request, without the kernel's look-ups (and the
// mount's start, which may come late), each checked by its start.
void expectEvents(const MemoryVolume& volume, const std::vector<std::string>& starts) {
  std::vector<std::string> log = volume.logOf("On");
  std::erase_if(log, [](const std::string& line) {
    return line.rfind("OnGetFileInfo", 0) == 0 || line == "OnMount";
  });
  ASSERT_EQ(log.size(), starts.size()) << testing::PrintToString(log);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(log[i].rfind(starts[i], 0), 0u) << log[i] << "\ndoes not start with\n" << starts[i];
  }
}

TEST_F(FuseKit, UnlinkDeletesThroughAHandleOpenedForDeleting) {
  volume_.addFile(u"\\f", "data");
  volume_.addFile(u"\\kept", "data");
  volume_.clearLog();
  ASSERT_EQ(::unlink(at("f").c_str()), 0);
  EXPECT_FALSE(volume_.node(u"\\f"));
  // The deletion is not asked about first: it refuses by itself. The handle
  // that nothing else saw is closed without a cleanup, after the unlink's
  // answer.
  ASSERT_TRUE(eventually([&] { return volume_.logOf("OnCloseFile").size() == 1; }));
  expectEvents(volume_, {
                            "OnOpenFile \\f access=0x10000 attr=0x0 share=7 disp=1 orig=0x10000 "
                            "file=1 hid=1 cur=1",
                            "OnDeleteFile \\f cur=1",
                            "OnCloseFile \\f file=1 hid=1 cur=1",
                        });

  // Refused by the volume: the handle is closed and the name stays.
  volume_.refuseDeletion(u"\\kept");
  volume_.clearLog();
  EXPECT_EQ(errnoOf(::unlink(at("kept").c_str())), EACCES);
  EXPECT_TRUE(volume_.node(u"\\kept"));
  expectEvents(volume_,
               {"OnOpenFile \\kept access=0x10000 ", "OnDeleteFile \\kept", "OnCloseFile \\kept"});

  // Failures of the open and the deletion.
  volume_.addFile(u"\\g", "data");
  const std::pair<std::string, std::int32_t> failures[] = {{"OnOpenFile", EBUSY},
                                                           {"OnDeleteFile", EACCES}};
  for (const auto& [event, code] : failures) {
    volume_.failNext(event, code);
    EXPECT_EQ(errnoOf(::unlink(at("g").c_str())), code) << event;
    EXPECT_TRUE(volume_.node(u"\\g")) << event;
  }
  EXPECT_EQ(volume_.openFileObjects(), 0);
  EXPECT_EQ(errnoOf(::unlink(at("missing").c_str())), ENOENT);
}

// The volume never sees a hidden name of libfuse's.
bool anyHiddenName(const MemoryVolume& volume) {
  const std::vector<std::string> log = volume.log();
  return std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find(".fuse_hidden") != std::string::npos;
  });
}

TEST_F(FuseKit, AnOpenFileRemovedKeepsItsDescriptorAndFreesItsName) {
  volume_.addFile(u"\\f", "old data");
  const std::int64_t fileId = volume_.node(u"\\f")->fileId;
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(at("f").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(at("f")));
  // The handle opened for deleting shared the open file's object.
  EXPECT_EQ(volume_.logOf("OnDeleteFile").size(), 1u);
  EXPECT_NE(volume_.logOf("OnOpenFile").back().find(" file=1 hid=2 "), std::string::npos);

  char buffer[8];
  ASSERT_EQ(::pread(fd, buffer, 8, 0), 8);
  EXPECT_EQ(std::string(buffer, 8), "old data");
  ASSERT_EQ(::pwrite(fd, "OLD", 3, 0), 3);
  // fstat answers for the file, without a name: what its name last
  // reported, with the size that its writes gave it since.
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_ino, static_cast<ino_t>(fileId));
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::pwrite(fd, "grown", 5, 8), 5);
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 13);

  // A new file under the name is another file, with an object of its own.
  Fd created(::open(at("f").c_str(), O_CREAT | O_RDWR | O_EXCL, 0644));
  ASSERT_GE(created, 0) << std::strerror(errno);
  EXPECT_NE(volume_.logOf("OnCreateFile").back().find(" file=2 "), std::string::npos);
  ASSERT_EQ(::pwrite(created, "new", 3, 0), 3);
  ASSERT_EQ(::pread(fd, buffer, 8, 0), 8);
  EXPECT_EQ(std::string(buffer, 8), "OLD data");
  EXPECT_EQ(volume_.node(u"\\f")->data, "new");
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_ino, static_cast<ino_t>(fileId));
  fd.close();
  created.close();
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  EXPECT_EQ(volume_.names(), (std::vector<std::u16string>{u"\\", u"\\f"}));
  EXPECT_FALSE(anyHiddenName(volume_)) << testing::PrintToString(volume_.log());
}

// A rename that fails changes no name, whether the target is open or not.
TEST_F(FuseKit, AFailedRenameOntoAnOpenTargetKeepsBothNames) {
  struct Case {
    const char* what;
    std::function<void()> before;
    std::function<int()> rename;
    int error;
  };
  const std::string from = at("from");
  const std::string to = at("to");
  const Case cases[] = {
      {"refused by the volume", [&] { volume_.failNext("OnRenameOrMoveFile", EACCES); },
       [&] { return ::rename(from.c_str(), to.c_str()); }, EACCES},
      {"removed behind the kernel's back", [&] { volume_.removeName(u"\\from"); },
       [&] { return ::rename(from.c_str(), to.c_str()); }, ENOENT},
      {"with a whiteout", [] {},
       [&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_WHITEOUT); },
       EINVAL},
  };
  for (const Case& each : cases) {
    volume_.addFile(u"\\from", "source");
    volume_.addFile(u"\\to", "target");
    Fd target(::open(to.c_str(), O_RDONLY));
    ASSERT_GE(target, 0) << each.what;
    struct stat st {};
    ASSERT_EQ(::stat(from.c_str(), &st), 0) << each.what;
    volume_.clearLog();
    each.before();
    EXPECT_EQ(errnoOf(each.rename()), each.error) << each.what;
    ASSERT_TRUE(volume_.node(u"\\to")) << each.what;
    EXPECT_EQ(volume_.node(u"\\to")->data, "target") << each.what;
    EXPECT_EQ(volume_.logOf("OnDeleteFile").size(), 0u) << each.what;
    EXPECT_EQ(readAll(to), "target") << each.what;
    char buffer[6];
    EXPECT_EQ(::pread(target, buffer, 6, 0), 6) << each.what;
    target.close();
    volume_.removeName(u"\\from");
    volume_.removeName(u"\\to");
  }
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
}

// Earlier versions could leave names of libfuse's hidden files in a cluster:
// they are names like any other.
TEST_F(FuseKit, ALeftoverHiddenNameIsAnOrdinaryName) {
  volume_.addDirectory(u"\\d");
  volume_.addFile(u"\\d\\.fuse_hidden0000123f00000215", "left");
  const std::string hidden = at("d/.fuse_hidden0000123f00000215");
  struct stat st {};
  ASSERT_EQ(::stat(hidden.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(readAll(hidden), "left");
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(at("d"))) {
    listed.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(listed, std::vector<std::string>{".fuse_hidden0000123f00000215"});
  ASSERT_EQ(::unlink(hidden.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rmdir(at("d").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(volume_.names(), std::vector<std::u16string>{u"\\"});
}

TEST_F(FuseKit, RmdirAsksWhetherTheDirectoryIsEmptyFirst) {
  volume_.addDirectory(u"\\full");
  volume_.addFile(u"\\full\\f", "x");
  volume_.addDirectory(u"\\empty");
  volume_.clearLog();
  EXPECT_EQ(errnoOf(::rmdir(at("full").c_str())), ENOTEMPTY);
  EXPECT_TRUE(volume_.node(u"\\full"));
  expectEvents(volume_, {"OnOpenFile \\full access=0x10000 attr=0x10 share=7 disp=1 ",
                         "OnIsDirectoryEmpty \\full", "OnCloseFile \\full"});

  volume_.clearLog();
  ASSERT_EQ(::rmdir(at("empty").c_str()), 0);
  EXPECT_FALSE(volume_.node(u"\\empty"));
  ASSERT_TRUE(eventually([&] { return volume_.logOf("OnCloseFile").size() == 1; }));
  expectEvents(volume_,
               {"OnOpenFile \\empty access=0x10000 attr=0x10 share=7 disp=1 ",
                "OnIsDirectoryEmpty \\empty", "OnDeleteFile \\empty", "OnCloseFile \\empty"});

  volume_.addDirectory(u"\\kept");
  volume_.refuseDeletion(u"\\kept");
  EXPECT_EQ(errnoOf(::rmdir(at("kept").c_str())), EACCES);
  volume_.failNext("OnIsDirectoryEmpty", ETIMEDOUT);
  EXPECT_EQ(errnoOf(::rmdir(at("kept").c_str())), ETIMEDOUT);
  EXPECT_TRUE(volume_.node(u"\\kept"));
  EXPECT_EQ(volume_.openFileObjects(), 0);
}

TEST_F(FuseKit, RenameMovesThroughAHandleOfTheOldName) {
  volume_.addDirectory(u"\\a");
  volume_.addDirectory(u"\\b");
  volume_.addFile(u"\\a\\f", "f");
  volume_.addFile(u"\\b\\target", "target");
  volume_.clearLog();
  // Within a directory.
  ASSERT_EQ(::rename(at("a/f").c_str(), at("a/g").c_str()), 0);
  expectEvents(volume_,
               {"OnOpenFile \\a\\f access=0x10000 attr=0x0 share=7 disp=1 "
                "orig=0x10000 file=1 hid=1 cur=1",
                "OnRenameOrMoveFile \\a\\f -> \\a\\g cur=1", "OnCloseFile \\a\\g file=1 hid=1"});
  // Across directories, and onto an existing file.
  ASSERT_EQ(::rename(at("a/g").c_str(), at("b/g").c_str()), 0);
  ASSERT_EQ(::rename(at("b/g").c_str(), at("b/target").c_str()), 0);
  EXPECT_EQ(volume_.names(), (std::vector<std::u16string>{u"\\", u"\\a", u"\\b", u"\\b\\target"}));
  EXPECT_EQ(readAll(at("b/target")), "f");

  // Exchanges and refusals to replace have no event.
  volume_.addFile(u"\\a\\other", "o");
  volume_.clearLog();
  EXPECT_EQ(errnoOf(::renameat2(AT_FDCWD, at("a/other").c_str(), AT_FDCWD, at("b/new").c_str(),
                                RENAME_NOREPLACE)),
            EINVAL);
  EXPECT_EQ(errnoOf(::renameat2(AT_FDCWD, at("a/other").c_str(), AT_FDCWD, at("b/target").c_str(),
                                RENAME_EXCHANGE)),
            EINVAL);
  EXPECT_EQ(volume_.logOf("OnOpenFile").size(), 0u);
  volume_.failNext("OnRenameOrMoveFile", EACCES);
  EXPECT_EQ(errnoOf(::rename(at("a/other").c_str(), at("a/new").c_str())), EACCES);
  EXPECT_TRUE(volume_.node(u"\\a\\other"));
  EXPECT_EQ(volume_.openFileObjects(), 0);
}

TEST_F(FuseKit, ADirectoryNeverMovesIntoItselfUnderAnotherName) {
  volume_.addDirectory(u"\\q");
  volume_.addDirectory(u"\\q\\sub");
  volume_.addAlias(u"\\Q", u"\\q");
  volume_.addAlias(u"\\Q\\sub", u"\\q\\sub");
  volume_.addFile(u"\\f", "f");
  volume_.clearLog();
  // The volume would make these moves; the directory's file id refuses them.
  EXPECT_EQ(errnoOf(::rename(at("q").c_str(), at("Q/q").c_str())), EINVAL);
  EXPECT_EQ(errnoOf(::rename(at("q").c_str(), at("Q/sub/q").c_str())), EINVAL);
  EXPECT_EQ(volume_.logOf("OnRenameOrMoveFile").size(), 0u);
  EXPECT_TRUE(volume_.node(u"\\q\\sub"));
  // A file into it moves.
  EXPECT_EQ(::rename(at("f").c_str(), at("Q/f").c_str()), 0);
  EXPECT_TRUE(volume_.node(u"\\Q\\f"));
  EXPECT_EQ(volume_.openFileObjects(), 0);
}

TEST_F(FuseKit, RenameCarriesTheFilesOpenUnderTheOldNameAndBelow) {
  volume_.addDirectory(u"\\d");
  volume_.addDirectory(u"\\d\\sub");
  volume_.addFile(u"\\d\\sub\\f", "below");
  volume_.addFile(u"\\target", "replaced");
  volume_.addFile(u"\\dx", "a name that only starts like the directory");
  Fd below(::open(at("d/sub/f").c_str(), O_RDONLY));
  Fd sibling(::open(at("dx").c_str(), O_RDONLY));
  Fd replaced(::open(at("target").c_str(), O_RDONLY));
  ASSERT_GE(below, 0);
  ASSERT_GE(sibling, 0);
  ASSERT_GE(replaced, 0);

  ASSERT_EQ(::rename(at("d").c_str(), at("e").c_str()), 0);
  char buffer[8];
  ASSERT_EQ(::pread(below, buffer, 5, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "below");
  EXPECT_EQ(volume_.logOf("OnReadFile").back().rfind("OnReadFile \\e\\sub\\f ", 0), 0u);
  // A new open of the new name joins the moved file's object.
  Fd again(::open(at("e/sub/f").c_str(), O_RDONLY));
  ASSERT_GE(again, 0);
  EXPECT_NE(volume_.logOf("OnOpenFile").back().find(" file=1 "), std::string::npos)
      << volume_.logOf("OnOpenFile").back();
  // Names that only start like the old one stay.
  Fd siblingAgain(::open(at("dx").c_str(), O_RDONLY));
  ASSERT_GE(siblingAgain, 0);
  EXPECT_NE(volume_.logOf("OnOpenFile").back().find(" file=2 "), std::string::npos);

  // The file moved onto an open name: the old file's descriptor keeps it,
  // new opens reach the moved file.
  ASSERT_EQ(::rename(at("e/sub/f").c_str(), at("target").c_str()), 0);
  ASSERT_EQ(::pread(replaced, buffer, 8, 0), 8);
  EXPECT_EQ(std::string(buffer, 8), "replaced");
  struct stat st {};
  ASSERT_EQ(::fstat(replaced, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(st.st_nlink, 0u);
  Fd moved(::open(at("target").c_str(), O_RDONLY));
  ASSERT_GE(moved, 0);
  EXPECT_NE(volume_.logOf("OnOpenFile").back().find(" file=1 "), std::string::npos)
      << volume_.logOf("OnOpenFile").back();
  for (Fd* fd : {&below, &sibling, &replaced, &again, &siblingAgain, &moved}) {
    fd->close();
  }
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  EXPECT_EQ(volume_.logOf("OnCloseFile \\e\\sub\\f").size(), 0u);
  // The replaced file, the rename's own handle and four moved or new ones:
  // the rename was the only change of names in the volume.
  EXPECT_EQ(volume_.logOf("OnCloseFile \\target").size(), 5u)
      << testing::PrintToString(volume_.log());
  EXPECT_EQ(volume_.logOf("OnDeleteFile").size(), 0u);
  EXPECT_FALSE(anyHiddenName(volume_));
}

// chmod and fchmod ask the volume, for the caller, for the read-only
// attribute of the write bits (1 without any, 0x80 with one); chown to the
// mount's owner changes nothing.
TEST_F(FuseKit, ChmodSetsTheReadOnlyAttributeAndChownToTheOwnerSucceeds) {
  volume_.addFile(u"\\f", "x");
  Fd fd(::open(at("f").c_str(), O_RDONLY));
  const std::pair<std::function<int()>, std::string> calls[] = {
      {[&] { return ::chmod(at("f").c_str(), 0444); }, "attr=1 "},
      {[&] { return ::chmod(at("f").c_str(), 0600); }, "attr=128 "},
      {[&] { return ::fchmod(fd, 0555); }, "attr=1 "},
      {[&] { return ::fchmod(fd, 0200); }, "attr=128 "},
  };
  for (const auto& [call, attributes] : calls) {
    volume_.clearLog();
    ASSERT_EQ(call(), 0) << std::strerror(errno);
    std::vector<std::string> sets = volume_.logOf("OnSetFileAttributes");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(
        sets[0].rfind("OnSetFileAttributes \\f crtime=- atime=- mtime=- ctime=- " + attributes, 0),
        0u)
        << sets[0];
    // Raised for the caller's request.
    EXPECT_TRUE(sets[0].ends_with(" pid=" + std::to_string(::getpid()))) << sets[0];
  }
  volume_.clearLog();
  EXPECT_EQ(::chown(at("f").c_str(), ::getuid(), ::getgid()), 0) << std::strerror(errno);
  EXPECT_EQ(::lchown(at("f").c_str(), static_cast<uid_t>(-1), ::getgid()), 0);
  EXPECT_EQ(::fchown(fd, ::getuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(volume_.logOf("OnSetFileAttributes").size(), 0u);
}

// What the volume has no event for fails with the errno that tools handle;
// a descriptor of a file whose name is gone serves what it serves with one.
TEST_F(FuseKit, EachCallGivesTheErrnoThatToolsHandle) {
  volume_.addFile(u"\\f", "x");
  volume_.addFile(u"\\gone", "x");
  Fd named(::open(at("f").c_str(), O_RDWR));
  Fd gone(::open(at("gone").c_str(), O_RDWR));
  ASSERT_GE(gone, 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(at("gone").c_str()), 0);
  volume_.clearLog();
  char value[64];
  unsigned flags = 0;
  const timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
  struct Call {
    std::string name;
    std::function<int()> call;
    int error;
  };
  const Call calls[] = {
      {"chown", [&] { return ::chown(at("f").c_str(), ::getuid() + 1, ::getgid()); }, EPERM},
      {"chgrp", [&] { return ::chown(at("f").c_str(), static_cast<uid_t>(-1), ::getgid() + 1); },
       EPERM},
      {"symlink", [&] { return ::symlink("f", at("link").c_str()); }, EPERM},
      {"link", [&] { return ::link(at("f").c_str(), at("hard").c_str()); }, EPERM},
      {"mkfifo", [&] { return ::mkfifo(at("fifo").c_str(), 0644); }, EPERM},
      {"setxattr", [&] { return ::setxattr(at("f").c_str(), "user.a", "1", 1, 0); }, EOPNOTSUPP},
      {"getxattr",
       [&] { return static_cast<int>(::getxattr(at("f").c_str(), "user.a", value, 64)); },
       EOPNOTSUPP},
      {"listxattr", [&] { return static_cast<int>(::listxattr(at("f").c_str(), value, 64)); },
       EOPNOTSUPP},
      {"removexattr", [&] { return ::removexattr(at("f").c_str(), "user.a"); }, EOPNOTSUPP},
      {"fallocate",
       [&] {
         Fd fd(::open(at("f").c_str(), O_RDWR));
         return ::fallocate(fd, 0, 0, 4096);
       },
       EOPNOTSUPP},
      {"FS_IOC_GETFLAGS", [&] { return ::ioctl(named, FS_IOC_GETFLAGS, &flags); }, ENOTTY},
      {"an unknown ioctl", [&] { return ::ioctl(named, _IO('v', 0x7e)); }, ENOTTY},
      {"FS_IOC_GETFLAGS, name gone", [&] { return ::ioctl(gone, FS_IOC_GETFLAGS, &flags); },
       ENOTTY},
      {"an unknown ioctl, name gone", [&] { return ::ioctl(gone, _IO('v', 0x7e)); }, ENOTTY},
      {"fchmod, name gone", [&] { return ::fchmod(gone, 0444); }, 0},
      {"futimens, name gone", [&] { return ::futimens(gone, times); }, 0},
  };
  for (const Call& c : calls) {
    EXPECT_EQ(errnoOf(c.call()), c.error) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::fstat(gone, &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(volume_.logOf("OnSetFileAttributes").size(), 2u);
  named.close();
  gone.close();
  EXPECT_EQ(volume_.names(), (std::vector<std::u16string>{u"\\", u"\\f"}));
  EXPECT_EQ(volume_.node(u"\\f")->data, "x");

  // A regular file made by mknod is created and closed.
  ASSERT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  volume_.clearLog();
  ASSERT_EQ(::mknod(at("plain").c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
  expectEvents(volume_, {"OnCreateFile \\plain access=0x120116 attr=0x80 share=7 disp=2 ",
                         "OnCleanupFile \\plain", "OnCloseFile \\plain"});
  EXPECT_EQ(errnoOf(::mknod(at("plain").c_str(), S_IFREG | 0644, 0)), EEXIST);
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
}

// The volume handles byte-range locks.
class FuseKitWithLocks : public FuseKit {
 protected:
  FuseKitWithLocks() { rangeLocks_ = true; }
};

// The volume's ranges of a file, in order, as "start-end ex|sh".
std::vector<std::string> rangesOf(const MemoryVolume& volume, const std::string& path) {
  std::vector<std::pair<std::uint64_t, std::string>> ranges;
  for (const std::string& lock : volume.locks()) {
    std::istringstream fields(lock);
    std::string name, range, mode;
    fields >> name >> range >> mode;
    if (name == path) {
      ranges.emplace_back(std::stoull(range), range + " " + mode);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string> result;
  for (auto& [start, text] : ranges) {
    result.push_back(text);
  }
  return result;
}

TEST_F(FuseKitWithLocks, AnOwnersLocksReplaceItsOwnRangesAsFcntlDoes) {
  struct Request {
    short type;
    off_t start;
    off_t length;
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"upgrade", {{F_RDLCK, 0, 100}, {F_WRLCK, 0, 100}}, {"0-100 ex"}},
      {"upgrade of a part",
       {{F_RDLCK, 0, 100}, {F_WRLCK, 50, 100}},
       {"0-50 sh", "50-100 ex", "100-150 ex"}},
      {"exclusive over exclusive", {{F_WRLCK, 0, 100}, {F_WRLCK, 0, 100}}, {"0-100 ex"}},
      {"exclusive overlapping exclusive",
       {{F_WRLCK, 0, 100}, {F_WRLCK, 50, 100}},
       {"0-100 ex", "100-150 ex"}},
      {"downgrade", {{F_WRLCK, 0, 100}, {F_RDLCK, 0, 100}}, {"0-100 sh"}},
      {"downgrade of the middle",
       {{F_WRLCK, 0, 100}, {F_RDLCK, 40, 20}},
       {"0-40 ex", "40-60 sh", "60-100 ex"}},
      {"partial unlock of a shared range",
       {{F_RDLCK, 0, 10}, {F_UNLCK, 3, 4}},
       {"0-3 sh", "7-10 sh"}},
      {"partial unlock of an exclusive range",
       {{F_WRLCK, 0, 10}, {F_UNLCK, 3, 4}},
       {"0-3 ex", "7-10 ex"}},
      {"touching ranges", {{F_RDLCK, 0, 10}, {F_RDLCK, 10, 10}}, {"0-10 sh", "10-20 sh"}},
      {"a range over two",
       {{F_RDLCK, 0, 10}, {F_RDLCK, 20, 10}, {F_WRLCK, 5, 20}},
       {"0-5 sh", "5-10 ex", "10-20 ex", "20-25 ex", "25-30 sh"}},
      {"unlock of what was never locked", {{F_UNLCK, 0, 0}}, {}},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& each = cases[index];
    // Appended rather than added: g++ 12 at -O3 warns of an overlap that
    // cannot be in "f" + std::to_string(index).
    std::string name = "f";
    name += std::to_string(index);
    volume_.addFile(toWide("\\" + name), "data");
    Fd fd(::open(at(name).c_str(), O_RDWR));
    Fd second(::open(at(name).c_str(), O_RDWR));
    ASSERT_GE(fd, 0);
    ASSERT_GE(second, 0);
    for (const Request& request : each.requests) {
      EXPECT_EQ(setLock(fd, request.type, request.start, request.length), 0) << each.name;
    }
    EXPECT_EQ(rangesOf(volume_, "\\" + name), each.ranges) << each.name;
    // One's own locks never conflict, through any descriptor of the process.
    struct flock own = rangeOf(F_WRLCK, 0, 0);
    ASSERT_EQ(::fcntl(second, F_GETLK, &own), 0);
    EXPECT_EQ(own.l_type, F_UNLCK) << each.name;
    EXPECT_EQ(setLock(second, F_WRLCK, 0, 1), 0) << each.name;
    // Another process sees them.
    if (!each.ranges.empty()) {
      std::string path = at(name);
      EXPECT_EQ(inChildProcess([&] {
                  int other = ::open(path.c_str(), O_RDWR);
                  return setLock(other, F_WRLCK, 0, 0);
                }),
                EAGAIN)
          << each.name;
    }
    // Closing any descriptor of the file unlocks all the process's ranges.
    second.close();
    EXPECT_EQ(rangesOf(volume_, "\\" + name), std::vector<std::string>{}) << each.name;
  }
}

TEST_F(FuseKitWithLocks, OtherProcessesCollideAndARefusedUpgradeKeepsTheOldLock) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  std::string path = at("f");
  ASSERT_EQ(setLock(fd, F_WRLCK, 0, 100), 0);
  const pid_t parent = ::getpid();
  // A conflict, and the holder as F_GETLK describes it.
  EXPECT_EQ(inChildProcess([&] {
              int other = ::open(path.c_str(), O_RDWR);
              if (setLock(other, F_RDLCK, 50, 10) != EAGAIN) return 1;
              struct flock asked = rangeOf(F_RDLCK, 10, 20);
              if (::fcntl(other, F_GETLK, &asked) != 0) return 2;
              bool holder = asked.l_type == F_WRLCK && asked.l_start == 0 && asked.l_len == 100 &&
                            asked.l_pid == parent;
              return holder ? 0 : 3;
            }),
            0);

  // A shared lock of another process keeps the upgrade out; the shared lock
  // stays.
  ASSERT_EQ(setLock(fd, F_RDLCK, 0, 100), 0);
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    int other = ::open(path.c_str(), O_RDWR);
    char done = setLock(other, F_RDLCK, 0, 100) == 0 ? 'l' : 'x';
    char go = 0;
    if (::write(toParent[1], &done, 1) != 1 || ::read(toChild[0], &go, 1) != 1) {
      ::_exit(2);
    }
    struct flock asked = rangeOf(F_WRLCK, 0, 0);
    bool shared =
        ::fcntl(other, F_GETLK, &asked) == 0 && asked.l_type == F_RDLCK && asked.l_pid == parent;
    ::_exit(shared ? 0 : 1);
  }
  char locked = 0;
  ASSERT_EQ(::read(toParent[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'l');
  EXPECT_EQ(setLock(fd, F_WRLCK, 0, 100), EAGAIN);
  // The reader checks that the shared lock stayed, and its end lets the
  // upgrade in.
  char go = 'g';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  EXPECT_EQ(setLock(fd, F_WRLCK, 0, 100, F_SETLKW), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int end : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
    ::close(end);
  }
  EXPECT_EQ(rangesOf(volume_, "\\f"), std::vector<std::string>{"0-100 ex"});

  // Refused by the volume (another client's lock): the shared lock is locked
  // again.
  ASSERT_EQ(setLock(fd, F_RDLCK, 0, 100), 0);
  volume_.failNext("OnLockFile", EAGAIN);
  EXPECT_EQ(setLock(fd, F_WRLCK, 0, 100), EAGAIN);
  EXPECT_EQ(rangesOf(volume_, "\\f"), std::vector<std::string>{"0-100 sh"});
}

TEST_F(FuseKitWithLocks, AWaitingLockEndsWhenItsProcessIsKilledOrTheHolderLetsGo) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setLock(fd, F_WRLCK, 0, 100), 0);
  std::string path = at("f");
  pid_t waiter = ::fork();
  if (waiter == 0) {
    int other = ::open(path.c_str(), O_RDWR);
    setLock(other, F_WRLCK, 50, 10, F_SETLKW);
    ::_exit(0);
  }
  // The waiter is killed while it waits in fcntl; its request ends.
  ASSERT_TRUE(eventually([&] {
    std::ifstream syscall("/proc/" + std::to_string(waiter) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_fcntl;
  }));
  ASSERT_EQ(::kill(waiter, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;

  // A waiter in this process gets the range once the holder's close frees it.
  Fd other(::open(path.c_str(), O_RDWR));
  int waited = -1;
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(release[1]);
    int held = ::open(path.c_str(), O_RDWR);
    struct flock lock = rangeOf(F_WRLCK, 200, 10);
    ::fcntl(held, F_SETLK, &lock);
    // Holds the range until the waiter waits for it.
    char go = 0;
    ssize_t got = ::read(release[0], &go, 1);
    ::_exit(got == 1 ? 0 : 1);
  }
  ::close(release[0]);
  ASSERT_TRUE(eventually([&] { return rangesOf(volume_, "\\f").size() == 2; }));
  std::atomic<pid_t> waitingThread{0};
  std::thread waiting([&] {
    waitingThread = static_cast<pid_t>(::syscall(SYS_gettid));
    waited = setLock(other, F_WRLCK, 205, 1, F_SETLKW);
  });
  EXPECT_TRUE(eventually([&] {
    std::ifstream syscall("/proc/self/task/" + std::to_string(waitingThread.load()) + "/syscall");
    long number = -1;
    syscall >> number;
    return waitingThread.load() != 0 && number == SYS_fcntl;
  })) << "the waiter never waited in fcntl";
  char go = 'g';
  EXPECT_EQ(::write(release[1], &go, 1), 1);
  ::close(release[1]);
  waiting.join();
  EXPECT_EQ(waited, 0);
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(rangesOf(volume_, "\\f"), (std::vector<std::string>{"0-100 ex", "205-206 ex"}));
}

TEST_F(FuseKitWithLocks, AWaitThatClosesACycleFailsWithEdeadlk) {
  volume_.addFile(u"\\f", "data");
  volume_.addFile(u"\\g", "data");
  Fd g(::open(at("g").c_str(), O_RDWR));
  Fd f(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(g, 0);
  ASSERT_GE(f, 0);
  ASSERT_EQ(setLock(g, F_WRLCK, 0, 1), 0);
  // The child holds f and waits for g, which this process holds.
  const std::string fPath = at("f");
  const std::string gPath = at("g");
  int toParent[2];
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int childF = ::open(fPath.c_str(), O_RDWR);
    int childG = ::open(gPath.c_str(), O_RDWR);
    char locked = setLock(childF, F_WRLCK, 0, 1) == 0 ? 'l' : 'x';
    if (::write(toParent[1], &locked, 1) != 1) {
      ::_exit(2);
    }
    ::_exit(setLock(childG, F_WRLCK, 0, 1, F_SETLKW));
  }
  char locked = 0;
  ASSERT_EQ(::read(toParent[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'l');
  ::close(toParent[0]);
  ::close(toParent[1]);
  ASSERT_TRUE(eventually([&] {
    std::ifstream syscall("/proc/" + std::to_string(child) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_fcntl;
  }));
  // Waiting for f would wait for ever: the wait that closes the cycle is
  // refused. That is this process's as a rule, but the child's request may
  // still be on its way to the backend while the child is seen in fcntl; then
  // the child's wait closes the cycle, and it ends and lets f go.
  const int waited = setLock(f, F_WRLCK, 0, 1, F_SETLKW);
  int status = 0;
  if (waited == 0) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EDEADLK) << status;
    return;
  }
  EXPECT_EQ(waited, EDEADLK);
  // A lock that does not wait is refused as usual.
  EXPECT_EQ(setLock(f, F_WRLCK, 0, 1), EAGAIN);
  // Once this process lets g go, the child gets it and ends.
  ASSERT_EQ(setLock(g, F_UNLCK, 0, 0), 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(setLock(f, F_WRLCK, 0, 1, F_SETLKW), 0);
}

TEST_F(FuseKitWithLocks, FlockLocksTheWholeFileForTheOpenFile) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0) << std::strerror(errno);
  EXPECT_EQ(rangesOf(volume_, "\\f"), std::vector<std::string>{"0-18446744073709551615 ex"});
  std::string path = at("f");
  auto otherOpenFile = [&](int operation) {
    return inChildProcess([&] {
      int other = ::open(path.c_str(), O_RDWR);
      return ::flock(other, operation) == 0 ? 0 : errno;
    });
  };
  EXPECT_EQ(otherOpenFile(LOCK_SH | LOCK_NB), EWOULDBLOCK);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  EXPECT_EQ(otherOpenFile(LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(otherOpenFile(LOCK_EX | LOCK_NB), EWOULDBLOCK);
  ASSERT_EQ(::flock(fd, LOCK_UN), 0);
  EXPECT_EQ(otherOpenFile(LOCK_EX | LOCK_NB), 0);
  // The close of the open file lets its lock go.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  fd.close();
  EXPECT_TRUE(eventually([&] { return rangesOf(volume_, "\\f").empty(); }));
}

// An open file's own locks (F_OFD_SETLK) collide with the process's other
// open files and go with their open file's close: F_GETLK reports nothing of
// them afterwards, and another open file gets the range.
TEST_F(FuseKitWithLocks, OpenFileLocksGoWithTheirOpenFilesClose) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDWR));
  Fd other(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(setLock(fd, F_WRLCK, 10, 10, F_OFD_SETLK), 0);
  struct flock asked = rangeOf(F_RDLCK, 0, 100);
  ASSERT_EQ(::fcntl(other, F_OFD_GETLK, &asked), 0) << std::strerror(errno);
  EXPECT_EQ(asked.l_type, F_WRLCK);
  EXPECT_EQ(asked.l_start, 10);
  EXPECT_EQ(asked.l_len, 10);
  EXPECT_EQ(setLock(other, F_RDLCK, 0, 100, F_OFD_SETLK), EAGAIN);
  fd.close();
  EXPECT_TRUE(eventually([&] { return rangesOf(volume_, "\\f").empty(); }));
  asked = rangeOf(F_WRLCK, 0, 100);
  ASSERT_EQ(::fcntl(other, F_OFD_GETLK, &asked), 0) << std::strerror(errno);
  EXPECT_EQ(asked.l_type, F_UNLCK);
  EXPECT_EQ(setLock(other, F_WRLCK, 0, 100, F_OFD_SETLK), 0);
}

// A file whose name is gone opens again through /proc/self/fd on a handle
// that holds it open, one that writes for an open that writes, without an
// open of the volume's (which finds files by name): the new descriptor's
// requests go through that handle, cleaned up at each close and closed at
// the last. The new descriptor's own locks go with its close while the
// handle stays open; a node that nothing holds open any more is stale.
TEST_F(FuseKitWithLocks, AFileWhoseNameIsGoneOpensAgainOnAHandleThatHoldsIt) {
  volume_.addFile(u"\\f", "data");
  Fd writer(::open(at("f").c_str(), O_RDWR));
  Fd reader(::open(at("f").c_str(), O_RDONLY));
  Fd pathOnly(::open(at("f").c_str(), O_PATH));
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  ASSERT_GE(pathOnly, 0);
  ASSERT_EQ(::unlink(at("f").c_str()), 0);
  const auto proc = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  const auto linesOf = [&](const std::string& event, const std::string& part) {
    std::vector<std::string> lines = volume_.logOf(event);
    std::erase_if(lines,
                  [&](const std::string& line) { return line.find(part) == std::string::npos; });
    return lines.size();
  };

  Fd again(::open(proc(reader).c_str(), O_RDWR));
  ASSERT_GE(again, 0) << std::strerror(errno);
  EXPECT_EQ(volume_.logOf("OnOpenFile").size(), 3u) << "the writer's, the reader's, the unlink's";
  ASSERT_EQ(::pwrite(again, "DA", 2, 0), 2);
  EXPECT_EQ(linesOf("OnWriteFile", " cur=1 "), 1u) << "through the writer's handle";
  ASSERT_EQ(setLock(again, F_WRLCK, 0, 10, F_OFD_SETLK), 0);
  EXPECT_EQ(rangesOf(volume_, "\\f"), std::vector<std::string>{"0-10 ex"});
  again.close();
  EXPECT_TRUE(eventually([&] { return rangesOf(volume_, "\\f").empty(); }));
  EXPECT_EQ(linesOf("OnCleanupFile", " hid=1 "), 1u);
  EXPECT_EQ(linesOf("OnCloseFile", " hid=1 "), 0u);
  EXPECT_EQ(setLock(writer, F_WRLCK, 0, 10, F_OFD_SETLK), 0);
  EXPECT_EQ(readAllFrom(writer), "DAta");

  // Held for reading alone, the file opens again for reading only.
  writer.close();
  EXPECT_TRUE(eventually([&] { return linesOf("OnCloseFile", " hid=1 ") == 1; }));
  EXPECT_EQ(errnoOf(::open(proc(reader).c_str(), O_RDWR)), EACCES);
  again.reset(::open(proc(reader).c_str(), O_RDONLY));
  ASSERT_GE(again, 0) << std::strerror(errno);
  reader.close();
  EXPECT_EQ(readAllFrom(again), "DAta");
  EXPECT_EQ(linesOf("OnCloseFile", " hid=2 "), 0u);
  again.close();
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  EXPECT_EQ(linesOf("OnCloseFile", " hid=2 "), 1u);
  EXPECT_EQ(errnoOf(::open(proc(pathOnly).c_str(), O_RDONLY)), ESTALE);
}

TEST_F(FuseKitWithLocks, TheVolumesCloseDropsWhatAFailedUnlockLeft) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setLock(fd, F_WRLCK, 0, 10), 0);
  volume_.failNext("OnUnlockFile", ETIMEDOUT);
  // The close's unlock fails; the close does not. Closed once: the number
  // may be another's afterwards.
  EXPECT_EQ(::close(fd.release()), 0);
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
  EXPECT_EQ(volume_.locks(), std::vector<std::string>{});
}

TEST_F(FuseKit, WithoutTheVolumesLocksTheKernelKeepsThemHere) {
  volume_.addFile(u"\\f", "data");
  Fd fd(::open(at("f").c_str(), O_RDWR));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setLock(fd, F_WRLCK, 0, 10), 0);
  std::string path = at("f");
  pid_t child = ::fork();
  if (child == 0) {
    int other = ::open(path.c_str(), O_RDWR);
    struct flock lock = rangeOf(F_WRLCK, 5, 1);
    bool refused = ::fcntl(other, F_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES);
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(volume_.logOf("OnLockFile").size(), 0u);
}

// The kernel keeps names and attributes as long as the kit's metadata cache.
class FuseKitCaching : public FuseKit {
 protected:
  FuseKitCaching() { cacheMicroseconds_ = 60 * 1000 * 1000; }
};

// An open keeps the kernel's pages of a file while the file has the length
// and time that the kernel last saw, and drops them, and the kernel's
// attributes, when it finds others.
TEST_F(FuseKitCaching, AnOpenKeepsPagesOnlyWhileTheFileIsUnchanged) {
  volume_.addFile(u"\\f", "aaaa");
  EXPECT_EQ(readAll(at("f")), "aaaa");
  volume_.clearLog();
  EXPECT_EQ(readAll(at("f")), "aaaa");
  EXPECT_EQ(volume_.logOf("OnReadFile").size(), 0u) << testing::PrintToString(volume_.log());
  EXPECT_EQ(volume_.logOf("OnOpenFile").size(), 1u);

  // Changed behind the kernel's back: the next open reads it anew.
  volume_.setData(u"\\f", "bbbbbb");
  EXPECT_EQ(readAll(at("f")), "bbbbbb");
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
}

// A getattr that asked before another client's write-back reached the
// volume, and that answers after a fresh open told the kernel the new length,
// is dropped by the kernel; a setattr meanwhile (futimens) replies with an
// answer asked after both, which the kernel takes as it is: never the older
// length, which would cut the kernel's length and pages short of what the
// open's reads found.
TEST_F(FuseKitCaching, ASetattrNeverRepliesWithAnAnswerTheKernelDropped) {
  volume_.addFile(u"\\f", "");
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0);

  volume_.holdNextLookup(u"\\f");
  std::atomic<bool> asked{false};
  std::thread getattr([&] {
    struct statx forced {};
    ::statx(AT_FDCWD, at("f").c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &forced);
    asked = true;
  });
  ASSERT_TRUE(volume_.lookupHeld());
  const std::string written(8000, 'w');
  volume_.setData(u"\\f", written);
  const int fd = ::open(at("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  volume_.onSetAttributes([&] {
    volume_.releaseHeldLookup();
    eventually([&] { return asked.load(); });
  });
  const timespec times[2] = {{1'100'000'000, 0}, {1'200'000'000, 0}};
  EXPECT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
  getattr.join();

  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8000);
  EXPECT_EQ(st.st_mtime, times[1].tv_sec);
  const std::string read = readAllFrom(fd);
  EXPECT_TRUE(read == written) << "read " << read.size() << " B";
  EXPECT_EQ(::close(fd), 0);
}

// The kernel keeps the mode that a chmod made, and the file's pages: a chmod
// changes neither its length nor its time. The open asks the volume what it
// opened, and the kernel looks at the attributes once more after it (the
// client answers that look from its cache).
TEST_F(FuseKitCaching, AChmodIsSeenAtOnceAndKeepsTheFilesPages) {
  volume_.addFile(u"\\f", "aaaa");
  EXPECT_EQ(readAll(at("f")), "aaaa");
  for (const auto& [mode, shown] : {std::pair{0444u, 0555u}, std::pair{0640u, 0755u}}) {
    ASSERT_EQ(::chmod(at("f").c_str(), mode), 0) << std::strerror(errno);
    volume_.clearLog();
    struct stat st {};
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | shown) << std::oct << mode;
    EXPECT_EQ(readAll(at("f")), "aaaa");
    EXPECT_EQ(volume_.logOf("OnGetFileInfo").size(), 2u) << testing::PrintToString(volume_.log());
    EXPECT_EQ(volume_.logOf("OnReadFile").size(), 0u) << std::oct << mode;
  }
}

// A change that the volume hears of reaches the kernel, which otherwise
// keeps the names it looked up: a rename as the removal of the old name and
// the addition of the new one.
// A listing hands the kernel each name with its attributes, so that stats of
// the listed names ask the volume nothing more. "." and ".." come without,
// and so does a name that a look-up refuses (longer than 255 bytes): its
// stat fails as the look-up does.
TEST_F(FuseKitCaching, AListingAnswersTheStatsOfItsNames) {
  const std::string longName(300, 'x');
  volume_.addDirectory(u"\\d");
  volume_.addFile(u"\\d\\a", "aaa");
  volume_.addFile(u"\\d\\b", "bbbbb");
  volume_.addFile(u"\\d\\" + toWide(longName), "x");
  DIR* directory = ::opendir(at("d").c_str());
  ASSERT_NE(directory, nullptr) << std::strerror(errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", longName}));

  volume_.clearLog();
  struct stat st {};
  ASSERT_EQ(::stat(at("d/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  ASSERT_EQ(::stat(at("d/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(volume_.logOf("OnGetFileInfo").size(), 0u) << testing::PrintToString(volume_.log());
  EXPECT_EQ(errnoOf(::stat(at("d/" + longName).c_str(), &st)), ENAMETOOLONG);
}

TEST_F(FuseKitCaching, ChangeNotificationsDropTheKernelsNames) {
  volume_.addDirectory(u"\\d");
  volume_.addFile(u"\\d\\old", "x");
  struct stat st {};
  ASSERT_EQ(::stat(at("d/old").c_str(), &st), 0);
  ASSERT_NE(::stat(at("d/new").c_str(), &st), 0);
  volume_.removeName(u"\\d\\old");
  volume_.addFile(u"\\d\\new", "x");
  // Kept while nothing is told.
  EXPECT_EQ(::stat(at("d/old").c_str(), &st), 0);

  kit_->notifyDirectoryChange(u"\\d\\old", CBFSConnect::kDirectoryChangeRemoved, false);
  kit_->notifyDirectoryChange(u"\\d\\new", CBFSConnect::kDirectoryChangeAdded, false);
  EXPECT_TRUE(eventually([&] { return ::stat(at("d/old").c_str(), &st) != 0 && errno == ENOENT; }));
  EXPECT_EQ(::stat(at("d/new").c_str(), &st), 0);
}

// A read past the length that the kernel holds has it ask again for the
// attributes; where that look finds the name gone to another file, the held
// file's own answer is what the kernel takes, and the read gets all of it
// (the kernel drops an answer that a word of the name's loss overtook, and
// the read went on with the old length).
TEST_F(FuseKitCaching, AReadThatFindsItsNameGoneReadsTheHeldFileWhole) {
  volume_.addFile(u"\\f", "aaaa");
  Fd fd(::open(at("f").c_str(), O_RDONLY));
  ASSERT_GE(fd, 0);
  volume_.setData(u"\\f", "bbbbbbbb");
  volume_.removeName(u"\\f");
  volume_.addFile(u"\\f", "other");
  std::string buffer(64, '\0');
  const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
  ASSERT_GE(got, 0) << std::strerror(errno);
  EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(got)), "bbbbbbbb");
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(st.st_nlink, 0u);
}

// An open of a name that another client gave to another file, through the
// node of the old one, which the kernel still holds the old file's length
// of: the kernel drops the answer to a read's look at the length where
// anything changed the node's attributes before it took that answer (here,
// another open of the file), and the read goes on with the length it held
// (nothing, where the old file was empty). So such an open does not take the
// node over: the kernel looks the name up again, and the new file has a
// node, and a length, of its own.
TEST_F(FuseKitCaching, AnOpenOfANameGivenToAnotherFileReadsItWhole) {
  volume_.addFile(u"\\f", "");
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0);
  volume_.removeName(u"\\f");
  volume_.addFile(u"\\f", "bbbbbbbb");
  Fd fd(::open(at("f").c_str(), O_RDONLY));
  ASSERT_GE(fd, 0);

  volume_.holdNextLookup(u"\\f");
  std::string buffer(64, '\0');
  ssize_t got = -1;
  std::thread reader([&] { got = ::pread(fd, buffer.data(), buffer.size(), 0); });
  // Where the read looks at the length first, another open comes while the
  // cluster's answer to that look is on its way.
  if (volume_.lookupHeld(std::chrono::seconds(1))) {
    Fd other(::open(at("f").c_str(), O_RDONLY));
    EXPECT_GE(other, 0) << std::strerror(errno);
  }
  volume_.releaseHeldLookup();
  reader.join();
  ASSERT_GE(got, 0) << std::strerror(errno);
  EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(got)), "bbbbbbbb");
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8);
}

// A name that another client replaced, whose node the kernel still holds
// after a look at it found it changed: the open through that node is
// answered ESTALE, and the kernel walks the path again. Where the name moves
// on once more while the retry looks it up, the retry still opens a whole
// version: the one that its look-up found (kept open for it), also where the
// folder above was replaced too (the retry comes through the new folder's
// node).
TEST_F(FuseKitCaching, TheRetryOfAStaleOpenOpensWhereTheNameMovedOnAgain) {
  for (const bool folderReplaced : {false, true}) {
    SCOPED_TRACE(folderReplaced ? "folder replaced" : "file replaced");
    const std::u16string folder = folderReplaced ? u"\\d" : u"\\e";
    const std::u16string name = folder + u"\\f";
    const std::string path = at(folderReplaced ? "d/f" : "e/f");
    volume_.addDirectory(folder);
    volume_.addFile(name, "a");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 1);

    volume_.removeName(name);
    if (folderReplaced) {
      volume_.removeName(folder);
      volume_.addDirectory(folder);
    }
    volume_.addFile(name, "bb");
    // A look finds the change: the node (or its folder's) loses its name,
    // and the kernel keeps its entries.
    struct statx forced {};
    ASSERT_EQ(::statx(AT_FDCWD, folderReplaced ? at("d").c_str() : path.c_str(),
                      AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &forced),
              0);

    volume_.holdNextLookup(name);
    int opened = -1;
    int openErrno = 0;
    std::thread opener([&] {
      opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      openErrno = errno;
    });
    const bool held = volume_.lookupHeld();
    if (held) {
      volume_.removeName(name);
      volume_.addFile(name, "ccc");
    }
    volume_.releaseHeldLookup();
    opener.join();
    EXPECT_TRUE(held) << "the retry did not look the name up";
    Fd fd(opened);
    ASSERT_GE(fd, 0) << std::strerror(openErrno);
    EXPECT_EQ(readAllFrom(fd), "bb");
  }
}

// Whether a held folder's name still leads to it is asked of the volume away
// from the delivery of changes: while that look-up waits (for a master that
// does not answer), other changes still reach the kernel at once.
TEST_F(FuseKitCaching, AChangedNameIsAskedOfWithoutHoldingUpOtherChanges) {
  volume_.addDirectory(u"\\held");
  volume_.addDirectory(u"\\d");
  volume_.addFile(u"\\d\\old", "x");
  Fd held(::open(at("held").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(held, 0);
  struct stat st {};
  ASSERT_EQ(::stat(at("d/old").c_str(), &st), 0);

  volume_.holdNextLookup(u"\\held");
  kit_->notifyDirectoryChange(u"\\held", CBFSConnect::kDirectoryChangeAdded, false);
  ASSERT_TRUE(volume_.lookupHeld());
  volume_.removeName(u"\\d\\old");
  kit_->notifyDirectoryChange(u"\\d\\old", CBFSConnect::kDirectoryChangeRemoved, false);
  // Well before the held look-up gives up by itself (20 s).
  EXPECT_TRUE(eventually([&] { return ::stat(at("d/old").c_str(), &st) != 0 && errno == ENOENT; },
                         std::chrono::seconds(10)));
  volume_.releaseHeldLookup();
  // Still there: the folder keeps its name.
  EXPECT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A name that another client removed while the kernel kept it: an open
// gives ENOENT, an open with O_CREAT makes the file anew, a rename gives
// ENOENT; none gives ESTALE.
TEST_F(FuseKitCaching, ANameRemovedElsewhereGivesEnoentOrIsCreated) {
  struct Case {
    const char* what;
    std::function<int(const std::string& path)> call;
    int error;
    bool exists;
  };
  const Case cases[] = {
      {"open",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_RDONLY);
         return fd < 0 ? errno : (::close(fd), 0);
       },
       ENOENT, false},
      {"open with O_CREAT",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
         return fd < 0 ? errno : (::close(fd), 0);
       },
       0, true},
      {"rename",
       [&](const std::string& path) {
         return errnoOf(::rename(path.c_str(), at("moved").c_str()));
       },
       ENOENT, false},
  };
  for (const Case& each : cases) {
    volume_.addFile(u"\\gone", "x");
    struct stat st {};
    ASSERT_EQ(::stat(at("gone").c_str(), &st), 0) << each.what;
    volume_.removeName(u"\\gone");
    EXPECT_EQ(each.call(at("gone")), each.error) << each.what;
    EXPECT_EQ(volume_.node(u"\\gone").has_value(), each.exists) << each.what;
    volume_.removeName(u"\\gone");
  }
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
}

// A held file that another client replaced: the kernel keeps its entry of
// the name while nothing tells it. Whether a look through the held
// descriptor or an open finds the other file under the name first, and
// whether /proc/self/fd or the name is opened first, the name opens the new
// file (its own node, as st_ino shows, and its data) and /proc/self/fd the
// held one.
TEST_F(FuseKitCaching, AHeldFileReplacedElsewhereOpensAgainOnlyThroughItsDescriptor) {
  // The st_ino of the file that an open of `path` opens, or -errno.
  const auto openedInode = [](const std::string& path) -> std::int64_t {
    Fd fd(::open(path.c_str(), O_RDONLY));
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_ino) : -errno;
  };
  struct Case {
    const char* what;
    bool lookedAtFirst;
    bool throughProcFirst;
  };
  const Case cases[] = {
      {"looked at, /proc first", true, true},
      {"looked at, the name first", true, false},
      {"/proc first", false, true},
      {"the name first", false, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    volume_.addFile(u"\\f", "old");
    const std::int64_t held = volume_.node(u"\\f")->fileId;
    Fd fd(::open(at("f").c_str(), O_RDWR));
    ASSERT_GE(fd, 0);
    volume_.removeName(u"\\f");
    volume_.addFile(u"\\f", "new");
    const std::int64_t replacing = volume_.node(u"\\f")->fileId;
    if (each.lookedAtFirst) {
      struct statx st {};
      ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &st), 0);
      EXPECT_EQ(st.stx_nlink, 0u);
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (each.throughProcFirst) {
      EXPECT_EQ(openedInode(proc), held);
    }
    EXPECT_EQ(openedInode(at("f")), replacing);
    EXPECT_EQ(openedInode(proc), held);
    EXPECT_EQ(readAll(proc), "old");
    EXPECT_EQ(readAll(at("f")), "new");
    fd.close();
    volume_.removeName(u"\\f");
  }
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }));
}
}  // namespace

// An open through a node whose name another client gave to a folder: the
// kernel's retry finds the folder and opens it as one (no open of a file
// comes). What the first try held open for that retry is let go of without
// anything else asked of the mount afterwards.
TEST_F(FuseKitCaching, AStaleOpenWhoseRetryFindsAFolderHoldsNothingOpen) {
  volume_.addFile(u"\\g", "a");
  struct stat st {};
  ASSERT_EQ(::stat(at("g").c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  volume_.removeName(u"\\g");
  volume_.addDirectory(u"\\g");
  {
    Fd fd(::open(at("g").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_TRUE(eventually([&] { return volume_.openFileObjects() == 0; }))
      << volume_.openFileObjects() << " file objects still open";
}

// A removed file whose node the kernel still holds (here through an O_PATH
// descriptor, which opens nothing), and a folder that the cluster gives the
// removed file's id: the folder's name gets a node of its own, a folder's.
TEST_F(FuseKitCaching, AFolderWithARemovedFilesIdIsAFolder) {
  volume_.addFile(u"\\x", "a");
  Fd held(::open(at("x").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_GE(held, 0);
  const std::int64_t id = volume_.idOf(u"\\x");
  volume_.removeName(u"\\x");
  struct stat st {};
  struct statx forced {};
  // The look finds the file gone: its node loses its name.
  EXPECT_NE(::statx(AT_FDCWD, at("x").c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &forced), 0);
  volume_.giveNextId(id);
  volume_.addDirectory(u"\\y");
  ASSERT_EQ(::stat(at("y").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::fstat(held, &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}
