#include "datacache/write_cache.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "chunkio/chunk_writer.h"
#include "chunkio/connection_event_worker.h"
#include "chunkio/data_cache_block.h"
#include "config/configuration.h"
#include "core/block_buffer.h"
#include "core/clock.h"
#include "core/exceptions.h"
#include "core/gauge_registry.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/stats_registry.h"
#include "core/status_table.h"
#include "core/thread_annotations.h"
#include "core/units.h"
#include "core/vyr_status.h"
#include "core/warning_limiter.h"
#include "datacache/recent_writes_cache.h"
#include "master/master_client.h"

// The write cache's lock: it guards the cache and the write state of every
// inode. There is one write cache per process (its block pool is
// process-wide), so the lock is static: that lets the thread-safety analysis
// see that the states' fields below and the cache's functions name the same
// lock.
struct WriteCacheLock {
  static Mutex mutex_;
};
Mutex WriteCacheLock::mutex_;

// The write state of one inode. It is only reached through the cache's map
// or a handle.
struct InodeWriteState : StatsCountable<InodeWriteState> {
  static std::string statsTypeName() { return "InodeWriteState"; }

  InodeWriteState(std::uint32_t inode, std::string path, std::uint64_t window)
      : inode(inode), path(std::move(path)), admissionWindow(window) {}

  bool flushRequested() const REQUIRES(WriteCacheLock::mutex_) {
    return synchronousFlushes > 0 || asynchronousFlush;
  }
  // Blocks handed to the chunk writers and not yet written.
  std::uint64_t blocksInFlight() const REQUIRES(WriteCacheLock::mutex_) {
    std::uint64_t count = 0;
    forEachWriter([&count](const ChunkWriter& writer) {
      count += static_cast<std::uint64_t>(writer.blocksInFlightCount());
    });
    return count;
  }
  bool holdsData() const REQUIRES(WriteCacheLock::mutex_) {
    return !blocksBuffered_.empty() || chunkWriter_ != nullptr || drainingWriter_ != nullptr;
  }
  // Calls `visit` with each chunk writer installed, the draining one (the
  // earlier chunk) first.
  template <typename Visit>
  void forEachWriter(Visit&& visit) const REQUIRES(WriteCacheLock::mutex_) {
    for (const std::shared_ptr<ChunkWriter>* writer : {&drainingWriter_, &chunkWriter_}) {
      if (*writer != nullptr) {
        visit(**writer);
      }
    }
  }

  const std::uint32_t inode;
  const std::string path;
  // Sorted by (chunk index, block index); equal keys in creation order.
  std::list<DataCacheBlock> blocksBuffered_ GUARDED_BY(WriteCacheLock::mutex_);
  // The block the latest write piece went to, or null.
  DataCacheBlock* lastWrittenBlock GUARDED_BY(WriteCacheLock::mutex_) = nullptr;
  std::optional<RecentWritesCache> recentWrites GUARDED_BY(WriteCacheLock::mutex_);
  std::int32_t referenceCounter_ GUARDED_BY(WriteCacheLock::mutex_) = 0;
  VyrStatus fatalError GUARDED_BY(WriteCacheLock::mutex_) = VyrStatus::kOk;
  // Times the inode's data was dropped as lost, and the status of the last
  // time: a write tells by them whether the pieces it took went too.
  std::uint64_t losses GUARDED_BY(WriteCacheLock::mutex_) = 0;
  VyrStatus lastLoss GUARDED_BY(WriteCacheLock::mutex_) = VyrStatus::kOk;
  bool disableMtime GUARDED_BY(WriteCacheLock::mutex_) = false;
  Timeout firstBlockTimer GUARDED_BY(WriteCacheLock::mutex_){0, 0};
  std::optional<Timeout> retryPause GUARDED_BY(WriteCacheLock::mutex_);
  std::optional<Timeout> retryDeadline GUARDED_BY(WriteCacheLock::mutex_);
  bool attention GUARDED_BY(WriteCacheLock::mutex_) = false;
  // Synchronous flushes waiting on the inode (the data service serialises
  // them per inode; a read-overlap flush of the prefetcher may join).
  std::int32_t synchronousFlushes GUARDED_BY(WriteCacheLock::mutex_) = 0;
  bool asynchronousFlush GUARDED_BY(WriteCacheLock::mutex_) = false;
  bool holdsFlushToken GUARDED_BY(WriteCacheLock::mutex_) = false;
  bool writeBackRunning GUARDED_BY(WriteCacheLock::mutex_) = false;
  bool isMetadataOperationInProgress_ GUARDED_BY(WriteCacheLock::mutex_) = false;
  std::int32_t waitingWriters GUARDED_BY(WriteCacheLock::mutex_) = 0;
  // Writers held back by the inode's own share (its window or its flush)
  // wait here, and are woken only when that may have changed: a block
  // written back, blocks dropped, a flush ended, the window widened, a
  // failure. Writers held back by the whole cache wait on its cache-changed
  // variable instead.
  std::condition_variable admissionChanged;
  std::uint64_t lengthLowerBound GUARDED_BY(WriteCacheLock::mutex_) = 0;
  std::uint64_t knownLength GUARDED_BY(WriteCacheLock::mutex_) = 0;
  std::shared_ptr<ChunkWriter> chunkWriter_ GUARDED_BY(WriteCacheLock::mutex_);
  // The writer of the chunk before `chunkWriter_`'s while a write-back has
  // handed it everything and waits for its last acknowledgements, so that
  // the next chunk is locked and written meanwhile. It is unlocked before
  // `chunkWriter_`; a failed run leaves it here, and the next run writes and
  // unlocks it before anything else.
  std::shared_ptr<ChunkWriter> drainingWriter_ GUARDED_BY(WriteCacheLock::mutex_);
  std::uint64_t admissionWindow GUARDED_BY(WriteCacheLock::mutex_);
  bool stalled GUARDED_BY(WriteCacheLock::mutex_) = false;
};

namespace {

bool keyBefore(const DataCacheBlock& block, std::uint32_t chunkIndex, std::uint32_t blockIndex) {
  return std::make_pair(block.chunkIndex, block.blockIndex) <
         std::make_pair(chunkIndex, blockIndex);
}

}  // namespace

class WriteCache::Implementation : private WriteCacheLock {
 public:
  Implementation(MasterClient& masterClient, Timings timings);
  ~Implementation();

