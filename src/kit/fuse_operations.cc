#include "kit/fuse_operations.h"

#define FUSE_USE_VERSION 314

#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/kit_constants.h"
#include "core/logger.h"
#include "core/text_conversion.h"
#include "kit/fuse_handle.h"
#include "kit/fuse_open_files.h"
#include "kit/fuse_read_reply.h"
#include "kit/fuse_record_locks.h"
#include "kit/fuse_requests.h"
#include "kit/posix_name.h"
#include "kit/status_errno.h"

namespace {

// File ids handed out for names that report none, above every cluster inode.
constexpr std::uint64_t kFirstSyntheticFileId = std::uint64_t{1} << 63;

// The directory part of a kit name ("" for the root's entries).
std::u16string_view parentOf(std::u16string_view name) {
  std::size_t separator = name.find_last_of(u'\\');
  return name.substr(0, separator == std::u16string_view::npos ? 0 : separator);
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

}  // namespace

struct FuseOperations::Callbacks {
  static FuseOperations& operations() {
    return *static_cast<FuseOperations*>(fuse_get_context()->private_data);
  }
  static FuseHandle* handleOf(const fuse_file_info* fi) {
    return fi ? reinterpret_cast<FuseHandle*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
  }

  // The kit's name of a FUSE path: "\" as separator. A name with "\" in it
  // would reach the cluster as a different path: refused, as are names that
  // the cluster cannot hold as they are (`posixNameError`).
  static int kitName(const char* path, const fuse_file_info* fi, std::u16string& name) {
    if (path == nullptr) {
      FuseHandle* handle = handleOf(fi);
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

  // Opens a handle on the existing file or directory at `path`, whose kit
  // name it leaves in `name`.
  static int openExisting(const char* path, std::uint32_t access, std::uint32_t attributes,
                          std::u16string& name, std::unique_ptr<FuseHandle>& handle) {
    if (int error = kitName(path, nullptr, name)) {
      return error;
    }
    if (int error = operations().files_.openHandle(name, false, access, attributes, handle)) {
      return staleIfMissing(error);
    }
    return 0;
  }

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
    FuseOperations& self = operations();
    const double cacheSeconds =
        static_cast<double>(self.requests_.kit().metadataCacheTimeout()) / 1e6;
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
    // Read replies go to the kernel spliced from a pipe (FuseReadReply).
    // Moving pages would not help: the pipe refers to the client's own
    // memory, which the kernel may not take over.
    const bool splices = (conn->capable & FUSE_CAP_SPLICE_WRITE) != 0;
    if (splices) {
      conn->want |= FUSE_CAP_SPLICE_WRITE;
    }
    FuseReadReply::setKernelTakesSplices(splices);
    self.requests_.raise(nullptr, &CBFSConnectEvents::OnMount);
    return &self;
  }

  static void destroy(void* privateData) {
    auto* self = static_cast<FuseOperations*>(privateData);
    self->requests_.raise(nullptr, &CBFSConnectEvents::OnUnmount);
  }

  static int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return guarded([&] {
      FuseOperations& self = operations();
      std::u16string name;
      if (int error = kitName(path, fi, name)) {
        return error;
      }
      FuseHandle* handle = handleOf(fi);
      // Right after the create that reported it.
      if (std::optional<FuseRequests::CreatedName> created = FuseRequests::takeCreatedName();
          created && path != nullptr && created->name == name) {
        fillStat(self, name, handle, created->information, *st);
        return 0;
      }
      // libfuse asks for a hidden name before it takes it: the volume never
      // has one.
      if (std::u16string hidden = FuseOpenFiles::hiddenComponentOf(name);
          path != nullptr && !hidden.empty()) {
        return self.files_.attributesOfHidden(fuse_get_context()->fuse, hidden, *st);
      }
      bool exists = false;
      FileTime change = 0;
      KitFileInformation information;
      std::u16string shortName;
      // A removed name, or one that another file took: the name would answer
      // for something else.
      if (path == nullptr && handle != nullptr) {
        if (std::optional<int> detached = self.files_.attributesOfDetached(handle->file, *st)) {
          return *detached;
        }
      }
      KitFileInformation& i = information;
      int error = self.requests_.raise(
          handle ? handle->info.get() : nullptr, &CBFSConnectEvents::OnGetFileInfo, name.c_str(),
          exists, i.creationTime, i.lastAccessTime, i.lastWriteTime, change, i.endOfFile,
          i.allocationSize, i.fileId, i.attributes, i.numberOfLinks, shortName,
          static_cast<std::u16string*>(nullptr));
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
  static void fillStat(FuseOperations& self, const std::u16string& name, FuseHandle* handle,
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
    self.files_.rememberAttributes(handle ? handle->file : nullptr, name, st);
  }

  static int statfs(const char*, struct statvfs* st) {
    return guarded([&] {
      FuseOperations& self = operations();
      std::int64_t total = 0;
      std::int64_t available = 0;
      if (int error = self.requests_.raise(nullptr, &CBFSConnectEvents::OnGetVolumeSize, total,
                                           available)) {
        return error;
      }
      *st = {};
      st->f_bsize = 4096;
      st->f_frsize = static_cast<unsigned long>(self.requests_.kit().sectorSize());
      st->f_blocks = static_cast<fsblkcnt_t>(std::max<std::int64_t>(total, 0));
      st->f_bfree = static_cast<fsblkcnt_t>(std::max<std::int64_t>(available, 0));
      st->f_bavail = st->f_bfree;
      st->f_namemax = 255;
      return 0;
    });
  }

  static int opendir(const char* path, fuse_file_info* fi) {
    return guarded([&] {
      std::u16string name;
      std::unique_ptr<FuseHandle> handle;
      if (int error = openExisting(path, kAccessListDirectory, kAttributeDirectory, name, handle)) {
        return error;
      }
      fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
      return 0;
    });
  }

  static int readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
                     fuse_readdir_flags) {
    return guarded([&] {
      FuseOperations& self = operations();
      FuseHandle* handle = handleOf(fi);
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
        result = self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnEnumerateDirectory,
                                      handle->file, handle->info.get(), &enumeration, u"*", index,
                                      std::int32_t{0}, found, fileName, shortName, creation, access,
                                      write, change, endOfFile, allocation, fileId, attributes);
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
      self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnCloseDirectoryEnumeration,
                           handle->file, &enumeration);
      return result;
    });
  }

