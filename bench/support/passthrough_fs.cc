/*
 * Turns FUSE requests into system calls on a source directory and answers failures with negated
 * errno values. The constructor passes `this` to libfuse as private data, from which the callbacks
 * build the real path. Opening a file or directory stores its descriptor or DIR pointer in
 * `fi->fh`, and later requests on that handle use it instead of the path. The loop thread starts
 * only after the mount succeeds; the destructor unmounts, joins that thread and then destroys the
 * session it was using.
 */
#include "support/passthrough_fs.h"

// Must precede fuse.h, which picks its API by this value; the loop configuration calls below need
// at least 312.
#define FUSE_USE_VERSION 314

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

const PassthroughFs& self() {
  return *static_cast<const PassthroughFs*>(fuse_get_context()->private_data);
}

// FUSE paths start with a slash, so plain concatenation is enough: source "/data" and path "/a/b"
// give "/data/a/b". The path must not be null.
std::string real(const char* path) { return self().source() + path; }

// Has to wrap the system call directly, while errno is still that call's.
int result(int value) { return value < 0 ? -errno : value; }

int fdOf(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

void* init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  // With this set, libfuse may pass a null path for requests on an open handle, so those callbacks
  // must work from `fi` alone.
  cfg->nullpath_ok = 1;
  // An open file that is unlinked goes at once instead of being renamed to a hidden name; the
  // descriptor in `fi->fh` keeps its data reachable.
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  conn->max_write = PassthroughFs::kMaxRequestBytes;
  // libfuse wants this limit to agree with the max_read mount option, which the constructor builds
  // from the same constant.
  conn->max_read = PassthroughFs::kMaxRequestBytes;
  // Without this capability the kernel sends O_TRUNC as a separate truncate request, not among the
  // flags of open.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) {
    conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  }
  // The returned pointer becomes the private data of later requests, so anything else here would
  // break self().
  return fuse_get_context()->private_data;
}

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) {
    return result(::fstat(fdOf(fi), st));
  }
  // lstat describes a symbolic link itself, not its target.
  return result(::lstat(real(path).c_str(), st));
}

int statfs(const char* path, struct statvfs* st) {
  return result(::statvfs(real(path).c_str(), st));
}

int opendir(const char* path, fuse_file_info* fi) {
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) {
    return -errno;
  }
  fi->fh = reinterpret_cast<std::uintptr_t>(dir);
  return 0;
}

int readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
            fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh));
  ::rewinddir(dir);
  // Offset 0 in each filler call makes libfuse collect the whole listing in one pass; the rewind
  // above lets the same handle be listed again.
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (filler(buffer, entry->d_name, &st, 0, fuse_fill_dir_flags{}) != 0) {
      break;
    }
  }
  return 0;
}

int releasedir(const char*, fuse_file_info* fi) {
  return result(::closedir(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh))));
}

int mkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int unlink(const char* path) { return result(::unlink(real(path).c_str())); }
int rmdir(const char* path) { return result(::rmdir(real(path).c_str())); }

int rename(const char* from, const char* to, unsigned int flags) {
  // Flags such as no-replace or exchange cannot be expressed by plain rename, so they are refused
  // rather than ignored.
  if (flags != 0) {
    return -EINVAL;
  }
  return result(::rename(real(from).c_str(), real(to).c_str()));
}

int create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) {
    return -errno;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int open(const char* path, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) {
    return -errno;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  // The cast to int keeps the byte count, since requests are limited to 1 MiB.
  return result(static_cast<int>(::pread(fdOf(fi), buffer, size, offset)));
}

int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return result(static_cast<int>(::pwrite(fdOf(fi), buffer, size, offset)));
}

// Nothing is buffered here: pwrite has already passed the data on, and the descriptor stays open
// until release.
int flush(const char*, fuse_file_info*) { return 0; }

int fsync(const char*, int, fuse_file_info* fi) { return result(::fsync(fdOf(fi))); }

int release(const char*, fuse_file_info* fi) { return result(::close(fdOf(fi))); }

int truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) {
    return result(::ftruncate(fdOf(fi), size));
  }
  return result(::truncate(real(path).c_str(), size));
}

int utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) {
    return result(::futimens(fdOf(fi), tv));
  }
  return result(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

fuse_operations operations() {
  // Entries left null are handled by libfuse itself, in general with ENOSYS.
  fuse_operations ops{};
  ops.init = init;
  ops.getattr = getattr;
  ops.statfs = statfs;
  ops.opendir = opendir;
  ops.readdir = readdir;
  ops.releasedir = releasedir;
  ops.mkdir = mkdir;
  ops.unlink = unlink;
  ops.rmdir = rmdir;
  ops.rename = rename;
  ops.create = create;
  ops.open = open;
  ops.read = read;
  ops.write = write;
  ops.flush = flush;
  ops.fsync = fsync;
  ops.release = release;
  ops.truncate = truncate;
  ops.utimens = utimens;
  return ops;
}

}  // namespace

PassthroughFs::PassthroughFs(std::string source, std::string mountPath)
    : source_(std::move(source)), mountPath_(std::move(mountPath)) {
  std::string program = "passthrough";
  std::string dashO = "-o";
  std::string options =
      "fsname=passthrough,subtype=passthrough,max_read=" + std::to_string(kMaxRequestBytes);
  char* argv[] = {program.data(), dashO.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  fuse_operations ops = operations();
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) {
    throw std::runtime_error("the passthrough's FUSE session could not be created");
  }
  if (fuse_mount(fuse_, mountPath_.c_str()) != 0) {
    // A constructor that throws gets no destructor call, so the session is destroyed here.
    fuse_destroy(fuse_);
    throw std::runtime_error("mounting the passthrough on " + mountPath_ + " failed");
  }
  loop_ = std::thread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kMaxLoopThreads);
    fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
  });
}

PassthroughFs::~PassthroughFs() {
  // A lazy unmount ends the connection, and with it the loop.
  if (::geteuid() == 0) {
    ::umount2(mountPath_.c_str(), MNT_DETACH);
  } else {
    // Unmounting directly needs privileges, so other users go through the fusermount3 helper; -z
    // makes this unmount lazy too.
    std::string command = "fusermount3 -u -z -- '" + mountPath_ + "'";
    if (std::system(command.c_str()) != 0) {
      fuse_exit(fuse_);
    }
  }
  loop_.join();
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
}
