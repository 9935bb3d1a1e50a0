// The operations table of the backend's FUSE sessions (libfuse's low-level
// API): each callback turns a kernel request on the session's nodes
// (`FuseNodes`) into the kit's events on the open files and record locks,
// and replies once, with the answer or an errno; nothing escapes into
// libfuse. A request that reads a path holds its names from reading it until
// the kernel has its answer (`FuseNodes::Hold`), so that this mount's own
// renames and removals never come between; the callbacks ask the cluster and
// hand its answers to the nodes, whose rules say when a node loses its name
// and which attributes the kernel is told.
//
// The kernel keeps names and attributes for the kit's metadata cache time-out
// (not at all with 0), and a file's pages across opens while the length and
// modification time that it looks at again after each open are those it
// held; missing names are not kept. While it may keep them, a listing hands
// it every name with its node and attributes, each as a look-up of the name
// would (counted alike, FORGET dropping them alike), so that stats after a
// listing cost nothing more; "." and ".." come without. Look-ups that find
// the names of a directory one by one (stats of files never listed) have the
// volume list it first (`FuseListingAhead`) and answer the rest from that
// listing; the kernel still gets each entry from its own look-up. close(2)
// and fsync(2): every close of a descriptor (FUSE flush) raises the handle's
// cleanup, whose failure is the close's errno; the release then only closes
// the handle. fsync raises the flush event with the request's handle. A
// removal is answered once the name is gone, before the handle that removed
// it is closed; a rename is one rename in the volume, and the nodes follow
// it. An open of a node whose name is gone answers ESTALE: the kernel looks
// the name up again and retries once, so the open reaches what the name is
// now, creates it (O_CREAT, which the kernel does not pass on with an open)
// or fails with ENOENT. An open of the kernel's thread that reaches such a
// node after that came through the node itself (/proc/<pid>/fd), and opens
// the file that this mount holds open on the node again, sharing the
// volume's handle of one of its handles; a node whose file nothing here
// holds open stays stale, as do directories and the nodes below a directory
// whose name is gone. The kernel's own open of such a node, for an ioctl,
// gets a handle that nothing is open with. A file held open whose name is
// gone answers with its own attributes, which the volume gives by inode for
// a handle it is open with, and takes the changes that come without a handle
// (fchmod, futimens) through such a handle. Modes, owners, chmod and chown,
// and the errnos of what the volume has no event for (ioctls among them:
// ENOTTY), are `FuseModePolicy`'s. How the session's threads take requests
// from the device is `FuseDeviceIo`'s.
//
// The callbacks live in `Callbacks` (fuse_operations_callbacks.h), one family
// to a source file. Owned by `FuseKitBackend`; every session's user data is
// its `FuseNodes`, which leads here. Threads: libfuse's request threads (up
// to `kMaxLoopThreads` a session), and the sessions' checker of changed
// names (`checkName`). No state of its own beyond the parts it serves
// through.

#pragma once

#include <cstdint>
#include <string>

#include "kit/fuse_mode_policy.h"

struct fuse_lowlevel_ops;
class FuseNodes;
class FuseOpenFiles;
class FuseRecordLocks;
class FuseRequests;

class FuseOperations {
 public:
  // The largest read and write request the kernel sends.
  static constexpr unsigned kMaxRequestBytes = 1 << 20;
  static constexpr unsigned kMaxLoopThreads = 64;

  // The NT access masks of opens by O_ACCMODE: what the generic read and
  // write rights stand for on a file.
  static constexpr std::uint32_t kAccessFileGenericRead = 0x120089;
  static constexpr std::uint32_t kAccessFileGenericWrite = 0x120116;
  static constexpr std::uint32_t kAccessFileGenericReadWrite = 0x12019F;

  FuseOperations(FuseRequests& requests, FuseOpenFiles& files, FuseRecordLocks& recordLocks);
  FuseOperations(const FuseOperations&) = delete;
  FuseOperations& operator=(const FuseOperations&) = delete;

  // The access mask and the attribute flags for open(2) flags.
  static std::uint32_t accessOf(int openFlags);
  static std::uint32_t attributeFlagsOf(int openFlags);

  // The record locks of the sessions' open files.
  FuseRecordLocks& recordLocks() { return recordLocks_; }

  // A change was heard of at the node's name: where the volume finds the
  // name gone, or leading to another file, the node (or the folder on its
  // way that went) loses it (`FuseNodes::lostName`); whether it did. Holds
  // the node's name while it asks.
  bool checkName(FuseNodes& nodes, std::uint64_t node);

  // The callbacks, which find this object through the session's nodes;
  // declared for the backend's own sources alone.
  struct Callbacks;

  // The callbacks for fuse_session_new. With `locks`, byte-range locks are
  // the volume's; without, the kernel keeps them on this machine.
  static fuse_lowlevel_ops table(bool locks);

 private:
  FuseRequests& requests_;
  FuseOpenFiles& files_;
  FuseRecordLocks& recordLocks_;
  const FuseModePolicy modes_;
};