  InodeWriteState* createWriteHandle(std::uint32_t inode, const std::string& path) EXCLUDES(mutex_);
  void releaseWriteHandle(InodeWriteState* handle) EXCLUDES(mutex_);
  std::uint64_t write(InodeWriteState& state, std::uint64_t offset, std::uint64_t size,
                      const std::uint8_t* data, const Timeout& deadline) EXCLUDES(mutex_);
  bool flush(std::uint32_t inode, std::uint8_t mode) EXCLUDES(mutex_);
  bool flushForWriter(std::uint32_t inode, std::uint8_t mode) EXCLUDES(mutex_);
  bool writeBackAll(const Timeout& deadline) EXCLUDES(mutex_);
  void flushIfReadOverlaps(std::uint32_t inode, std::uint64_t offset, std::uint64_t size)
      EXCLUDES(mutex_);
  void flushForTruncate(std::uint32_t inode, std::uint64_t newLength) EXCLUDES(mutex_);
  void disableMtimeUpdatesOnWriteback(std::uint32_t inode) EXCLUDES(mutex_);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds() EXCLUDES(mutex_);
  bool isInodeBusy(std::uint32_t inode) EXCLUDES(mutex_);
  bool readFromRecentWrites(std::uint32_t inode, std::uint64_t offset, std::uint64_t size,
                            std::uint8_t* destination) EXCLUDES(mutex_);
  void shutdown() EXCLUDES(mutex_);

 private:
  class WritebackWorker;

  InodeWriteState* find(std::uint32_t inode) REQUIRES(mutex_);
  // Whether some inode holds data or is being written back.
  bool writingBack() const REQUIRES(mutex_);
  // Adds each piece to `taken` once it is in its block.
  void copyToBlocks(InodeWriteState& state, std::uint64_t offset, std::uint64_t size,
                    const std::uint8_t* data, const Timeout& deadline, std::uint64_t& taken)
      EXCLUDES(mutex_);
  void waitForSpace(MutexLock& lock, InodeWriteState& state, std::uint64_t requestSize,
                    const Timeout& deadline) REQUIRES(mutex_);
  void flushInode(MutexLock& lock, InodeWriteState& state, std::uint8_t mode) REQUIRES(mutex_);
  void markForAttention(InodeWriteState& state) REQUIRES(mutex_);
  // Wakes the writers waiting for the inode's admission.
  void wakeWriters(InodeWriteState& state) const REQUIRES(mutex_);
  // After blocks of the inode were written back: wakes its writers once a
  // quarter of its window is free or nothing is left in flight. Woken for
  // every block, a writer would take one block's room and wait again.
  void wakeWritersWithRoom(InodeWriteState& state) const REQUIRES(mutex_);
  void updateFlushToken(InodeWriteState& state) REQUIRES(mutex_);
  void restartFirstBlockTimer(InodeWriteState& state) const REQUIRES(mutex_);
  // Whether the state stays in the map.
  static bool isBusy(const InodeWriteState& state) REQUIRES(mutex_);

  // Worker side (write_cache.cc below).
  void runWorker() EXCLUDES(mutex_);
  void processInode(InodeWriteState& state) REQUIRES(mutex_);
  VyrStatus writeBack(InodeWriteState& state) REQUIRES(mutex_);
  void handBlocksOver(InodeWriteState& state) REQUIRES(mutex_);
  // Whether the run may lock the next chunk while `writer`'s last stripes
  // drain: all of them are sent and the next buffered block, of a later
  // chunk, may go.
  bool startsNextChunk(const InodeWriteState& state, const ChunkWriter& writer) const
      REQUIRES(mutex_);
  // Locks the chunk of the first buffered block and installs its writer,
  // `previous` (whose set is `previousSet`) draining meanwhile. When the lock
  // fails, `previous` is drained and unlocked first, then the failure passes.
  std::shared_ptr<ChunkWriter> lockNextChunk(InodeWriteState& state,
                                             const std::shared_ptr<ChunkWriter>& previous,
                                             StripeWriterSet& previousSet) REQUIRES(mutex_);
  // Ends the writer's chunk lock at the master (the mutex let go meanwhile)
  // and raises the known length to what it reports.
  void endChunkLock(InodeWriteState& state, ChunkWriter& writer) REQUIRES(mutex_);
  // After a failed run: the next run locks every chunk of the inode again.
  static void forgetLocks(InodeWriteState& state) REQUIRES(mutex_);
  bool isHeldBack(const InodeWriteState& state, const DataCacheBlock& block) const REQUIRES(mutex_);
  void finishWriteBack(InodeWriteState& state, VyrStatus status) REQUIRES(mutex_);
  void setFatalError(InodeWriteState& state, VyrStatus status) REQUIRES(mutex_);
  // Whether a loss was declared since the inode's count of losses was
  // `lossesBefore`: it dropped every piece that a write had taken by then
  // (a write-back that fails for good drops all the inode holds), or is
  // about to, so the write cannot answer for them.
  static bool lostSince(const InodeWriteState& state, std::uint64_t lossesBefore) REQUIRES(mutex_) {
    return state.fatalError != VyrStatus::kOk || state.losses != lossesBefore;
  }
  void dropLostData(InodeWriteState& state) REQUIRES(mutex_);
  // Marks the inode's chunk lock or unlock as under way; returns whether
  // the master is to leave the modification time alone.
  bool beginMetadataOperation(InodeWriteState& state) REQUIRES(mutex_);
  void endMetadataOperation(InodeWriteState& state) REQUIRES(mutex_);
  void markStalled(InodeWriteState& state) const REQUIRES(mutex_);

  MasterClient& masterClient_;
  const Timings timings_;
  // The master's chunk size, asked at each use: the cache may be built
  // before the master session has learnt it.
  std::uint64_t chunkSize() const { return masterClient_.chunkSize(); }
  Gauge& activeWritebackThreads_;
  Counter& flushesForcedByRead_;

  // A file that cannot be written back warns at every attempt, a second
  // apart, for the whole write-retry-timeout: ten such warnings a minute are
  // logged, of all files together, and then how many were left out.
  WarningLimiter retryWarnings_{"Write-back", 10, std::chrono::minutes(1)};

