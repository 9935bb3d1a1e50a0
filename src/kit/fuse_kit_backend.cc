#include "kit/fuse_kit_backend.h"

#define FUSE_USE_VERSION 314

#include <fcntl.h>
#include <fuse.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include "core/kit_constants.h"
#include "core/logger.h"
#include "core/text_conversion.h"
#include "kit/mount_point.h"
#include "kit/posix_name.h"
#include "kit/status_errno.h"

extern char** environ;

namespace {

// What libfuse names a removed file that is still open: the prefix and
// sixteen lower-case hex digits.
constexpr std::u16string_view kHiddenPrefix = u".fuse_hidden";
constexpr std::size_t kHiddenDigits = 16;
// The end of a lock that reaches the end of every file.
constexpr std::uint64_t kEndOfEveryFile = std::numeric_limits<std::uint64_t>::max();
// How often a waiting lock request looks whether its issuer gave up.
constexpr std::chrono::milliseconds kInterruptPoll{50};
// How long an unmount waits for the loop of a mount that went to end.
constexpr std::chrono::milliseconds kDetachedLetGoTime{500};
// File ids handed out for names that report none, above every cluster inode.
constexpr std::uint64_t kFirstSyntheticFileId = std::uint64_t{1} << 63;

// The request that the calling thread serves, for the kit's per-request
// queries.
struct ActiveRequest {
  const FuseKitBackend* backend;
  std::optional<std::uint32_t> originator;
  CBHandleInfo* handle;
  const ActiveRequest* outer;
};
thread_local const ActiveRequest* activeRequest = nullptr;

// What the volume reported of the file that the calling thread's OnCreateFile
// made; and the name it made with that information, which answers the
// look-up that libfuse sends right after a create or mkdir (and nothing
// later: the next getattr on the thread takes or drops it).
thread_local std::optional<KitFileInformation> reportedCreation;
struct CreatedName {
  std::u16string name;
  KitFileInformation information;
};
thread_local std::optional<CreatedName> justCreated;

class RequestScope {
 public:
  RequestScope(const FuseKitBackend* backend, CBHandleInfo* handle) {
    std::optional<std::uint32_t> originator;
    if (fuse_context* context = fuse_get_context(); context && context->pid > 0) {
      originator = static_cast<std::uint32_t>(context->pid);
    }
    active_ = ActiveRequest{backend, originator, handle, activeRequest};
    activeRequest = &active_;
  }
  ~RequestScope() { activeRequest = active_.outer; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  ActiveRequest active_{};
};

const ActiveRequest* requestOf(const FuseKitBackend* backend) {
  for (const ActiveRequest* active = activeRequest; active; active = active->outer) {
    if (active->backend == backend) {
      return active;
    }
  }
  return nullptr;
}

[[noreturn]] void fail(int code, const std::string& message) {
  throw ECBFSConnectError(code, message);
}

// A value for a -o option list, where "," separates and "\" escapes.
std::string optionValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == ',' || c == '\\') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// The directory part of a kit name ("" for the root's entries).
std::u16string_view parentOf(std::u16string_view name) {
  std::size_t separator = name.find_last_of(u'\\');
  return name.substr(0, separator == std::u16string_view::npos ? 0 : separator);
}

// The last component of a kit name when it is one of libfuse's hidden names,
// else empty.
std::u16string hiddenComponentOf(std::u16string_view name) {
  std::u16string_view last = name.substr(name.find_last_of(u'\\') + 1);
  if (last.size() != kHiddenPrefix.size() + kHiddenDigits || !last.starts_with(kHiddenPrefix)) {
    return {};
  }
  for (char16_t digit : last.substr(kHiddenPrefix.size())) {
    if (!((digit >= u'0' && digit <= u'9') || (digit >= u'a' && digit <= u'f'))) {
      return {};
    }
  }
  return std::u16string(last);
}

timespec timeOf(FileTime fileTime) {
  if (fileTime <= kUnixEpochFileTime) {
    return timespec{0, 0};
  }
  std::int64_t units = fileTime - kUnixEpochFileTime;
  return timespec{static_cast<time_t>(units / kFileTimeUnitsPerSecond),
                  static_cast<long>(units % kFileTimeUnitsPerSecond * 100)};
}

// Times outside what the volume keeps (unsigned 32-bit seconds) are clamped
// into it rather than wrapped.
FileTime fileTimeOf(const timespec& time) {
  constexpr std::int64_t kLastSecond = std::numeric_limits<std::uint32_t>::max();
  std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, 0, kLastSecond);
  std::int64_t hundredNs = 0;
  if (time.tv_sec >= 0 && time.tv_sec <= kLastSecond) {
    hundredNs = std::clamp<long>(time.tv_nsec, 0, 999999999) / 100;
  }
  return kUnixEpochFileTime + seconds * kFileTimeUnitsPerSecond + hundredNs;
}

std::optional<FileTime> fileTimeOf(const timespec& time, const timespec& now) {
  if (time.tv_nsec == UTIME_OMIT) {
    return std::nullopt;
  }
  return fileTimeOf(time.tv_nsec == UTIME_NOW ? now : time);
}

// Ends the mount's kernel side without closing the session's device, so the
// loop's threads see the end of the connection and none of them can reach a
// descriptor number that something else has taken meanwhile. `lazy` detaches
// the mount even while it is in use (files still open on it keep being
// served until they are closed); otherwise a mount in use stays, and the
// result says so. True when the mount is gone.
bool unmountPath(const std::string& path, bool lazy) {
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0 || errno == EINVAL || errno == ENOENT) {
      return true;
    }
    if (errno != EBUSY) {
      getLogger().log(kWarning) << "Unmounting " << path << " failed: " << systemErrorText(errno);
    }
    return false;
  }
  std::vector<const char*> argv = {"fusermount3", "-u", "-q"};
  if (lazy) {
    argv.push_back("-z");
  }
  argv.insert(argv.end(), {"--", path.c_str(), nullptr});
  pid_t child = 0;
  int error = ::posix_spawnp(&child, "fusermount3", nullptr, nullptr,
                             const_cast<char**>(argv.data()), environ);
  if (error != 0) {
    getLogger().log(kWarning) << "Unmounting " << path
                              << " failed: fusermount3: " << systemErrorText(error);
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number of the FUSE connection mounted on `path`: the minor device
// number that /proc/self/mountinfo lists for it.
std::optional<unsigned> connectionOf(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::optional<unsigned> found;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    fields >> id >> parent >> device >> root >> target;
    // Blanks and backslashes in mount points are written as octal escapes.
    std::string unescaped;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '\\' && i + 3 < target.size()) {
        unescaped += static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += target[i];
      }
    }
    std::size_t colon = device.find(':');
    if (unescaped == path && colon != std::string::npos) {
      found = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
    }
  }
  return found;
}

// Fails every request of the connection that is still waiting and every later
// one, as when the serving process dies: what is still open on the mount stops
// waiting for a session that is going. Root forces the unmount, which aborts
// the connection; others abort it through the FUSE control file system, where
// that is mounted.
void abortConnection(const std::string& path, std::optional<unsigned> connection) {
  // A detached mount is no longer at its path: only its connection reaches it.
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), MNT_FORCE) == 0 || errno == EBUSY) {
      return;
    }
  }
  if (connection) {
    constexpr long kControlMagic = 0x65735543;
    const std::string connections = "/sys/fs/fuse/connections";
    struct statfs control {};
    if (::statfs(connections.c_str(), &control) == 0 && control.f_type == kControlMagic) {
      // Without the file the connection has gone already.
      std::ofstream(connections + "/" + std::to_string(*connection) + "/abort") << "1";
      return;
    }
  }
  getLogger().log(kWarning) << "The FUSE connection of " << path
                            << " cannot be aborted; the session ends when its files are closed";
}

}  // namespace

