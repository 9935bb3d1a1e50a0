// The reader of a file whose data lies on chunkservers.
//
// It turns byte ranges into 64 KiB blocks of chunks and reads them through
// read streams, one `StripeReader` per chunk being read, most recently used
// first and at most max-streams-per-descriptor of them. Blocks that arrive
// ahead of need wait in a cache of prefetched blocks until their last byte
// was read (or they grow stale), so that a block serves every read that falls
// into it. The master is asked for a chunk's locations only when no stream
// can serve the chunk and the 10 s location cache has nothing for it, and for
// the file length only when a read reaches past the known end. How many
// stripes each stream keeps in flight (the read window) grows with the
// measured throughput. Reads whose chunkservers miss the hard read timeout
// are retried until the read's deadline.
//
// Ownership: shared (the reader queues a shared reference to itself with the
// stripe prefetch service after every read); build it with std::make_shared.
//
// Threads: the volume's workers (read, invalidate, invalidateRange,
// getStatus), the data service's maintenance thread (maintain) and the stripe
// prefetch workers. `mutex_` guards all state. It is released while a read
// copies out of a block (`readsInProgress_`; the read holds a reference to
// the block's data, which the cache may drop meanwhile; blocks handed over
// by reference need no copy and the read keeps the lock through them) and
// while threads fetch chunk metadata or stripes (`fetches_`). Fetches of
// different streams run side by side, each on a stream marked `fetching`
// that no other thread touches meanwhile; a read fetches the blocks it needs
// of a stream in one fetch, and a read whose block a running fetch will
// bring, or whose chunk's location a running fetch asks the master for,
// waits on `cv_` for it (once for all of them, not once a block), and what
// reshapes the streams (prefetch steps, invalidations, clean-ups) waits
// until no fetch runs. The end of a fetch wakes the waiters once the lock is
// let go. Lock order:
// `mutex_`, then `trackerMutex_`, then the stripe prefetch service's lock. No
// lock is held while the master or a chunkserver is waited for.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chunkio/data_cache_block.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"
#include "datacache/file_reader.h"
#include "datacache/file_reader_stream.h"
#include "datacache/range_coverage.h"
#include "datacache/transient_map.h"
#include "protocol/master_messages_chunks.h"

class StripePrefetchService;

class FileReaderVyr : public FileReader, public StatsCountable<FileReaderVyr> {
 public:
  static std::string statsTypeName() { return "FileReaderVyr"; }

  // Monotonic nanoseconds; injectable so that tests can age blocks, locations
  // and the throughput window without sleeping.
  using Clock = std::function<std::int64_t()>;

  // (chunk index, block index in the chunk).
  using BlockKey = std::pair<std::uint32_t, std::uint32_t>;

  // How long chunk locations stay cached, in microseconds.
  static constexpr std::int64_t kChunkLocationLifeUs = 10'000'000;
  // How long a received block may wait in the cache.
  static constexpr std::int64_t kBlockLifeNs = 2'000'000'000;
  // Pauses between clean-ups: after a read, and from the maintenance thread.
  static constexpr std::int64_t kReadCleanupIntervalNs = 350'000'000;
  static constexpr std::int64_t kMaintainCleanupIntervalNs = 250'000'000;
  // The cache never holds fewer blocks than this before it is trimmed.
  static constexpr std::uint64_t kMinCachedBlocks = 42;
  // Offsets from here on name no data (invalidateRange ignores them).
  static constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 60;

  // A block received from a chunkserver and not yet fully read.
  class PrefetchedBlock {
   public:
    PrefetchedBlock(DataCacheBlock block, std::int64_t receivedNs);
    PrefetchedBlock(PrefetchedBlock&&) noexcept = default;
    PrefetchedBlock& operator=(PrefetchedBlock&&) = delete;
    // Counts "blocks.used" or "blocks.unused" while it still holds a buffer.
    ~PrefetchedBlock();

    bool expired(std::int64_t nowNs) const { return nowNs - receivedNs_ >= kBlockLifeNs; }

    // Shared with the reads that copy out of it with the lock let go.
    std::shared_ptr<const DataCacheBlock> block;
    RangeCoverage coverage{kVyrBlockSize};
    std::list<BlockKey>::iterator lruPosition;

   private:
    std::int64_t receivedNs_;
  };

  // `masterClient` and `stripePrefetchService` are shared and not owned;
  // the service may be null where no background prefetch runs.
  FileReaderVyr(std::string path, std::uint32_t inode, std::uint8_t mode,
                MasterClient* masterClient, StripePrefetchService* stripePrefetchService,
                Clock clock = steadyClockNowNs);
  ~FileReaderVyr() override;