  std::condition_variable workerWakeup_;
  std::condition_variable cacheChanged_;
  bool shutdown_ GUARDED_BY(mutex_) = false;
  bool workersJoined_ GUARDED_BY(mutex_) = false;
  std::map<std::uint32_t, std::unique_ptr<InodeWriteState>> states_ GUARDED_BY(mutex_);
  // Losses that no fsync or close of their file has reported yet, by inode.
  // They outlive the inode's state, which goes with its last handle; the
  // most a client keeps is bounded.
  struct LostData {
    VyrStatus status;
    std::string path;
  };
  static constexpr std::size_t kMaxUnreportedLosses = 4096;
  std::map<std::uint32_t, LostData> unreportedLosses_ GUARDED_BY(mutex_);
  // Set by `writeBackAll`: failures after it lose their data at once.
  std::optional<Timeout> giveUpAt_ GUARDED_BY(mutex_);
  std::uint32_t inodesInFlushMode_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------------------
// Front side

WriteCache::Implementation::Implementation(MasterClient& masterClient, Timings timings)
    : masterClient_(masterClient),
      timings_(std::move(timings)),
      activeWritebackThreads_(GaugeRegistry::instance().getGauge("WriteCache.active-wb-threads")),
      flushesForcedByRead_(
          StatsRegistry::instance().getCounter("WriteCache.flushes-forced-by-read")) {
  const Configuration& configuration = processConfiguration();
  BlockBufferPool& pool = WriteCache::getBlockBufferPool();
  pool.setLimit(configuration.writeBuffersMaxSize >> 16);
  pool.setConditionVariable(&cacheChanged_);
  for (std::uint32_t i = 0; i < configuration.writebackThreads; ++i) {
    workers_.emplace_back([this] { runWorker(); });
  }
}

WriteCache::Implementation::~Implementation() {
  try {
    shutdown();
  } catch (...) {
  }
  VYR_ASSERT(WriteCache::getBlockBufferPool().acquiredBlockBufferCount() == 0);
}

InodeWriteState* WriteCache::Implementation::find(std::uint32_t inode) {
  auto it = states_.find(inode);
  return it == states_.end() ? nullptr : it->second.get();
}

bool WriteCache::Implementation::isBusy(const InodeWriteState& state) {
  return state.holdsData() || state.referenceCounter_ > 0 || state.synchronousFlushes > 0 ||
         state.writeBackRunning;
}

void WriteCache::Implementation::restartFirstBlockTimer(InodeWriteState& state) const {
  state.firstBlockTimer =
      Timeout(steadyClockNowNs(), processConfiguration().maxChunkLockTime / 6 * 1000);
}

void WriteCache::Implementation::markForAttention(InodeWriteState& state) {
  cacheChanged_.notify_all();
  if (!state.attention && !state.writeBackRunning) {
    workerWakeup_.notify_one();
  }
  state.attention = true;
}

void WriteCache::Implementation::wakeWriters(InodeWriteState& state) const {
  if (state.waitingWriters > 0) {
    state.admissionChanged.notify_all();
  }
}

void WriteCache::Implementation::wakeWritersWithRoom(InodeWriteState& state) const {
  if (state.waitingWriters == 0) {
    return;
  }
  const std::uint64_t inFlight = state.blocksInFlight();
  const std::uint64_t held = (state.blocksBuffered_.size() + inFlight) * kVyrBlockSize;
  if (inFlight == 0 || held <= state.admissionWindow - state.admissionWindow / 4) {
    state.admissionChanged.notify_all();
  }
}

void WriteCache::Implementation::updateFlushToken(InodeWriteState& state) {
  if (state.flushRequested() && !state.holdsFlushToken) {
    state.holdsFlushToken = true;
    ++inodesInFlushMode_;
  } else if (!state.flushRequested() && state.holdsFlushToken) {
    state.holdsFlushToken = false;
    --inodesInFlushMode_;
    // Held back by the flush, or by the number of inodes in flush mode (on
    // the cache-changed variable, which marking the inode broadcasts).
    wakeWriters(state);
  }
}

InodeWriteState* WriteCache::Implementation::createWriteHandle(std::uint32_t inode,
                                                               const std::string& path) {
  MutexLock lock(mutex_);
  if (shutdown_) {
    throw WriteCacheException("can't create a write handle for " + path + " during shutdown");
  }
  std::unique_ptr<InodeWriteState>& slot = states_[inode];
  if (slot == nullptr) {
    slot = std::make_unique<InodeWriteState>(inode, path,
                                             processConfiguration().writeBuffersInodeSizeSoftLimit);
  }
  ++slot->referenceCounter_;
  return slot.get();
}

void WriteCache::Implementation::releaseWriteHandle(InodeWriteState* handle) {
  MutexLock lock(mutex_);
  if (shutdown_) {
    throw WriteCacheException("can't release handles during shutdown");
  }
  --handle->referenceCounter_;
  VYR_ASSERT(handle->referenceCounter_ >= 0);
  markForAttention(*handle);
}

std::uint64_t WriteCache::Implementation::write(InodeWriteState& state, std::uint64_t offset,
                                                std::uint64_t size, const std::uint8_t* data,
                                                const Timeout& deadline) {
  std::uint64_t lossesBefore = 0;
  {
    MutexLock lock(mutex_);
    // The state of a released handle may be gone once shutdown began.
    if (shutdown_) {
      throw WriteCacheException("can't write new data during shutdown");
    }
    if (state.recentWrites) {
      state.recentWrites->recordWrite(offset, size, data);
    }
    lossesBefore = state.losses;
  }
  std::uint64_t taken = 0;
  try {
    copyToBlocks(state, offset, size, data, deadline, taken);
  } catch (...) {
    MutexLock lock(mutex_);
    if (state.recentWrites) {
      state.recentWrites->clear();
    }
    // The pieces taken stay and are written back: the write is a short one,
    // and the writer's next call meets the failure (or room) afresh.
    if (taken == 0 || lostSince(state, lossesBefore)) {
      throw;
    }
    return taken;
  }
  MutexLock lock(mutex_);
  if (lostSince(state, lossesBefore)) {
    if (state.recentWrites) {
      state.recentWrites->clear();
    }
    const VyrStatus status = state.fatalError != VyrStatus::kOk ? state.fatalError : state.lastLoss;
    throw WriteCacheException("some data was lost for " + state.path, status);
  }
  return taken;
}

void WriteCache::Implementation::copyToBlocks(InodeWriteState& state, std::uint64_t offset,
                                              std::uint64_t size, const std::uint8_t* data,
                                              const Timeout& deadline, std::uint64_t& taken) {
  const Configuration& configuration = processConfiguration();
  const std::uint64_t requestSize = size;
  const std::uint64_t chunkSize = this->chunkSize();
  while (size > 0) {
    const auto chunkIndex = static_cast<std::uint32_t>(offset / chunkSize);
    const std::uint64_t offsetInChunk = offset % chunkSize;
    const auto blockIndex = static_cast<std::uint32_t>(offsetInChunk >> 16);
    const auto offsetInBlock = static_cast<std::uint32_t>(offsetInChunk & 0xFFFF);
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kVyrBlockSize - offsetInBlock, size));

