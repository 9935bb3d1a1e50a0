// The Linux attributes of the volume's files (modes, owners, sizes, times),
// and what chmod and chown do to them: the FUSE adapter answers with these,
// one call per request.
//
// The cluster is shared with Windows clients and keeps of a mode only what
// the read-only attribute says, as file servers with Windows semantics do;
// Linux programs see what the kernel's client for such servers shows:
// - files show rwxr-xr-x, so that a program written or copied onto the mount
//   runs; a read-only file shows r-xr-xr-x; directories show rwxr-xr-x;
// - chmod succeeds: a mode without any write bit sets the read-only
//   attribute, a mode with one clears it; the other bits are accepted and not
//   kept;
// - every name belongs to the mounting user and group; a chown to them (or
//   to "unchanged", -1) succeeds and changes nothing, a chown to anyone else
//   is EPERM;
// - a directory counts one link, as on file systems that do not count
//   subdirectories (find and other tree walkers know it);
// - times are the volume's 100 ns units from 1601, clamped to what it keeps
//   (unsigned 32-bit seconds from 1970) rather than wrapped.
// What stays unsupported answers with the errno that the tools handle best
// (the constants below).
//
// Owned by `FuseOperations`. Threads: any request thread; it holds no state
// that changes.

#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "kit/kit_file_information.h"

class CBFileInfo;
class CBHandleInfo;
class FuseRequests;

class FuseModePolicy {
 public:
  // link(2), symlink(2) and mknod(2) of anything but a regular file: EPERM,
  // what their manual pages give for a file system that cannot make them.
  static constexpr int kLinkError = EPERM;
  static constexpr int kSpecialFileError = EPERM;
  // Extended attributes: ENOSYS to the kernel, which gives the caller
  // EOPNOTSUPP (cp -a and rsync then go on without them) and asks no more
  // for the rest of the mount. With EOPNOTSUPP it would ask again before
  // every write (whether the file carries capabilities to drop), one more
  // round trip per request.
  static constexpr int kExtendedAttributeError = ENOSYS;
  // fallocate(2): EOPNOTSUPP, on which posix_fallocate writes the range.
  static constexpr int kAllocateError = EOPNOTSUPP;

  FuseModePolicy(FuseRequests& requests, uid_t owner, gid_t group);
  FuseModePolicy(const FuseModePolicy&) = delete;
  FuseModePolicy& operator=(const FuseModePolicy&) = delete;

  // The mode of a name with the volume's `attributes`.
  static mode_t modeOf(std::uint32_t attributes);
  // The attributes that a chmod to `mode` asks the volume to keep.
  static std::uint32_t attributesOf(mode_t mode);

  // The mode, link count, owner and group of a name with the volume's
  // `attributes` and `numberOfLinks`.
  void describe(std::uint32_t attributes, std::uint32_t numberOfLinks, struct stat& st) const;
  // The attributes of a file from what the volume tells of it (st_ino is the
  // file's id; the adapter numbers a file without one).
  struct stat statOf(const KitFileInformation& information) const;
  static timespec timeOf(FileTime fileTime);
  static FileTime fileTimeOf(const timespec& time);

  // chmod(2) of the file open on `handle`: 0 or a negative errno.
  int chmod(CBFileInfo* file, CBHandleInfo* handle, mode_t mode) const;
  // chown(2) to `uid` and `gid` (each -1 for unchanged): 0 or -EPERM.
  int chown(uid_t uid, gid_t gid) const;

 private:
  FuseRequests& requests_;
  const uid_t owner_;
  const gid_t group_;
};