  static int release(const char*, fuse_file_info* fi) {
    return guarded([&] {
      std::unique_ptr<FuseHandle> handle(handleOf(fi));
      fi->fh = 0;
      return handle ? operations().files_.closeHandle(std::move(handle)) : 0;
    });
  }

  static int mkdir(const char* path, mode_t) {
    return guarded([&] {
      FuseOperations& self = operations();
      std::u16string name;
      if (int error = kitName(path, nullptr, name)) {
        return error;
      }
      // Opened for nothing but its making: a handle that may list it would
      // have the volume check that right first.
      std::unique_ptr<FuseHandle> handle;
      if (int error = self.files_.openHandle(name, true, 0, kAttributeDirectory, handle, true)) {
        return error;
      }
      // The directory exists now, whatever its handle's closing says.
      self.files_.closeHandle(std::move(handle));
      return 0;
    });
  }

  static int create(const char* path, mode_t, fuse_file_info* fi) {
    return guarded([&] {
      FuseOperations& self = operations();
      std::u16string name;
      if (int error = kitName(path, nullptr, name)) {
        return error;
      }
      std::uint32_t access = accessOf(fi->flags);
      std::uint32_t flags = attributeFlagsOf(fi->flags);
      std::unique_ptr<FuseHandle> handle;
      int error = self.files_.openHandle(name, true, access, kAttributeNormal | flags, handle);
      // The name appeared after the kernel looked it up: without O_EXCL the
      // caller only wants it open.
      if (error == -errnoOfWin32Code(kErrorFileExists) && !(fi->flags & O_EXCL)) {
        error = self.files_.openHandle(name, false, access, flags, handle);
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
      FuseOperations& self = operations();
      std::u16string name;
      std::unique_ptr<FuseHandle> handle;
      if (int error =
              openExisting(path, accessOf(fi->flags), attributeFlagsOf(fi->flags), name, handle)) {
        return error;
      }
      // A name without a file id (a control file) reports a size that its
      // reads do not keep to: the kernel must not cut reads at it.
      fi->direct_io = self.reportedZeroId(name) ? 1 : 0;
      fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
      return 0;
    });
  }

  // A read's reply may go out of the thread's splice pipe, with the
  // reader's whole blocks in it by reference (see FuseReadReply).
  static int readBuf(const char*, fuse_bufvec** reply, size_t size, off_t offset,
                     fuse_file_info* fi) {
    return guarded([&] {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
      FuseReadReply read(length);
      std::uint32_t done = 0;
      if (int error = operations().requests_.raise(
              handle->info.get(), &CBFSConnectEvents::OnReadFile, handle->file,
              static_cast<std::int64_t>(offset), static_cast<void*>(read.buffer()), length, done)) {
        return error;
      }
      *reply = read.release(std::min(done, length));
      return 0;
    });
  }

  static int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded([&] {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
      std::uint32_t done = 0;
      FuseOperations& self = operations();
      if (int error = self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnWriteFile,
                                           handle->file, static_cast<std::int64_t>(offset),
                                           static_cast<const void*>(buffer), length, done)) {
        return error;
      }
      done = std::min(done, length);
      self.files_.noteSize(handle->file, static_cast<std::int64_t>(offset) + done, false);
      return static_cast<int>(done);
    });
  }