// What a FUSE file handle stands for: a handle of an open file.
struct FuseKitBackend::Handle {
  Handle(CBFileInfo* openFile, std::unique_ptr<CBHandleInfo> handleInfo)
      : file(openFile), info(std::move(handleInfo)) {}

  CBFileInfo* const file;
  const std::unique_ptr<CBHandleInfo> info;
  // Whether the close event alone ends the handle: a close(2) cleaned it up
  // (the release then only closes it), or the backend opened it for a
  // request of its own, whose close at once lets go of all it claimed.
  std::atomic<bool> cleanedUp{false};
};

template <typename Event, typename... Args>
int FuseKitBackend::raise(CBHandleInfo* handle, Event CBFSConnectEvents::*event, Args&&... args) {
  if (kitGone_) {
    return -EIO;
  }
  RequestScope scope(this, handle);
  KitEventResult result = callKitEvent(kit()->events().*event, kit(), std::forward<Args>(args)...);
  if (!result.handled) {
    return -ENOSYS;
  }
  return -(result.status ? errnoOfStatus(*result.status) : errnoOf(result.code));
}

// The request callbacks. Each finds the backend in the FUSE context, turns the
// request into the kit's events, and answers with 0 (or a count) or a negative
// errno; nothing escapes into libfuse.
struct FuseKitBackend::Operations {
  static FuseKitBackend& backend() {
    return *static_cast<FuseKitBackend*>(fuse_get_context()->private_data);
  }
  static Handle* handleOf(const fuse_file_info* fi) {
    return fi ? reinterpret_cast<Handle*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
  }

