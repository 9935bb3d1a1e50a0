// The kit's backend that mounts the volume for real, on libfuse 3's
// high-level API: every mounting point is one FUSE session with its own loop
// thread, and the kernel's requests become the kit's events.
//
// A mounting point is "mount point;server;volume": the first field is the
// directory mounted on; "<server>:<volume>" is the source that /proc/mounts
// shows, and the kit's file-system name the subtype. Only the mounting user
// reaches the mount (no allow_other). The kernel keeps names and attributes
// for the kit's metadata cache time-out (not at all with 0), and a file's
// pages across opens while the file's modification time and size stay as it
// saw them. A directory change that the kit delivers drops the attributes
// and pages that the kernel holds of the name and of its directory; a name
// that is gone is looked up again when the kernel next opens it (ESTALE).
// Missing names are not kept.
//
// Removed open files: libfuse finds a file only through a name, so a file
// removed while open keeps one that it hides (".fuse_hidden" and sixteen hex
// digits, in the file's directory) until its last close. The hidden name is
// libfuse's and this backend's alone: hiding the file removes its name in
// the volume, the file's attributes answer for the hidden name (with a link
// count of 0, the size following its writes), and the removal of the hidden
// name ends there.
//
// Sessions: a session counts as a mounting point while its loop runs. An
// unmount from outside (`fusermount3 -u`) ends the loop; the session is
// reaped (joined, its FUSE objects destroyed) by the next `unmountMedia`,
// `deleteStorage` or the destructor. `deleteMountingPoint` unmounts and parks
// the session without waiting; a mount still in use stays where it is and
// serves on. An unmount of the media without force tries again and is refused
// (EBUSY, saying how many files are open) while the mount is in use; a forced
// one aborts the connection and detaches the mount, so files still open fail
// instead of waiting.
//
// Open files: one `CBFileInfo` per open name, shared by the name's handles
// and freed with its last one; its mutex is held around the create, open,
// delete and close events and the cleanup of a handle being closed, not around
// the cleanup of a close(2), which may wait for the file's write-back. Each
// FUSE file handle owns its `CBHandleInfo`. Handles still open when a session
// ends are cleaned up and closed as it is reaped.
//
// close(2) and fsync(2): every close of a descriptor (FUSE flush) raises the
// handle's cleanup, whose failure is the close's errno; the release then only
// closes the handle. fsync raises the flush event with the request's handle.
// A handle that the backend opens for a request of its own (to make, remove,
// rename, truncate or touch a name) is only closed: nothing saw it, and its
// close lets go of all it claimed. A removed name no longer leads to the
// files that were open under it (their handles keep them); a rename moves the
// open files under the old name, and below it, to the new one.
//
// Record locks (only when the volume handles the lock events) belong to
// their FUSE lock owner, as fcntl(2) and flock(2) have them: a process's
// POSIX locks on a file, or one open file's flock lock, kept as a whole-file
// range. A request over the owner's own ranges replaces them (upgrade,
// downgrade, split, merge) and never collides with them; other owners of
// this machine collide here first (a blocking request waits here for them),
// other clients in the volume. Each owner's ranges are held through one
// handle, its carrier, as `record_lock_plan` turns them into the volume's
// events; an F_GETLK answers from the other owners' ranges here and tries
// the rest with the volume. A waiting request ends when its issuer is
// interrupted (EINTR); a POSIX one that would wait here for an owner that
// waits here for it, directly or through others, fails at once (EDEADLK),
// as the kernel's own locks do. The close of a carrier drops what it held.
//
// Threads and locks: the kit's operations come from the volume's threads,
// the requests from libfuse's (up to 64 at once, each waiting lock holding
// one), the directory changes from the kit's notifier thread. `mutex_` guards
// the sessions, `filesMutex_` the open files, names and handles,
// `zeroIdMutex_` the names that reported file id 0, `locksMutex_` the record
// locks; none is held while a handler runs (an owner whose ranges are being
// carried to the volume is marked busy instead). `deliveryMutex_` is
// held around the kernel invalidations of one change, so a session's FUSE
// objects are never destroyed under one. Lock order: `deliveryMutex_` before
// `mutex_`.

#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "kit/cbfs_connect.h"
#include "kit/kit_backend.h"
#include "kit/kit_event_result.h"
#include "kit/record_lock_plan.h"

struct fuse;
struct fuse_operations;
struct flock;

class FuseKitBackend : public KitBackend {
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

  FuseKitBackend();
  // Ends every session still mounted.
  ~FuseKitBackend() override;

  // The errno for a Win32 code with which a handler failed; EIO for codes
  // without a counterpart.
  static int errnoOf(std::int32_t win32Code);
  // The access mask and the attribute flags for open(2) flags.
  static std::uint32_t accessOf(int openFlags);
  static std::uint32_t attributeFlagsOf(int openFlags);

  // How many times handlers asked to re-arm a request's timer; the kernel has
  // no per-request timer to re-arm, so this only counts.
  std::uint64_t timeoutResets() const { return timeoutResets_.load(); }

