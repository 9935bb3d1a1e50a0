// The files open on the mount, their handles, and the names that lead to
// them, kept right across removals and renames.
//
// Open files: one `CBFileInfo` per open name, shared by the name's handles
// and freed with its last one; its mutex is held around the create, open,
// delete and close events and the cleanup of a handle being closed, not
// around the cleanup of a close(2), which may wait for the file's write-back.
// Each FUSE file handle is a `FuseHandle` of its own. A handle that the backend
// opens for a request of its own (to make, remove, rename, truncate or touch
// a name) is only closed: nothing saw it, and its close lets go of all it
// claimed. A removed name no longer leads to the files that were open under
// it (their handles keep them); a rename moves the open files under the old
// name, and below it, to the new one. A name that another client removed or
// replaced no longer leads to the files open under it either, from the
// notification of the change or the next open of the name, whichever comes
// first (the volume refuses that open, and the name gets new objects).
// Handles still open when a session ends
// are closed as it is reaped, without a cleanup: no close(2) waits for them.
//
// A removed file that is still open keeps its handles and its object; no
// name leads to it any more, in the volume or here. A request that the kernel
// sends for such a file's node without a handle (fchmod, futimens) borrows
// one of the node's handles: its close waits until the request is done. An
// open of such a node (through /proc/<pid>/fd) shares the volume's handle of
// one of the node's handles, which the volume closes with the last kernel
// handle that shares it; a kernel handle closed before then cleans up as a
// close(2) does and lets go of the record locks carried through it.
//
// Owned by `FuseKitBackend`. Threads: libfuse's request threads, and the
// thread that reaps a session. `mutex_` guards the open files, names and
// handles and their borrowers; it is never held while an event runs, nor
// together with a file's mutex or the record locks'.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "kit/fuse_handle.h"

struct fuse_session;
class FuseRecordLocks;
class FuseRequests;

class FuseOpenFiles {
 public:
  FuseOpenFiles(FuseRequests& requests, FuseRecordLocks& recordLocks)
      : requests_(requests), recordLocks_(recordLocks) {}
  FuseOpenFiles(const FuseOpenFiles&) = delete;
  FuseOpenFiles& operator=(const FuseOpenFiles&) = delete;

  // Opens (creates) a handle through OnOpenFile (OnCreateFile), for
  // `session`; 0 or a negative errno. `ownRequest`: for the backend's own
  // use, closed before the request ends, without a cleanup.
  int openHandle(struct fuse_session* session, const std::u16string& name, bool create,
                 std::uint32_t access, std::uint32_t attributes,
                 std::unique_ptr<FuseHandle>& opened, bool ownRequest = false) EXCLUDES(mutex_);
  // OnCleanupFile (unless a close(2) cleaned the handle up, or it is the
  // backend's own) and OnCloseFile, unless other kernel handles share the
  // volume's handle; the first failure as a negative errno.
  // With `deleteFile`, OnDeleteFile between the two, and its result alone;
  // `removed` runs once it has removed the name, before the close.
  int closeHandle(std::unique_ptr<FuseHandle> handle, bool deleteFile = false,
                  const std::function<void()>& removed = {}) EXCLUDES(mutex_);
  // Removes a name through a handle opened for deleting it: 0 once the name
  // is gone, whatever the closing of that handle says, or a negative errno.
  // `removed` runs as soon as the name is gone, before that handle is closed,
  // so that the removal can be answered without waiting for the close.
  int removeName(struct fuse_session* session, const std::u16string& name, bool directory,
                 const std::function<void()>& removed) EXCLUDES(mutex_);

  // A new kernel handle on the file that the session's handles of the
  // kernel's `node` are open with, for a node that no name leads to (the
  // volume finds files by name): it shares the volume's handle of one of
  // them, chosen by the open's `access`. Writing needs one opened for writing
  // (its descriptor is the one whose fsync and close hear of a lost write,
  // and the volume checked that the file may be written at its open), else
  // -EACCES; reading takes one opened for reading where there is one, else
  // any (the volume reads through each of its file's descriptors). -ESTALE
  // when the session holds no handle of the node.
  int shareHandle(struct fuse_session* session, std::uint64_t node, std::uint32_t access,
                  std::unique_ptr<FuseHandle>& opened) EXCLUDES(mutex_);

  // Runs `body` on a handle that the session opened on the kernel's `node`,
  // one that no close(2) cleaned up if there is one; the handle is not closed
  // while `body` runs. -ENOENT when the node has no open handle.
  int withHandleOf(struct fuse_session* session, std::uint64_t node,
                   const std::function<int(FuseHandle&)>& body) EXCLUDES(mutex_);

  // Closes the handles that the session left open, without a cleanup: no
  // close(2) waits for them any more.
  void closeHandlesOf(struct fuse_session* session) EXCLUDES(mutex_);
  // How many handles the sessions hold open.
  std::size_t handleCount(const std::vector<struct fuse_session*>& sessions) EXCLUDES(mutex_);

  // The name and those below it no longer lead to the files open under
  // them (another client removed it): a later open of one gets objects of
  // its own.
  void forgetName(const std::u16string& name) EXCLUDES(mutex_);
  // The files open under `oldName` and below it are open under `newName`
  // now; those that were open under the new name are no longer reachable.
  void rename(const std::u16string& oldName, const std::u16string& newName) EXCLUDES(mutex_);

 private:
  struct LiveHandle {
    struct fuse_session* session = nullptr;
    // Requests that run on the handle without having it from the kernel.
    int borrowers = 0;
    // Being closed: lent no more.
    bool closing = false;
  };
  struct OpenFile {
    std::unique_ptr<CBFileInfo> info;
    // Handles plus opens under way.
    int users = 0;
  };

  // The open name's object, made on first use; every call pairs with one
  // `releaseFile`.
  // `shared`: made before, by an open of the name that still holds it.
  CBFileInfo* acquireName(const std::u16string& name, bool& shared) EXCLUDES(mutex_);
  void releaseFile(CBFileInfo* file) EXCLUDES(mutex_);
  // Ends a borrowing of `withHandleOf`.
  void giveBack(FuseHandle* handle) EXCLUDES(mutex_);
  // The name no longer leads to `file`, which was removed.
  void detachName(CBFileInfo* file) EXCLUDES(mutex_);

  FuseRequests& requests_;
  FuseRecordLocks& recordLocks_;

  Mutex mutex_;
  std::map<CBFileInfo*, OpenFile> openFiles_ GUARDED_BY(mutex_);
  // The open files that their names lead to.
  std::map<std::u16string, CBFileInfo*> openNames_ GUARDED_BY(mutex_);
  // Every open handle, with the session that opened it.
  std::map<FuseHandle*, LiveHandle> liveHandles_ GUARDED_BY(mutex_);
  // The volume's handles that more than one kernel handle shares, with how
  // many share each beyond the first.
  std::map<const CBHandleInfo*, int> furtherSharers_ GUARDED_BY(mutex_);
  // Signalled when a borrowed handle is given back.
  std::condition_variable returned_;
};