  // close(2) of a descriptor: the handle's cleanup, which starts the file's
  // write-back (or waits for it, as the volume decides) and fails as the
  // close should. Every close of a duplicated descriptor comes here.
  static int flush(const char*, fuse_file_info* fi) {
    return guarded([&] {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      handle->cleanedUp = true;
      return operations().requests_.raise(handle->info.get(), &CBFSConnectEvents::OnCleanupFile,
                                          handle->file, handle->info.get());
    });
  }

  static int fsync(const char*, int, fuse_file_info* fi) {
    return guarded([&] {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      return operations().requests_.raise(handle->info.get(), &CBFSConnectEvents::OnFlushFile,
                                          handle->file);
    });
  }

  // Runs `body` on the request's handle, or inside a handle opened for it
  // with `access` when the request came without one.
  template <typename Body>
  static int onHandle(const char* path, fuse_file_info* fi, std::uint32_t access, Body body) {
    if (FuseHandle* handle = handleOf(fi)) {
      return body(*handle);
    }
    FuseOperations& self = operations();
    std::u16string name;
    if (int error = kitName(path, nullptr, name)) {
      return error;
    }
    // A removed file (futimens on it): the volume finds files by name only.
    if (!FuseOpenFiles::hiddenComponentOf(name).empty()) {
      return -ENOENT;
    }
    std::unique_ptr<FuseHandle> handle;
    if (int error = self.files_.openHandle(name, false, access, 0, handle, true)) {
      return error;
    }
    int result = body(*handle);
    int closed = self.files_.closeHandle(std::move(handle));
    return result != 0 ? result : closed;
  }

