// The implementation behind `DataService`: the descriptors and inode records,
// the per-inode locks, the data path and the background threads.
//
// Ownership: built and destroyed by `DataService`; owns everything below
// except the master client and the replay log, which the client core owns
// and which outlive it.
//
// Threads: the volume's worker threads and the master proxy's workers (every
// public operation), the master session's dispatcher and registering threads
// (pushes, reports, routines), "DataService maintenance", and whichever thread
// starts the replay log (the start listener).
//
// Locks, in the order they are taken:
// - the replay log's mutex (its start listener then takes descriptorsMutex_);
// - an inode's lock in `inodeLocks_`, which serialises the operations on one
//   inode; never taken while holding descriptorsMutex_;
// - descriptorsMutex_, for in-memory work only: no master request, no flush,
//   no wait for QoS and no call of a file reader is made while it is held
//   (the write cache's `isInodeBusy` is asked under it, so the write cache's
//   lock comes after);
//   it guards the descriptors, the inode records and the fields marked so.

#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/element_eraser_guard.h"
#include "core/keyed_mutex_table.h"
#include "core/mutex.h"
#include "core/periodic_thread.h"
#include "core/thread_annotations.h"
#include "fileservices/data_path.h"
#include "fileservices/data_service.h"
#include "fileservices/descriptor_data.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/inode_data.h"
#include "fileservices/range_locks.h"
#include "master/master_connection.h"
#include "protocol/notification_messages.h"

class MasterClient;
class NetworkPacket;
class Socket;
class ReplayLog;

class DataService::Impl {
 public:
  Impl(MasterClient* masterClient, ReplayLog* replayLog, LockSemantics lockSemantics,
       const DataPathFactory& dataPathFactory, FileServicesTimings timings);
  ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  OpenedDescriptor open(std::uint32_t inode, const std::string& path, std::uint8_t mode,
                        SharingInfo sharing) EXCLUDES(descriptorsMutex_);
  void close(std::uint64_t descriptor) EXCLUDES(descriptorsMutex_);
  void release(std::uint64_t descriptor) EXCLUDES(descriptorsMutex_);

  std::uint64_t pread(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size,
                      std::uint8_t* buffer, bool* endOfFile) EXCLUDES(descriptorsMutex_);
  void pwrite(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size,
              const std::uint8_t* data) EXCLUDES(descriptorsMutex_);
  void ftruncate(std::uint64_t descriptor, std::uint64_t length) EXCLUDES(descriptorsMutex_);
  bool fdatasync(std::uint64_t descriptor, std::uint8_t syncMode) EXCLUDES(descriptorsMutex_);
  void exchangeData(const std::string& lhsPath, const std::string& rhsPath)
      EXCLUDES(descriptorsMutex_);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds();

  // Fails with VyrError 67 for a value of 2^60 or more.
  static void checkRange(std::uint64_t offset, std::uint64_t size);

  using IoGuard = ElementEraserGuard<std::list<IoRange>>;
  // The test of a read or write against the mandatory locks: VyrError 66
  // when a lock forbids it; otherwise the I/O counts as under way until the
  // returned guard goes.
  IoGuard registerIo(std::uint32_t inode, std::uint64_t descriptor, std::uint64_t offset,
                     std::uint64_t size, bool isWrite) EXCLUDES(descriptorsMutex_);
  // The callback of every I/O guard, once the I/O is no longer under way:
  // acknowledgements that waited for it may go now.
  void onIoFinished() EXCLUDES(acknowledgementMutex_);

  // Byte-range locks (data_service_locks.cc).
  void lockFileRange(std::uint64_t descriptor, std::uint64_t owner, std::uint8_t mode,
                     std::uint32_t blockingMode, std::uint32_t kind, std::uint64_t start,
                     std::uint64_t end) EXCLUDES(descriptorsMutex_);
  void unlockFileRange(std::uint64_t descriptor, std::uint64_t owner, std::uint64_t start,
                       std::uint64_t end) EXCLUDES(descriptorsMutex_);
  // Applies `change` to the inode's ranges (it returns whether held ranges
  // went) and settles what is left with the master, flushing the inode's
  // buffered data first when locks synchronise files. Lets
  // `descriptorsMutexLock` go meanwhile and holds it again on return, also
  // when it fails; waiters of the inode are woken on every way out.
  void unlockRanges(std::uint32_t inode, const std::function<bool(RangeLocks&)>& change,
                    MutexLock& descriptorsMutexLock) REQUIRES(descriptorsMutex_);
  std::vector<LockListEntry> listLocks(const std::string& path) EXCLUDES(descriptorsMutex_);
  std::vector<OpenFileListEntry> listOpenFiles(const std::string& path);

