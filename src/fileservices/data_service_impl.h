// The implementation behind `DataService`: the descriptors and inode records,
// the per-inode locks that serialise operations, the data path, the
// maintenance thread, and the lock service (file_lock_service.h), which
// keeps the file locks, their acknowledgements and reports.
//
// Ownership: built and destroyed by `DataService`; owns everything below
// except the master client and the replay log, which the client core owns
// and which outlive it.
//
// Threads: the volume's worker threads and the master proxy's workers (every
// public operation), the master session's dispatcher and registering threads
// (pushes, reports, routines), "DataService maintenance", the lock service's
// acknowledgement thread (through `Host`), and whichever thread starts the
// replay log (the start listener).
//
// Locks, in the order they are taken:
// - the replay log's mutex (its start listener then takes descriptorsMutex_);
// - an inode's lock in `inodeLocks_`, which serialises the operations on one
//   inode, but for reads, which share it with each other; never taken while
//   holding descriptorsMutex_ or a mutex of the lock service;
// - the inode's claim key in the same table (`claimKey`), held across each
//   request that tells the master of the inode's sharing claim (an open, an
//   access update, the close at the master), so that they reach it one at
//   a time: an update replaces the pair that the master holds, so it
//   carries every open granted before it (its pair is taken under the key)
//   and reaches the master before the next open and the close. A close at
//   the master takes it after the inode's lock, right after erasing the
//   record under that lock. An open takes it without waiting under the
//   inode's lock, or waits for it after giving that lock back, and shares
//   the inode's lock again under it to put its descriptor in: no thread
//   waits for the key under the inode's lock then, as the open counts as
//   under way in the record, which keeps it from being erased. The
//   maintenance pass sends access updates under the claim key alone. So an
//   update or an open that waits for the master holds up none of the
//   inode's reads, writes and syncs;
// - descriptorsMutex_, for in-memory work only: no master request, no flush,
//   no wait for QoS and no call of a file reader is made while it is held
//   (the write cache's `isInodeBusy` is asked under it, so the write cache's
//   lock comes after); it guards the descriptors, the inode records, each
//   descriptor's read pattern and the fields marked so;
// - the lock service's mutexes: its records of inodes and descriptors are
//   made and erased with the data service's, under descriptorsMutex_. The
//   lock service never takes descriptorsMutex_ or an inode's lock while it
//   holds a mutex of its own.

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
#include "core/keyed_mutex_table.h"
#include "core/mutex.h"
#include "core/periodic_thread.h"
#include "core/thread_annotations.h"
#include "fileservices/data_path.h"
#include "fileservices/data_service.h"
#include "fileservices/descriptor_data.h"
#include "fileservices/file_lock_service.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/inode_data.h"
#include "fileservices/master_session_entries.h"
#include "fileservices/range_locks.h"

class MasterClient;
class NetworkPacket;
class Socket;
class ReplayLog;

class DataService::Impl : public FileLockService::Host {
 public:
  Impl(MasterClient* masterClient, ReplayLog* replayLog, LockSemantics lockSemantics,
       const DataPathFactory& dataPathFactory, FileServicesTimings timings);
  ~Impl() override;

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  OpenedDescriptor open(std::uint32_t inode, const std::string& path, std::uint8_t mode,
                        SharingInfo sharing) EXCLUDES(descriptorsMutex_);
  void close(std::uint64_t descriptor) EXCLUDES(descriptorsMutex_);
  void release(std::uint64_t descriptor) EXCLUDES(descriptorsMutex_);

  std::uint64_t pread(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size,
                      std::uint8_t* buffer, bool* endOfFile) EXCLUDES(descriptorsMutex_);
  std::uint64_t pwrite(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size,
                       const std::uint8_t* data) EXCLUDES(descriptorsMutex_);
  void ftruncate(std::uint64_t descriptor, std::uint64_t length) EXCLUDES(descriptorsMutex_);
  bool fdatasync(std::uint64_t descriptor, std::uint8_t syncMode) EXCLUDES(descriptorsMutex_);
  bool dropReadData(std::uint32_t inode) EXCLUDES(descriptorsMutex_);
  void exchangeData(const std::string& lhsPath, const std::string& rhsPath)
      EXCLUDES(descriptorsMutex_);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds();
  bool holdsOpen(std::uint32_t inode) EXCLUDES(descriptorsMutex_);

  // Fails with VyrError 67 for a value of 2^60 or more.
  static void checkRange(std::uint64_t offset, std::uint64_t size);

  // Byte-range locks of a descriptor, through the lock service. When locks
  // synchronise files, a granted range drops what the file's readers hold.
  void lockFileRange(std::uint64_t descriptor, std::uint64_t owner, std::uint8_t mode,
                     std::uint32_t blockingMode, std::uint32_t kind, std::uint64_t start,
                     std::uint64_t end) EXCLUDES(descriptorsMutex_);
  void unlockFileRange(std::uint64_t descriptor, std::uint64_t owner, std::uint64_t start,
                       std::uint64_t end) EXCLUDES(descriptorsMutex_);
  std::vector<OpenFileListEntry> listOpenFiles(const std::string& path);