  // The kit's name of a FUSE path: "\" as separator. A name with "\" in it
  // would reach the cluster as a different path: refused, as are names that
  // the cluster cannot hold as they are (`posixNameError`).
  static int kitName(const char* path, const fuse_file_info* fi, std::u16string& name) {
    if (path == nullptr) {
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -ENOENT;
      }
      name = handle->file->get_FileName();
      return 0;
    }
    std::string_view text(path);
    if (text.find('\\') != std::string_view::npos) {
      return -EINVAL;
    }
    if (int error = posixNameError(text)) {
      return -error;
    }
    name = toWide(text);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    return 0;
  }

  // The kernel opens only names it holds: one that the volume no longer
  // finds was removed behind the kernel's back (by another client, whose
  // change may not be announced). ESTALE makes the kernel look the name up
  // again and retry, so that an open with O_CREAT creates the file and one
  // without it fails with ENOENT.
  static int staleIfMissing(int error) { return error == -ENOENT ? -ESTALE : error; }

  template <typename Body>
  static int guarded(Body body) {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return -ENOMEM;
    } catch (const std::exception& e) {
      getLogger().log(kError) << "FUSE request failed: " << e.what();
      return -EIO;
    } catch (...) {
      return -EIO;
    }
  }

  static void* init(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->nullpath_ok = 1;
    // A removed file that is still open keeps a hidden name in libfuse
    // (see `hideOpenFile`): fstat reaches it only through one.
    cfg->hard_remove = 0;
    // Names and attributes stay in the kernel as long as in the volume's
    // cache; a change that the volume hears of reaches the kernel as an
    // invalidation (`deliverDirectoryChange`). A file's pages stay across
    // opens while its modification time and size are those the kernel last
    // saw. Missing names are never kept: the volume's negative entries are
    // dropped by changes that the kernel hears nothing of.
    FuseKitBackend& self = backend();
    const double cacheSeconds = static_cast<double>(self.kit()->metadataCacheTimeout()) / 1e6;
    cfg->entry_timeout = cacheSeconds;
    cfg->attr_timeout = cacheSeconds;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    cfg->auto_cache = cacheSeconds > 0 ? 1 : 0;
    conn->max_write = kMaxRequestBytes;
    conn->max_read = kMaxRequestBytes;
    // A truncating open arrives as an open followed by a truncate on the new
    // handle, which the kit has events for.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
    // Look-ups and listings in one directory run side by side; the volume
    // has no per-directory order to keep.
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) {
      conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    }
    self.raise(nullptr, &CBFSConnectEvents::OnMount);
    return &self;
  }

  static void destroy(void* privateData) {
    auto* self = static_cast<FuseKitBackend*>(privateData);
    self->raise(nullptr, &CBFSConnectEvents::OnUnmount);
  }

  static int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return guarded([&] {
      FuseKitBackend& self = backend();
      std::u16string name;
      if (int error = kitName(path, fi, name)) {
        return error;
      }
      Handle* handle = handleOf(fi);
      // Right after the create that reported it.
      if (std::optional<CreatedName> created = std::exchange(justCreated, std::nullopt);
          created && path != nullptr && created->name == name) {
        fillStat(self, name, handle, created->information, *st);
        return 0;
      }
      // libfuse asks for a hidden name before it takes it: the volume never
      // has one.
      if (std::u16string hidden = hiddenComponentOf(name); path != nullptr && !hidden.empty()) {
        return self.attributesOfHidden(fuse_get_context()->fuse, hidden, *st);
      }
      bool exists = false;
      FileTime change = 0;
      KitFileInformation information;
      std::u16string shortName;
      // A removed name, or one that another file took: the name would answer
      // for something else.
      if (path == nullptr && handle != nullptr) {
        if (std::optional<int> detached = self.attributesOfDetached(handle->file, *st)) {
          return *detached;
        }
      }
      KitFileInformation& i = information;
      int error =
          self.raise(handle ? handle->info.get() : nullptr, &CBFSConnectEvents::OnGetFileInfo,
                     name.c_str(), exists, i.creationTime, i.lastAccessTime, i.lastWriteTime,
                     change, i.endOfFile, i.allocationSize, i.fileId, i.attributes, i.numberOfLinks,
                     shortName, static_cast<std::u16string*>(nullptr));
      if (error != 0) {
        return error;
      }
      if (!exists) {
        return -ENOENT;
      }
      fillStat(self, name, handle, information, *st, change);
      return 0;
    });
  }

  // The attributes of a name from what the volume tells of it.
  static void fillStat(FuseKitBackend& self, const std::u16string& name, Handle* handle,
                       const KitFileInformation& information, struct stat& st,
                       FileTime change = 0) {
    st = {};
    if (information.fileId == 0) {
      st.st_ino = self.rememberZeroId(name);
    } else {
      st.st_ino = static_cast<ino_t>(information.fileId);
      self.forgetZeroId(name);
    }
    st.st_mode =
        (information.attributes & kAttributeDirectory) ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st.st_nlink = std::max<std::uint32_t>(information.numberOfLinks, 1);
    st.st_uid = self.uid_;
    st.st_gid = self.gid_;
    st.st_size = std::max<std::int64_t>(information.endOfFile, 0);
    st.st_blksize = 4096;
    st.st_blocks = (std::max<std::int64_t>(information.allocationSize, 0) + 511) / 512;
    st.st_atim = timeOf(information.lastAccessTime);
    st.st_mtim = timeOf(information.lastWriteTime);
    st.st_ctim = timeOf(change != 0 ? change : information.lastWriteTime);
    self.rememberAttributes(handle ? handle->file : nullptr, name, st);
  }

  static int statfs(const char*, struct statvfs* st) {
    return guarded([&] {
      FuseKitBackend& self = backend();
      std::int64_t total = 0;
      std::int64_t available = 0;
      if (int error = self.raise(nullptr, &CBFSConnectEvents::OnGetVolumeSize, total, available)) {
        return error;
      }
      *st = {};
      st->f_bsize = 4096;
      st->f_frsize = static_cast<unsigned long>(self.kit()->sectorSize());
      st->f_blocks = static_cast<fsblkcnt_t>(std::max<std::int64_t>(total, 0));
      st->f_bfree = static_cast<fsblkcnt_t>(std::max<std::int64_t>(available, 0));
      st->f_bavail = st->f_bfree;
      st->f_namemax = 255;
      return 0;
    });
  }

  static int opendir(const char* path, fuse_file_info* fi) {
    return guarded([&] {
      FuseKitBackend& self = backend();
      std::u16string name;
      if (int error = kitName(path, nullptr, name)) {
        return error;
      }
      std::unique_ptr<Handle> handle;
      if (int error =
              self.openHandle(name, false, kAccessListDirectory, kAttributeDirectory, handle)) {
        return staleIfMissing(error);
      }
      fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
      return 0;
    });
  }

  static int readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
                     fuse_readdir_flags) {
    return guarded([&] {
      FuseKitBackend& self = backend();
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      // One listing per fill: libfuse keeps the entries until the directory
      // is read again from its start.
      CBDirectoryEnumerationInfo enumeration;
      int result = 0;
      for (std::int32_t index = 0;; ++index) {
        bool found = false;
        std::u16string fileName, shortName;
        FileTime creation = 0, access = 0, write = 0, change = 0;
        std::int64_t endOfFile = 0, allocation = 0, fileId = 0;
        std::uint32_t attributes = 0;
        result = self.raise(handle->info.get(), &CBFSConnectEvents::OnEnumerateDirectory,
                            handle->file, handle->info.get(), &enumeration, u"*", index,
                            std::int32_t{0}, found, fileName, shortName, creation, access, write,
                            change, endOfFile, allocation, fileId, attributes);
        if (result != 0 || !found) {
          break;
        }
        struct stat st {};
        st.st_ino = static_cast<ino_t>(fileId);
        st.st_mode = (attributes & kAttributeDirectory) ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        if (filler(buffer, toNarrow(fileName).c_str(), &st, 0, fuse_fill_dir_flags{}) != 0) {
          break;
        }
      }
      self.raise(handle->info.get(), &CBFSConnectEvents::OnCloseDirectoryEnumeration, handle->file,
                 &enumeration);
      return result;
    });
  }

  static int release(const char*, fuse_file_info* fi) {
    return guarded([&] {
      std::unique_ptr<Handle> handle(handleOf(fi));
      fi->fh = 0;
      return handle ? backend().closeHandle(std::move(handle)) : 0;
    });
  }

  static int mkdir(const char* path, mode_t) {
    return guarded([&] {
      FuseKitBackend& self = backend();
      std::u16string name;
      if (int error = kitName(path, nullptr, name)) {
        return error;
      }
      // Opened for nothing but its making: a handle that may list it would
      // have the volume check that right first.
      std::unique_ptr<Handle> handle;
      if (int error = self.openHandle(name, true, 0, kAttributeDirectory, handle, true)) {
        return error;
      }
      // The directory exists now, whatever its handle's closing says.
      self.closeHandle(std::move(handle));
      return 0;
    });
  }

  static int create(const char* path, mode_t, fuse_file_info* fi) {
    return guarded([&] {
      FuseKitBackend& self = backend();
      std::u16string name;
      if (int error = kitName(path, nullptr, name)) {
        return error;
      }
      std::uint32_t access = accessOf(fi->flags);
      std::uint32_t flags = attributeFlagsOf(fi->flags);
      std::unique_ptr<Handle> handle;
      int error = self.openHandle(name, true, access, kAttributeNormal | flags, handle);
      // The name appeared after the kernel looked it up: without O_EXCL the
      // caller only wants it open.
      if (error == -errnoOf(kErrorFileExists) && !(fi->flags & O_EXCL)) {
        error = self.openHandle(name, false, access, flags, handle);
      }
      if (error != 0) {
        return error;
      }
      fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
      return 0;
    });
  }

  static int open(const char* path, fuse_file_info* fi) {
    return guarded([&] {
      FuseKitBackend& self = backend();
      std::u16string name;
      if (int error = kitName(path, nullptr, name)) {
        return error;
      }
      std::unique_ptr<Handle> handle;
      if (int error = self.openHandle(name, false, accessOf(fi->flags), attributeFlagsOf(fi->flags),
                                      handle)) {
        return staleIfMissing(error);
      }
      // A name without a file id (a control file) reports a size that its
      // reads do not keep to: the kernel must not cut reads at it.
      fi->direct_io = self.reportedZeroId(name) ? 1 : 0;
      fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
      return 0;
    });
  }

  static int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded([&] {
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
      std::uint32_t done = 0;
      if (int error = backend().raise(handle->info.get(), &CBFSConnectEvents::OnReadFile,
                                      handle->file, static_cast<std::int64_t>(offset),
                                      static_cast<void*>(buffer), length, done)) {
        return error;
      }
      return static_cast<int>(std::min(done, length));
    });
  }

  static int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded([&] {
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
      std::uint32_t done = 0;
      FuseKitBackend& self = backend();
      if (int error = self.raise(handle->info.get(), &CBFSConnectEvents::OnWriteFile, handle->file,
                                 static_cast<std::int64_t>(offset),
                                 static_cast<const void*>(buffer), length, done)) {
        return error;
      }
      done = std::min(done, length);
      self.noteSize(handle->file, static_cast<std::int64_t>(offset) + done, false);
      return static_cast<int>(done);
    });
  }

  // close(2) of a descriptor: the handle's cleanup, which starts the file's
  // write-back (or waits for it, as the volume decides) and fails as the
  // close should. Every close of a duplicated descriptor comes here.
  static int flush(const char*, fuse_file_info* fi) {
    return guarded([&] {
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      handle->cleanedUp = true;
      return backend().raise(handle->info.get(), &CBFSConnectEvents::OnCleanupFile, handle->file,
                             handle->info.get());
    });
  }

  static int fsync(const char*, int, fuse_file_info* fi) {
    return guarded([&] {
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      return backend().raise(handle->info.get(), &CBFSConnectEvents::OnFlushFile, handle->file);
    });
  }

  // Runs `body` on the request's handle, or inside a handle opened for it
  // with `access` when the request came without one.
  template <typename Body>
  static int onHandle(const char* path, fuse_file_info* fi, std::uint32_t access, Body body) {
    if (Handle* handle = handleOf(fi)) {
      return body(*handle);
    }
    FuseKitBackend& self = backend();
    std::u16string name;
    if (int error = kitName(path, nullptr, name)) {
      return error;
    }
    // A removed file (futimens on it): the volume finds files by name only.
    if (!hiddenComponentOf(name).empty()) {
      return -ENOENT;
    }
    std::unique_ptr<Handle> handle;
    if (int error = self.openHandle(name, false, access, 0, handle, true)) {
      return error;
    }
    int result = body(*handle);
    int closed = self.closeHandle(std::move(handle));
    return result != 0 ? result : closed;
  }

  static int truncate(const char* path, off_t size, fuse_file_info* fi) {
    return guarded([&] {
      if (size < 0) {
        return -EINVAL;
      }
      return onHandle(path, fi, kAccessWrite, [&](Handle& handle) {
        FuseKitBackend& self = backend();
        int error = self.raise(handle.info.get(), &CBFSConnectEvents::OnSetEndOfFile, handle.file,
                               static_cast<std::int64_t>(size));
        if (error == 0) {
          self.noteSize(handle.file, size, true);
        }
        return error;
      });
    });
  }

  static int utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    return guarded([&] {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      std::optional<FileTime> access = fileTimeOf(tv[0], now);
      std::optional<FileTime> write = fileTimeOf(tv[1], now);
      return onHandle(path, fi, kAccessWriteAttributes, [&](Handle& handle) {
        return backend().raise(handle.info.get(), &CBFSConnectEvents::OnSetFileAttributes,
                               handle.file, handle.info.get(), std::optional<FileTime>{}, access,
                               write, std::optional<FileTime>{}, std::uint32_t{0});
      });
    });
  }

  static int unlink(const char* path) { return remove(path, false); }
  static int rmdir(const char* path) { return remove(path, true); }

  static int remove(const char* path, bool directory) {
    return guarded([&] {
      // The end of a session removes the hidden names that libfuse still
      // holds, outside any request: they went with their files.
      if (fuse_get_context()->private_data == nullptr) {
        return 0;
      }
      std::u16string name;
      if (int error = kitName(path, nullptr, name)) {
        return error;
      }
      FuseKitBackend& self = backend();
      if (std::u16string hidden = hiddenComponentOf(name);
          !directory && !hidden.empty() && self.forgetHidden(fuse_get_context()->fuse, hidden)) {
        return 0;
      }
      return self.removeName(name, directory);
    });
  }

  static int rename(const char* from, const char* to, unsigned int flags) {
    return guarded([&] {
      // Neither an exchange nor a refusal to replace has an event.
      if (flags != 0) {
        return -EINVAL;
      }
      FuseKitBackend& self = backend();
      std::u16string oldName, newName;
      if (int error = kitName(from, nullptr, oldName)) {
        return error;
      }
      if (int error = kitName(to, nullptr, newName)) {
        return error;
      }
      // libfuse hides an open file that is being removed (or replaced) in
      // its directory.
      if (std::u16string hidden = hiddenComponentOf(newName);
          !hidden.empty() && parentOf(oldName) == parentOf(newName)) {
        // What the hidden name answers with from now on.
        struct stat st {};
        getattr(from, &st, nullptr);
        if (std::optional<int> removed =
                self.hideOpenFile(fuse_get_context()->fuse, oldName, hidden)) {
          return *removed;
        }
      }
      std::unique_ptr<Handle> handle;
      if (int error = self.openHandle(oldName, false, kAccessDelete, 0, handle, true)) {
        return error;
      }
      int result = moveBelowItself(self, *handle, oldName, newName);
      if (result == 0) {
        result = self.raise(handle->info.get(), &CBFSConnectEvents::OnRenameOrMoveFile,
                            handle->file, newName.c_str());
      }
      // Before the handle's cleanup and close, which see the new name.
      if (result == 0) {
        self.renameOpenFiles(oldName, newName);
      }
      self.closeHandle(std::move(handle));
      return result;
    });
  }

  // What the volume reports of a name, looked up for a request's own needs.
  static int lookUp(FuseKitBackend& self, const std::u16string& name, CBHandleInfo* handle,
                    bool& exists, KitFileInformation& i) {
    FileTime change = 0;
    std::u16string shortName;
    return self.raise(handle, &CBFSConnectEvents::OnGetFileInfo, name.c_str(), exists,
                      i.creationTime, i.lastAccessTime, i.lastWriteTime, change, i.endOfFile,
                      i.allocationSize, i.fileId, i.attributes, i.numberOfLinks, shortName,
                      static_cast<std::u16string*>(nullptr));
  }

  // -EINVAL when `oldName` is a directory and `newName` lies in it. The
  // kernel refuses that only for the spellings it sees: with case-insensitive
  // look-ups "\Q\q" is inside "\q". The directory's file id decides. As a
  // directory has one place in the tree, only the part of the new name as
  // deep as the old one can be the directory itself.
  static int moveBelowItself(FuseKitBackend& self, Handle& source, const std::u16string& oldName,
                             const std::u16string& newName) {
    bool exists = false;
    KitFileInformation moved;
    if (int error = lookUp(self, oldName, source.info.get(), exists, moved)) {
      return error;
    }
    if (!exists || (moved.attributes & kAttributeDirectory) == 0 || moved.fileId == 0) {
      return 0;
    }
    std::size_t end = 0;
    for (char16_t c : oldName) {
      if (c == u'\\') {
        end = newName.find(u'\\', end + 1);
        if (end == std::u16string::npos) {
          return 0;
        }
      }
    }
    KitFileInformation ancestor;
    if (lookUp(self, newName.substr(0, end), nullptr, exists, ancestor) != 0 || !exists) {
      // What is missing, the move itself reports.
      return 0;
    }
    return ancestor.fileId == moved.fileId ? -EINVAL : 0;
  }

  static int lock(const char*, fuse_file_info* fi, int cmd, struct flock* lock) {
    return guarded([&] {
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      // libfuse hands the kernel's ranges over from the start of the file, a
      // length of 0 reaching the end of every file.
      if (lock->l_whence != SEEK_SET || lock->l_start < 0 || lock->l_len < 0) {
        return -EINVAL;
      }
      auto start = static_cast<std::uint64_t>(lock->l_start);
      std::uint64_t end =
          lock->l_len == 0 ? kEndOfEveryFile : start + static_cast<std::uint64_t>(lock->l_len);
      if (end <= start) {
        return -EINVAL;
      }
      const LockOwner owner{fuse_get_context()->fuse, fi->lock_owner, false};
      FuseKitBackend& self = backend();
      if (lock->l_type == F_UNLCK && cmd != F_GETLK) {
        return self.changeRecordLocks(*handle, owner, std::nullopt, start, end, false);
      }
      if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK) {
        return -EINVAL;
      }
      const RecordLock wanted{start, end, lock->l_type == F_WRLCK};
      switch (cmd) {
        case F_GETLK:
          return self.testRecordLock(*handle, owner, wanted, *lock);
        case F_SETLK:
        case F_SETLKW:
          return self.changeRecordLocks(*handle, owner, wanted, start, end, cmd == F_SETLKW);
        default:
          return -EINVAL;
      }
    });
  }

  // flock(2): a whole-file range of the open file's own.
  static int flock(const char*, fuse_file_info* fi, int op) {
    return guarded([&] {
      Handle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      const LockOwner owner{fuse_get_context()->fuse, fi->lock_owner, true};
      FuseKitBackend& self = backend();
      const bool wait = (op & LOCK_NB) == 0;
      switch (op & ~LOCK_NB) {
        case LOCK_UN:
          return self.changeRecordLocks(*handle, owner, std::nullopt, 0, kEndOfEveryFile, false);
        case LOCK_SH:
        case LOCK_EX: {
          const RecordLock wanted{0, kEndOfEveryFile, (op & LOCK_EX) != 0};
          return self.changeRecordLocks(*handle, owner, wanted, 0, kEndOfEveryFile, wait);
        }
        default:
          return -EINVAL;
      }
    });
  }

  // What the volume has no event for: owners and modes, links, special
  // files, extended attributes and space reservation. (libfuse makes regular
  // files through create.)
  static int mknod(const char*, mode_t, dev_t) { return -EOPNOTSUPP; }
  static int chmod(const char*, mode_t, fuse_file_info*) { return -EOPNOTSUPP; }
  static int chown(const char*, uid_t, gid_t, fuse_file_info*) { return -EOPNOTSUPP; }
  static int symlink(const char*, const char*) { return -EOPNOTSUPP; }
  static int link(const char*, const char*) { return -EOPNOTSUPP; }
  // Extended attributes answer ENOSYS: the kernel gives the caller
  // EOPNOTSUPP and asks no more for the rest of the mount. With EOPNOTSUPP
  // it would ask again before every write (whether the file carries
  // capabilities to drop), one more round trip per request.
  static int setxattr(const char*, const char*, const char*, size_t, int) { return -ENOSYS; }
  static int getxattr(const char*, const char*, char*, size_t) { return -ENOSYS; }
  static int listxattr(const char*, char*, size_t) { return -ENOSYS; }
  static int removexattr(const char*, const char*) { return -ENOSYS; }
  static int fallocate(const char*, int, off_t, off_t, fuse_file_info*) { return -EOPNOTSUPP; }

  // With `locks`, byte-range locks are the volume's; without, the kernel
  // keeps them on this machine.
  static fuse_operations table(bool locks) {
    fuse_operations ops{};
    ops.init = init;
    ops.destroy = destroy;
    ops.getattr = getattr;
    ops.statfs = statfs;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.releasedir = release;
    ops.mkdir = mkdir;
    ops.create = create;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.flush = flush;
    ops.fsync = fsync;
    ops.release = release;
    ops.truncate = truncate;
    ops.utimens = utimens;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.rename = rename;
    ops.mknod = mknod;
    ops.chmod = chmod;
    ops.chown = chown;
    ops.symlink = symlink;
    ops.link = link;
    ops.setxattr = setxattr;
    ops.getxattr = getxattr;
    ops.listxattr = listxattr;
    ops.removexattr = removexattr;
    ops.fallocate = fallocate;
    if (locks) {
      ops.lock = lock;
      ops.flock = flock;
    }
    return ops;
  }
};