  // --- KitBackend.
  void initialize(const std::string& productName) override;
  void createStorage() override;
  void mountMedia(std::int32_t timeoutMs) override;
  void addMountingPoint(const std::u16string& point, std::uint32_t flags) override EXCLUDES(mutex_);
  std::int32_t mountingPointCount() override EXCLUDES(mutex_);
  void deleteMountingPoint(std::int32_t index) override EXCLUDES(mutex_);
  // Without force, refused (EBUSY) while a session runs or a detached one is
  // still in use; with force, ends them. Reaps the sessions that ended.
  void unmountMedia(bool force) override EXCLUDES(mutex_);
  void deleteStorage(bool force) override EXCLUDES(mutex_);
  void deliverDirectoryChange(const KitDirectoryChange& change) override
      EXCLUDES(mutex_, deliveryMutex_);
  void resetTimeout(std::int32_t timeoutMs) override;
  std::optional<std::uint32_t> originatorProcessId() override;
  CBHandleInfo* currentHandleInfo() override;
  void reportCreatedFile(const KitFileInformation& information) override;

  bool requestInterrupted() override;

  // For the request callbacks (the implementation's), not for callers.
  struct Operations;
  struct Handle;

  // Who holds record locks: a FUSE lock owner of a session, for its POSIX
  // locks or for its flock lock.
  struct LockOwner {
    struct fuse* session = nullptr;
    std::uint64_t id = 0;
    bool flock = false;

    auto operator<=>(const LockOwner&) const = default;
  };

 private:
  struct Session {
    std::u16string point;
    std::string mountPath;
    struct fuse* fuse = nullptr;
    // The kernel's number of the session's connection, when known.
    std::optional<unsigned> connection;
    std::thread loop;
    std::atomic<bool> ended{false};
  };
  struct OpenFile {
    std::unique_ptr<CBFileInfo> info;
    // Handles plus opens under way.
    int users = 0;
    // What the file's name last reported, with the size that its writes and
    // truncations gave it since: all the information left once the name
    // leads elsewhere.
    std::optional<struct stat> attributes;
  };

  // Detaches the session's mount, with `force` also aborts its connection;
  // joins and destroys it unless the calling thread serves a request, in
  // which case it is parked.
  void endSession(std::unique_ptr<Session> session, bool force) EXCLUDES(mutex_, deliveryMutex_);
  // Joins a session whose loop has ended or will end, and destroys it.
  void reapSession(std::unique_ptr<Session> session) EXCLUDES(deliveryMutex_, filesMutex_);
  // Reaps the sessions whose loop ended, and with `all` ends the others too.
  void reapSessions(bool all) EXCLUDES(mutex_, deliveryMutex_);

  // The open name's object, made on first use; every call pairs with one
  // `releaseFile`.
  CBFileInfo* acquireName(const std::u16string& name) EXCLUDES(filesMutex_);
  void releaseFile(CBFileInfo* file) EXCLUDES(filesMutex_);
  // The name no longer leads to `file`, which was removed.
  void detachName(CBFileInfo* file) EXCLUDES(filesMutex_);
  // Keeps what a name reported for the file open under it: `file`, or else
  // the file that `name` leads to, if any.
  void rememberAttributes(CBFileInfo* file, const std::u16string& name, const struct stat& st)
      EXCLUDES(filesMutex_);
  // The file's size after a write that ended at `end` (`exact`: a truncation).
  void noteSize(CBFileInfo* file, std::int64_t end, bool exact) EXCLUDES(filesMutex_);
  // For a file that its name no longer leads to, 0 with what is known of it
  // or -ENOENT; nothing while the name leads to it.
  std::optional<int> attributesOfDetached(CBFileInfo* file, struct stat& st) EXCLUDES(filesMutex_);
  // What is known of a file without a name: 0 with its attributes (a link
  // count of 0), or -ENOENT.
  int attributesWithoutName(CBFileInfo* file, struct stat& st) REQUIRES(filesMutex_);
  // libfuse hides the file open under `name` as `hidden` (a name of the
  // session's directory): removes the name; nothing when no file is open
  // under it, as then the hidden name goes again at once.
  std::optional<int> hideOpenFile(struct fuse* session, const std::u16string& name,
                                  const std::u16string& hidden) EXCLUDES(filesMutex_);
  // For a hidden name of the session: 0 with the file's attributes, or
  // -ENOENT when it is closed or the name is none of the session's.
  int attributesOfHidden(struct fuse* session, const std::u16string& hidden, struct stat& st)
      EXCLUDES(filesMutex_);
  // libfuse removes a hidden name; false for other names.
  bool forgetHidden(struct fuse* session, const std::u16string& hidden) EXCLUDES(filesMutex_);
  // The files open under `oldName` and below it are open under `newName`
  // now; those that were open under the new name are no longer reachable.
  void renameOpenFiles(const std::u16string& oldName, const std::u16string& newName)
      EXCLUDES(filesMutex_);

  // A file id for a name whose information reported none, and whether a name
  // did so at its last look-up.
  std::uint64_t rememberZeroId(const std::u16string& name) EXCLUDES(zeroIdMutex_);
  void forgetZeroId(const std::u16string& name) EXCLUDES(zeroIdMutex_);
  bool reportedZeroId(const std::u16string& name) EXCLUDES(zeroIdMutex_);

