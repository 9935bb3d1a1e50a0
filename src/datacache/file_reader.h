// The reader through which an open file descriptor of the data service reads
// file data: the abstract base of the chunkserver-held and object-storage
// readers.
//
// The base fixes the calling contract that the data service, the stripe
// prefetch workers and the chunk prefetch service rely on, holds the common
// members (path, inode, open-mode flags) and measures the reader's read
// throughput, which sizes read-ahead and read windows.
//
// Ownership: shared. The descriptor that uses a reader owns it, and so does a
// prefetch service's queue entry while work is queued for it; a reader can
// hand out a shared reference to itself, so one that no shared owner holds
// cannot be queued for prefetching.
//
// Threads: the volume's workers (read, invalidate, invalidateRange,
// cancelPrefetch, getStatus, throughput), the stripe prefetch workers
// (prefetchStep), the data service's maintenance thread (maintain) and the
// chunk prefetch worker (connectAhead, prefetch) call a reader at the same
// time. Each implementation serialises its state under its own lock.
// `trackerMutex_` guards the tracker only and is the innermost lock: nothing
// else is taken while it is held.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "datacache/throughput_tracker.h"

class MasterClient;

// What one read produced.
struct FileReadResult {
  std::uint64_t bytesRead = 0;  // bytes placed in the caller's buffer
  bool endOfFile = false;       // the request reached or passed the end of the file
};

// A snapshot of a reader for the open-files control file; the column that
// shows each field is named in brackets. Fields that a reader kind does not
// have are 0.
struct FileReaderStatus {
  static constexpr std::uint8_t kChunkserverHeld = 0;
  static constexpr std::uint8_t kObjectStorage = 1;

  std::uint8_t kind = kChunkserverHeld;
  std::uint64_t throughput = 0;      // bytes per second [read-bandwidth]
  std::uint32_t readWindow = 0;      // stripes each stream keeps in flight [read-window]
  bool cachingEnabled = false;       // [caching]
  bool prefetchEnabled = false;      // [read-ahead]
  std::uint64_t fileLength = 0;      // as the reader last learned it [size]
  std::uint64_t streamCount = 0;     // open read streams [streams]
  std::uint64_t readyBlocks = 0;     // prefetched blocks held [ready-blocks]
  std::int64_t sinceCleanup = 0;     // ns since the reader's last clean-up [last-cleanup]
  std::uint64_t prefetchOffset = 0;  // start of the prefetch window [prf-offset]
  std::uint64_t prefetchSize = 0;    // length of the prefetch window [prf-size]
  std::int64_t requestedBlocks = 0;  // requested, not yet read; -1 while fetching [req-blocks]
};

class FileReader : public std::enable_shared_from_this<FileReader> {
 public:
  // One sequential reader of one chunk (file_reader_stream.h).
  class Stream;

  // Bits of the handle's open-mode byte that matter to a reader.
  static constexpr std::uint8_t kRandomAccessMode = 0x08;
  static constexpr std::uint8_t kDirectReadMode = 0x10;

  // The throughput window of every reader.
  static constexpr std::int64_t kThroughputPeriodNs = 1'500'000'000;
  static constexpr std::int64_t kThroughputMinSpanNs = 500'000'000;

  // `masterClient` is shared and not owned; it may be null where a reader
  // never asks the master.
  FileReader(std::string path, std::uint32_t inode, std::uint8_t mode, MasterClient* masterClient);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  virtual ~FileReader();

  // Copies file bytes [offset, offset + size) into `buffer`; bytes past the
  // end of the file are not read and `bytesRead` is smaller than `size`.
  // `readAhead` is how far past the request the reader may fetch ahead.
  // Throws `Exception`s, `TimeoutException` once `deadline` has passed.
  virtual FileReadResult read(std::uint64_t offset, std::uint64_t size, std::uint64_t readAhead,
                              std::uint8_t* buffer, const Timeout& deadline) = 0;
  // Asks for [offset, offset + size) to be read ahead in the background.
  virtual void prefetch(std::uint64_t offset, std::uint64_t size);
  // Withdraws a pending prefetch request.
  virtual void cancelPrefetch();
  // Drops everything held about the file's data and layout.
  virtual void invalidate();
  // Drops what is held for [offset, offset + size).
  virtual void invalidateRange(std::uint64_t offset, std::uint64_t size);
  // One unit of background prefetch work; true while more remains.
  virtual bool prefetchStep(std::uint64_t timeoutUs);
  // Prepares a freshly built reader so that its first read is fast.
  virtual void connectAhead(std::uint64_t connectTimeoutUs);
  // Periodic upkeep; the base lets old throughput slots expire.
  virtual void maintain();
  virtual FileReaderStatus getStatus() = 0;

  std::uint32_t inode() const { return inode_; }
  const std::string& path() const { return path_; }
  // Bytes per second read lately.
  std::uint64_t throughput() const EXCLUDES(trackerMutex_);

 protected:
  // Counts `bytes` read at `nowNs` in the throughput window.
  void recordThroughput(std::int64_t nowNs, std::uint64_t bytes) EXCLUDES(trackerMutex_);

  MasterClient* const masterClient_;
  const std::string path_;
  const std::uint32_t inode_;
  // The handle was opened without buffering.
  const bool cachingDisabled_;
  // The handle reads at random or without buffering: no read-ahead.
  const bool prefetchDisabled_;
  mutable Mutex trackerMutex_;
  ThroughputTracker tracker_ GUARDED_BY(trackerMutex_);
};