FuseKitBackend::FuseKitBackend() : uid_(::getuid()), gid_(::getgid()) {}

FuseKitBackend::~FuseKitBackend() {
  // The kit that owns the backend has gone: sessions still mounted end
  // without raising its events.
  kitGone_ = true;
  try {
    reapSessions(true);
  } catch (const std::exception& e) {
    getLogger().log(kError) << "Ending the FUSE sessions failed: " << e.what();
  }
}

int FuseKitBackend::errnoOf(std::int32_t win32Code) { return errnoOfWin32Code(win32Code); }

std::uint32_t FuseKitBackend::accessOf(int openFlags) {
  switch (openFlags & O_ACCMODE) {
    case O_RDONLY:
      return kAccessRead;
    case O_WRONLY:
      return kAccessWrite;
    default:
      return kAccessReadWrite;
  }
}

std::uint32_t FuseKitBackend::attributeFlagsOf(int openFlags) {
  std::uint32_t flags = 0;
  if (openFlags & O_DIRECT) {
    flags |= kAttributeNoBuffering;
  }
  // O_SYNC includes the bit of O_DSYNC.
  if (openFlags & O_DSYNC) {
    flags |= kAttributeWriteThrough;
  }
  return flags;
}

int FuseKitBackend::openHandle(const std::u16string& name, bool create, std::uint32_t access,
                               std::uint32_t attributes, std::unique_ptr<Handle>& opened,
                               bool ownRequest) {
  CBFileInfo* file = acquireName(name);
  auto info =
      std::make_unique<CBHandleInfo>(access, create ? kDispositionCreate : kDispositionOpen);
  int result = 0;
  reportedCreation.reset();
  {
    MutexLock fileLock(file->mutex());
    result = create ? raise(info.get(), &CBFSConnectEvents::OnCreateFile, name.c_str(), access,
                            attributes, kShareAll, file, info.get())
                    : raise(info.get(), &CBFSConnectEvents::OnOpenFile, name.c_str(), access,
                            attributes, kShareAll, file, info.get());
  }
  if (result != 0) {
    releaseFile(file);
    return result;
  }
  if (create && reportedCreation) {
    justCreated = CreatedName{name, *reportedCreation};
  }
  opened = std::make_unique<Handle>(file, std::move(info));
  opened->cleanedUp = ownRequest;
  fuse_context* context = fuse_get_context();
  MutexLock lock(filesMutex_);
  liveHandles_.emplace(opened.get(), context ? context->fuse : nullptr);
  return 0;
}