    // A block-aligned piece is copied, and checksummed while its bytes are
    // at hand, before the lock is taken.
    std::optional<DataCacheBlock> prepared;
    if (offsetInBlock == 0) {
      prepared.emplace(chunkIndex, blockIndex, &WriteCache::getBlockBufferPool());
      prepared->expandAndChecksum(0, piece, data);
    }
    {
      MutexLock lock(mutex_);
      waitForSpace(lock, state, requestSize, deadline);
      const std::uint64_t softLimit = configuration.writeBuffersInodeSizeSoftLimit;
      if (!state.stalled && state.admissionWindow > softLimit) {
        state.admissionWindow -= std::min<std::uint64_t>(state.admissionWindow - softLimit, piece);
      }
      state.disableMtime = false;

      // The newest block ordered at or before the piece's key.
      std::list<DataCacheBlock>& blocks = state.blocksBuffered_;
      auto position = blocks.end();
      while (position != blocks.begin()) {
        auto previous = std::prev(position);
        if (!keyBefore(*previous, chunkIndex, blockIndex) &&
            !(previous->chunkIndex == chunkIndex && previous->blockIndex == blockIndex)) {
          position = previous;
          continue;
        }
        break;
      }
      // `position` is the first block ordered after the key.
      DataCacheBlock* target = nullptr;
      if (position != blocks.begin()) {
        DataCacheBlock& candidate = *std::prev(position);
        if (candidate.chunkIndex == chunkIndex && candidate.blockIndex == blockIndex &&
            candidate.canExpand(offsetInBlock, piece)) {
          target = &candidate;
          target->expand(offsetInBlock, piece, data);
        }
      }
      if (target == nullptr) {
        auto inserted = prepared ? blocks.insert(position, std::move(*prepared))
                                 : blocks.emplace(position, chunkIndex, blockIndex,
                                                  &WriteCache::getBlockBufferPool());
        target = &*inserted;
        if (!prepared) {
          target->expand(offsetInBlock, piece, data);
        }
        prepared.reset();
      }
      if (target == &blocks.front()) {
        restartFirstBlockTimer(state);
      }
      state.lastWrittenBlock = target;
      state.lengthLowerBound = std::max(state.lengthLowerBound, offset + piece);
      markForAttention(state);
    }
    // A prepared block that was not moved in gives its buffer back here.
    prepared.reset();
    taken += piece;
    offset += piece;
    data += piece;
    size -= piece;
  }
}

void WriteCache::Implementation::waitForSpace(MutexLock& lock, InodeWriteState& state,
                                              std::uint64_t requestSize, const Timeout& deadline) {
  const Configuration& configuration = processConfiguration();
  BlockBufferPool& pool = WriteCache::getBlockBufferPool();
  bool waited = false;
  struct WaitingMark {
    InodeWriteState& state;
    bool& waited;
    ~WaitingMark() {
      if (waited) --state.waitingWriters;
    }
  } mark{state, waited};
  // What the inode held when this writer began to wait, and since when.
  std::uint64_t heldAtWait = 0;
  Stopwatch waiting;
  for (;;) {
    if (shutdown_) {
      throw WriteCacheException("can't write new data during shutdown");
    }
    if (state.fatalError != VyrStatus::kOk) {
      throw WriteCacheException("some data was previously lost for " + state.path,
                                state.fatalError);
    }
    bool heldBackByCache = false;
    if (!state.flushRequested()) {
      const std::uint64_t held =
          (state.blocksBuffered_.size() + state.blocksInFlight()) * kVyrBlockSize;
      heldBackByCache = pool.acquiredBlockBufferCount() >= pool.limit() ||
                        inodesInFlushMode_ >= configuration.writeBuffersMaxFlushedInodes;
      if (!heldBackByCache && held < std::max(2 * requestSize, state.admissionWindow)) {
        return;
      }
      // The write-back took nothing of the inode's for the stall threshold
      // while this writer waited: it is stalled, though its own loop cannot
      // tell while it waits for the master (for a chunk lock, say, through a
      // master pause), and its window opens to the whole buffers as a
      // stalled write-back's does. Its next progress narrows it again.
      if (!heldBackByCache && waited && !state.stalled && held >= heldAtWait &&
          waiting.elapsedUs() > configuration.csWriteStallThreshold) {
        markStalled(state);
        continue;
      }
    }
    if (deadline.expired()) {
      throw WriteCacheException(state.path + " couldn't be written within " +
                                formatDuration(configuration.requestTimeout));
    }
    if (!waited) {
      waited = true;
      ++state.waitingWriters;
      markForAttention(state);
      heldAtWait = (state.blocksBuffered_.size() + state.blocksInFlight()) * kVyrBlockSize;
      waiting.start();
    }
    // Buffers given back by other threads wake the cache-changed variable
    // without the cache's mutex, so a wake-up can slip by: the wait is
    // sliced.
    std::condition_variable& changed = heldBackByCache ? cacheChanged_ : state.admissionChanged;
    changed.wait_for(lock.native(), std::min<std::chrono::nanoseconds>(
                                        std::chrono::milliseconds(20),
                                        std::chrono::nanoseconds(deadline.remainingNs())));
  }
}

bool WriteCache::Implementation::flush(std::uint32_t inode, std::uint8_t mode) {
  MutexLock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (state == nullptr) {
    return false;
  }
  if (mode == kFlushSynchronous && state->recentWrites) {
    state->recentWrites->clear();
  }
  flushInode(lock, *state, mode);
  return state->holdsData();
}

bool WriteCache::Implementation::flushForWriter(std::uint32_t inode, std::uint8_t mode) {
  MutexLock lock(mutex_);
  InodeWriteState* state = find(inode);
  bool stillBuffered = false;
  if (state != nullptr) {
    if (mode == kFlushSynchronous && state->recentWrites) {
      state->recentWrites->clear();
    }
    // A waiting flush keeps the state in the map.
    flushInode(lock, *state, mode);
    stillBuffered = state->holdsData();
  }
  auto lost = unreportedLosses_.find(inode);
  if (lost == unreportedLosses_.end()) {
    return stillBuffered;
  }
  const LostData report = std::move(lost->second);
  unreportedLosses_.erase(lost);
  if (state != nullptr && state->fatalError != VyrStatus::kOk && !state->holdsData()) {
    // Writes are taken again once the loss has been reported.
    state->fatalError = VyrStatus::kOk;
    state->retryDeadline.reset();
  }
  throw WriteCacheException("some data was lost for " + report.path, report.status);
}