  // FileLockService::Host.
  void flushInode(std::uint32_t inode) override;
  void clearBackgroundOperations(std::uint32_t inode) EXCLUDES(descriptorsMutex_) override;

  void registerFileChangeNotifier(std::function<void(const std::string&)> notifier)
      EXCLUDES(descriptorsMutex_);
  void disableMtimeUpdatesOnWriteback(std::uint32_t inode);
  std::vector<OpenFileRecord> describeOpenFiles() EXCLUDES(descriptorsMutex_);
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
  // Sends the access updates that closes and releases left to the pass,
  // each under its inode's claim key, with the pair the inode has then.
  void sendAccessUpdates() EXCLUDES(descriptorsMutex_);
  // Sends the inode's access update; a failure is logged, and one that got
  // no answer leaves the update owed to the inode's next close or release.
  // The caller holds the inode's claim key.
  void sendAccessUpdate(std::uint32_t inode, const SharingInfo& sharing)
      EXCLUDES(descriptorsMutex_);
  // The key of the inode's claim in `inodeLocks_`: above every inode's key.
  static std::uint64_t claimKey(std::uint32_t inode) { return (std::uint64_t{1} << 32) | inode; }
  // The replay log's start listener: an "open" line per open descriptor.
  void logOpenDescriptors() EXCLUDES(descriptorsMutex_);

  // Pushes of the master (data_service_notifications.cc). Each checks the
  // packet's type and version first; a packet that does not parse changes
  // nothing. They run on the master session's dispatcher.
  void handleFileLengthChanged(const NetworkPacket& packet) EXCLUDES(descriptorsMutex_);
  // Drops the sharing restrictions of the inodes that the master refused
  // with status 63; tells the master nothing.
  void handleReservedInodesErrors(const NetworkPacket& packet) EXCLUDES(descriptorsMutex_);

  // Session routine: after a new session, the master learns at once which
  // inodes are open.
  void onMasterConnected(Socket& socket, VyrVersion masterVersion) EXCLUDES(descriptorsMutex_);

  // Periodic report; nothing while an operation on any inode is under way.
  std::optional<NetworkPacket> buildSharingRestrictionsPacket(VyrVersion masterVersion)
      EXCLUDES(descriptorsMutex_);
  // The open inodes for a master of `masterVersion`: with their sharing
  // pairs (4499) once restrictions were used and the master knows them, else
  // the bare list (499).
  NetworkPacket buildOpenInodesPacket(VyrVersion masterVersion) EXCLUDES(descriptorsMutex_);

  // The inode's record, or null.
  InodeData* findInode(std::uint32_t inode) REQUIRES(descriptorsMutex_) {
    auto found = inodes_.find(inode);
    return found == inodes_.end() ? nullptr : &found->second;
  }

  DataPath& dataPath() { return *dataPath_; }
  KeyedMutexTable& inodeLocks() { return inodeLocks_; }
  FileLockService& locks() { return locks_; }
  Mutex& descriptorsMutex() RETURN_CAPABILITY(descriptorsMutex_) { return descriptorsMutex_; }

 private:
  // Zeroes the part of the chunk that now ends the file, under the chunk lock
  // of the truncate reply.
  void prepareTruncatedChunk(std::uint32_t inode, std::uint64_t previousLength,
                             std::uint32_t lockId, std::uint64_t length, const Timeout& deadline);
  // The bytes a read may fetch past itself, from the sizes of the latest
  // sequential reads and the reader's speed.
  static std::uint64_t readAhead(const DescriptorData& descriptor, std::uint64_t throughput);

  // Erases the inode's record (and the lock service's) when it has no
  // descriptor and no open under way and the write cache is done with the
  // inode; returns whether it did.
  bool eraseIdleInode(std::uint32_t inode) REQUIRES(descriptorsMutex_);
  // Closes the file at the master once its record was erased, under the
  // claim key (after an access update under way); a failure is logged.
  void closeErasedAtMaster(std::uint32_t inode) EXCLUDES(descriptorsMutex_);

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
  std::set<std::uint32_t> pendingLengthChanges_ GUARDED_BY(descriptorsMutex_);
  // Inodes whose closes or releases left an access update to the
  // maintenance pass.
  std::set<std::uint32_t> pendingAccessUpdates_ GUARDED_BY(descriptorsMutex_);
  ReplayLog* const replayLog_;
  // Registers its reports and routines before the service's own, which the
  // master session keeps in that order.
  FileLockService locks_;
  // The reports and routines that the master session calls for this service.
  MasterSessionEntries sessionEntries_;

  // Last: stopped first, before anything it uses goes.
  PeriodicThread maintenanceThread_;
};