int FuseKitBackend::closeHandle(std::unique_ptr<Handle> handle, bool deleteFile) {
  int cleaned = 0;
  int deleted = 0;
  int closed = 0;
  {
    MutexLock fileLock(handle->file->mutex());
    if (!handle->cleanedUp) {
      cleaned = raise(handle->info.get(), &CBFSConnectEvents::OnCleanupFile, handle->file,
                      handle->info.get());
    }
    if (deleteFile) {
      deleted = raise(handle->info.get(), &CBFSConnectEvents::OnDeleteFile, handle->file);
    }
    closed = raise(handle->info.get(), &CBFSConnectEvents::OnCloseFile, handle->file,
                   handle->info.get());
  }
  if (deleteFile && deleted == 0) {
    detachName(handle->file);
  }
  // The volume's close dropped the ranges that the handle carried.
  dropRecordLocksOf(*handle);
  {
    MutexLock lock(filesMutex_);
    liveHandles_.erase(handle.get());
  }
  CBFileInfo* file = handle->file;
  handle.reset();
  releaseFile(file);
  // The name is gone whatever the closing of the handle that removed it says.
  if (deleteFile) {
    return deleted;
  }
  return cleaned != 0 ? cleaned : closed;
}

int FuseKitBackend::removeName(const std::u16string& name, bool directory) {
  std::unique_ptr<Handle> handle;
  if (int error = openHandle(name, false, kAccessDelete, directory ? kAttributeDirectory : 0,
                             handle, true)) {
    return error;
  }
  // The deletion itself refuses what may not be deleted: asking first
  // (OnCanFileBeDeleted) would only cost the volume a second look at the name.
  // Only whether a directory is empty is the kit's to tell.
  int refusal = 0;
  if (directory) {
    bool empty = false;
    refusal = raise(handle->info.get(), &CBFSConnectEvents::OnIsDirectoryEmpty, handle->file,
                    name.c_str(), empty);
    if (refusal == 0 && !empty) {
      refusal = -ENOTEMPTY;
    }
  }
  if (refusal != 0) {
    closeHandle(std::move(handle));
    return refusal;
  }
  return closeHandle(std::move(handle), true);
}

std::optional<FuseKitBackend::RecordLockConflict> FuseKitBackend::conflictingRecordLock(
    CBFileInfo* file, const LockOwner& owner, const RecordLock& wanted) {
  auto locks = recordLocks_.find(file);
  if (locks == recordLocks_.end()) {
    return std::nullopt;
  }
  for (const auto& [other, held] : locks->second) {
    if (other == owner) {
      continue;
    }
    for (const RecordLock& range : held.held) {
      if (overlaps(range, wanted.start, wanted.end) && (range.exclusive || wanted.exclusive)) {
        return RecordLockConflict{other, held.pid, range};
      }
    }
  }
  return std::nullopt;
}

bool FuseKitBackend::waitsForRecordLocksOf(const LockOwner& waiter, const LockOwner& holder) {
  std::vector<LockOwner> pending{waiter};
  std::set<LockOwner> seen{waiter};
  while (!pending.empty()) {
    const LockOwner current = pending.back();
    pending.pop_back();
    if (current == holder) {
      return true;
    }
    auto [first, last] = recordLockWaits_.equal_range(current);
    for (auto wait = first; wait != last; ++wait) {
      if (seen.insert(wait->second).second) {
        pending.push_back(wait->second);
      }
    }
  }
  return false;
}