  FileReadResult read(std::uint64_t offset, std::uint64_t size, std::uint64_t readAhead,
                      std::uint8_t* buffer, const Timeout& deadline) override EXCLUDES(mutex_);
  // Sets the prefetch window to [offset, offset + size clamped to the
  // prefetch request sizes) and queues the reader for background prefetch.
  void prefetch(std::uint64_t offset, std::uint64_t size) override EXCLUDES(mutex_);
  void cancelPrefetch() override EXCLUDES(mutex_);
  // Reads one stripe ahead inside the prefetch window (or one more stripe a
  // stream already requested) into the cache and advances the window; false
  // once there is nothing to do.
  bool prefetchStep(std::uint64_t timeoutUs) override EXCLUDES(mutex_);
  // For a reader that has never read: learns the length from chunk 0 and
  // has its first stripes requested and its connections open.
  void connectAhead(std::uint64_t connectTimeoutUs) override EXCLUDES(mutex_);
  void invalidate() override EXCLUDES(mutex_);
  void invalidateRange(std::uint64_t offset, std::uint64_t size) override EXCLUDES(mutex_);
  void maintain() override EXCLUDES(mutex_);
  FileReaderStatus getStatus() override EXCLUDES(mutex_);

  // The read window for a throughput in bytes per second: X * (MiB/s)^Y
  // clamped to read-window's minimum and maximum.
  static std::uint32_t readWindowFor(std::uint64_t throughput);

 private:
  using Streams = std::list<FileReader::Stream>;
  using Blocks = std::map<BlockKey, PrefetchedBlock>;

  // Declared after the `MutexLock` of an operation that fetches: at the end
  // of its scope, also when an exception leaves it, lets the mutex go first
  // and then wakes the threads that wait for the fetches it ended, so that
  // they do not wake up only to block on the mutex their waker still holds.
  class WakeAfterUnlock {
   public:
    WakeAfterUnlock(FileReaderVyr& reader, MutexLock& lock) : reader_(reader), lock_(lock) {}
    ~WakeAfterUnlock();
    WakeAfterUnlock(const WakeAfterUnlock&) = delete;
    WakeAfterUnlock& operator=(const WakeAfterUnlock&) = delete;

   private:
    FileReaderVyr& reader_;
    MutexLock& lock_;
  };

  // Lets `mutex_` go for its scope, as `MutexUnlock` does, and wakes the
  // waiters owed a wake-up once it is let go.
  class SCOPED_CAPABILITY Unlocked {
   public:
    explicit Unlocked(FileReaderVyr& reader) RELEASE(reader.mutex_);
    ~Unlocked() RELEASE();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    FileReaderVyr& reader_;
  };

