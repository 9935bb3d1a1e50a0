// The descriptor-level data and locking service of the mounted volume: files
// are opened through it into descriptors, read, written, truncated, flushed,
// locked and released; the metadata service asks it for the lengths of data
// still in the write cache, and the control files list its open files.
//
// The public object only holds the implementation (data_service_impl.h),
// which owns the descriptors, the inode records and their per-inode locks,
// the data path (write cache, QoS, prefetch, readers), the maintenance thread,
// the registrations with the master session and the lock service
// (file_lock_service.h) with the file locks and their acknowledgements. Every public operation
// turns an `Exception` that escapes it into a `DataServiceException`
// "DataService::<operation>(<arguments>) failed" with the exception as cause;
// `VyrError` (a status) passes unchanged, and so does anything else.
//
// Threads: the volume's worker threads and the master proxy's workers call
// any operation at any time; the implementation says what guards what.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datacache/file_reader.h"
#include "fileservices/data_path.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/lock_special_file_entry.h"
#include "fileservices/range_locks.h"
#include "master/sharing_info.h"
#include "protocol/master_messages_files.h"

class MasterClient;
class ReplayLog;
class SpecialFile;

// One open descriptor, as the open-files control file shows it.
struct OpenFileRecord {
  std::uint64_t descriptor = 0;
  std::uint32_t inode = 0;
  std::string path;
  std::string nodeGroup;
  std::uint8_t mode = 0;
  FileReaderStatus readerStatus;
};

// One lock of a file, as the tools list them: the master's entries of other
// sessions (pid 0) and this client's own ranges with the process that holds
// each. Whole-file locks have start and end 0; flags as in `LockedRange`.
struct LockListEntry {
  std::uint32_t inode = 0;
  std::string path;
  std::uint32_t sessionId = 0;
  std::uint64_t pid = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t flags = 0;

  bool operator==(const LockListEntry&) const = default;
};

// What an open returns: the descriptor and the file's attributes as the
// master answered the open (what other clients had written back by then).
struct OpenedDescriptor {
  std::uint32_t inode = 0;
  std::uint64_t descriptor = 0;
  Attributes attributes;
};

class DataService {
 public:
  class Impl;

  // Bits of the open-mode byte that the data service reads itself.
  // Opened for writing: its fsync and close hear of a loss of the file's data.
  static constexpr std::uint8_t kOpenWrite = 0x02;
  // No retry of an open that the master refuses for a passing reason.
  static constexpr std::uint8_t kOpenNoRetry = 0x40;
  // No read-ahead, prefetch or widened flush check.
  static constexpr std::uint8_t kRandomAccess = 0x08;
  static constexpr std::uint8_t kNoCaching = 0x10;
  // Every write is flushed before it returns.
  static constexpr std::uint8_t kWriteThrough = 0x20;

  // Offsets, sizes and lengths must stay below this (status 67 otherwise).
  static constexpr std::uint64_t kMaxFileOffset = std::uint64_t{1} << 60;
  // How far around a write the readers drop their data, and the most zero
  // bytes a truncation writes into the chunk that ends the file.
  static constexpr std::uint64_t kFlushMargin = 1376256;
  // The sync modes of `fdatasync`: wait until the data is written, or only
  // start writing it.
  static constexpr std::uint8_t kSyncWait = 0;
  static constexpr std::uint8_t kSyncStart = 1;

  // Builds the data path with `dataPathFactory` from the master client and
  // starts the service's threads. Exceptions reach the caller unwrapped.
  DataService(MasterClient* masterClient, ReplayLog* replayLog, LockSemantics lockSemantics,
              const DataPathFactory& dataPathFactory, FileServicesTimings timings = {});
  ~DataService();

  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

  // Destroys the implementation: the write state of the descriptors still
  // open is released, the packet handlers are unregistered, the threads stop
  // and the write-back cache shuts down. Every later call is a programming
  // error (assertion "pimpl_ != nullptr").
  void shutdown();

  // Registers the open of `inode` (at `path`) with the master, retrying
  // passing refusals within request-timeout, and returns a new descriptor.
  OpenedDescriptor open(std::uint32_t inode, const std::string& path, std::uint8_t mode,
                        SharingInfo sharing);
  // The handle is closed: the descriptor stops restricting other opens but
  // still reads and writes until it is released.
  void close(std::uint64_t descriptor);
  // The descriptor goes: its buffered data heads for the cluster, its locks
  // are dropped, and with the inode's last descriptor the master is told that
  // the file is closed (later, while the write cache still holds its data).
  void release(std::uint64_t descriptor);