int FuseKitBackend::changeRecordLocks(Handle& handle, const LockOwner& owner,
                                      std::optional<RecordLock> wanted, std::uint64_t start,
                                      std::uint64_t end, bool wait) {
  CBFileInfo* const file = handle.file;
  Handle* carrier = nullptr;
  std::vector<RecordLock> held;
  {
    MutexLock lock(locksMutex_);
    // What the owner waits for, while it waits here.
    std::optional<std::multimap<LockOwner, LockOwner>::iterator> waitingFor;
    int refusal = 0;
    for (;;) {
      auto& owners = recordLocks_[file];
      auto mine = owners.find(owner);
      const bool busy = mine != owners.end() && mine->second.busy;
      std::optional<RecordLockConflict> conflict;
      if (!busy && wanted) {
        conflict = conflictingRecordLock(file, owner, *wanted);
      }
      if (!busy && !conflict) {
        break;
      }
      if (!busy && !wait) {
        refusal = -EAGAIN;
        break;
      }
      if (requestInterrupted()) {
        refusal = -EINTR;
        break;
      }
      if (conflict) {
        // A process that waits for one that waits for it, directly or
        // through others, would wait for ever. (flock has no such check.)
        if (!owner.flock && waitsForRecordLocksOf(conflict->owner, owner)) {
          refusal = -EDEADLK;
          break;
        }
        if (!waitingFor) {
          waitingFor = recordLockWaits_.emplace(owner, conflict->owner);
        }
        (*waitingFor)->second = conflict->owner;
      }
      locksChanged_.wait_for(lock.native(), kInterruptPoll);
    }
    if (waitingFor) {
      recordLockWaits_.erase(*waitingFor);
    }
    if (refusal != 0) {
      return refusal;
    }
    auto& owners = recordLocks_[file];
    auto mine = owners.find(owner);
    if (mine == owners.end()) {
      if (!wanted) {
        // Nothing of the owner's to unlock (a close, most often).
        if (owners.empty()) {
          recordLocks_.erase(file);
        }
        return 0;
      }
      mine = owners.emplace(owner, OwnerLocks{&handle}).first;
    }
    OwnerLocks& locks = mine->second;
    if (wanted) {
      if (fuse_context* context = fuse_get_context(); context && context->pid > 0) {
        locks.pid = static_cast<std::uint32_t>(context->pid);
      }
    }
    locks.busy = true;
    carrier = locks.carrier;
    held = locks.held;
  }
  const std::vector<RecordLockStep> steps =
      wanted ? planRecordLock(held, *wanted) : planRecordUnlock(held, start, end);
  int result = 0;
  try {
    result = carryRecordLockSteps(*carrier, held, steps, wait);
  } catch (...) {
    result = -EIO;
  }
  {
    MutexLock lock(locksMutex_);
    auto& owners = recordLocks_[file];
    auto mine = owners.find(owner);
    mine->second.busy = false;
    mine->second.held = std::move(held);
    if (mine->second.held.empty()) {
      owners.erase(mine);
    }
    if (owners.empty()) {
      recordLocks_.erase(file);
    }
  }
  locksChanged_.notify_all();
  if (wanted && result == 0) {
    // What the kernel cached of the file may be older than the lock: another
    // client may have written it before letting the lock go.
    std::string path = toNarrow(file->get_FileName());
    std::replace(path.begin(), path.end(), '\\', '/');
    fuse_invalidate_path(fuse_get_context()->fuse, path.c_str());
  }
  return result;
}

int FuseKitBackend::carryRecordLockStep(Handle& carrier, const RecordLockStep& step, bool wait) {
  using Role = RecordLockStep::Role;
  const std::uint64_t length = step.range.end - step.range.start;
  if (!step.isLock()) {
    return raise(carrier.info.get(), &CBFSConnectEvents::OnUnlockFile, carrier.file,
                 carrier.info.get(), step.range.start, length);
  }
  // What the owner held already is waited for; a part the owner's own ranges
  // cover cannot be refused but by a race.
  const bool waits = step.role == Role::kRestore ||
                     ((step.role == Role::kNew || step.role == Role::kChange) && wait);
  return raise(carrier.info.get(), &CBFSConnectEvents::OnLockFile, carrier.file, carrier.info.get(),
               step.range.start, length, std::int32_t{step.range.exclusive}, std::int32_t{!waits});
}

int FuseKitBackend::carryRecordLockSteps(Handle& carrier, std::vector<RecordLock>& held,
                                         const std::vector<RecordLockStep>& steps, bool wait) {
  using Role = RecordLockStep::Role;
  auto lost = [&](const RecordLockStep& step, int error) {
    getLogger().log(kWarning) << "A record lock of " << toNarrow(carrier.file->get_FileName())
                              << " over [" << step.range.start << ", " << step.range.end
                              << ") could not be locked again and is lost: "
                              << systemErrorText(-error);
  };
  std::vector<RecordLockStep> done;
  int result = 0;
  for (const RecordLockStep& step : steps) {
    int error = carryRecordLockStep(carrier, step, wait);
    if (error == 0 || !step.isLock()) {
      // An unlock that failed is forgotten all the same: the volume drops
      // what the handle still holds when it is closed.
      applyRecordLockStep(held, step);
      done.push_back(step);
      if (result == 0) {
        result = error;
      }
      continue;
    }
    if (step.role == Role::kRestore) {
      lost(step, error);
      if (result == 0) {
        result = error;
      }
      continue;
    }
    // Refused: what was done is taken back, so the owner holds what it held.
    for (auto back = done.rbegin(); back != done.rend(); ++back) {
      const RecordLockStep inverse = inverseOf(*back);
      const int undone = carryRecordLockStep(carrier, inverse, wait);
      if (undone == 0 || !inverse.isLock()) {
        applyRecordLockStep(held, inverse);
      } else {
        lost(inverse, undone);
      }
    }
    return requestInterrupted() ? -EINTR : error;
  }
  return result;
}

int FuseKitBackend::testRecordLock(Handle& handle, const LockOwner& owner, const RecordLock& wanted,
                                   struct flock& lock) {
  auto describe = [&](short type, const RecordLock& range, std::uint32_t pid) {
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(range.start);
    lock.l_len = range.end == kEndOfEveryFile ? 0 : static_cast<off_t>(range.end - range.start);
    lock.l_pid = static_cast<pid_t>(pid);
  };
  std::vector<RecordLock> own;
  {
    MutexLock guard(locksMutex_);
    if (auto held = conflictingRecordLock(handle.file, owner, wanted)) {
      describe(held->range.exclusive ? F_WRLCK : F_RDLCK, held->range, held->pid);
      return 0;
    }
    if (auto locks = recordLocks_.find(handle.file); locks != recordLocks_.end()) {
      if (auto mine = locks->second.find(owner); mine != locks->second.end()) {
        own = mine->second.held;
      }
    }
  }
  // Other clients: the volume has no question for the holder of a range,
  // so each part the owner does not hold is locked at once and given back.
  auto tryRange = [&](const RecordLock& range, bool& taken) {
    int error =
        raise(handle.info.get(), &CBFSConnectEvents::OnLockFile, handle.file, handle.info.get(),
              range.start, range.end - range.start, std::int32_t{range.exclusive}, std::int32_t{1});
    taken = error == -EAGAIN;
    if (error != 0) {
      return taken ? 0 : error;
    }
    return raise(handle.info.get(), &CBFSConnectEvents::OnUnlockFile, handle.file,
                 handle.info.get(), range.start, range.end - range.start);
  };
  for (RecordLock part : uncoveredParts(own, wanted.start, wanted.end)) {
    part.exclusive = wanted.exclusive;
    bool taken = false;
    if (int error = tryRange(part, taken)) {
      return error;
    }
    if (!taken) {
      continue;
    }
    // Held by another client: shared when a shared lock would still be
    // granted.
    bool exclusive = true;
    if (wanted.exclusive) {
      RecordLock shared = part;
      shared.exclusive = false;
      if (int error = tryRange(shared, exclusive)) {
        return error;
      }
    }
    describe(exclusive ? F_WRLCK : F_RDLCK, part, 0);
    return 0;
  }
  lock.l_type = F_UNLCK;
  return 0;
}

void FuseKitBackend::dropRecordLocksOf(Handle& handle) {
  {
    MutexLock lock(locksMutex_);
    for (;;) {
      auto locks = recordLocks_.find(handle.file);
      if (locks == recordLocks_.end()) {
        return;
      }
      auto& owners = locks->second;
      bool busy = std::any_of(owners.begin(), owners.end(), [&](const auto& each) {
        return each.second.carrier == &handle && each.second.busy;
      });
      if (!busy) {
        std::erase_if(owners, [&](const auto& each) { return each.second.carrier == &handle; });
        if (owners.empty()) {
          recordLocks_.erase(locks);
        }
        break;
      }
      locksChanged_.wait(lock.native());
    }
  }
  locksChanged_.notify_all();
}

CBFileInfo* FuseKitBackend::acquireName(const std::u16string& name) {
  MutexLock lock(filesMutex_);
  if (auto named = openNames_.find(name); named != openNames_.end()) {
    ++openFiles_.at(named->second).users;
    return named->second;
  }
  auto info = std::make_unique<CBFileInfo>(name);
  CBFileInfo* file = info.get();
  openFiles_.emplace(file, OpenFile{std::move(info), 1});
  openNames_.emplace(name, file);
  return file;
}