  // The cached block of (chunk, block), fetching it (and read-ahead up to
  // block `prefetchBlockRangeEnd`) when it is not cached; the end of the
  // cache for a hole. The entry stays valid only while `lock` is held.
  Blocks::iterator readChunkRange(std::uint32_t chunkIndex, std::uint32_t blockIndex,
                                  std::uint32_t readBlockRangeEnd,
                                  std::uint32_t prefetchBlockRangeEnd, const Timeout& deadline,
                                  MutexLock& lock) REQUIRES(mutex_);
  // Records `size` bytes at `offsetInBlock` of the cached block as read and
  // returns the block's data for the caller to copy them from once it lets
  // the lock go; a block read to its last byte is discarded. Nothing is
  // left to copy (null) for a hole (the end of the cache), whose zeros are
  // written here, and for a whole block for a buffer under `ReadReferences`,
  // which is handed over by reference (the reader lets go of it).
  std::shared_ptr<const DataCacheBlock> claimFromBlock(Blocks::iterator cached,
                                                       std::uint64_t offsetInBlock,
                                                       std::uint64_t size, std::uint8_t* buffer)
      REQUIRES(mutex_);
  // The stream to read block `blockIndex` of the chunk with, built (after
  // asking the master when no location is cached) when none serves it;
  // never one that another thread fetches with.
  Streams::iterator chooseStream(std::uint32_t chunkIndex, std::uint32_t blockIndex,
                                 MutexLock& lock) REQUIRES(mutex_);
  // The master's answer for the chunk, asked with `mutex_` released.
  ReadChunkAnswer fetchChunkInfo(std::uint32_t chunkIndex, MutexLock& lock) REQUIRES(mutex_);
  // The next requested stripe of the stream and, while the stripes read end
  // before block `blockRangeEnd`, the stripes after it, read in one fetch
  // with `mutex_` released; stripes are requested on the way as a read does,
  // up to block `requestEnd`. On failure the stream and the chunk's location
  // are gone (and so are the stripes read).
  std::vector<Stripe> readNextStripes(Streams::iterator streamIt, std::uint32_t blockRangeEnd,
                                      std::uint32_t requestEnd, const Timeout& deadline,
                                      MutexLock& lock) REQUIRES(mutex_);
  // The next requested stripe alone, as above.
  Stripe readNextStripe(Streams::iterator streamIt, const Timeout& deadline, MutexLock& lock)
      REQUIRES(mutex_);
  // A fetch ended: the threads waiting on `cv_` are woken once `mutex_` is
  // let go (or before this thread waits itself).
  void fetchEnded() REQUIRES(mutex_) { wakePending_ = true; }
  // Wakes the waiters owed a wake-up now, with `mutex_` held.
  void wakeNow() REQUIRES(mutex_);
  // Waits until no fetch runs; throws `TimeoutException` at the deadline.
  void waitForPendingRequests(const Timeout& deadline, MutexLock& lock) REQUIRES(mutex_);
  // Waits until some running fetch ends; throws `TimeoutException` at the
  // deadline.
  void waitForAFetch(const Timeout& deadline, MutexLock& lock) REQUIRES(mutex_);
  // A stream that another thread fetches with has the chunk's block
  // requested: the block comes with that fetch.
  bool blockBeingFetched(std::uint32_t chunkIndex, std::uint32_t blockIndex) const REQUIRES(mutex_);
  // Another thread asks the master for the chunk's location: the answer
  // comes with that fetch.
  bool locationBeingFetched(std::uint32_t chunkIndex) const REQUIRES(mutex_);
  // The first cached block of the chunk in [begin, end), or `end`.
  std::uint32_t findFirstAlreadyFetchedBlock(std::uint32_t chunkIndex,
                                             std::uint32_t blockRangeBegin,
                                             std::uint32_t blockRangeEnd) const REQUIRES(mutex_);
  // `blockRangeEnd`, cut where a remembered request in [begin, end) starts.
  std::uint32_t limitByRememberedRequests(std::uint32_t chunkIndex, std::uint32_t blockRangeBegin,
                                          std::uint32_t blockRangeEnd) const REQUIRES(mutex_);
  // Caches the block unless the key is cached already, in which case the
  // new one is discarded and the present one counts as fresh in the LRU;
  // the cached entry.
  Blocks::iterator insertPrefetchedBlock(const BlockKey& key, PrefetchedBlock block)
      REQUIRES(mutex_);
  // Blocks of the stripe into the cache, counted as fetched; the cached
  // entry of `wanted` when the stripe brought it, else the end of the cache.
  Blocks::iterator insertStripe(Stripe& stripe, std::optional<BlockKey> wanted = std::nullopt)
      REQUIRES(mutex_);
  void discardBlock(Blocks::iterator block) REQUIRES(mutex_);
  void discardAllBlocks() REQUIRES(mutex_);
  // Cancels the stream's stripe reader (idle connections go back to the
  // pool) and removes it.
  Streams::iterator dropStream(Streams::iterator stream) REQUIRES(mutex_);
  // Queues a shared reference to the reader with the stripe prefetch
  // service, if there is one.
  void enqueueForPrefetch() REQUIRES(mutex_);
  // Whether a prefetch step would fetch anything now: a fetch is running,
  // stripes are outstanding, or the window holds a block that is not cached
  // and that no remembered request cuts off (as `prefetchStep` decides).
  bool hasPrefetchWork() const REQUIRES(mutex_);
  // The first block of [begin, end) that is not cached, if any.
  std::optional<BlockKey> firstUncachedBlock(std::uint64_t begin, std::uint64_t end) const
      REQUIRES(mutex_);
  // Where a prefetch from the block up to the window's end `end` stops in
  // the block's chunk: at the window's end, the first cached block or a
  // remembered request, whichever comes first; the block itself when
  // nothing is to be fetched.
  std::uint32_t prefetchRangeEnd(std::uint32_t chunkIndex, std::uint32_t blockIndex,
                                 std::uint64_t end) const REQUIRES(mutex_);
  void dropAll() REQUIRES(mutex_);
  void dropRange(std::uint64_t offset, std::uint64_t size) REQUIRES(mutex_);
  void cleanup() REQUIRES(mutex_);
  std::uint64_t blockFileOffset(std::uint32_t chunkIndex, std::uint32_t blockIndex) const {
    return std::uint64_t{chunkIndex} * chunkSize_ + std::uint64_t{blockIndex} * kVyrBlockSize;
  }

  const std::uint64_t chunkSize_;
  StripePrefetchService* const stripePrefetchService_;
  const Clock clock_;
  Mutex mutex_;
  std::condition_variable cv_;
  std::int64_t lastCleanup_ GUARDED_BY(mutex_);
  std::uint64_t fileLength_ GUARDED_BY(mutex_) = 0;
  TransientMap<std::uint32_t, ChunkLocationInfo> chunkLocations_ GUARDED_BY(mutex_);
  std::uint64_t prefetchOffsetBegin_ GUARDED_BY(mutex_) = 0;
  std::uint64_t prefetchOffsetEnd_ GUARDED_BY(mutex_) = 0;
  bool prefetchRequested_ GUARDED_BY(mutex_) = false;
  std::deque<std::uint64_t> requestHistory_ GUARDED_BY(mutex_);
  std::uint32_t readWindow_ GUARDED_BY(mutex_);
  Streams streams_ GUARDED_BY(mutex_);
  Blocks prefetchedBlocks_ GUARDED_BY(mutex_);
  std::list<BlockKey> blockLru_ GUARDED_BY(mutex_);
  std::uint32_t fetches_ GUARDED_BY(mutex_) = 0;
  // A fetch ended and the threads waiting on `cv_` are not woken yet.
  bool wakePending_ GUARDED_BY(mutex_) = false;
  // The chunks whose locations running fetches ask for, one entry a fetch.
  std::vector<std::uint32_t> locationFetches_ GUARDED_BY(mutex_);
  std::uint32_t readsInProgress_ GUARDED_BY(mutex_) = 0;
};