  // Raises an event for the calling request, with `handle` as its current
  // handle, and gives 0 or a negative errno.
  template <typename Event, typename... Args>
  int raise(CBHandleInfo* handle, Event CBFSConnectEvents::*event, Args&&... args);
  // Opens (creates) a handle through OnOpenFile (OnCreateFile); 0 or a
  // negative errno. `ownRequest`: for the backend's own use, closed before
  // the request ends, without a cleanup.
  int openHandle(const std::u16string& name, bool create, std::uint32_t access,
                 std::uint32_t attributes, std::unique_ptr<Handle>& opened,
                 bool ownRequest = false);
  // OnCleanupFile (unless a close(2) cleaned the handle up, or it is the
  // backend's own) and OnCloseFile;
  // the first failure as a negative errno. With `deleteFile`, OnDeleteFile
  // between the two, and its result alone.
  int closeHandle(std::unique_ptr<Handle> handle, bool deleteFile = false);
  // Removes a name through a handle opened for deleting it.
  int removeName(const std::u16string& name, bool directory);
  // Record locks of `owner` on the handle's file: `wanted` locked (waiting
  // for other owners with `wait`), or [start, end) unlocked without it; 0 or
  // a negative errno.
  int changeRecordLocks(Handle& handle, const LockOwner& owner, std::optional<RecordLock> wanted,
                        std::uint64_t start, std::uint64_t end, bool wait) EXCLUDES(locksMutex_);
  // F_GETLK: fills `lock` with a lock that keeps `owner` from `wanted`, or
  // F_UNLCK.
  int testRecordLock(Handle& handle, const LockOwner& owner, const RecordLock& wanted,
                     struct flock& lock) EXCLUDES(locksMutex_);
  // Carries the plan's steps to the volume through `carrier`, keeping `held`
  // as what the volume holds; a refused step takes back the steps before it.
  int carryRecordLockSteps(Handle& carrier, std::vector<RecordLock>& held,
                           const std::vector<RecordLockStep>& steps, bool wait);
  int carryRecordLockStep(Handle& carrier, const RecordLockStep& step, bool wait);
  // The owner's ranges held through the handle are gone with it.
  void dropRecordLocksOf(Handle& handle) EXCLUDES(locksMutex_);
  // An owner other than `owner` whose range keeps `wanted` out, with the
  // process that last asked for its ranges.
  struct RecordLockConflict {
    LockOwner owner;
    std::uint32_t pid = 0;
    RecordLock range;
  };
  std::optional<RecordLockConflict> conflictingRecordLock(CBFileInfo* file, const LockOwner& owner,
                                                          const RecordLock& wanted)
      REQUIRES(locksMutex_);
  // Whether `waiter` is `holder` or waits here, directly or through other
  // waiting owners, for a range of `holder`'s.
  bool waitsForRecordLocksOf(const LockOwner& waiter, const LockOwner& holder)
      REQUIRES(locksMutex_);

  friend struct Operations;

  const std::uint32_t uid_;
  const std::uint32_t gid_;
  std::atomic<std::uint64_t> timeoutResets_{0};
  std::atomic<bool> kitGone_{false};

  Mutex deliveryMutex_ ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_;
  std::vector<std::unique_ptr<Session>> sessions_ GUARDED_BY(mutex_);
  // Detached, or deleted from a request's thread; reaped once their loop ends.
  std::vector<std::unique_ptr<Session>> parked_ GUARDED_BY(mutex_);

  Mutex filesMutex_;
  std::map<CBFileInfo*, OpenFile> openFiles_ GUARDED_BY(filesMutex_);
  // The open files that their names lead to.
  std::map<std::u16string, CBFileInfo*> openNames_ GUARDED_BY(filesMutex_);
  // Every open handle, with the session that opened it.
  std::map<Handle*, struct fuse*> liveHandles_ GUARDED_BY(filesMutex_);
  // The hidden names by session and last component (libfuse makes them
  // unique in a session, and moves them with their directory), with the
  // removed file, or null once it is closed.
  std::map<std::pair<struct fuse*, std::u16string>, CBFileInfo*> hiddenFiles_
      GUARDED_BY(filesMutex_);

  struct OwnerLocks {
    // The handle through which the volume holds the owner's ranges.
    Handle* carrier = nullptr;
    // The process that last asked, for F_GETLK's answers.
    std::uint32_t pid = 0;
    // What the volume holds, in order of start.
    std::vector<RecordLock> held;
    // A change is being carried to the volume.
    bool busy = false;
  };
  Mutex locksMutex_;
  std::condition_variable locksChanged_;
  std::map<CBFileInfo*, std::map<LockOwner, OwnerLocks>> recordLocks_ GUARDED_BY(locksMutex_);
  // Who waits here for whose ranges, to refuse a wait that closes a cycle.
  std::multimap<LockOwner, LockOwner> recordLockWaits_ GUARDED_BY(locksMutex_);

  Mutex zeroIdMutex_;
  std::map<std::u16string, std::uint64_t> zeroIdNames_ GUARDED_BY(zeroIdMutex_);
};