void FuseKitBackend::releaseFile(CBFileInfo* file) {
  MutexLock lock(filesMutex_);
  auto open = openFiles_.find(file);
  if (open == openFiles_.end() || --open->second.users > 0) {
    return;
  }
  if (auto named = openNames_.find(file->get_FileName());
      named != openNames_.end() && named->second == file) {
    openNames_.erase(named);
  }
  for (auto& [hidden, hiddenFile] : hiddenFiles_) {
    if (hiddenFile == file) {
      hiddenFile = nullptr;
    }
  }
  openFiles_.erase(open);
}

void FuseKitBackend::detachName(CBFileInfo* file) {
  MutexLock lock(filesMutex_);
  if (auto named = openNames_.find(file->get_FileName());
      named != openNames_.end() && named->second == file) {
    openNames_.erase(named);
  }
}

void FuseKitBackend::rememberAttributes(CBFileInfo* file, const std::u16string& name,
                                        const struct stat& st) {
  MutexLock lock(filesMutex_);
  if (file == nullptr) {
    auto named = openNames_.find(name);
    if (named == openNames_.end()) {
      return;
    }
    file = named->second;
  }
  if (auto open = openFiles_.find(file); open != openFiles_.end()) {
    open->second.attributes = st;
  }
}

void FuseKitBackend::noteSize(CBFileInfo* file, std::int64_t end, bool exact) {
  MutexLock lock(filesMutex_);
  auto open = openFiles_.find(file);
  if (open == openFiles_.end() || !open->second.attributes) {
    return;
  }
  struct stat& st = *open->second.attributes;
  if (exact || end > st.st_size) {
    st.st_size = end;
  }
}

std::optional<int> FuseKitBackend::attributesOfDetached(CBFileInfo* file, struct stat& st) {
  MutexLock lock(filesMutex_);
  auto named = openNames_.find(file->get_FileName());
  if (named != openNames_.end() && named->second == file) {
    return std::nullopt;
  }
  return attributesWithoutName(file, st);
}

int FuseKitBackend::attributesWithoutName(CBFileInfo* file, struct stat& st) {
  auto open = file != nullptr ? openFiles_.find(file) : openFiles_.end();
  if (open == openFiles_.end() || !open->second.attributes) {
    return -ENOENT;
  }
  st = *open->second.attributes;
  st.st_nlink = 0;
  return 0;
}

std::optional<int> FuseKitBackend::hideOpenFile(struct fuse* session, const std::u16string& name,
                                                const std::u16string& hidden) {
  CBFileInfo* file = nullptr;
  {
    MutexLock lock(filesMutex_);
    auto named = openNames_.find(name);
    if (named == openNames_.end()) {
      return std::nullopt;
    }
    file = named->second;
    // Kept until it is hidden, whatever closes meanwhile.
    ++openFiles_.at(file).users;
  }
  int removed = removeName(name, false);
  if (removed == 0) {
    MutexLock lock(filesMutex_);
    hiddenFiles_[{session, hidden}] = file;
  }
  releaseFile(file);
  return removed;
}

int FuseKitBackend::attributesOfHidden(struct fuse* session, const std::u16string& hidden,
                                       struct stat& st) {
  MutexLock lock(filesMutex_);
  auto entry = hiddenFiles_.find({session, hidden});
  return attributesWithoutName(entry != hiddenFiles_.end() ? entry->second : nullptr, st);
}

bool FuseKitBackend::forgetHidden(struct fuse* session, const std::u16string& hidden) {
  MutexLock lock(filesMutex_);
  return hiddenFiles_.erase({session, hidden}) > 0;
}

void FuseKitBackend::renameOpenFiles(const std::u16string& oldName, const std::u16string& newName) {
  auto isAtOrBelow = [](const std::u16string& name, const std::u16string& top) {
    return name.compare(0, top.size(), top) == 0 &&
           (name.size() == top.size() || name[top.size()] == u'\\');
  };
  MutexLock lock(filesMutex_);
  std::vector<std::pair<std::u16string, CBFileInfo*>> moved;
  for (auto named = openNames_.lower_bound(oldName);
       named != openNames_.end() && named->first.compare(0, oldName.size(), oldName) == 0;) {
    if (isAtOrBelow(named->first, oldName)) {
      moved.emplace_back(newName + named->first.substr(oldName.size()), named->second);
      named = openNames_.erase(named);
    } else {
      ++named;
    }
  }
  // What the new name led to was replaced.
  std::erase_if(openNames_, [&](const auto& named) { return isAtOrBelow(named.first, newName); });
  for (auto& [name, file] : moved) {
    file->setFileName(name);
    openNames_[name] = file;
  }
}

std::uint64_t FuseKitBackend::rememberZeroId(const std::u16string& name) {
  MutexLock lock(zeroIdMutex_);
  auto [entry, added] = zeroIdNames_.try_emplace(name, kFirstSyntheticFileId + zeroIdNames_.size());
  return entry->second;
}

void FuseKitBackend::forgetZeroId(const std::u16string& name) {
  MutexLock lock(zeroIdMutex_);
  if (!zeroIdNames_.empty()) {
    zeroIdNames_.erase(name);
  }
}

bool FuseKitBackend::reportedZeroId(const std::u16string& name) {
  MutexLock lock(zeroIdMutex_);
  return zeroIdNames_.count(name) != 0;
}

void FuseKitBackend::initialize(const std::string&) {}

void FuseKitBackend::createStorage() {}

void FuseKitBackend::mountMedia(std::int32_t) {}

void FuseKitBackend::addMountingPoint(const std::u16string& point, std::uint32_t) {
  std::string text = toNarrow(point);
  std::vector<std::string> fields;
  for (std::size_t begin = 0;;) {
    std::size_t end = text.find(';', begin);
    fields.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  if (fields.size() != 3 || fields[0].empty()) {
    fail(EINVAL, "Invalid mounting point '" + text + "': expected mount point;server;volume");
  }
  const std::string mountPath = localMountPath(fields[0]);
  struct stat info {};
  if (::stat(mountPath.c_str(), &info) != 0) {
    int error = errno;
    fail(error, "Mount point " + mountPath + ": " + systemErrorText(error));
  }
  if (!S_ISDIR(info.st_mode)) {
    fail(ENOTDIR, "Mount point " + mountPath + ": " + systemErrorText(ENOTDIR));
  }
  {
    MutexLock lock(mutex_);
    for (const auto& session : sessions_) {
      if (!session->ended && session->mountPath == mountPath) {
        fail(EBUSY, "Mount point " + mountPath + " is mounted already");
      }
    }
  }

  std::string subtype = kit()->fileSystemName();
  std::string options = "fsname=" + optionValue(fields[1] + ":" + fields[2]) +
                        ",subtype=" + optionValue(subtype.empty() ? "VYR" : subtype) +
                        ",max_read=" + std::to_string(kMaxRequestBytes);
  std::string program = "vyr";
  std::string dashO = "-o";
  char* argv[] = {program.data(), dashO.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const CBFSConnectEvents& events = kit()->events();
  fuse_operations ops = Operations::table(events.OnLockFile && events.OnUnlockFile);
  auto session = std::make_unique<Session>();
  session->point = point;
  session->mountPath = mountPath;
  session->fuse = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (session->fuse == nullptr) {
    fail(EINVAL, "FUSE session for " + mountPath + " could not be created");
  }
  if (fuse_mount(session->fuse, mountPath.c_str()) != 0) {
    fuse_destroy(session->fuse);
    fail(EIO, "Mounting " + mountPath + " failed");
  }
  session->connection = connectionOf(mountPath);
  Session* running = session.get();
  running->loop = std::thread([running] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kMaxLoopThreads);
    int result = fuse_loop_mt(running->fuse, config);
    fuse_loop_cfg_destroy(config);
    // An aborted connection ends a session whose files were closed after it
    // had been detached.
    if (result != 0 && result != -ECONNABORTED && result != ECONNABORTED) {
      getLogger().log(kWarning) << "FUSE session on " << running->mountPath
                                << " ended: " << systemErrorText(result < 0 ? -result : result);
    }
    running->ended = true;
  });
  MutexLock lock(mutex_);
  sessions_.push_back(std::move(session));
}