  // Mandatory-lock acknowledgements (data_service_mandatory_locks.cc).
  // Stores the picture of a mandatory-lock push (none when such locks are
  // not obeyed) and queues its acknowledgement when the master asks for one.
  void applyMandatoryLocks(MandatoryLocksNotice notice, const std::string& serverUuid)
      EXCLUDES(descriptorsMutex_, acknowledgementMutex_);
  // Queues the acknowledgement of picture `changeId` of the inode, pushed by
  // `serverUuid`, and wakes the acknowledgement thread.
  void queueAcknowledgement(std::uint32_t inode, const std::string& serverUuid,
                            std::uint64_t changeId, RangeLockMap picture)
      EXCLUDES(acknowledgementMutex_);
  // One pass of the acknowledgement thread.
  void acknowledgeRemoteMandatoryLocks() EXCLUDES(acknowledgementMutex_, descriptorsMutex_);
  // Drops what the inode's readers hold and writes its buffered data out, so
  // that nothing of this client crosses a new lock of another one.
  void clearBackgroundOperations(std::uint32_t inode) EXCLUDES(descriptorsMutex_);
  // Pending acknowledgements, by inode (for tests and the thread's pass).
  std::size_t pendingAcknowledgementCount() EXCLUDES(acknowledgementMutex_);

  void registerFileChangeNotifier(std::function<void(const std::string&)> notifier)
      EXCLUDES(descriptorsMutex_);
  void registerTimeoutResetNotifier(std::function<void()> notifier);
  void registerLockWaitAbandonedCheck(std::function<bool()> abandoned) {
    lockWaitAbandoned_ = std::move(abandoned);
  }
  void disableMtimeUpdatesOnWriteback(std::uint32_t inode);
  std::vector<OpenFileRecord> describeOpenFiles() EXCLUDES(descriptorsMutex_);
  std::vector<LockSpecialFileEntry> lockSpecialFileEntries() EXCLUDES(descriptorsMutex_);
  std::unique_ptr<SpecialFile> createQosSpecialFile();

  // The descriptor's record; Exception "Bad file descriptor" when it is not
  // open. The record stays valid while the descriptor is open.
  DescriptorData& findDescriptor(std::uint64_t descriptor) EXCLUDES(descriptorsMutex_);
  // Drops what the readers of the inode's descriptors hold of the range (all
  // of it for offset 0 and the largest size).
  void invalidateReaders(std::uint32_t inode, std::uint64_t offset, std::uint64_t size)
      EXCLUDES(descriptorsMutex_);
  // The readers of the inode's descriptors. Readers are called outside
  // descriptorsMutex_: a reader may wait for the master, and the master
  // session's reports take that mutex on the dispatcher.
  std::vector<std::shared_ptr<FileReader>> readersOf(std::uint32_t inode)
      EXCLUDES(descriptorsMutex_);

  // Notes that the master reported a new length of the inode: the next
  // maintenance pass, started at once, tells the file-change notifier.
  void noteLengthChanged(std::uint32_t inode) EXCLUDES(descriptorsMutex_);

  // One pass of "DataService maintenance".
  void doMaintenance() EXCLUDES(descriptorsMutex_);
  // The replay log's start listener: an "open" line per open descriptor.
  void logOpenDescriptors() EXCLUDES(descriptorsMutex_);

  // Pushes of the master (data_service_notifications.cc). Each checks the
  // packet's type and version first; a packet that does not parse changes
  // nothing. They run on the master session's dispatcher.
  void handleFileLengthChanged(const NetworkPacket& packet) EXCLUDES(descriptorsMutex_);
  void handleFileUnlocked(const NetworkPacket& packet) EXCLUDES(descriptorsMutex_);
  void handleMandatoryLocksChanged(const NetworkPacket& packet, const std::string& serverUuid)
      EXCLUDES(descriptorsMutex_);
  void handleRangeLocksChanged(const NetworkPacket& packet) EXCLUDES(descriptorsMutex_);
  // Drops the sharing restrictions of the inodes that the master refused
  // with status 63; tells the master nothing.
  void handleReservedInodesErrors(const NetworkPacket& packet) EXCLUDES(descriptorsMutex_);

  // Session routines. Before a new session: the locks of the lost one are
  // gone, at the master and here.
  void dropBsdLocks() EXCLUDES(descriptorsMutex_);
  void dropRangeLocks() EXCLUDES(descriptorsMutex_);
  void dropRemoteMandatoryLocks() EXCLUDES(descriptorsMutex_);
  // After a new session: the master learns at once which inodes are open.
  void onMasterConnected(Socket& socket, VyrVersion masterVersion) EXCLUDES(descriptorsMutex_);
  // After a reclaim: the locks survived; waiters look again.
  void wakeLockWaiters() EXCLUDES(descriptorsMutex_);
  void wakeRangeLockWaiters() EXCLUDES(descriptorsMutex_);

