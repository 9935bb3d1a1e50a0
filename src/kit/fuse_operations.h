// The operations table of the backend's FUSE sessions (libfuse's high-level
// API): each callback turns a kernel request into the kit's events on the
// open files and record locks, and answers with 0 (or a count) or a negative
// errno; nothing escapes into libfuse.
//
// The kernel keeps names and attributes for the kit's metadata cache
// time-out (not at all with 0), and a file's pages across opens while the
// file's modification time and size stay as it saw them; missing names are
// not kept. A name that is gone is looked up again when the kernel next opens
// it (ESTALE). close(2) and fsync(2): every close of a descriptor (FUSE
// flush) raises the handle's cleanup, whose failure is the close's errno; the
// release then only closes the handle. fsync raises the flush event with the
// request's handle.
//
// Owned by `FuseKitBackend`; every session's private data is this object.
// Threads: libfuse's request threads (up to `kMaxLoopThreads` a session).
// `zeroIdMutex_` guards the file ids handed out for names that reported
// none; it is never held while an event runs.

#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/mutex.h"

struct fuse_operations;
class FuseOpenFiles;
class FuseRecordLocks;
class FuseRequests;

class FuseOperations {
 public:
  // The largest read and write request the kernel sends.
  static constexpr unsigned kMaxRequestBytes = 1 << 20;
  static constexpr unsigned kMaxLoopThreads = 64;

  // The access masks of opens by O_ACCMODE, and the flags they add to the
  // attributes.
  static constexpr std::uint32_t kAccessRead = 0x120089;
  static constexpr std::uint32_t kAccessWrite = 0x120116;
  static constexpr std::uint32_t kAccessReadWrite = 0x12019F;
  static constexpr std::uint32_t kAttributeNoBuffering = 0x20000000;
  static constexpr std::uint32_t kAttributeWriteThrough = 0x80000000;

  FuseOperations(FuseRequests& requests, FuseOpenFiles& files, FuseRecordLocks& recordLocks);
  FuseOperations(const FuseOperations&) = delete;
  FuseOperations& operator=(const FuseOperations&) = delete;

  // The access mask and the attribute flags for open(2) flags.
  static std::uint32_t accessOf(int openFlags);
  static std::uint32_t attributeFlagsOf(int openFlags);

  // The callbacks for fuse_new. With `locks`, byte-range locks are the
  // volume's; without, the kernel keeps them on this machine.
  static fuse_operations table(bool locks);

 private:
  // The callbacks, which find this object in the FUSE context.
  struct Callbacks;

  // A file id for a name whose information reported none, and whether a name
  // did so at its last look-up.
  std::uint64_t rememberZeroId(const std::u16string& name) EXCLUDES(zeroIdMutex_);
  void forgetZeroId(const std::u16string& name) EXCLUDES(zeroIdMutex_);
  bool reportedZeroId(const std::u16string& name) EXCLUDES(zeroIdMutex_);

  FuseRequests& requests_;
  FuseOpenFiles& files_;
  FuseRecordLocks& recordLocks_;
  const std::uint32_t uid_;
  const std::uint32_t gid_;

  Mutex zeroIdMutex_;
  std::map<std::u16string, std::uint64_t> zeroIdNames_ GUARDED_BY(zeroIdMutex_);
};
