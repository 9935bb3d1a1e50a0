/*
 * Builds the kit's event handlers that serve a volume from a host directory, turning events into
 * POSIX calls on the source path joined with the event's name. Creating or opening a file stores a
 * descriptor in the handle, reads, writes, flushes and resizes work on that descriptor, and
 * closing the handle gives it back. A failed call leaves its handler as the kit's exception. The
 * handlers copy the source path, so they do not depend on the lifetime of the object that made
 * them.
 */
#include "support/directory_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/kit_constants.h"
#include "core/text_conversion.h"
#include "kit/cbfs_connect.h"

namespace {

// The kit's errors are Win32 codes.
[[noreturn]] void failWith(int error) {
  // 2 is file not found, 80 file exists and 5 access denied. Any other errno, such as ENOSPC,
  // becomes the one internal error.
  switch (error) {
    case ENOENT:
      throw ECBFSConnectError(2);
    case EEXIST:
      throw ECBFSConnectError(80);
    case EACCES:
      throw ECBFSConnectError(5);
    default:
      throw ECBFSConnectError(kEventInternalError);
  }
}

// File times count units of 100 ns, so the nanoseconds are divided by 100 and the remainder is
// dropped: 250 ns adds 2 units.
FileTime fileTimeOf(const timespec& time) {
  return kUnixEpochFileTime + time.tv_sec * kFileTimeUnitsPerSecond + time.tv_nsec / 100;
}

// Undoes the shift made by keep. An empty context gives -1, which is also what a directory's
// handle gives, and a system call on it fails with EBADF. Without a current handle the error is 6,
// invalid handle.
int fdOf(CBFSConnect* kit) {
  CBHandleInfo* handle = kit->currentHandleInfo();
  if (handle == nullptr) {
    throw ECBFSConnectError(6);
  }
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle->get_UserContext())) - 1;
}

// Stores the descriptor plus one, so that descriptor 0 differs from an empty context; -1, used for
// directories, becomes a null pointer.
void keep(CBHandleInfo* handle, int fd) {
  handle->set_UserContext(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1));
}

}  // namespace

