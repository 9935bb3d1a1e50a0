// The data service's locks: the byte ranges and whole-file locks taken
// through its descriptors and settled with the master, the mandatory-lock
// pictures that the master pushes and their acknowledgements (with the
// thread that sends them), the test of every read and write against those
// pictures, the lock reports and routines of the master session, and the
// lists of locks for the tools and the locks control file.
//
// Ownership: the data service's implementation owns it and tells it which
// inodes and descriptors are open (`addInode` ... `removeInode`); it keeps a
// record per open inode (inode_locks.h). The master client outlives it. It
// registers its push handlers, reports and routines with the master session
// when it is built and withdraws them when it goes.
//
// Threads: the volume's worker threads and the master proxy's workers (lock
// requests, releases, lists, I/O checks), the master session's dispatcher
// (pushes, reports) and registering thread (routines), and "remote mandatory
// lock acknowledged thread".
//
// Locks, in the order they are taken:
// - the master session's handler and routine registries, which its pushes,
//   reports and routines run under (as the data service's own);
// - the data service's inode locks and its descriptorsMutex_: the data
//   service may call `addInode`, `removeInode`, `addDescriptor` and
//   `removeDescriptor` while it holds them; this class never takes either
//   while it holds a mutex of its own (the host's `flushInode` and
//   `clearBackgroundOperations` take an inode's lock, and are called with no
//   mutex of this class held);
// - acknowledgementMutex_, which guards the queued acknowledgements; the
//   acknowledgement pass takes mutex_ under it, nothing takes it under
//   mutex_;
// - mutex_, for in-memory work only: no master request, no flush, no call of
//   the host or of a file reader, no notifier is made while it is held (the
//   lock-wait check excepted: it is asked on the waiting thread with mutex_
//   held and must not call into this class). It guards the inode records,
//   and their condition variables wait on it. A grant or release settled with
//   the master lets it go meanwhile; the inode's `updating` flag keeps the
//   other grants and releases of that inode out.

#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/element_eraser_guard.h"
#include "core/mutex.h"
#include "core/periodic_thread.h"
#include "core/thread_annotations.h"
#include "fileservices/data_service.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/inode_locks.h"
#include "fileservices/lock_special_file_entry.h"
#include "fileservices/master_session_entries.h"
#include "fileservices/range_locks.h"
#include "protocol/notification_messages.h"

struct Configuration;
class MasterClient;
class NetworkPacket;

class FileLockService {
 public:
  // What the locks need of the data path. Called with no mutex of the lock
  // service held; each takes the inode's lock itself.
  class Host {
   public:
    virtual ~Host() = default;
    // Writes the inode's buffered data to the cluster and waits for it
    // (before a release of a range when locks synchronise files).
    virtual void flushInode(std::uint32_t inode) = 0;
    // Drops what the inode's readers hold and writes its buffered data out,
    // so that nothing of this client crosses a new lock of another one.
    virtual void clearBackgroundOperations(std::uint32_t inode) = 0;
  };

  // Whether locks synchronise files: the data written under a range reaches
  // the cluster before its release, and the data read under it comes from
  // after its grant.
  static bool locksSynchroniseFiles(const Configuration& configuration);

  // Registers with the master session and starts the acknowledgement thread.
  FileLockService(MasterClient* masterClient, Host& host, LockSemantics lockSemantics,
                  FileServicesTimings timings);
  // Withdraws the registrations and stops the thread; acknowledgements still
  // queued are dropped unsent.
  ~FileLockService();

  FileLockService(const FileLockService&) = delete;
  FileLockService& operator=(const FileLockService&) = delete;

  // The open inodes and descriptors, as the data service's records change.
  // An inode gets a record when the data service makes its own and loses it
  // with it; a descriptor's path names its locks in reports and lists.
  void addInode(std::uint32_t inode, VyrVersion masterVersion) EXCLUDES(mutex_);
  void removeInode(std::uint32_t inode) EXCLUDES(mutex_);
  void addDescriptor(std::uint32_t inode, std::uint64_t descriptor, const std::string& path)
      EXCLUDES(mutex_);
  // The descriptor's locks must be gone (`releaseDescriptor`).
  void removeDescriptor(std::uint32_t inode, std::uint64_t descriptor) EXCLUDES(mutex_);

  // Locks [start, end) (start < end) of the inode for the descriptor's
  // `owner`, agreeing it with the master; as `DataService::lockFileRange`.
  void lockRange(std::uint32_t inode, std::uint64_t descriptor, std::uint64_t owner,
                 std::uint8_t mode, std::uint32_t blockingMode, std::uint32_t kind,
                 std::uint64_t start, std::uint64_t end) EXCLUDES(mutex_);
  // Releases a range locked through the descriptor (VyrError 46 when
  // Windows semantics hold no such lock).
  void unlockRange(std::uint32_t inode, std::uint64_t descriptor, std::uint64_t owner,
                   std::uint64_t start, std::uint64_t end) EXCLUDES(mutex_);
  // The descriptor goes: its whole-file lock and its ranges are given up;
  // failures are logged, and no range outlives the call.
  void releaseDescriptor(std::uint32_t inode, std::uint64_t descriptor) EXCLUDES(mutex_);

  // The locks on the file at `path`, for the tools.
  std::vector<LockListEntry> listLocks(const std::string& path) EXCLUDES(mutex_);
  // Every lock of this client by ascending inode; per inode its whole-file
  // locks, then its held ranges as granted, then its waiting ranges as they
  // came.
  std::vector<LockSpecialFileEntry> lockSpecialFileEntries() EXCLUDES(mutex_);