void WriteCache::Implementation::flushInode(MutexLock& lock, InodeWriteState& state,
                                            std::uint8_t mode) {
  if (mode == kFlushAsynchronous) {
    if (!state.holdsData() || state.asynchronousFlush) {
      return;
    }
    state.asynchronousFlush = true;
    updateFlushToken(state);
    markForAttention(state);
    return;
  }
  const std::int64_t timeoutUs = processConfiguration().requestTimeout;
  const Timeout timer(steadyClockNowNs(), timeoutUs * 1000);
  ++state.synchronousFlushes;
  updateFlushToken(state);
  markForAttention(state);
  while ((state.holdsData() || state.writeBackRunning) && !timer.expired()) {
    cacheChanged_.wait_for(lock.native(), std::min<std::chrono::nanoseconds>(
                                              std::chrono::milliseconds(20),
                                              std::chrono::nanoseconds(timer.remainingNs())));
  }
  const bool done = !state.holdsData() && !state.writeBackRunning;
  --state.synchronousFlushes;
  updateFlushToken(state);
  markForAttention(state);
  if (!done) {
    throw WriteCacheException(state.path + " couldn't be flushed within " +
                              formatDuration(timeoutUs));
  }
}

bool WriteCache::Implementation::writingBack() const {
  return std::any_of(states_.begin(), states_.end(), [](const auto& entry) REQUIRES(mutex_) {
    return entry.second->holdsData() || entry.second->writeBackRunning;
  });
}

bool WriteCache::Implementation::writeBackAll(const Timeout& deadline) {
  MutexLock lock(mutex_);
  giveUpAt_ = deadline;
  for (auto& [inode, state] : states_) {
    flushInode(lock, *state, kFlushAsynchronous);
  }
  while (writingBack() && !deadline.expired()) {
    cacheChanged_.wait_for(lock.native(), std::min<std::chrono::nanoseconds>(
                                              std::chrono::milliseconds(20),
                                              std::chrono::nanoseconds(deadline.remainingNs())));
  }
  return !writingBack() && unreportedLosses_.empty();
}

void WriteCache::Implementation::flushIfReadOverlaps(std::uint32_t inode, std::uint64_t offset,
                                                     std::uint64_t size) {
  MutexLock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (state == nullptr) {
    return;
  }
  const std::uint64_t start = offset > kReadOverlapMargin ? offset - kReadOverlapMargin : 0;
  const std::uint64_t end = offset + size + kReadOverlapMargin;
  const std::uint64_t chunkSize = this->chunkSize();
  const auto startKey = std::make_pair(static_cast<std::uint32_t>(start / chunkSize),
                                       static_cast<std::uint32_t>((start % chunkSize) >> 16));
  const auto endKey = std::make_pair(static_cast<std::uint32_t>(end / chunkSize),
                                     static_cast<std::uint32_t>((end % chunkSize) >> 16));
  bool needed = state->knownLength < end;
  for (auto it = state->blocksBuffered_.begin(); !needed && it != state->blocksBuffered_.end();
       ++it) {
    const auto key = std::make_pair(it->chunkIndex, it->blockIndex);
    if (key > endKey) {
      break;
    }
    needed = key >= startKey;
  }
  state->forEachWriter([&](const ChunkWriter& writer) {
    const std::uint32_t chunk = writer.chunkIndex();
    if (!needed && chunk >= startKey.first && chunk <= endKey.first) {
      const std::uint32_t first = chunk == startKey.first ? startKey.second : 0;
      const std::uint32_t last =
          chunk == endKey.first ? endKey.second : static_cast<std::uint32_t>(chunkSize >> 16) - 1;
      needed = writer.hasBlocksInFlight(first, last);
    }
  });
  if (needed) {
    flushesForcedByRead_.increment();
    flushInode(lock, *state, kFlushSynchronous);
  }
}

void WriteCache::Implementation::flushForTruncate(std::uint32_t inode, std::uint64_t newLength) {
  MutexLock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (state == nullptr) {
    return;
  }
  if (state->recentWrites) {
    state->recentWrites->clear();
  }
  flushInode(lock, *state, kFlushSynchronous);
  state->knownLength = newLength;
}

