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
// name, and below it, to the new one. Handles still open when a session ends
// are closed as it is reaped, without a cleanup: no close(2) waits for them.
//
// Removed open files: libfuse finds a file only through a name, so a file
// removed while open keeps one that it hides (".fuse_hidden" and sixteen hex
// digits, in the file's directory) until its last close. The hidden name is
// libfuse's and this backend's alone: hiding the file removes its name in
// the volume, the file's attributes answer for the hidden name (with a link
// count of 0, the size following its writes), and the removal of the hidden
// name ends there.
//
// Owned by `FuseKitBackend`. Threads: libfuse's request threads, and the
// thread that reaps a session. `mutex_` guards the open files, names, hidden
// names and handles; it is never held while an event runs, nor together
// with a file's mutex or the record locks'.

#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "kit/fuse_handle.h"

struct fuse;
class FuseRecordLocks;
class FuseRequests;

class FuseOpenFiles {
 public:
  FuseOpenFiles(FuseRequests& requests, FuseRecordLocks& recordLocks)
      : requests_(requests), recordLocks_(recordLocks) {}
  FuseOpenFiles(const FuseOpenFiles&) = delete;
  FuseOpenFiles& operator=(const FuseOpenFiles&) = delete;

  // The last component of a kit name when it is one of libfuse's hidden
  // names, else empty.
  static std::u16string hiddenComponentOf(std::u16string_view name);

  // Opens (creates) a handle through OnOpenFile (OnCreateFile), for the
  // session of the calling request; 0 or a negative errno. `ownRequest`: for
  // the backend's own use, closed before the request ends, without a cleanup.
  int openHandle(const std::u16string& name, bool create, std::uint32_t access,
                 std::uint32_t attributes, std::unique_ptr<FuseHandle>& opened,
                 bool ownRequest = false) EXCLUDES(mutex_);
  // OnCleanupFile (unless a close(2) cleaned the handle up, or it is the
  // backend's own) and OnCloseFile; the first failure as a negative errno.
  // With `deleteFile`, OnDeleteFile between the two, and its result alone.
  int closeHandle(std::unique_ptr<FuseHandle> handle, bool deleteFile = false) EXCLUDES(mutex_);
  // Removes a name through a handle opened for deleting it.
  int removeName(const std::u16string& name, bool directory) EXCLUDES(mutex_);

  // Closes the handles that the session left open, without a cleanup: no
  // close(2) waits for them any more.
  void closeHandlesOf(struct fuse* session) EXCLUDES(mutex_);
  // The session is gone, with the hidden names that it held.
  void forgetSession(struct fuse* session) EXCLUDES(mutex_);
  // How many handles the sessions hold open.
  std::size_t handleCount(const std::vector<struct fuse*>& sessions) EXCLUDES(mutex_);

  // Keeps what a name reported for the file open under it: `file`, or else
  // the file that `name` leads to, if any.
  void rememberAttributes(CBFileInfo* file, const std::u16string& name, const struct stat& st)
      EXCLUDES(mutex_);
  // The file's size after a write that ended at `end` (`exact`: a truncation).
  void noteSize(CBFileInfo* file, std::int64_t end, bool exact) EXCLUDES(mutex_);
  // For a file that its name no longer leads to, 0 with what is known of it
  // or -ENOENT; nothing while the name leads to it.
  std::optional<int> attributesOfDetached(CBFileInfo* file, struct stat& st) EXCLUDES(mutex_);

  // libfuse hides the file open under `name` as `hidden` (a name of the
  // session's directory): removes the name; nothing when no file is open
  // under it, as then the hidden name goes again at once.
  std::optional<int> hideOpenFile(struct fuse* session, const std::u16string& name,
                                  const std::u16string& hidden) EXCLUDES(mutex_);
  // For a hidden name of the session: 0 with the file's attributes, or
  // -ENOENT when it is closed or the name is none of the session's.
  int attributesOfHidden(struct fuse* session, const std::u16string& hidden, struct stat& st)
      EXCLUDES(mutex_);
  // libfuse removes a hidden name; false for other names.
  bool forgetHidden(struct fuse* session, const std::u16string& hidden) EXCLUDES(mutex_);

  // The files open under `oldName` and below it are open under `newName`
  // now; those that were open under the new name are no longer reachable.
  void rename(const std::u16string& oldName, const std::u16string& newName) EXCLUDES(mutex_);

 private:
  struct OpenFile {
    std::unique_ptr<CBFileInfo> info;
    // Handles plus opens under way.
    int users = 0;
    // What the file's name last reported, with the size that its writes and
    // truncations gave it since: all the information left once the name
    // leads elsewhere.
    std::optional<struct stat> attributes;
  };

  // The open name's object, made on first use; every call pairs with one
  // `releaseFile`.
  CBFileInfo* acquireName(const std::u16string& name) EXCLUDES(mutex_);
  void releaseFile(CBFileInfo* file) EXCLUDES(mutex_);
  // The name no longer leads to `file`, which was removed.
  void detachName(CBFileInfo* file) EXCLUDES(mutex_);
  // What is known of a file without a name: 0 with its attributes (a link
  // count of 0), or -ENOENT.
  int attributesWithoutName(CBFileInfo* file, struct stat& st) REQUIRES(mutex_);

  FuseRequests& requests_;
  FuseRecordLocks& recordLocks_;

  Mutex mutex_;
  std::map<CBFileInfo*, OpenFile> openFiles_ GUARDED_BY(mutex_);
  // The open files that their names lead to.
  std::map<std::u16string, CBFileInfo*> openNames_ GUARDED_BY(mutex_);
  // Every open handle, with the session that opened it.
  std::map<FuseHandle*, struct fuse*> liveHandles_ GUARDED_BY(mutex_);
  // The hidden names by session and last component (libfuse makes them
  // unique in a session, and moves them with their directory), with the
  // removed file, or null once it is closed.
  std::map<std::pair<struct fuse*, std::u16string>, CBFileInfo*> hiddenFiles_ GUARDED_BY(mutex_);
};