  static int truncate(const char* path, off_t size, fuse_file_info* fi) {
    return guarded([&] {
      if (size < 0) {
        return -EINVAL;
      }
      return onHandle(path, fi, kAccessWrite, [&](FuseHandle& handle) {
        FuseOperations& self = operations();
        int error = self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnSetEndOfFile,
                                         handle.file, static_cast<std::int64_t>(size));
        if (error == 0) {
          self.files_.noteSize(handle.file, size, true);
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
      return onHandle(path, fi, kAccessWriteAttributes, [&](FuseHandle& handle) {
        return operations().requests_.raise(handle.info.get(),
                                            &CBFSConnectEvents::OnSetFileAttributes, handle.file,
                                            handle.info.get(), std::optional<FileTime>{}, access,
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
      FuseOperations& self = operations();
      if (std::u16string hidden = FuseOpenFiles::hiddenComponentOf(name);
          !directory && !hidden.empty() &&
          self.files_.forgetHidden(fuse_get_context()->fuse, hidden)) {
        return 0;
      }
      return self.files_.removeName(name, directory);
    });
  }

  static int rename(const char* from, const char* to, unsigned int flags) {
    return guarded([&] {
      // Neither an exchange nor a refusal to replace has an event.
      if (flags != 0) {
        return -EINVAL;
      }
      FuseOperations& self = operations();
      std::u16string oldName, newName;
      if (int error = kitName(from, nullptr, oldName)) {
        return error;
      }
      if (int error = kitName(to, nullptr, newName)) {
        return error;
      }
      // libfuse hides an open file that is being removed (or replaced) in
      // its directory.
      if (std::u16string hidden = FuseOpenFiles::hiddenComponentOf(newName);
          !hidden.empty() && parentOf(oldName) == parentOf(newName)) {
        // What the hidden name answers with from now on.
        struct stat st {};
        getattr(from, &st, nullptr);
        if (std::optional<int> removed =
                self.files_.hideOpenFile(fuse_get_context()->fuse, oldName, hidden)) {
          return *removed;
        }
      }
      std::unique_ptr<FuseHandle> handle;
      if (int error = self.files_.openHandle(oldName, false, kAccessDelete, 0, handle, true)) {
        return error;
      }
      int result = moveBelowItself(self, *handle, oldName, newName);
      if (result == 0) {
        result = self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnRenameOrMoveFile,
                                      handle->file, newName.c_str());
      }
      // Before the handle's cleanup and close, which see the new name.
      if (result == 0) {
        self.files_.rename(oldName, newName);
      }
      self.files_.closeHandle(std::move(handle));
      return result;
    });
  }

  // What the volume reports of a name, looked up for a request's own needs.
  static int lookUp(FuseOperations& self, const std::u16string& name, CBHandleInfo* handle,
                    bool& exists, KitFileInformation& i) {
    FileTime change = 0;
    std::u16string shortName;
    return self.requests_.raise(handle, &CBFSConnectEvents::OnGetFileInfo, name.c_str(), exists,
                                i.creationTime, i.lastAccessTime, i.lastWriteTime, change,
                                i.endOfFile, i.allocationSize, i.fileId, i.attributes,
                                i.numberOfLinks, shortName, static_cast<std::u16string*>(nullptr));
  }

  // -EINVAL when `oldName` is a directory and `newName` lies in it. The
  // kernel refuses that only for the spellings it sees: with case-insensitive
  // look-ups "\Q\q" is inside "\q". The directory's file id decides. As a
  // directory has one place in the tree, only the part of the new name as
  // deep as the old one can be the directory itself.
  static int moveBelowItself(FuseOperations& self, FuseHandle& source,
                             const std::u16string& oldName, const std::u16string& newName) {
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
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      // libfuse hands the kernel's ranges over from the start of the file, a
      // length of 0 reaching the end of every file.
      if (lock->l_whence != SEEK_SET || lock->l_start < 0 || lock->l_len < 0) {
        return -EINVAL;
      }
      auto start = static_cast<std::uint64_t>(lock->l_start);
      std::uint64_t end = lock->l_len == 0 ? FuseRecordLocks::kEndOfEveryFile
                                           : start + static_cast<std::uint64_t>(lock->l_len);
      if (end <= start) {
        return -EINVAL;
      }
      const FuseRecordLocks::Owner owner{fuse_get_context()->fuse, fi->lock_owner, false};
      FuseOperations& self = operations();
      if (lock->l_type == F_UNLCK && cmd != F_GETLK) {
        return self.recordLocks_.change(*handle, owner, std::nullopt, start, end, false);
      }
      if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK) {
        return -EINVAL;
      }
      const RecordLock wanted{start, end, lock->l_type == F_WRLCK};
      switch (cmd) {
        case F_GETLK:
          return self.recordLocks_.test(*handle, owner, wanted, *lock);
        case F_SETLK:
        case F_SETLKW:
          return self.recordLocks_.change(*handle, owner, wanted, start, end, cmd == F_SETLKW);
        default:
          return -EINVAL;
      }
    });
  }

  // flock(2): a whole-file range of the open file's own.
  static int flock(const char*, fuse_file_info* fi, int op) {
    return guarded([&] {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      const FuseRecordLocks::Owner owner{fuse_get_context()->fuse, fi->lock_owner, true};
      FuseOperations& self = operations();
      const bool wait = (op & LOCK_NB) == 0;
      switch (op & ~LOCK_NB) {
        case LOCK_UN:
          return self.recordLocks_.change(*handle, owner, std::nullopt, 0,
                                          FuseRecordLocks::kEndOfEveryFile, false);
        case LOCK_SH:
        case LOCK_EX: {
          const RecordLock wanted{0, FuseRecordLocks::kEndOfEveryFile, (op & LOCK_EX) != 0};
          return self.recordLocks_.change(*handle, owner, wanted, 0,
                                          FuseRecordLocks::kEndOfEveryFile, wait);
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
};

FuseOperations::FuseOperations(FuseRequests& requests, FuseOpenFiles& files,
                               FuseRecordLocks& recordLocks)
    : requests_(requests),
      files_(files),
      recordLocks_(recordLocks),
      uid_(::getuid()),
      gid_(::getgid()) {}

fuse_operations FuseOperations::table(bool locks) {
  using C = Callbacks;
  fuse_operations ops{};
  ops.init = C::init;
  ops.destroy = C::destroy;
  ops.getattr = C::getattr;
  ops.statfs = C::statfs;
  ops.opendir = C::opendir;
  ops.readdir = C::readdir;
  ops.releasedir = C::release;
  ops.mkdir = C::mkdir;
  ops.create = C::create;
  ops.open = C::open;
  ops.read_buf = C::readBuf;
  ops.write = C::write;
  ops.flush = C::flush;
  ops.fsync = C::fsync;
  ops.release = C::release;
  ops.truncate = C::truncate;
  ops.utimens = C::utimens;
  ops.unlink = C::unlink;
  ops.rmdir = C::rmdir;
  ops.rename = C::rename;
  ops.mknod = C::mknod;
  ops.chmod = C::chmod;
  ops.chown = C::chown;
  ops.symlink = C::symlink;
  ops.link = C::link;
  ops.setxattr = C::setxattr;
  ops.getxattr = C::getxattr;
  ops.listxattr = C::listxattr;
  ops.removexattr = C::removexattr;
  ops.fallocate = C::fallocate;
  if (locks) {
    ops.lock = C::lock;
    ops.flock = C::flock;
  }
  return ops;
}

std::uint32_t FuseOperations::accessOf(int openFlags) {
  switch (openFlags & O_ACCMODE) {
    case O_RDONLY:
      return kAccessRead;
    case O_WRONLY:
      return kAccessWrite;
    default:
      return kAccessReadWrite;
  }
}

std::uint32_t FuseOperations::attributeFlagsOf(int openFlags) {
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

std::uint64_t FuseOperations::rememberZeroId(const std::u16string& name) {
  MutexLock lock(zeroIdMutex_);
  auto [entry, added] = zeroIdNames_.try_emplace(name, kFirstSyntheticFileId + zeroIdNames_.size());
  return entry->second;
}

void FuseOperations::forgetZeroId(const std::u16string& name) {
  MutexLock lock(zeroIdMutex_);
  if (!zeroIdNames_.empty()) {
    zeroIdNames_.erase(name);
  }
}

bool FuseOperations::reportedZeroId(const std::u16string& name) {
  MutexLock lock(zeroIdMutex_);
  return zeroIdNames_.count(name) != 0;
}