void WriteCache::Implementation::disableMtimeUpdatesOnWriteback(std::uint32_t inode) {
  MutexLock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (state == nullptr) {
    return;
  }
  const std::int64_t timeoutUs = processConfiguration().requestTimeout;
  const Timeout timer(steadyClockNowNs(), timeoutUs * 1000);
  ++state->referenceCounter_;
  while (state->isMetadataOperationInProgress_ && !timer.expired()) {
    cacheChanged_.wait_for(lock.native(), std::min<std::chrono::nanoseconds>(
                                              std::chrono::milliseconds(20),
                                              std::chrono::nanoseconds(timer.remainingNs())));
  }
  --state->referenceCounter_;
  markForAttention(*state);
  if (state->isMetadataOperationInProgress_) {
    throw WriteCacheException("timeout while waiting for chunk lock/unlock operation to finish (" +
                              formatDuration(timeoutUs) + " elapsed)");
  }
  state->disableMtime = true;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>>
WriteCache::Implementation::getFileLengthLowerBounds() {
  MutexLock lock(mutex_);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> bounds;
  for (const auto& [inode, state] : states_) {
    if (state->lengthLowerBound != 0) {
      bounds.emplace_back(inode, state->lengthLowerBound);
    }
  }
  return bounds;
}

bool WriteCache::Implementation::isInodeBusy(std::uint32_t inode) {
  MutexLock lock(mutex_);
  InodeWriteState* state = find(inode);
  return state != nullptr && isBusy(*state);
}

bool WriteCache::Implementation::readFromRecentWrites(std::uint32_t inode, std::uint64_t offset,
                                                      std::uint64_t size,
                                                      std::uint8_t* destination) {
  MutexLock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (state == nullptr) {
    return false;
  }
  if (!state->recentWrites) {
    const std::uint64_t capacity = processConfiguration().recentWritesCacheSize;
    if (capacity == 0) {
      return false;
    }
    state->recentWrites.emplace(capacity);
  }
  return state->recentWrites->read(offset, size, destination);
}

void WriteCache::Implementation::shutdown() {
  {
    MutexLock lock(mutex_);
    if (workersJoined_) {
      return;
    }
    shutdown_ = true;
    WriteCache::getBlockBufferPool().setConditionVariable(nullptr);
    cacheChanged_.notify_all();
    for (auto& [inode, state] : states_) {
      state->referenceCounter_ = 0;
      markForAttention(*state);
      wakeWriters(*state);
    }
    workerWakeup_.notify_all();
  }
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
  {
    MutexLock lock(mutex_);
    workersJoined_ = true;
  }
  cleanupConnectionEventWorkerPool();
}

// ---------------------------------------------------------------------------
// Writeback workers

void WriteCache::Implementation::runWorker() {
  MutexLock lock(mutex_);
  while (!shutdown_ || !states_.empty()) {
    try {
      const bool attention =
          std::any_of(states_.begin(), states_.end(), [](const auto& entry) REQUIRES(mutex_) {
            return entry.second->attention && !entry.second->writeBackRunning;
          });
      if (!attention) {
        const auto wait = std::min<std::chrono::nanoseconds>(
            std::chrono::microseconds(processConfiguration().maxChunkLockTime / 12),
            timings_.maxIdleWait);
        if (wait.count() > 0) {
          workerWakeup_.wait_for(lock.native(), wait);
        }
      }
      // States may come and go while a write-back lets the mutex go: the
      // pass looks each inode up again.
      std::vector<std::uint32_t> inodes;
      inodes.reserve(states_.size());
      for (const auto& entry : states_) {
        inodes.push_back(entry.first);
      }
      for (std::uint32_t inode : inodes) {
        if (InodeWriteState* state = find(inode)) {
          processInode(*state);
        }
      }
      // The summary of retry warnings that stopped comes when their window
      // ends, not with the next one.
      retryWarnings_.flush();
      for (auto it = states_.begin(); it != states_.end();) {
        if (isBusy(*it->second)) {
          if (it->second->recentWrites) {
            it->second->recentWrites->dropExpired();
          }
          ++it;
        } else {
          it = states_.erase(it);
          cacheChanged_.notify_all();
        }
      }
    } catch (const std::exception& e) {
      getLogger().log(kError) << "Unexpected exception in WritebackWorker thread: " << e.what();
      workerWakeup_.wait_for(lock.native(), timings_.unexpectedFailurePause);
    }
  }
}

void WriteCache::Implementation::processInode(InodeWriteState& state) {
  if (state.writeBackRunning) {
    return;
  }
  state.attention = false;
  // Past the deadline of `writeBackAll` the next attempt is the last one:
  // it comes at once.
  const bool pausing = state.retryPause && !state.retryPause->expired() &&
                       !(giveUpAt_ && giveUpAt_->expired());
  if (pausing || !state.holdsData()) {
    return;
  }

  if (state.fatalError != VyrStatus::kOk) {
    if (state.chunkWriter_ != nullptr || state.drainingWriter_ != nullptr) {
      state.writeBackRunning = true;
      const VyrStatus status = state.fatalError;
      // The earlier chunk first, as a write-back ends them.
      for (std::shared_ptr<ChunkWriter>* slot : {&state.drainingWriter_, &state.chunkWriter_}) {
        std::shared_ptr<ChunkWriter> writer = *slot;
        if (writer == nullptr) {
          continue;
        }
        const bool noMtimeUpdate = beginMetadataOperation(state);
        {
          MutexUnlock unlock(mutex_);
          try {
            writer->unlockChunk(noMtimeUpdate);
          } catch (const VyrError& error) {
            getLogger().log(kWarning) << "Failed to unlock chunk in file " << state.path << ": "
                                      << statusText(error.status());
          } catch (const Exception& e) {
            getLogger().log(kWarning)
                << "Failed to unlock chunk in file " << state.path << ": " << e.what();
          }
        }
        endMetadataOperation(state);
        slot->reset();
      }
      finishWriteBack(state, status);
    }
    if (state.fatalError != VyrStatus::kOk && state.chunkWriter_ == nullptr &&
        state.drainingWriter_ == nullptr) {
      dropLostData(state);
    }
    return;
  }

  bool start = false;
  if (state.drainingWriter_ != nullptr) {
    start = true;
  } else if (state.chunkWriter_ != nullptr) {
    handBlocksOver(state);
    start = state.chunkWriter_->hasPendingWork() || state.chunkWriter_->isFinishing();
  } else {
    const DataCacheBlock& first = state.blocksBuffered_.front();
    start = state.flushRequested() || state.referenceCounter_ == 0 ||
            (state.waitingWriters > 0 && state.blocksBuffered_.size() > 1) ||
            state.firstBlockTimer.expired() || first.sizeInBlock == kVyrBlockSize ||
            &first != state.lastWrittenBlock;
  }
  if (!start) {
    return;
  }
  state.writeBackRunning = true;
  markForAttention(state);
  try {
    const VyrStatus status = writeBack(state);
    finishWriteBack(state, status);
  } catch (const VyrError& error) {
    VYR_ASSERT(error.status() != VyrStatus::kOk);
    setFatalError(state, error.status());
    if (state.chunkWriter_ == nullptr && state.drainingWriter_ == nullptr) {
      dropLostData(state);
    }
  } catch (const std::exception& e) {
    // A worker that died here would leave the inode running for good.
    getLogger().log(kError) << "Unexpected exception in WritebackWorker thread: " << e.what();
    finishWriteBack(state, VyrStatus::kIoError);
  }
}

void WriteCache::Implementation::dropLostData(InodeWriteState& state) {
  getLogger().log(kError) << "Data was permanently lost when writing file " << state.path << ": "
                          << statusText(state.fatalError);
  if (unreportedLosses_.size() >= kMaxUnreportedLosses &&
      unreportedLosses_.count(state.inode) == 0) {
    unreportedLosses_.erase(unreportedLosses_.begin());
  }
  unreportedLosses_.insert_or_assign(state.inode, LostData{state.fatalError, state.path});
  ++state.losses;
  state.lastLoss = state.fatalError;
  state.blocksBuffered_.clear();
  state.lastWrittenBlock = nullptr;
  state.lengthLowerBound = 0;
  markForAttention(state);
  wakeWriters(state);
}

bool WriteCache::Implementation::beginMetadataOperation(InodeWriteState& state) {
  VYR_ASSERT(state.isMetadataOperationInProgress_ == false);
  state.isMetadataOperationInProgress_ = true;
  markForAttention(state);
  return state.disableMtime;
}

void WriteCache::Implementation::endMetadataOperation(InodeWriteState& state) {
  VYR_ASSERT(state.isMetadataOperationInProgress_ == true);
  state.isMetadataOperationInProgress_ = false;
  markForAttention(state);
}

void WriteCache::Implementation::markStalled(InodeWriteState& state) const {
  if (!state.stalled) {
    state.admissionWindow = processConfiguration().writeBuffersMaxSize;
    state.stalled = true;
    wakeWriters(state);
  }
}

VyrStatus WriteCache::Implementation::writeBack(InodeWriteState& state) {
  const Configuration& configuration = processConfiguration();
  GaugeGuard active = activeWritebackThreads_.track();
  if (timings_.beforeWriteBack) {
    timings_.beforeWriteBack(state.inode);
  }
  // A chunk that a failed run left draining is written and unlocked on its
  // own first: its end reaches the master before the next chunk's.
  const bool recovering = state.drainingWriter_ != nullptr;
  std::shared_ptr<ChunkWriter> writer = recovering ? state.drainingWriter_ : state.chunkWriter_;
  // Read under the lock: writers insert blocks while the chunk is locked.
  const std::uint32_t chunkIndex =
      writer != nullptr ? writer->chunkIndex() : state.blocksBuffered_.front().chunkIndex;
  std::optional<StripeWriterSet> set;
  // The chunk before `writer`'s while its last stripes drain.
  std::shared_ptr<ChunkWriter> previous;
  std::optional<StripeWriterSet> previousSet;
  try {
    bool noMtimeUpdate = beginMetadataOperation(state);
    std::shared_ptr<ChunkWriter> created;
    try {
      MutexUnlock unlock(mutex_);
      if (writer != nullptr) {
        writer->lockChunk(noMtimeUpdate);
      } else {
        created =
            std::make_shared<ChunkWriter>(masterClient_, state.inode, chunkIndex, 0, noMtimeUpdate);
      }
    } catch (...) {
      endMetadataOperation(state);
      throw;
    }
    endMetadataOperation(state);
    if (created != nullptr) {
      VYR_ASSERT(state.chunkWriter_ == nullptr);
      state.chunkWriter_ = created;
      writer = created;
    }
    {
      MutexUnlock unlock(mutex_);
      set.emplace(writer->init());
    }
    Stopwatch progress;
    for (;;) {
      if (previousSet && previousSet->isIdle()) {
        endChunkLock(state, *previous);
        state.drainingWriter_.reset();
        previous.reset();
        MutexUnlock unlock(mutex_);
        previousSet.reset();
        continue;
      }
      if (!writer->isFinishing()) {
        handBlocksOver(state);
      }
      if (set->isIdle() && !previousSet) {
        if (writer->shouldUnlock()) {
          endChunkLock(state, *writer);
          (recovering ? state.drainingWriter_ : state.chunkWriter_).reset();
          if (!state.holdsData()) {
            state.lengthLowerBound = 0;
          }
        }
        MutexUnlock unlock(mutex_);
        set.reset();
        return VyrStatus::kOk;
      }
      if (!recovering && !previousSet && startsNextChunk(state, *writer)) {
        // Everything of this chunk is sent: while its last acknowledgements
        // come, the next chunk is locked and its blocks follow.
        previous = writer;
        previousSet = std::move(set);
        set.reset();
        state.drainingWriter_ = std::move(state.chunkWriter_);
        writer = lockNextChunk(state, previous, *previousSet);
        {
          MutexUnlock unlock(mutex_);
          set.emplace(writer->init());
        }
        continue;
      }
      bool advanced = false;
      {
        MutexUnlock unlock(mutex_);
        const Timeout timer(std::chrono::seconds(10));
        if (previousSet) {
          // This thread waits for the earlier chunk's last acknowledgements;
          // the later chunk's stripes go out as the window lets them.
          if (writer->hasPendingWork()) {
            set->processOperations(0, timer);
            advanced = set->madeProgress();
          }
          previousSet->processOperations(100'000, timer);
          advanced = advanced || previousSet->madeProgress();
        } else {
          set->processOperations(100'000, timer);
          advanced = set->madeProgress();
        }
      }
      if (advanced) {
        progress.start();
        wakeWritersWithRoom(state);
        if (state.stalled) {
          const std::uint64_t held =
              (state.blocksBuffered_.size() + state.blocksInFlight()) * kVyrBlockSize;
          state.admissionWindow = std::max(configuration.writeBuffersInodeSizeSoftLimit, held);
          state.stalled = false;
        }
      } else if (progress.elapsedUs() > configuration.csWriteStallThreshold) {
        markStalled(state);
      }
    }
  } catch (const VyrError& error) {
    {
      MutexUnlock unlock(mutex_);
      set.reset();
      previousSet.reset();
    }
    forgetLocks(state);
    if (!isRetryableStatus(error.status())) {
      getLogger().log(kError) << "Writing file " << state.path
                              << " refused by the master server: " << statusText(error.status());
      throw;
    }
    retryWarnings_.warn("Writing file " + state.path +
                        " temporarily not possible and will be retried (" +
                        statusText(error.status()) + ")");
    markStalled(state);
    return error.status();
  } catch (const Exception& e) {
    {
      MutexUnlock unlock(mutex_);
      set.reset();
      previousSet.reset();
    }
    forgetLocks(state);
    retryWarnings_.warn("Attempt to write file " + state.path +
                        " failed and will be retried: " + e.what());
    // A chunkserver out of space or over quota says so to the file's writer,
    // should the retries not outlast it; anything else is an IO error.
    const VyrStatus status = e.status();
    return status == VyrStatus::kNoSpaceLeft || status == VyrStatus::kQuotaExceeded
               ? status
               : VyrStatus::kIoError;
  }
}

bool WriteCache::Implementation::startsNextChunk(const InodeWriteState& state,
                                                 const ChunkWriter& writer) const {
  // Only a later chunk: its end then reports a length past this chunk's,
  // whatever length its lock found.
  return writer.isDraining() && !state.blocksBuffered_.empty() &&
         state.blocksBuffered_.front().chunkIndex > writer.chunkIndex() &&
         !isHeldBack(state, state.blocksBuffered_.front());
}

std::shared_ptr<ChunkWriter> WriteCache::Implementation::lockNextChunk(
    InodeWriteState& state, const std::shared_ptr<ChunkWriter>& previous,
    StripeWriterSet& previousSet) {
  const std::uint32_t chunkIndex = state.blocksBuffered_.front().chunkIndex;
  const bool noMtimeUpdate = beginMetadataOperation(state);
  std::shared_ptr<ChunkWriter> created;
  std::exception_ptr failure;
  {
    MutexUnlock unlock(mutex_);
    try {
      created =
          std::make_shared<ChunkWriter>(masterClient_, state.inode, chunkIndex, 0, noMtimeUpdate);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  endMetadataOperation(state);
  if (failure != nullptr) {
    // The chunk before is written and unlocked as though the lock had not
    // been asked yet; then the failure takes its course.
    while (!previousSet.isIdle()) {
      MutexUnlock unlock(mutex_);
      previousSet.processOperations(100'000, Timeout(std::chrono::seconds(10)));
    }
    endChunkLock(state, *previous);
    state.drainingWriter_.reset();
    std::rethrow_exception(failure);
  }
  VYR_ASSERT(state.chunkWriter_ == nullptr);
  state.chunkWriter_ = created;
  return created;
}

void WriteCache::Implementation::endChunkLock(InodeWriteState& state, ChunkWriter& writer) {
  const bool noMtimeUpdate = beginMetadataOperation(state);
  std::uint64_t length = 0;
  try {
    MutexUnlock unlock(mutex_);
    length = writer.unlockChunk(noMtimeUpdate);
  } catch (...) {
    endMetadataOperation(state);
    throw;
  }
  endMetadataOperation(state);
  state.knownLength = std::max(state.knownLength, length);
}

void WriteCache::Implementation::forgetLocks(InodeWriteState& state) {
  state.forEachWriter([](ChunkWriter& writer) { writer.clearLocked(); });
}

bool WriteCache::Implementation::isHeldBack(const InodeWriteState& state,
                                            const DataCacheBlock& block) const {
  return !state.flushRequested() && state.referenceCounter_ > 0 &&
         (state.waitingWriters == 0 || state.blocksBuffered_.size() <= 1) &&
         !state.firstBlockTimer.expired() && block.sizeInBlock != kVyrBlockSize &&
         &block == state.lastWrittenBlock;
}

void WriteCache::Implementation::handBlocksOver(InodeWriteState& state) {
  VYR_ASSERT(state.chunkWriter_ != nullptr);
  ChunkWriter& writer = *state.chunkWriter_;
  std::list<DataCacheBlock>& blocks = state.blocksBuffered_;
  // The chunk before, while it drains, holds its share of the write window.
  const std::size_t stripesElsewhere =
      state.drainingWriter_ != nullptr ? state.drainingWriter_->stripesInFlightCount() : 0;
  while (writer.canAcceptBlocks(stripesElsewhere) && !blocks.empty()) {
    DataCacheBlock& first = blocks.front();
    if (first.chunkIndex != writer.chunkIndex() || isHeldBack(state, first)) {
      break;
    }
    if (state.lastWrittenBlock == &first) {
      state.lastWrittenBlock = nullptr;
    }
    writer.addBlock(std::move(first));
    blocks.pop_front();
    restartFirstBlockTimer(state);
    markForAttention(state);
  }

  const std::int64_t maxLockUs = processConfiguration().maxChunkLockTime;
  const bool otherChunkNext = !blocks.empty() && blocks.front().chunkIndex != writer.chunkIndex();
  const bool nothingMoreComes =
      blocks.empty() && (state.flushRequested() || state.referenceCounter_ == 0);
  const bool moreMayCome = !blocks.empty() || state.referenceCounter_ > 0;
  const bool heldTooLong =
      moreMayCome && (static_cast<std::int64_t>(writer.timeSinceLastWrite()) > maxLockUs / 4 ||
                      static_cast<std::int64_t>(writer.timeSinceLock()) > maxLockUs);
  if (otherChunkNext || nothingMoreComes || heldTooLong) {
    writer.markFinishing();
  }
}

void WriteCache::Implementation::finishWriteBack(InodeWriteState& state, VyrStatus status) {
  if (status != VyrStatus::kOk && giveUpAt_ && giveUpAt_->expired()) {
    setFatalError(state, status);
    return;
  }
  if (status == VyrStatus::kOk) {
    state.retryDeadline.reset();
    state.retryPause.reset();
  } else if (state.retryDeadline) {
    if (state.retryDeadline->expired()) {
      setFatalError(state, status);
      return;
    }
    state.retryPause = Timeout(timings_.retryPause);
  } else {
    state.retryDeadline =
        Timeout(steadyClockNowNs(), processConfiguration().writeRetryTimeout * 1000);
    state.retryPause.reset();
  }
  state.writeBackRunning = false;
  if (!state.holdsData() && state.asynchronousFlush) {
    state.asynchronousFlush = false;
    updateFlushToken(state);
  }
  markForAttention(state);
}

void WriteCache::Implementation::setFatalError(InodeWriteState& state, VyrStatus status) {
  state.fatalError = status;
  VYR_ASSERT(state.fatalError != VyrStatus::kOk);
  state.writeBackRunning = false;
  state.asynchronousFlush = false;
  updateFlushToken(state);
  if (state.recentWrites) {
    state.recentWrites->clear();
  }
  state.retryPause.reset();
  state.retryDeadline.reset();
  markForAttention(state);
  wakeWriters(state);
}

// ---------------------------------------------------------------------------
// WriteCache

WriteCache::WriteCache(MasterClient& masterClient, Timings timings)
    : pimpl_(std::make_unique<Implementation>(masterClient, std::move(timings))) {}

WriteCache::~WriteCache() { pimpl_.reset(); }

InodeWriteState* WriteCache::createWriteHandle(std::uint32_t inode, const std::string& path) {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->createWriteHandle(inode, path);
}

void WriteCache::releaseWriteHandle(InodeWriteState* handle) {
  VYR_ASSERT(pimpl_ != nullptr);
  pimpl_->releaseWriteHandle(handle);
}

std::uint64_t WriteCache::write(InodeWriteState* handle, std::uint64_t offset, std::uint64_t size,
                                const std::uint8_t* data, const Timeout& deadline) {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->write(*handle, offset, size, data, deadline);
}

bool WriteCache::flush(std::uint32_t inode, std::uint8_t mode) {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->flush(inode, mode);
}

bool WriteCache::writeBackAll(const Timeout& deadline) {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->writeBackAll(deadline);
}

bool WriteCache::flushForWriter(std::uint32_t inode, std::uint8_t mode) {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->flushForWriter(inode, mode);
}

void WriteCache::flushIfReadOverlaps(std::uint32_t inode, std::uint64_t offset,
                                     std::uint64_t size) {
  VYR_ASSERT(pimpl_ != nullptr);
  pimpl_->flushIfReadOverlaps(inode, offset, size);
}

void WriteCache::flushForTruncate(std::uint32_t inode, std::uint64_t newLength) {
  VYR_ASSERT(pimpl_ != nullptr);
  pimpl_->flushForTruncate(inode, newLength);
}

void WriteCache::disableMtimeUpdatesOnWriteback(std::uint32_t inode) {
  VYR_ASSERT(pimpl_ != nullptr);
  pimpl_->disableMtimeUpdatesOnWriteback(inode);
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> WriteCache::getFileLengthLowerBounds() {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->getFileLengthLowerBounds();
}

bool WriteCache::isInodeBusy(std::uint32_t inode) {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->isInodeBusy(inode);
}

bool WriteCache::readFromRecentWrites(std::uint32_t inode, std::uint64_t offset, std::uint64_t size,
                                      std::uint8_t* destination) {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->readFromRecentWrites(inode, offset, size, destination);
}

void WriteCache::shutdown() {
  VYR_ASSERT(pimpl_ != nullptr);
  pimpl_->shutdown();
}