  // Periodic reports; nothing while a lock change (or, for the open inodes,
  // an operation on any inode) is under way.
  std::optional<NetworkPacket> buildBsdLocksPacket() EXCLUDES(descriptorsMutex_);
  std::optional<NetworkPacket> buildRangeLocksPacket() EXCLUDES(descriptorsMutex_);
  std::optional<NetworkPacket> buildSharingRestrictionsPacket(VyrVersion masterVersion)
      EXCLUDES(descriptorsMutex_);
  // The open inodes for a master of `masterVersion`: with their sharing
  // pairs (4499) once restrictions were used and the master knows them, else
  // the bare list (499).
  NetworkPacket buildOpenInodesPacket(VyrVersion masterVersion) EXCLUDES(descriptorsMutex_);

  // Gives up the descriptor's whole-file lock (there is none in this client;
  // the table stays empty). May let `descriptorsMutexLock` go while it tells
  // the master, and holds it again on return.
  void releaseBsdLock(std::uint32_t inode, std::uint64_t descriptor,
                      MutexLock& descriptorsMutexLock) REQUIRES(descriptorsMutex_);

  // The inode's record, or null.
  InodeData* findInode(std::uint32_t inode) REQUIRES(descriptorsMutex_) {
    auto found = inodes_.find(inode);
    return found == inodes_.end() ? nullptr : &found->second;
  }

  DataPath& dataPath() { return *dataPath_; }
  KeyedMutexTable& inodeLocks() { return inodeLocks_; }
  Mutex& descriptorsMutex() RETURN_CAPABILITY(descriptorsMutex_) { return descriptorsMutex_; }

 private:
  // Zeroes the part of the chunk that now ends the file, under the chunk lock
  // of the truncate reply.
  void prepareTruncatedChunk(std::uint32_t inode, std::uint64_t previousLength,
                             std::uint32_t lockId, std::uint64_t length, const Timeout& deadline);
  // The bytes a read may fetch past itself, from the sizes of the latest
  // sequential reads and the reader's speed.
  static std::uint64_t readAhead(const DescriptorData& descriptor, std::uint64_t throughput);

  // Erases the inode's record when it has no descriptor and the write cache
  // is done with the inode; returns whether it did.
  bool eraseIdleInode(std::uint32_t inode) REQUIRES(descriptorsMutex_);

  // The handlers, routines and producers, in the order the master session
  // must know them; and, at tear-down, handlers that ignore the pushes.
  void registerWithMasterSession();
  void unregisterFromMasterSession();

  const FileServicesTimings timings_;
  MasterClient* const masterClient_;
  // Object-storage access and stripe prefetch (behind the readers), the
  // write cache, QoS and chunk prefetch.
  std::unique_ptr<DataPath> dataPath_;
  // Only the maintenance thread reads and restarts it.
  Timeout qosCleanupTimer_;

  Mutex descriptorsMutex_;
  std::map<std::uint64_t, DescriptorData> descriptors_ GUARDED_BY(descriptorsMutex_);
  // Never reused during the process's life.
  std::uint64_t nextDescriptorId_ GUARDED_BY(descriptorsMutex_) = 1;
  std::map<std::uint32_t, InodeData> inodes_ GUARDED_BY(descriptorsMutex_);
  // Set by the first open that asks for sharing restrictions; never cleared.
  bool sharingRestrictionsUsed_ GUARDED_BY(descriptorsMutex_) = false;
  KeyedMutexTable inodeLocks_;
  std::function<void(const std::string&)> fileChangeNotifier_ GUARDED_BY(descriptorsMutex_);
  // Registered before requests are served; read without a lock.
  std::function<void()> timeoutResetNotifier_;
  std::function<bool()> lockWaitAbandoned_;
  std::set<std::uint32_t> pendingLengthChanges_ GUARDED_BY(descriptorsMutex_);
  // One pushed mandatory-lock picture waiting for its acknowledgement.
  struct PendingAcknowledgement {
    std::uint32_t inode = 0;
    // The metadata server that pushed it: acknowledged only while it is
    // still the master.
    std::string serverUuid;
    std::uint64_t changeId = 0;
    RangeLockMap picture;
  };
  // Taken before descriptorsMutex_ (the pass), never after it.
  Mutex acknowledgementMutex_ ACQUIRED_BEFORE(descriptorsMutex_);
  std::map<std::uint32_t, std::list<PendingAcknowledgement>> pendingAcknowledgements_
      GUARDED_BY(acknowledgementMutex_);
  PeriodicThread acknowledgementThread_;
  ReplayLog* const replayLog_;
  const LockSemantics lockSemantics_;
  // What the master session calls for this service; each guard removes its
  // entry when it goes (producers are cleared first).
  std::vector<ElementEraserGuard<MasterConnection::ProducerList>> producerGuards_;
  std::vector<ElementEraserGuard<MasterConnection::RoutineList>> routineGuards_;

  // Last: stopped first, before anything it uses goes.
  PeriodicThread maintenanceThread_;
};
