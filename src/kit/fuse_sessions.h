// The backend's FUSE sessions: every mounting point is one session with its
// own loop thread, mounted and unmounted here, and the kernel told here of
// the directory changes that the kit delivers.
//
// A mounting point is "mount point;server;volume": the first field is the
// directory mounted on; "<server>:<volume>" is the source that /proc/mounts
// shows, and the kit's file-system name the subtype. Only the mounting user
// reaches the mount (no allow_other). Each session has its own nodes
// (`FuseNodes`). A directory change reaches the kernel through them: an
// added or removed name drops the kernel's entry of it and what it holds of
// its directory (attributes, pages), and where the name's node is a folder
// that the kernel holds or a file held open, the volume is asked whether the
// name still leads to it (a node whose name went loses it); a modified one
// drops the attributes and pages of its node. Names the kernel holds nothing
// of need nothing. The volume is asked by the checker thread, in order, each
// name once however often it changed meanwhile, holding the name as a
// request would: the delivery of changes never waits for the volume, nor a
// request for the delivery.
//
// A session counts as a mounting point while its loop runs. An unmount from
// outside (`fusermount3 -u`) ends the loop; the session is reaped (joined,
// the handles it left closed, its FUSE objects destroyed) by the next
// `reap`, which the unmount of the media, the deletion of the storage and
// the backend's end call. `remove` unmounts and parks the session without
// waiting; a mount still in use stays where it is and serves on. An unmount
// of the media without force tries again and is refused (EBUSY, saying how
// many files are open) while the mount is in use; a forced one aborts the
// connection and detaches the mount, so files still open fail instead of
// waiting.
//
// Owned by `FuseKitBackend`. Threads: the kit's operations come from the
// volume's threads (a request's thread among them), the directory changes
// from the kit's notifier thread, and the checker's look-ups from its own
// thread, which the sessions own and join. `mutex_` guards the sessions;
// `deliveryMutex_` is held around the kernel invalidations of one change, so
// a session's FUSE objects are never destroyed under one (the checker's are
// the nodes' own: `FuseNodes::detachSession`); `checksMutex_` guards the
// checks waiting. None is held while a session is joined or an event runs.
// Lock order: `deliveryMutex_` before `mutex_` before `checksMutex_`.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "kit/fuse_nodes.h"
#include "kit/kit_backend.h"

struct fuse_session;

class FuseOpenFiles;
class FuseOperations;
class FuseRequests;

class FuseSessions {
 public:
  FuseSessions(FuseRequests& requests, FuseOpenFiles& files, FuseOperations& operations);
  // Stops the checker, after the check under way.
  ~FuseSessions();
  FuseSessions(const FuseSessions&) = delete;
  FuseSessions& operator=(const FuseSessions&) = delete;

  // Mounts a session on the mounting point and starts its loop.
  void add(const std::u16string& point) EXCLUDES(mutex_);
  // The sessions whose loop runs.
  std::int32_t count() EXCLUDES(mutex_);
  // Unmounts the running session at `index` and parks it.
  void remove(std::int32_t index) EXCLUDES(mutex_);
  // Without force, refused (EBUSY) while a session runs or a detached one is
  // still in use; with force, ends them. Reaps the sessions that ended.
  void unmount(bool force) EXCLUDES(mutex_);
  // Reaps the sessions whose loop ended, and with `all` ends the others too.
  void reap(bool all) EXCLUDES(mutex_, deliveryMutex_);
  void deliverDirectoryChange(const KitDirectoryChange& change) EXCLUDES(mutex_, deliveryMutex_);

 private:
  struct Session {
    std::u16string point;
    std::string mountPath;
    // Shared with the check under way of one of its names.
    std::shared_ptr<FuseNodes> nodes;
    struct fuse_session* fuse = nullptr;
    // The kernel's number of the session's connection, when known.
    std::optional<unsigned> connection;
    std::thread loop;
    std::atomic<bool> ended{false};
  };

  // Detaches the session's mount, with `force` also aborts its connection;
  // joins and destroys it unless the calling thread serves a request, in
  // which case it is parked.
  void end(std::unique_ptr<Session> session, bool force) EXCLUDES(mutex_, deliveryMutex_);
  // Joins a session whose loop has ended or will end, and destroys it.
  void reapOne(std::unique_ptr<Session> session) EXCLUDES(deliveryMutex_, checksMutex_);

  // A node whose name a change named, to ask the volume of.
  struct Check {
    std::shared_ptr<FuseNodes> nodes;
    std::uint64_t node = 0;
  };
  void enqueueCheck(Check check) EXCLUDES(checksMutex_);
  void runChecks() EXCLUDES(checksMutex_);

  FuseRequests& requests_;
  FuseOpenFiles& files_;
  FuseOperations& operations_;

  Mutex deliveryMutex_ ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_ ACQUIRED_BEFORE(checksMutex_);
  std::vector<std::unique_ptr<Session>> sessions_ GUARDED_BY(mutex_);
  // Detached, or deleted from a request's thread; reaped once their loop ends.
  std::vector<std::unique_ptr<Session>> parked_ GUARDED_BY(mutex_);

  Mutex checksMutex_;
  std::deque<Check> checks_ GUARDED_BY(checksMutex_);
  bool stopping_ GUARDED_BY(checksMutex_) = false;
  std::condition_variable checksChanged_;
  std::thread checker_;
};