  // Reads up to `size` bytes at `offset` into `buffer` and returns how many;
  // fewer only at the end of the file. `endOfFile`, when given, tells whether
  // the read reached the end, so that a caller need not read there again to
  // learn it.
  std::uint64_t pread(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size,
                      std::uint8_t* buffer, bool* endOfFile = nullptr);
  // Hands `size` bytes at `offset` to the write-back cache (and waits for
  // them to reach the cluster when the descriptor writes through) and
  // returns how many it took: fewer when the cache found no room for the
  // rest within request-timeout (a short write); it fails when it took none,
  // and when the file's data was lost while it ran (what it took went with
  // it).
  std::uint64_t pwrite(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size,
                       const std::uint8_t* data);
  void ftruncate(std::uint64_t descriptor, std::uint64_t length);
  // Pushes the inode's buffered data (kSyncWait waits until it is written,
  // kSyncStart only starts it); returns whether data is still buffered. The
  // file's own fsync and close: on a descriptor opened for writing, a loss
  // of the file's data that none of them has reported yet fails it, once,
  // with the status of the loss; a read-only descriptor leaves the loss for
  // the next one that can write.
  bool fdatasync(std::uint64_t descriptor, std::uint8_t syncMode);
  // The client stops with files still open: writes every file's buffered
  // data back, waiting until `deadline` at most; true when all of it reached
  // the cluster and no loss is left that a writer has not heard of.
  bool writeBackAll(const Timeout& deadline);
  // Another client changed the file's data: what this client read of it and
  // keeps (the blocks and lengths of its readers, a reader prepared ahead)
  // goes. Nothing goes while this client holds data of the file that is not
  // written back, or is writing it back: its own writes stay, and the change
  // it sees is its own. Returns whether the data went.
  bool dropReadData(std::uint32_t inode);
  // Swaps the data of two files.
  void exchangeData(const std::string& lhsPath, const std::string& rhsPath);
  // (inode, length) for the inodes whose buffered data makes them longer
  // than the master knows.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds();
  // Whether this client holds the file open with the master: a descriptor
  // of it is open, or its data is still being written back. The master
  // grants an open of such a file by its inode though no name leads to it
  // any more.
  bool holdsOpen(std::uint32_t inode);

  // Locks [start, end) of the descriptor's file for `owner` (mode 1 shared,
  // 0 exclusive; kind 1 mandatory), agreeing it with the master. blockingMode
  // 1 fails at once with VyrError 61 when the range is taken; any other
  // value waits, up to file-lock-timeout (then VyrError 41). An empty range
  // fails with VyrError 6.
  void lockFileRange(std::uint64_t descriptor, std::uint64_t owner, std::uint8_t mode,
                     std::uint32_t blockingMode, std::uint32_t kind, std::uint64_t start,
                     std::uint64_t end);
  // Releases a range locked through the descriptor (VyrError 46 when
  // Windows semantics hold no such lock).
  void unlockFileRange(std::uint64_t descriptor, std::uint64_t owner, std::uint64_t start,
                       std::uint64_t end);
  // The locks on the file at `path`, for the tools.
  std::vector<LockListEntry> listLocks(const std::string& path);
  // The master's list of the clients that hold the file at `path` open.
  std::vector<OpenFileListEntry> listOpenFiles(const std::string& path);
  // Called with the path of an open file whose length another client
  // changed, from the maintenance thread with the service's descriptor mutex
  // held: it must not call back into the data service. Replaces any earlier
  // one.
  void registerFileChangeNotifier(std::function<void(const std::string&)> notifier);
  // Called each time request-timeout passes while a lock request waits.
  // Registered before the service serves requests.
  void registerFileChangeNotifier(std::function<void()> timeoutResetNotifier);
  // Asked, on the waiting thread, while a lock request waits: true ends the
  // wait with VyrError 41, as when file-lock-timeout passes (the issuer of
  // the request gave up on it). Registered before the service serves
  // requests.
  void registerLockWaitAbandonedCheck(std::function<bool()> abandoned);

  // Marks the inode so that its write-back does not update its modification
  // time (before a setattr that sets times).
  void disableMtimeUpdatesOnWriteback(std::uint32_t inode);

  // Every open descriptor, by ascending id.
  std::vector<OpenFileRecord> describeOpenFiles();
  // Every lock of this client by ascending inode; per inode its whole-file
  // locks, then its held ranges as granted, then its waiting ranges as they
  // came.
  std::vector<LockSpecialFileEntry> lockSpecialFileEntries();
  // The "/.-qos" control file of the service's QoS service.
  std::unique_ptr<SpecialFile> createQosSpecialFile();

  Impl& impl() { return *pimpl_; }

 private:
  std::unique_ptr<Impl> pimpl_;
};