std::int32_t FuseKitBackend::mountingPointCount() {
  MutexLock lock(mutex_);
  return static_cast<std::int32_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [](const auto& session) { return !session->ended; }));
}

void FuseKitBackend::deleteMountingPoint(std::int32_t index) {
  std::unique_ptr<Session> session;
  {
    MutexLock lock(mutex_);
    std::int32_t position = 0;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if ((*it)->ended) {
        continue;
      }
      if (position++ == index) {
        session = std::move(*it);
        sessions_.erase(it);
        break;
      }
    }
  }
  // The kit checked the index, but the session may have ended from outside.
  if (!session) {
    throw ECBFSConnectError(EINVAL);
  }
  // A mount in use stays where it is, served, until its files are closed (a
  // session thread's call must not wait for them): the unmount of the media
  // tries again, reaps it once it is gone, or ends it by force.
  unmountPath(session->mountPath, false);
  MutexLock lock(mutex_);
  parked_.push_back(std::move(session));
}

void FuseKitBackend::endSession(std::unique_ptr<Session> session, bool force) {
  // The loop ends once the kernel has let go of the connection: at once
  // without open files, else when the last one closes, or now when forced.
  if (force && !session->ended) {
    abortConnection(session->mountPath, session->connection);
  }
  unmountPath(session->mountPath, true);
  if (activeRequest != nullptr) {
    // The loop cannot end while this request is being served.
    MutexLock lock(mutex_);
    parked_.push_back(std::move(session));
    return;
  }
  reapSession(std::move(session));
}

void FuseKitBackend::reapSession(std::unique_ptr<Session> session) {
  if (session->loop.joinable()) {
    session->loop.join();
  }
  // The kernel drops the releases still pending when a connection ends: the
  // handles they were for are closed here, so the volume lets go of them.
  std::vector<Handle*> orphans;
  {
    MutexLock lock(filesMutex_);
    for (const auto& [handle, owner] : liveHandles_) {
      if (owner == session->fuse) {
        orphans.push_back(handle);
      }
    }
  }
  for (Handle* handle : orphans) {
    // No close(2) waits for an answer: the handle is only closed, and its
    // data heads for the cluster without a wait.
    handle->cleanedUp = true;
    closeHandle(std::unique_ptr<Handle>(handle));
  }
  {
    // Waits for an invalidation that still uses the session's objects.
    MutexLock delivery(deliveryMutex_);
  }
  fuse_unmount(session->fuse);
  // Removes the hidden names that libfuse still holds.
  fuse_destroy(session->fuse);
  MutexLock lock(filesMutex_);
  std::erase_if(hiddenFiles_,
                [&](const auto& hidden) { return hidden.first.first == session->fuse; });
  session->fuse = nullptr;
}

void FuseKitBackend::reapSessions(bool all) {
  std::vector<std::unique_ptr<Session>> ended;
  std::vector<std::unique_ptr<Session>> running;
  std::vector<std::unique_ptr<Session>> detached;
  {
    MutexLock lock(mutex_);
    // A detached session whose files are still open is ended by force, or
    // stays parked; never by a request's thread, which its loop runs.
    const bool force = all && activeRequest == nullptr;
    for (auto& session : parked_) {
      (session->ended || force ? ended : detached).push_back(std::move(session));
    }
    parked_ = std::move(detached);
    detached.clear();
    for (auto& session : sessions_) {
      (session->ended ? ended : running).push_back(std::move(session));
    }
    sessions_.clear();
    if (!all) {
      sessions_ = std::move(running);
      running.clear();
    }
  }
  for (auto& session : running) {
    endSession(std::move(session), true);
  }
  for (auto& session : ended) {
    if (!session->ended) {
      // Left in use: what is still open on it fails from now on.
      abortConnection(session->mountPath, session->connection);
      unmountPath(session->mountPath, true);
    }
    reapSession(std::move(session));
  }
}

void FuseKitBackend::unmountMedia(bool force) {
  if (!force) {
    if (mountingPointCount() > 0) {
      throw ECBFSConnectError(EBUSY, "The volume is still mounted");
    }
    // Mounts left in use go once nothing uses them any more; the loop of one
    // that went takes a moment to see it.
    std::vector<std::string> leftInUse;
    {
      MutexLock lock(mutex_);
      for (const auto& session : parked_) {
        if (!session->ended) {
          leftInUse.push_back(session->mountPath);
        }
      }
    }
    for (const std::string& path : leftInUse) {
      unmountPath(path, false);
    }
    const auto letGo = std::chrono::steady_clock::now() + kDetachedLetGoTime;
    std::vector<struct fuse*> inUse;
    for (;;) {
      inUse.clear();
      {
        MutexLock lock(mutex_);
        for (const auto& session : parked_) {
          if (!session->ended) {
            inUse.push_back(session->fuse);
          }
        }
      }
      if (inUse.empty() || std::chrono::steady_clock::now() >= letGo) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!inUse.empty()) {
      std::size_t open = 0;
      {
        MutexLock lock(filesMutex_);
        for (const auto& [handle, owner] : liveHandles_) {
          open += std::count(inUse.begin(), inUse.end(), owner);
        }
      }
      throw ECBFSConnectError(EBUSY,
                              "The mount is still in use: " + std::to_string(open) +
                                  (open == 1 ? " open file" : " open files") +
                                  (open == 0 ? " (a working directory in it, perhaps)" : ""));
    }
  }
  reapSessions(force);
}

void FuseKitBackend::deleteStorage(bool) { reapSessions(false); }

void FuseKitBackend::deliverDirectoryChange(const KitDirectoryChange& change) {
  std::string path = toNarrow(change.path);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path[0] != '/') {
    path.insert(0, "/");
  }
  std::vector<std::string> paths{path};
  if (change.action == CBFSConnect::kDirectoryChangeAdded ||
      change.action == CBFSConnect::kDirectoryChangeRemoved) {
    std::size_t slash = path.find_last_of('/');
    if (path.size() > 1) {
      paths.push_back(slash == 0 ? "/" : path.substr(0, slash));
    }
  }
  MutexLock delivery(deliveryMutex_);
  std::vector<struct fuse*> targets;
  {
    MutexLock lock(mutex_);
    for (const auto& session : sessions_) {
      if (!session->ended) {
        targets.push_back(session->fuse);
      }
    }
  }
  for (struct fuse* target : targets) {
    for (const std::string& each : paths) {
      // ENOENT: the kernel holds nothing of the name, so nothing is stale.
      int result = fuse_invalidate_path(target, each.c_str());
      if (result != 0 && result != -ENOENT) {
        throw ECBFSConnectError(-result, "Invalidating " + each + ": " + systemErrorText(-result));
      }
    }
  }
}

void FuseKitBackend::resetTimeout(std::int32_t) { ++timeoutResets_; }

std::optional<std::uint32_t> FuseKitBackend::originatorProcessId() {
  const ActiveRequest* request = requestOf(this);
  return request ? request->originator : std::nullopt;
}

void FuseKitBackend::reportCreatedFile(const KitFileInformation& information) {
  if (requestOf(this) != nullptr) {
    reportedCreation = information;
  }
}

bool FuseKitBackend::requestInterrupted() { return fuse_interrupted() != 0; }

CBHandleInfo* FuseKitBackend::currentHandleInfo() {
  const ActiveRequest* request = requestOf(this);
  return request ? request->handle : nullptr;
}