  // Registered before requests are served; read without a lock.
  void registerTimeoutResetNotifier(std::function<void()> notifier) {
    timeoutResetNotifier_ = std::move(notifier);
  }
  void registerLockWaitAbandonedCheck(std::function<bool()> abandoned) {
    lockWaitAbandoned_ = std::move(abandoned);
  }

  using IoGuard = ElementEraserGuard<std::list<IoRange>>;
  // The test of a read or write against the mandatory locks: VyrError 66
  // when a lock forbids it; otherwise the I/O counts as under way until the
  // returned guard goes.
  IoGuard registerIo(std::uint32_t inode, std::uint64_t descriptor, std::uint64_t offset,
                     std::uint64_t size, bool isWrite) EXCLUDES(mutex_);

  // Mandatory-lock acknowledgements (file_lock_service_mandatory.cc).
  // Stores the picture of a mandatory-lock push (none when such locks are
  // not obeyed) and queues its acknowledgement when the master asks for one.
  void applyMandatoryLocks(MandatoryLocksNotice notice, const std::string& serverUuid)
      EXCLUDES(mutex_, acknowledgementMutex_);
  // One pass of the acknowledgement thread.
  void acknowledgeRemoteMandatoryLocks() EXCLUDES(acknowledgementMutex_, mutex_);
  // Pending acknowledgements, by inode (for tests and the thread's pass).
  std::size_t pendingAcknowledgementCount() EXCLUDES(acknowledgementMutex_);

  // Pushes of the master (file_lock_service_session.cc). Each checks the
  // packet's type and version first; a packet that does not parse changes
  // nothing. They run on the master session's dispatcher.
  void handleFileUnlocked(const NetworkPacket& packet) EXCLUDES(mutex_);
  void handleMandatoryLocksChanged(const NetworkPacket& packet, const std::string& serverUuid)
      EXCLUDES(mutex_);
  void handleRangeLocksChanged(const NetworkPacket& packet) EXCLUDES(mutex_);

  // Session routines. Before a new session: the locks of the lost one are
  // gone, at the master and here. After a reclaim: the locks survived;
  // waiters look again.
  void dropBsdLocks() EXCLUDES(mutex_);
  void dropRangeLocks() EXCLUDES(mutex_);
  void dropRemoteMandatoryLocks() EXCLUDES(mutex_);
  void wakeLockWaiters() EXCLUDES(mutex_);
  void wakeRangeLockWaiters() EXCLUDES(mutex_);

  // Periodic reports; nothing while a lock change is under way.
  std::optional<NetworkPacket> buildBsdLocksPacket() EXCLUDES(mutex_);
  std::optional<NetworkPacket> buildRangeLocksPacket() EXCLUDES(mutex_);

  // The inode's record, or null.
  InodeLocks* findInode(std::uint32_t inode) REQUIRES(mutex_) {
    auto found = inodes_.find(inode);
    return found == inodes_.end() ? nullptr : &found->second;
  }
  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  // Applies `change` to the inode's ranges (it returns whether held ranges
  // went) and settles what is left with the master, flushing the inode's
  // buffered data first when locks synchronise files. Lets `lock` go
  // meanwhile and holds it again on return, also when it fails; waiters of
  // the inode are woken on every way out.
  void unlockRanges(std::uint32_t inode, const std::function<bool(RangeLocks&)>& change,
                    MutexLock& lock) REQUIRES(mutex_);
  // Gives up the descriptor's whole-file lock (there is none in this client;
  // the table stays empty). May let `lock` go while it tells the master, and
  // holds it again on return.
  void releaseBsdLock(std::uint32_t inode, std::uint64_t descriptor, MutexLock& lock)
      REQUIRES(mutex_);

  // Queues the acknowledgement of picture `changeId` of the inode, pushed by
  // `serverUuid`, and wakes the acknowledgement thread.
  void queueAcknowledgement(std::uint32_t inode, const std::string& serverUuid,
                            std::uint64_t changeId, RangeLockMap picture)
      EXCLUDES(acknowledgementMutex_);
  // The callback of every I/O guard, once the I/O is no longer under way:
  // acknowledgements that waited for it may go now.
  void onIoFinished() EXCLUDES(acknowledgementMutex_);

  // The handlers, reports and routines, in the order the master session must
  // know them; and, at tear-down, handlers that ignore the pushes.
  void registerWithMasterSession();
  void unregisterFromMasterSession();

  const FileServicesTimings timings_;
  MasterClient* const masterClient_;
  Host& host_;
  const LockSemantics lockSemantics_;
  // Registered before requests are served; read without a lock.
  std::function<void()> timeoutResetNotifier_;
  std::function<bool()> lockWaitAbandoned_;

  Mutex mutex_;
  std::map<std::uint32_t, InodeLocks> inodes_ GUARDED_BY(mutex_);

  // One pushed mandatory-lock picture waiting for its acknowledgement.
  struct PendingAcknowledgement {
    std::uint32_t inode = 0;
    // The metadata server that pushed it: acknowledged only while it is
    // still the master.
    std::string serverUuid;
    std::uint64_t changeId = 0;
    RangeLockMap picture;
  };
  Mutex acknowledgementMutex_ ACQUIRED_BEFORE(mutex_);
  std::map<std::uint32_t, std::list<PendingAcknowledgement>> pendingAcknowledgements_
      GUARDED_BY(acknowledgementMutex_);

  // The reports and routines that the master session calls for this service.
  MasterSessionEntries sessionEntries_;

  // Last: stopped first, before anything it uses goes.
  PeriodicThread acknowledgementThread_;
};