CBFSConnectEvents DirectoryVolume::events() const {
  // Maps a volume name to a host path: \a\b.txt becomes the source followed by /a/b.txt. No
  // separator is added, so the name has to start with a backslash.
  auto real = [source = source_](const char16_t* name) {
    std::string path = toNarrow(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return source + path;
  };
  CBFSConnectEvents e;
  e.OnCreateFile = [real](CBFSConnect*, const char16_t* name, std::uint32_t access,
                          std::uint32_t attributes, std::uint32_t, CBFileInfo*,
                          CBHandleInfo* handle) {
    std::string path = real(name);
    if (attributes & kAttributeDirectory) {
      if (::mkdir(path.c_str(), 0755) != 0) {
        failWith(errno);
      }
      keep(handle, -1);
      return;
    }
    // O_EXCL makes an existing file fail with EEXIST, which reaches the kit as 80, instead of
    // being opened.
    int fd = ::open(path.c_str(),
                    O_CREAT | O_EXCL | ((access & kAccessWriteData) ? O_RDWR : O_RDONLY), 0644);
    if (fd < 0) {
      failWith(errno);
    }
    keep(handle, fd);
  };
  e.OnOpenFile = [real](CBFSConnect*, const char16_t* name, std::uint32_t access, std::uint32_t,
                        std::uint32_t, CBFileInfo*, CBHandleInfo* handle) {
    std::string path = real(name);
    // The type is looked up first because a directory gets no descriptor, and opening one for
    // writing would fail.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      failWith(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      keep(handle, -1);
      return;
    }
    int fd = ::open(path.c_str(), (access & kAccessWriteData) ? O_RDWR : O_RDONLY);
    if (fd < 0) {
      failWith(errno);
    }
    keep(handle, fd);
  };
  // Takes the descriptor from the handle it is given, not from the kit's current handle.
  // Directories hold -1 and have nothing to close. Clearing the context keeps the closed number
  // from being used again through this handle.
  e.OnCloseFile = [](CBFSConnect*, CBFileInfo*, CBHandleInfo* handle) {
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(handle->get_UserContext())) - 1;
    if (fd >= 0) {
      ::close(fd);
    }
    handle->set_UserContext(nullptr);
  };
  e.OnCleanupFile = [](auto...) {};
  e.OnGetFileInfo = [real](CBFSConnect*, const char16_t* name, bool& exists, FileTime& creation,
                           FileTime& access, FileTime& write, FileTime& change,
                           std::int64_t& endOfFile, std::int64_t& allocation, std::int64_t& fileId,
                           std::uint32_t& attributes, std::uint32_t& links, std::u16string&,
                           std::u16string*) {
    struct stat st {};
    if (::lstat(real(name).c_str(), &st) != 0) {
      // A missing name is an answer, not a failure: the handler returns and leaves exists as the
      // caller set it.
      if (errno == ENOENT) {
        return;
      }
      failWith(errno);
    }
    exists = true;
    // The stat structure has no creation time, so the modification time stands in for it.
    creation = write = fileTimeOf(st.st_mtim);
    access = fileTimeOf(st.st_atim);
    change = fileTimeOf(st.st_ctim);
    endOfFile = st.st_size;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. A sparse file can therefore have an allocation below its size.
    allocation = st.st_blocks * 512;
    fileId = static_cast<std::int64_t>(st.st_ino);
    attributes = S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeNormal;
    links = static_cast<std::uint32_t>(st.st_nlink);
  };
  e.OnReadFile = [](CBFSConnect* kit, CBFileInfo*, std::int64_t position, void* buffer,
                    std::uint32_t length, std::uint32_t& done) {
    // The position is passed with each call, so concurrent reads on one handle do not disturb a
    // shared file offset. At the end of the file the result is 0 bytes done, without an error.
    ssize_t got = ::pread(fdOf(kit), buffer, length, position);
    if (got < 0) {
      failWith(errno);
    }
    done = static_cast<std::uint32_t>(got);
  };
  e.OnWriteFile = [](CBFSConnect* kit, CBFileInfo*, std::int64_t position, const void* buffer,
                     std::uint32_t length, std::uint32_t& done) {
    ssize_t put = ::pwrite(fdOf(kit), buffer, length, position);
    if (put < 0) {
      failWith(errno);
    }
    // A short write is not retried here; the count tells the kit how much was taken.
    done = static_cast<std::uint32_t>(put);
  };
  e.OnFlushFile = [](CBFSConnect* kit, CBFileInfo* file) {
    // Without a file there is no descriptor to sync, and the event succeeds at once.
    if (file != nullptr && ::fsync(fdOf(kit)) != 0) {
      failWith(errno);
    }
  };
  e.OnSetEndOfFile = [](CBFSConnect* kit, CBFileInfo*, std::int64_t size) {
    // This also grows a file; the added range reads as zeros.
    if (::ftruncate(fdOf(kit), size) != 0) {
      failWith(errno);
    }
  };
  e.OnCanFileBeDeleted = [](CBFSConnect*, CBFileInfo*, CBHandleInfo*, std::int32_t& can) {
    can = 1;
  };
  e.OnDeleteFile = [real](CBFSConnect*, CBFileInfo* file) {
    std::string path = real(file->get_FileName());
    // On Linux unlink refuses a directory with EISDIR, and only then is rmdir tried. The errno
    // passed on comes from the last call made, so a directory that still has entries reports
    // rmdir's failure.
    if (::unlink(path.c_str()) != 0 && (errno != EISDIR || ::rmdir(path.c_str()) != 0)) {
      failWith(errno);
    }
  };
  e.OnRenameOrMoveFile = [real](CBFSConnect*, CBFileInfo* file, const char16_t* newName) {
    if (::rename(real(file->get_FileName()).c_str(), real(newName).c_str()) != 0) {
      failWith(errno);
    }
  };
  e.OnIsDirectoryEmpty = [](CBFSConnect*, CBFileInfo*, const char16_t*, bool& empty) {
    empty = true;
  };
  e.OnEnumerateDirectory = [](auto...) {};
  e.OnCloseDirectoryEnumeration = [](auto...) {};
  e.OnGetVolumeSize = [source = source_](CBFSConnect*, std::int64_t& total,
                                         std::int64_t& available) {
    struct statvfs st {};
    if (::statvfs(source.c_str(), &st) != 0) {
      failWith(errno);
    }
    // Sizes are given in sectors of 512 bytes: 1000 blocks of 4096 bytes become 8000. The
    // available figure uses f_bavail, which leaves out blocks reserved for privileged users.
    total = static_cast<std::int64_t>(st.f_blocks * st.f_frsize / 512);
    available = static_cast<std::int64_t>(st.f_bavail * st.f_frsize / 512);
  };
  e.OnSetAllocationSize = [](auto...) {};
  e.OnSetFileAttributes = [](auto...) {};
  e.OnSetValidDataLength = [](auto...) {};
  e.OnGetVolumeId = [](CBFSConnect*, std::uint32_t& id) { id = 1; };
  e.OnGetVolumeLabel = [](auto...) {};
  e.OnSetVolumeLabel = [](auto...) {};
  e.OnMount = [](auto...) {};
  e.OnUnmount = [](auto...) {};
  e.OnStorageEjected = [](auto...) {};
  return e;
}
