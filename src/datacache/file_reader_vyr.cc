/*
 * Serves file reads from a cache of prefetched blocks and, on a miss, from streams that fetch
 * stripes from the chunkservers. `read` goes block by block: `readChunkRange` finds or fetches the
 * block, `claimFromBlock` marks it as used, and the copy follows. `prefetchStep` fills the same
 * cache in the background. One mutex guards cache, streams, locations and prefetch window; it is
 * let go during master calls and stripe fetches, while `fetches_` and a stream's `fetching` flag
 * tell other threads what is under way. Whatever was looked up before such a call must be checked
 * again after it.
 */
#include "datacache/file_reader_vyr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/read_references.h"
#include "core/stats_registry.h"
#include "core/zero_block_buffer.h"
#include "datacache/format_duration_units.h"
#include "datacache/stripe_prefetch_service.h"
#include "master/master_client.h"

namespace {

Counter& counter(const char* name) { return StatsRegistry::instance().getCounter(name); }

// "FileReaderVyr.streams.created" and the "enqueued-requests" counters are
// the streams' own.
struct Statistics {
  Counter& created = counter("FileReaderVyr.created");
  Counter& streamsDropped = counter("FileReaderVyr.streams.dropped");
  Counter& metadataRequests = counter("FileReaderVyr.metadata-requests");
  Counter& stripesTotal = counter("FileReaderVyr.stripes.total");
  Counter& stripesFailed = counter("FileReaderVyr.stripes.failed");
  Counter& prefetchedTotal = counter("FileReaderVyr.stripes.prefetched.total");
  Counter& prefetchedCold = counter("FileReaderVyr.stripes.prefetched.cold");
  Counter& prefetchedWarm = counter("FileReaderVyr.stripes.prefetched.warm");
  Counter& prefetchedDraining = counter("FileReaderVyr.stripes.prefetched.draining");
  Counter& readSyncTotal = counter("FileReaderVyr.stripes.read-sync.total");
  Counter& readSyncCold = counter("FileReaderVyr.stripes.read-sync.cold");
  Counter& readSyncWarm = counter("FileReaderVyr.stripes.read-sync.warm");
  Counter& blocksFetched = counter("FileReaderVyr.blocks.fetched");
  Counter& blocksUnused = counter("FileReaderVyr.blocks.unused");
  Counter& blocksUsed = counter("FileReaderVyr.blocks.used");
  Counter& prefetchHit = counter("FileReaderVyr.blocks.prefetch-hit");
  Counter& prefetchMiss = counter("FileReaderVyr.blocks.prefetch-miss");
};

Statistics& stats() {
  static Statistics statistics;
  return statistics;
}

// Registered when the program starts, so they show before the first read.
[[maybe_unused]] Statistics& registeredAtStart = stats();

std::uint64_t ceilDiv(std::uint64_t value, std::uint64_t divisor) {
  return (value + divisor - 1) / divisor;
}

// [a, a + aSize) and [b, b + bSize) share a byte.
bool overlaps(std::uint64_t a, std::uint64_t aSize, std::uint64_t b, std::uint64_t bSize) {
  return aSize > 0 && bSize > 0 && a < b + bSize && b < a + aSize;
}

}  // namespace

FileReaderVyr::PrefetchedBlock::PrefetchedBlock(DataCacheBlock blockArg, std::int64_t receivedNs)
    : block(std::make_shared<const DataCacheBlock>(std::move(blockArg))), receivedNs_(receivedNs) {}

// Settles whether the block was worth fetching: one with no byte claimed counts as unused. The
// null check skips an entry whose block has been moved out, as `claimFromBlock` does.
FileReaderVyr::PrefetchedBlock::~PrefetchedBlock() {
  if (block != nullptr && block->buffer.isAllocated()) {
    (coverage.isEmpty() ? stats().blocksUnused : stats().blocksUsed).increment();
  }
}

// `masterClient` is dereferenced here for the chunk size, so it must not be null, unlike in the
// base class; `stripePrefetchService` may be null, and then nothing is queued.
FileReaderVyr::FileReaderVyr(std::string path, std::uint32_t inode, std::uint8_t mode,
                             MasterClient* masterClient,
                             StripePrefetchService* stripePrefetchService, Clock clock)
    : FileReader(std::move(path), inode, mode, masterClient),
      chunkSize_(masterClient->chunkSize()),
      stripePrefetchService_(stripePrefetchService),
      clock_(std::move(clock)),
      lastCleanup_(clock_()),
      chunkLocations_(kChunkLocationLifeUs, clock_),
      readWindow_(processConfiguration().readWindowMin) {
  stats().created.increment();
}

FileReaderVyr::~FileReaderVyr() {
  // The last owner is going: nothing else can hold the lock.
  for (FileReader::Stream& stream : streams_) {
    if (stream.stripeReader_ != nullptr) {
      stream.stripeReader_->cancel();
    }
  }
}

// Must be declared after the scope's `MutexLock`, so that it is destroyed first, while the mutex
// is still held. Unlocking before notifying spares the woken threads from running straight into a
// locked mutex.
FileReaderVyr::WakeAfterUnlock::~WakeAfterUnlock() {
  reader_.mutex_.assertHeld();
  if (std::exchange(reader_.wakePending_, false)) {
    // The scope's `MutexLock` finds the mutex let go and leaves it so.
    lock_.native().unlock();
    reader_.cv_.notify_all();
  }
}

FileReaderVyr::Unlocked::Unlocked(FileReaderVyr& reader) : reader_(reader) {
  // The flag is taken while the mutex is still held; read after the unlock, it could race with
  // another thread that uses it.
  const bool wake = std::exchange(reader.wakePending_, false);
  reader.mutex_.unlock();
  if (wake) {
    reader.cv_.notify_all();
  }
}

FileReaderVyr::Unlocked::~Unlocked() { reader_.mutex_.lock(); }

void FileReaderVyr::wakeNow() {
  if (std::exchange(wakePending_, false)) {
    cv_.notify_all();
  }
}

// Computes factor * (MiB/s)^exponent, clamps it and drops the fraction. For example, factor 2 and
// exponent 1 give 6 stripes at 3 MiB/s, if the configured bounds allow 6. The bounds are compared
// as doubles before the cast, since a value too large for 32 bits must not be converted.
std::uint32_t FileReaderVyr::readWindowFor(std::uint64_t throughput) {
  const Configuration& configuration = processConfiguration();
  const double value =
      configuration.readWindowFactor *
      std::pow(static_cast<double>(throughput) / 1048576.0, configuration.readWindowExponent);
  if (static_cast<double>(configuration.readWindowMin) >= value) {
    return configuration.readWindowMin;
  }
  if (value >= static_cast<double>(configuration.readWindowMax)) {
    return configuration.readWindowMax;
  }
  return static_cast<std::uint32_t>(value);
}

FileReadResult FileReaderVyr::read(std::uint64_t offset, std::uint64_t size,
                                   std::uint64_t readAhead, std::uint8_t* buffer,
                                   const Timeout& deadline) {
  const Configuration& configuration = processConfiguration();
  MutexLock lock(mutex_);
  const WakeAfterUnlock wakes(*this, lock);
  // A handle opened without buffering starts each read by emptying the cache and removing streams
  // that have stripes on the way. The wait has to come first: a running fetch would add its blocks
  // afterwards, and its stream must not be removed while another thread uses it.
  if (cachingDisabled_) {
    prefetchRequested_ = false;
    waitForPendingRequests(deadline, lock);
    discardAllBlocks();
    streams_.remove_if([](const FileReader::Stream& s) { return s.hasBlocksRequested(); });
  }

  if (prefetchDisabled_) {
    readAhead = 0;
  } else if (readAhead != 0) {
    readAhead = std::max(std::min(readAhead, configuration.prefetchMaxRequestSize),
                         configuration.prefetchMinRequestSize);
  }

  // Written so that no sum of offset and size can wrap.
  if (size > fileLength_ || offset > fileLength_ - size) {
    // A request that ends past the known length asks the master again, since the file may have
    // grown. With length 100, a read of 30 at 70 passes, but one at 80 comes here (80 > 70). After
    // `dropAll` has set the length to 0, the next read of more than 0 bytes does too.
    prefetchRequested_ = false;
    waitForPendingRequests(deadline, lock);
    const auto chunkIndex = static_cast<std::uint32_t>(offset / chunkSize_);
    ReadChunkAnswer answer = fetchChunkInfo(chunkIndex, lock);
    if (answer.fileLength < fileLength_) {
      dropAll();
    } else if (answer.fileLength > fileLength_) {
      // What was held for bytes past the old end is out of date. With lengths 100 and 150, [100,
      // 150) is dropped, and with it a cached block that straddles 100.
      dropRange(fileLength_, answer.fileLength - fileLength_);
    }
    fileLength_ = answer.fileLength;
    // Insertion keeps a present entry: the fresh location replaces it.
    chunkLocations_.erase(chunkIndex);
    chunkLocations_.insert(chunkIndex, std::move(answer.chunk));
  }

  if (offset >= fileLength_) {
    size = 0;
    readAhead = 0;
  } else {
    // Cuts the read to the file, then the read-ahead to what is left: with length 100, a read of
    // 30 at 90 with read-ahead 50 becomes 10 and 0. The subtraction cannot wrap, as `offset` is
    // below the length here.
    size = std::min(size, fileLength_ - offset);
    readAhead = std::min(readAhead, fileLength_ - offset - size);
  }

  requestHistory_.push_back(offset);
  while (requestHistory_.size() > configuration.readRequestsToRemember) {
    requestHistory_.pop_front();
  }

  recordThroughput(clock_(), size);
  readWindow_ = readWindowFor(throughput());

  const bool endOfFile = offset + size >= fileLength_;
  // While this is above 0, `maintain` and `prefetchStep` leave the clean-up alone.
  ++readsInProgress_;
  std::uint64_t bytesRead = 0;
  try {
    std::uint32_t attempt = 0;
    while (size > 0) {
      const auto chunkIndex = static_cast<std::uint32_t>(offset / chunkSize_);
      // For example, with 64 KiB blocks, a read of 100 KiB that starts 100 KiB into a large chunk,
      // with 100 KiB of read-ahead, needs blocks [1, 4) and may ask for [1, 5). This pass takes n
      // = 28 KiB from offset 36 KiB of block 1, and the next one starts on a block boundary.
      const std::uint64_t within = offset % chunkSize_;
      const auto firstBlock = static_cast<std::uint32_t>(within / kVyrBlockSize);
      const auto readEnd =
          static_cast<std::uint32_t>(ceilDiv(std::min(chunkSize_, within + size), kVyrBlockSize));
      const auto prefetchEnd = static_cast<std::uint32_t>(
          ceilDiv(std::min(chunkSize_, within + size + readAhead), kVyrBlockSize));
      const std::uint64_t offsetInBlock = offset % kVyrBlockSize;
      const std::uint64_t n = std::min(kVyrBlockSize - offsetInBlock, size);
      std::optional<std::string> unresponsive;
      // The block's data is copied with the lock let go, from a reference
      // that keeps it while another read of this reader, an invalidation or
      // the maintenance pass discards the block.
      std::shared_ptr<const DataCacheBlock> source;
      try {
        const Blocks::iterator block =
            readChunkRange(chunkIndex, firstBlock, readEnd, prefetchEnd, deadline, lock);
        source = claimFromBlock(block, offsetInBlock, n, buffer);
      } catch (const ChunkserversUnresponsiveException& e) {
        // Other exceptions end the read at once; this one is retried from the same offset until
        // the deadline. A fetch that failed in `readNextStripes` has dropped its stream and the
        // chunk's location, so the next pass asks the master where the chunk is now.
        if (deadline.expired()) {
          throw;
        }
        unresponsive = e.what();
      }
      if (!unresponsive && attempt == 0 && (source == nullptr || n == size)) {
        // A pass that met no failure and has nothing to copy (a block handed
        // over by reference, or zeros) goes on under the lock: letting it go
        // and taking it again for every block would hand it to the threads
        // waiting for it block by block, each woken in turn. The last pass
        // copies under the lock too: a small read (a random 4 KiB) would
        // otherwise let it go and take it again for the copy alone.
        if (source != nullptr) {
          std::memcpy(buffer, source->buffer.data() + offsetInBlock, n);
        }
        offset += n;
        size -= n;
        buffer += n;
        bytesRead += n;
        continue;
      }
      // The rest of the pass runs unlocked and lets them in.
      const Unlocked betweenPasses(*this);
      if (source != nullptr) {
        std::memcpy(buffer, source->buffer.data() + offsetInBlock, n);
        // Without this the reference would go after `betweenPasses` has taken the lock again, and
        // a last reference would free the block with the lock held.
        source.reset();
      }
      if (unresponsive) {
        ++attempt;
        getLogger().log(kWarning) << "Could not read data from " << path_ << " at offset " << offset
                                  << " (attempt " << attempt << "; will retry): " << *unresponsive;
        continue;
      }
      if (attempt != 0) {
        getLogger().log(kInfo) << "Recovered from errors when reading " << path_ << " at offset "
                               << offset;
        attempt = 0;
      }
      offset += n;
      size -= n;
      buffer += n;
      bytesRead += n;
    }
  } catch (...) {
    --readsInProgress_;
    throw;
  }
  --readsInProgress_;
  // Reads side by side leave the clean-up to the one that ends last.
  if (clock_() - lastCleanup_ > kReadCleanupIntervalNs && readsInProgress_ == 0) {
    prefetchRequested_ = false;
    waitForPendingRequests(deadline, lock);
    cleanup();
  }

  // Room for two of the largest read-aheads: with 64 KiB blocks and a maximum of 1 MiB that is 32
  // blocks, unless `kMinCachedBlocks` is more. The least recently used blocks, at the front of
  // `blockLru_`, go first.
  const std::uint64_t cacheLimit =
      std::max(kMinCachedBlocks, ceilDiv(2 * configuration.prefetchMaxRequestSize, kVyrBlockSize));
  while (prefetchedBlocks_.size() > cacheLimit) {
    discardBlock(prefetchedBlocks_.find(blockLru_.front()));
  }

  if (!prefetchDisabled_) {
    prefetchOffsetBegin_ = offset;
    prefetchOffsetEnd_ = offset + readAhead;
    prefetchRequested_ = true;
    // Random reads leave a window that a step would give up on at once: a
    // worker woken for it would only take this reader's lock from the next
    // read.
    if (hasPrefetchWork()) {
      enqueueForPrefetch();
    }
  }
  return {bytesRead, endOfFile};
}

bool FileReaderVyr::hasPrefetchWork() const {
  // A fetch that runs with the lock let go owns its stream, and the read or
  // step that runs it asks again when it ends: random reads side by side
  // wake no worker for each other's fetches.
  if (std::any_of(streams_.begin(), streams_.end(), [](const FileReader::Stream& s) {
        // The flag is tested first: a fetching stream's stripe reader is in use by another thread
        // without the lock and must not be asked.
        return !s.fetching && s.hasBlocksRequested();
      })) {
    return true;
  }
  const std::uint64_t end = std::min(prefetchOffsetEnd_, fileLength_);
  const std::optional<BlockKey> first = firstUncachedBlock(prefetchOffsetBegin_, end);
  return first && first->second < prefetchRangeEnd(first->first, first->second, end);
}

// Walks from the block that holds `begin`, across chunk ends, and gives none when the cached run
// reaches `end`. The block found may start before `begin`: with 64 KiB blocks, `begin` at 100 KiB
// can give block 1, which starts at 64 KiB.
std::optional<FileReaderVyr::BlockKey> FileReaderVyr::firstUncachedBlock(std::uint64_t begin,
                                                                         std::uint64_t end) const {
  if (begin >= end) {
    return std::nullopt;
  }
  const auto blocksInChunk = static_cast<std::uint32_t>(chunkSize_ / kVyrBlockSize);
  auto chunkIndex = static_cast<std::uint32_t>(begin / chunkSize_);
  auto blockIndex = static_cast<std::uint32_t>((begin % chunkSize_) / kVyrBlockSize);
  while (prefetchedBlocks_.contains({chunkIndex, blockIndex})) {
    if (++blockIndex == blocksInChunk) {
      blockIndex = 0;
      ++chunkIndex;
    }
    if (blockFileOffset(chunkIndex, blockIndex) >= end) {
      return std::nullopt;
    }
  }
  return BlockKey{chunkIndex, blockIndex};
}

// Returns `blockIndex` itself when nothing is to be requested. For example, with 64 KiB blocks and
// a window that ends 300 KiB into the chunk, the limit is block 5; from block 2 with block 4
// cached it falls to 4, and to 3 if a remembered read began at 192 KiB.
std::uint32_t FileReaderVyr::prefetchRangeEnd(std::uint32_t chunkIndex, std::uint32_t blockIndex,
                                              std::uint64_t end) const {
  const std::uint64_t chunkBegin = std::uint64_t{chunkIndex} * chunkSize_;
  const std::uint64_t windowEndInChunk =
      end <= chunkBegin ? 0 : std::min(end - chunkBegin, chunkSize_);
  const auto windowEnd = static_cast<std::uint32_t>(ceilDiv(windowEndInChunk, kVyrBlockSize));
  if (blockIndex >= windowEnd) {
    return blockIndex;
  }
  const std::uint32_t firstCached = findFirstAlreadyFetchedBlock(chunkIndex, blockIndex, windowEnd);
  return limitByRememberedRequests(chunkIndex, blockIndex, firstCached);
}

void FileReaderVyr::enqueueForPrefetch() {
  if (stripePrefetchService_ != nullptr) {
    stripePrefetchService_->enqueue(shared_from_this());
  }
}

void FileReaderVyr::prefetch(std::uint64_t offset, std::uint64_t size) {
  MutexLock lock(mutex_);
  if (prefetchDisabled_ || size == 0) {
    return;
  }
  const Configuration& configuration = processConfiguration();
  prefetchOffsetBegin_ = offset;
  prefetchOffsetEnd_ = offset + std::max(std::min(size, configuration.prefetchMaxRequestSize),
                                         configuration.prefetchMinRequestSize);
  prefetchRequested_ = true;
  enqueueForPrefetch();
}

void FileReaderVyr::cancelPrefetch() {
  MutexLock lock(mutex_);
  prefetchRequested_ = false;
}

// One step picks an outstanding stream or the window's first missing block, requests stripes,
// reads one stripe into the cache and moves the window on. It returns false when it found nothing
// to fetch.
bool FileReaderVyr::prefetchStep(std::uint64_t timeoutUs) {
  MutexLock lock(mutex_);
  const WakeAfterUnlock wakes(*this, lock);
  VYR_ASSERT(prefetchOffsetBegin_ <= prefetchOffsetEnd_);
  if (prefetchDisabled_ || !prefetchRequested_) {
    return false;
  }
  waitForPendingRequests(Timeout(std::chrono::microseconds(timeoutUs)), lock);

  if (prefetchOffsetBegin_ >= fileLength_) {
    prefetchOffsetBegin_ = fileLength_;
    prefetchOffsetEnd_ = fileLength_;
  } else {
    prefetchOffsetEnd_ = std::min(prefetchOffsetEnd_, fileLength_);
  }

  // A stream with stripes outstanding is served first, so that what was
  // requested gets consumed.
  auto stream = std::find_if(streams_.begin(), streams_.end(),
                             [](const FileReader::Stream& s) { return s.hasBlocksRequested(); });
  std::uint32_t chunkIndex;
  std::uint32_t blockIndex;
  if (stream != streams_.end()) {
    chunkIndex = stream->chunkIndex;
    blockIndex = stream->requestedBlockRange().first;
  } else {
    // The window starts again at its first block that is not cached.
    const std::optional<BlockKey> first =
        firstUncachedBlock(prefetchOffsetBegin_, prefetchOffsetEnd_);
    if (!first) {
      prefetchOffsetBegin_ = prefetchOffsetEnd_;
      return false;
    }
    std::tie(chunkIndex, blockIndex) = *first;
    prefetchOffsetBegin_ = std::max(prefetchOffsetBegin_, blockFileOffset(chunkIndex, blockIndex));
    stream = chooseStream(chunkIndex, blockIndex, lock);
    // `chooseStream` may have let the lock go to ask the master, and a read or `cancelPrefetch`
    // may have withdrawn the request meanwhile. Holes need no prefetching, as their zeros are made
    // at read time.
    if (!prefetchRequested_ || stream->chunkId == kEmptyChunkId) {
      return false;
    }
  }

  // Taken before `requestBlocks`, after which a cold stream has stripes outstanding too.
  const bool warm = stream->hasBlocksRequested();
  bool insideWindow = false;
  const std::uint64_t chunkBegin = std::uint64_t{chunkIndex} * chunkSize_;
  // A stream whose next block lies outside the window is not extended: what it has outstanding is
  // read out and counted as draining.
  if (overlaps(blockFileOffset(chunkIndex, blockIndex), kVyrBlockSize, prefetchOffsetBegin_,
               prefetchOffsetEnd_ - prefetchOffsetBegin_)) {
    const std::uint32_t requestEnd = prefetchRangeEnd(chunkIndex, blockIndex, prefetchOffsetEnd_);
    if (blockIndex < requestEnd) {
      stream->requestBlocks(blockIndex, requestEnd, readWindow_);
    }
    insideWindow = true;
  }
  if (!stream->hasBlocksRequested()) {
    return false;
  }

  stats().prefetchedTotal.increment();
  (!insideWindow ? stats().prefetchedDraining
   : warm        ? stats().prefetchedWarm
                 : stats().prefetchedCold)
      .increment();
  Stripe stripe = readNextStripe(stream, Timeout(std::chrono::microseconds(timeoutUs)), lock);

  if (!stripe.empty()) {
    const std::uint64_t blocks = stripe.size();
    // Rounds down to the stripe's first block: with 3 blocks and first index 7, 7 / 3 * 3 = 6, so
    // the stripe covers blocks [6, 9), cut at the chunk's end. If that overlaps the window, the
    // window then starts at block 9, or at its own end if that comes first.
    const std::uint64_t stripeBegin =
        chunkBegin + (stripe.firstBlockIndex() / blocks) * blocks * kVyrBlockSize;
    const std::uint64_t stripeEnd =
        std::min(chunkBegin + chunkSize_, stripeBegin + blocks * kVyrBlockSize);
    if (overlaps(stripeBegin, stripeEnd - stripeBegin, prefetchOffsetBegin_,
                 prefetchOffsetEnd_ - prefetchOffsetBegin_)) {
      prefetchOffsetBegin_ = std::min(stripeEnd, prefetchOffsetEnd_);
    }
  }
  insertStripe(stripe);

  if (fetches_ == 0 && readsInProgress_ == 0 &&
      clock_() - lastCleanup_ > kMaintainCleanupIntervalNs) {
    cleanup();
  }
  return true;
}

// Meant for a reader that has not read yet, as the asserts demand. It learns the length and the
// first chunk's location, opens a stream and sends its first requests; no block enters the cache
// here. For an empty file or a hole it stops after the location.
void FileReaderVyr::connectAhead(std::uint64_t connectTimeoutUs) {
  MutexLock lock(mutex_);
  const WakeAfterUnlock wakes(*this, lock);
  VYR_ASSERT(prefetchedBlocks_.empty());
  VYR_ASSERT(streams_.empty());
  waitForPendingRequests(Timeout(std::chrono::microseconds(connectTimeoutUs)), lock);
  ReadChunkAnswer answer = fetchChunkInfo(0, lock);
  fileLength_ = answer.fileLength;
  const ChunkLocationInfo& location = chunkLocations_.insert(0, std::move(answer.chunk));
  if (fileLength_ == 0 || location.chunkId == kEmptyChunkId) {
    return;
  }
  FileReader::Stream& stream = streams_.emplace_back(0, location);
  const std::uint64_t firstChunkBytes = std::min(fileLength_, chunkSize_);
  stream.requestBlocks(0, static_cast<std::uint32_t>(ceilDiv(firstChunkBytes, kVyrBlockSize)),
                       readWindow_);
  // The reader is not shared yet: nobody waits on its lock meanwhile.
  stream.stripeReader_->prefetch(Timeout(std::chrono::microseconds(connectTimeoutUs)));
}

// Returns the block to copy from, or null when the range is already provided for; the end iterator
// stands for a hole. The caller may copy after letting the lock go, because the returned reference
// keeps the block alive even when its cache entry is gone.
std::shared_ptr<const DataCacheBlock> FileReaderVyr::claimFromBlock(Blocks::iterator cached,
                                                                    std::uint64_t offsetInBlock,
                                                                    std::uint64_t size,
                                                                    std::uint8_t* buffer) {
  // A whole block goes to a caller that takes blocks by reference without a
  // copy: a hole as the process's block of zeros, a cached block by handing
  // it over, since reading it whole is its last use here.
  ReadReferences* references = ReadReferences::over(buffer, size);
  const bool wholeBlock = offsetInBlock == 0 && size == kVyrBlockSize;
  if (cached == prefetchedBlocks_.end()) {
    if (references != nullptr && wholeBlock) {
      references->take(buffer, kZeroBlockBuffer.data(), size, nullptr);
      return nullptr;
    }
    if (references != nullptr) {
      references->overwrite(buffer, size);
    }
    std::memset(buffer, 0, size);
    return nullptr;
  }
  VYR_ASSERT(offsetInBlock + size <= kVyrBlockSize);
  PrefetchedBlock* block = &cached->second;
  if (references != nullptr && wholeBlock) {
    // Taken out, the block is not counted again when it leaves the cache.
    std::shared_ptr<const DataCacheBlock> owner = std::move(block->block);
    references->take(buffer, owner->buffer.data(), size, owner);
    stats().blocksUsed.increment();
    discardBlock(cached);
    return nullptr;
  }
  if (references != nullptr) {
    references->overwrite(buffer, size);
  }
  std::shared_ptr<const DataCacheBlock> source = block->block;
  // A block read in parts stays cached until the parts cover it: four 16 KiB reads of a 64 KiB
  // block, side by side, drop it at the fourth. Bytes count as read once claimed, before they are
  // copied.
  block->coverage.add(offsetInBlock, size);
  if (block->coverage.isFull()) {
    discardBlock(cached);
  }
  return source;
}

// Returns the block's cache entry, or the end iterator for a hole. The caller must claim the entry
// before it lets the lock go, since another thread may discard it then.
FileReaderVyr::Blocks::iterator FileReaderVyr::readChunkRange(
    std::uint32_t chunkIndex, std::uint32_t blockIndex, std::uint32_t readBlockRangeEnd,
    std::uint32_t prefetchBlockRangeEnd, const Timeout& deadline, MutexLock& lock) {
  VYR_ASSERT(blockIndex < readBlockRangeEnd);
  VYR_ASSERT(readBlockRangeEnd <= prefetchBlockRangeEnd);
  const BlockKey key{chunkIndex, blockIndex};
  auto cached = prefetchedBlocks_.find(key);
  if (cached != prefetchedBlocks_.end()) {
    stats().prefetchHit.increment();
    return cached;
  }
  stats().prefetchMiss.increment();
  // A fetch of another thread may be delivering the block right now, or
  // asking the master for the chunk, which would be asked twice and read
  // through two streams; fetches of other blocks go on beside this one.
  prefetchRequested_ = false;
  // Each wake-up looks in the cache first. If the other fetch failed, the loop ends without the
  // block and this thread fetches it itself.
  while (blockBeingFetched(chunkIndex, blockIndex) || locationBeingFetched(chunkIndex)) {
    waitForAFetch(deadline, lock);
    cached = prefetchedBlocks_.find(key);
    if (cached != prefetchedBlocks_.end()) {
      return cached;
    }
  }

  const Streams::iterator streamToUse = chooseStream(chunkIndex, blockIndex, lock);
  // Asking the master for the chunk let the lock go: another read may have
  // brought the block meanwhile.
  cached = prefetchedBlocks_.find(key);
  if (cached != prefetchedBlocks_.end()) {
    return cached;
  }
  // Keeps the list in order of use, most recent first; splicing leaves the iterator valid.
  streams_.splice(streams_.begin(), streams_, streamToUse);
  // A limit of 0 is refused at start-up; the chosen stream always stays, and
  // so do those that other threads fetch with.
  const std::size_t maxStreams =
      std::max<std::uint32_t>(1, processConfiguration().maxStreamsPerDescriptor);
  // Goes from the least recently used end and stops before the front, the chosen stream. With a
  // limit of 2 and streams A (chosen), B (fetching), C and D, it drops D and C. If C and D were
  // fetching too, all four would stay, above the limit.
  for (auto it = std::prev(streams_.end());
       streams_.size() > maxStreams && it != streams_.begin();) {
    const auto before = std::prev(it);
    if (!it->fetching) {
      dropStream(it);
      stats().streamsDropped.increment();
    }
    it = before;
  }
  if (streamToUse->chunkId == kEmptyChunkId) {
    return prefetchedBlocks_.end();
  }

  // While another stream of this reader is active, this read asks for no more than its own blocks.
  const bool otherStreamBusy =
      std::any_of(streams_.begin(), streams_.end(), [&](const FileReader::Stream& s) {
        return &s != &*streamToUse && (s.fetching || s.hasBlocksRequested());
      });
  // The remembered requests only widen what is asked for beyond the read.
  const std::uint32_t requestEnd =
      otherStreamBusy
          ? readBlockRangeEnd
          : limitByRememberedRequests(chunkIndex, readBlockRangeEnd, prefetchBlockRangeEnd);
  // Say the read needs blocks [2, 5), the read-ahead reaches 12, a remembered read began at the
  // start of block 9, block 4 is cached and no other stream is busy: `requestEnd` is 9 and the
  // range ends at 4, as does `neededEnd`. Block 2 itself was just found missing, so the range is
  // not empty.
  prefetchBlockRangeEnd = findFirstAlreadyFetchedBlock(chunkIndex, blockIndex, requestEnd);
  VYR_ASSERT(blockIndex < prefetchBlockRangeEnd);
  // The blocks the read itself needs, up to the first one cached; the
  // stripes beyond are only requested.
  const std::uint32_t neededEnd = std::min(prefetchBlockRangeEnd, readBlockRangeEnd);

  // A failed fetch leaves this loop by exception, after its stream has been erased, so
  // `streamToUse` is not used again.
  for (;;) {
    stats().readSyncTotal.increment();
    (streamToUse->hasBlocksRequested() ? stats().readSyncWarm : stats().readSyncCold).increment();
    streamToUse->requestBlocks(blockIndex, prefetchBlockRangeEnd, readWindow_);
    VYR_ASSERT(streamToUse->hasBlockRequested(blockIndex));
    // Every block the read needs from here comes in one fetch: a read of
    // another thread waiting for some of them wakes once, not once a block.
    std::vector<Stripe> stripes =
        readNextStripes(streamToUse, neededEnd, prefetchBlockRangeEnd, deadline, lock);
    // The first stripe usually brings the block; else another thread may
    // have while the lock was let go.
    cached = prefetchedBlocks_.end();
    for (Stripe& stripe : stripes) {
      const auto entry = insertStripe(stripe, key);
      if (entry != prefetchedBlocks_.end()) {
        cached = entry;
      }
    }
    if (cached == prefetchedBlocks_.end()) {
      cached = prefetchedBlocks_.find(key);
    }
    if (cached != prefetchedBlocks_.end()) {
      return cached;
    }
  }
}

// Picks a stream of this chunk that is a hole or already has the block requested, else an idle one
// of this chunk, else a new one at the back. A stream with other blocks outstanding is passed
// over, since `requestBlocks` asserts that the block lies in its range. This may let the lock go,
// so callers must look at shared state again.
FileReaderVyr::Streams::iterator FileReaderVyr::chooseStream(std::uint32_t chunkIndex,
                                                             std::uint32_t blockIndex,
                                                             MutexLock& lock) {
  Streams::iterator remembered = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->chunkIndex != chunkIndex || it->fetching) {
      continue;
    }
    if (it->chunkId == kEmptyChunkId || it->hasBlockRequested(blockIndex)) {
      return it;
    }
    if (!it->hasBlocksRequested()) {
      remembered = it;  // the last one met: the least recently used
    }
  }
  if (remembered != streams_.end()) {
    return remembered;
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->chunkIndex != chunkIndex && !it->fetching && !it->hasBlocksRequested()) {
      it = dropStream(it);
    } else {
      ++it;
    }
  }
  // Another thread's failed fetch may erase the location while this one asks
  // the master: the stream is built from the answer itself.
  std::optional<ChunkLocationInfo> location;
  if (chunkLocations_.contains(chunkIndex)) {
    location = chunkLocations_.at(chunkIndex);
  } else {
    location = fetchChunkInfo(chunkIndex, lock).chunk;
    chunkLocations_.insert(chunkIndex, *location);
  }
  try {
    streams_.emplace_back(chunkIndex, *location);
  } catch (...) {
    // A location that no stripe reader can use is asked for again next
    // time, not kept until it ages out.
    chunkLocations_.erase(chunkIndex);
    throw;
  }
  return std::prev(streams_.end());
}

// Asks the master with the lock let go. The call is announced first in `fetches_` and
// `locationFetches_`, so that other threads can wait for it. An exception is held in `failure`
// until the lock is back and both records are undone; otherwise waiters would wait for a call that
// has already ended.
ReadChunkAnswer FileReaderVyr::fetchChunkInfo(std::uint32_t chunkIndex, MutexLock& /*lock*/) {
  ++fetches_;
  locationFetches_.push_back(chunkIndex);
  std::optional<ReadChunkAnswer> answer;
  std::exception_ptr failure;
  {
    const Unlocked unlocked(*this);
    stats().metadataRequests.increment();
    try {
      answer = masterClient_->readChunk(inode_, chunkIndex);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  --fetches_;
  locationFetches_.erase(std::find(locationFetches_.begin(), locationFetches_.end(), chunkIndex));
  fetchEnded();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*answer);
}

Stripe FileReaderVyr::readNextStripe(Streams::iterator streamIt, const Timeout& deadline,
                                     MutexLock& lock) {
  // A range end of 0 makes the loop in `readNextStripes` run once and request nothing new, so the
  // result holds exactly one stripe.
  return std::move(readNextStripes(streamIt, 0, 0, deadline, lock).front());
}

// Reads at least one stripe and goes on until the stream has passed `blockRangeEnd`. With stripes
// of 2 blocks, [4, 6) outstanding and a range end of 8, it returns the stripes that start at
// blocks 4 and 6. When one read fails, the stripes read before it in this call are lost as well.
std::vector<Stripe> FileReaderVyr::readNextStripes(Streams::iterator streamIt,
                                                   std::uint32_t blockRangeEnd,
                                                   std::uint32_t requestEnd,
                                                   const Timeout& deadline, MutexLock& /*lock*/) {
  VYR_ASSERT(streamIt->hasBlocksRequested());
  VYR_ASSERT(!streamIt->fetching);
  const auto [requestedBegin, requestedEnd] = streamIt->requestedBlockRange();
  // Copied now, as `readWindow_` may change once the lock is let go.
  const std::uint32_t window = readWindow_;
  streamIt->fetching = true;
  // Announces the blocks up to `blockRangeEnd` even if they are not requested yet, so that a read
  // that wants one waits for it rather than opening a second stream.
  streamIt->fetchingBlocks = {requestedBegin, std::max(requestedEnd, blockRangeEnd)};
  ++fetches_;
  try {
    std::vector<Stripe> stripes;
    {
      const Unlocked unlocked(*this);
      VYR_ASSERT(streamIt->stripeReader_ != nullptr);
      do {
        const std::uint32_t next = streamIt->requestedBlockRange().first;
        if (next < blockRangeEnd) {
          // Tops up before each stripe is read, so that later ones are on the way while this one
          // is awaited.
          streamIt->requestBlocks(next, std::max(blockRangeEnd, requestEnd), window);
        }
        stats().stripesTotal.increment();
        Stripe& stripe = stripes.emplace_back(streamIt->stripeReader_->readStripe(deadline));
        for (DataCacheBlock& block : stripe.blocks()) {
          block.chunkIndex = streamIt->chunkIndex;
        }
      } while (streamIt->requestedBlockRange().first < blockRangeEnd);
    }
    streamIt->fetching = false;
    --fetches_;
    fetchEnded();
    return stripes;
  } catch (...) {
    streamIt->fetching = false;
    --fetches_;
    fetchEnded();
    // The index is read from the stream, so the location has to go before the stream does. With
    // both gone, the next attempt asks the master and connects anew.
    chunkLocations_.erase(streamIt->chunkIndex);
    streams_.erase(streamIt);
    prefetchRequested_ = false;
    stats().stripesFailed.increment();
    throw;
  }
}

void FileReaderVyr::waitForPendingRequests(const Timeout& deadline, MutexLock& lock) {
  VYR_ASSERT(lock.native().owns_lock());
  while (fetches_ > 0) {
    waitForAFetch(deadline, lock);
  }
}

// Returns after any wake-up, even a spurious one or the end of an unrelated fetch, so callers test
// their condition in a loop. Running out of time throws only while a fetch is still running; if
// the last one ended at that moment, the caller goes on.
void FileReaderVyr::waitForAFetch(const Timeout& deadline, MutexLock& lock) {
  VYR_ASSERT(lock.native().owns_lock());
  // Those owed a wake-up by this thread get it before it sleeps itself.
  wakeNow();
  const std::int64_t waitNs = deadline.remainingNs();
  if (cv_.wait_for(lock.native(), std::chrono::nanoseconds(waitNs)) == std::cv_status::timeout &&
      fetches_ > 0) {
    throw TimeoutException("timeout while waiting for read/prefetch to complete (" +
                           formatDurationUnits(waitNs, false) + ")");
  }
}

bool FileReaderVyr::blockBeingFetched(std::uint32_t chunkIndex, std::uint32_t blockIndex) const {
  return std::any_of(streams_.begin(), streams_.end(), [&](const FileReader::Stream& s) {
    return s.fetching && s.chunkIndex == chunkIndex && s.fetchingBlocks.first <= blockIndex &&
           blockIndex < s.fetchingBlocks.second;
  });
}

bool FileReaderVyr::locationBeingFetched(std::uint32_t chunkIndex) const {
  return std::find(locationFetches_.begin(), locationFetches_.end(), chunkIndex) !=
         locationFetches_.end();
}

// Relies on the map's order by chunk, then block. With (0, 3), (0, 7) and (1, 0) cached, chunk 0
// and [4, 10) give 7, while [8, 10) meets (1, 0), which is another chunk, and gives 10.
std::uint32_t FileReaderVyr::findFirstAlreadyFetchedBlock(std::uint32_t chunkIndex,
                                                          std::uint32_t blockRangeBegin,
                                                          std::uint32_t blockRangeEnd) const {
  VYR_ASSERT(blockRangeBegin <= blockRangeEnd);
  auto firstAlreadyFetchedBlock = prefetchedBlocks_.lower_bound({chunkIndex, blockRangeBegin});
  if (firstAlreadyFetchedBlock == prefetchedBlocks_.end() ||
      firstAlreadyFetchedBlock->first.first != chunkIndex) {
    return blockRangeEnd;
  }
  VYR_ASSERT(firstAlreadyFetchedBlock->first.second >= blockRangeBegin);
  return std::min(firstAlreadyFetchedBlock->first.second, blockRangeEnd);
}

// Ends the range at the lowest block in it where a remembered read began, with the offset rounded
// up to a whole block. With 64 KiB blocks and reads at 300 KiB and 130 KiB, [1, 8) is cut to 5 and
// then to 3. A read at the range's first block makes it empty.
std::uint32_t FileReaderVyr::limitByRememberedRequests(std::uint32_t chunkIndex,
                                                       std::uint32_t blockRangeBegin,
                                                       std::uint32_t blockRangeEnd) const {
  for (const std::uint64_t offset : requestHistory_) {
    if (offset / chunkSize_ != chunkIndex) {
      continue;
    }
    const auto block = static_cast<std::uint32_t>(ceilDiv(offset % chunkSize_, kVyrBlockSize));
    if (blockRangeBegin <= block && block < blockRangeEnd) {
      blockRangeEnd = block;
    }
  }
  return blockRangeEnd;
}

// Leaves `key` at the back of `blockLru_` whether it is new or present, so each cached block keeps
// exactly one place in the list.
FileReaderVyr::Blocks::iterator FileReaderVyr::insertPrefetchedBlock(const BlockKey& key,
                                                                     PrefetchedBlock block) {
  auto [entry, inserted] = prefetchedBlocks_.try_emplace(key, std::move(block));
  if (inserted) {
    entry->second.lruPosition = blockLru_.insert(blockLru_.end(), key);
  } else {
    // `block` is discarded unused when it goes; the present one stays and
    // keeps its age.
    blockLru_.splice(blockLru_.end(), blockLru_, entry->second.lruPosition);
  }
  return entry;
}

FileReaderVyr::Blocks::iterator FileReaderVyr::insertStripe(Stripe& stripe,
                                                            std::optional<BlockKey> wanted) {
  const std::int64_t now = clock_();
  auto found = prefetchedBlocks_.end();
  for (DataCacheBlock& block : stripe.blocks()) {
    stats().blocksFetched.increment();
    const BlockKey key{block.chunkIndex, block.blockIndex};
    const auto entry = insertPrefetchedBlock(key, PrefetchedBlock(std::move(block), now));
    if (key == wanted) {
      found = entry;
    }
  }
  return found;
}

void FileReaderVyr::discardBlock(Blocks::iterator block) {
  // The list entry goes first, since its position is stored in the map entry.
  blockLru_.erase(block->second.lruPosition);
  prefetchedBlocks_.erase(block);
}

void FileReaderVyr::discardAllBlocks() {
  prefetchedBlocks_.clear();
  blockLru_.clear();
}

// Returns the next stream, so that loops can drop as they go. The stream must not be fetching:
// another thread would be using its stripe reader.
FileReaderVyr::Streams::iterator FileReaderVyr::dropStream(Streams::iterator stream) {
  if (stream->stripeReader_ != nullptr) {
    stream->stripeReader_->cancel();
  }
  return streams_.erase(stream);
}

void FileReaderVyr::dropAll() {
  while (!streams_.empty()) {
    dropStream(streams_.begin());
  }
  discardAllBlocks();
  prefetchOffsetBegin_ = 0;
  prefetchOffsetEnd_ = 0;
  chunkLocations_.clear();
  fileLength_ = 0;
}

void FileReaderVyr::dropRange(std::uint64_t offset, std::uint64_t size) {
  if (size > 0) {
    for (auto block = prefetchedBlocks_.begin(); block != prefetchedBlocks_.end();) {
      const auto next = std::next(block);
      if (overlaps(blockFileOffset(block->first.first, block->first.second), kVyrBlockSize, offset,
                   size)) {
        discardBlock(block);
      }
      block = next;
    }
    for (auto stream = streams_.begin(); stream != streams_.end();) {
      bool overlapping;
      // A hole has no requested range, so its whole chunk is compared. A stream of a real chunk
      // with nothing outstanding has size 0, overlaps nothing and stays.
      if (stream->chunkId == kEmptyChunkId) {
        overlapping =
            overlaps(std::uint64_t{stream->chunkIndex} * chunkSize_, chunkSize_, offset, size);
      } else {
        const auto [begin, end] = stream->requestedBlockRange();
        overlapping = overlaps(blockFileOffset(stream->chunkIndex, begin),
                               std::uint64_t{end - begin} * kVyrBlockSize, offset, size);
      }
      stream = overlapping ? dropStream(stream) : std::next(stream);
    }
    if (overlaps(prefetchOffsetBegin_, prefetchOffsetEnd_ - prefetchOffsetBegin_, offset, size)) {
      prefetchRequested_ = false;
    }
  }
  // Locations of real chunks stay, but a hole may have been filled by now, and its old answer
  // would go on reading as zeros. The end is rounded up: with 64 MiB chunks, 10 MiB at 60 MiB
  // covers chunks 0 and 1.
  const std::uint64_t firstChunk = offset / chunkSize_;
  const std::uint64_t chunkEnd = ceilDiv(offset + size, chunkSize_);
  chunkLocations_.eraseIf([&](std::uint32_t chunkIndex, const ChunkLocationInfo& location) {
    return location.chunkId == kEmptyChunkId && chunkIndex >= firstChunk && chunkIndex < chunkEnd;
  });
}

void FileReaderVyr::cleanup() {
  const std::int64_t now = clock_();
  lastCleanup_ = now;
  {
    MutexLock trackerLock(trackerMutex_);
    tracker_.expire(now);
    // Asks the tracker directly, as `throughput()` would lock `trackerMutex_` a second time. With
    // nothing read lately, the window falls back to its minimum.
    if (tracker_.getThroughput() == 0) {
      readWindow_ = processConfiguration().readWindowMin;
    }
  }
  while (!blockLru_.empty()) {
    const auto block = prefetchedBlocks_.find(blockLru_.front());
    // Stops at the first unexpired block in order of use; an expired one behind it waits for a
    // later clean-up or for the cache limit.
    if (!block->second.expired(now)) {
      break;
    }
    discardBlock(block);
  }
  for (auto stream = streams_.begin(); stream != streams_.end();) {
    const StripeReader* reader = stream->stripeReader_.get();
    // Streams with stripes outstanding get three seconds and the others one; holes have no stripe
    // reader and are left alone.
    const bool idle = reader != nullptr && !stream->fetching &&
                      (stream->hasBlocksRequested() ? reader->hasReaderIdleOver3s()
                                                    : reader->hasReaderIdleOver1s());
    stream = idle ? dropStream(stream) : std::next(stream);
  }
  if (!requestHistory_.empty()) {
    // One request is forgotten per clean-up, so that old read positions stop cutting the
    // read-ahead in time.
    requestHistory_.pop_front();
  }
  chunkLocations_.expire();
}

void FileReaderVyr::invalidate() {
  MutexLock lock(mutex_);
  // On a timeout this throws before anything is dropped. Once it returns, no thread is fetching,
  // so `dropAll` removes no stream in use.
  waitForPendingRequests(Timeout(std::chrono::microseconds(processConfiguration().requestTimeout)),
                         lock);
  dropAll();
}

void FileReaderVyr::invalidateRange(std::uint64_t offset, std::uint64_t size) {
  if (offset >= kOffsetLimit) {
    return;
  }
  MutexLock lock(mutex_);
  waitForPendingRequests(Timeout(std::chrono::microseconds(processConfiguration().requestTimeout)),
                         lock);
  // The cap keeps `offset + size` in `dropRange` bounded even when the caller passes the largest
  // possible size to mean the rest of the file.
  dropRange(offset, std::min(size, kOffsetLimit));
}

void FileReaderVyr::maintain() {
  // A busy reader is skipped rather than waited for, so one long read does not hold up the
  // maintenance of the others.
  if (!mutex_.try_lock()) {
    return;
  }
  MutexLock lock(mutex_, std::adopt_lock);
  if (fetches_ == 0 && readsInProgress_ == 0 &&
      clock_() - lastCleanup_ > kMaintainCleanupIntervalNs) {
    cleanup();
  }
}

FileReaderStatus FileReaderVyr::getStatus() {
  MutexLock lock(mutex_);
  FileReaderStatus status;
  status.kind = FileReaderStatus::kChunkserverHeld;
  status.throughput = throughput();
  status.readWindow = readWindow_;
  status.cachingEnabled = !cachingDisabled_;
  status.prefetchEnabled = !prefetchDisabled_;
  status.fileLength = fileLength_;
  status.streamCount = streams_.size();
  status.readyBlocks = prefetchedBlocks_.size();
  status.sinceCleanup = clock_() - lastCleanup_;
  status.prefetchOffset = prefetchOffsetBegin_;
  status.prefetchSize = prefetchOffsetEnd_ - prefetchOffsetBegin_;
  // During a fetch the fetching thread moves its stream's range without the lock, so the ranges
  // are not read then.
  if (fetches_ > 0) {
    status.requestedBlocks = -1;
  } else {
    std::int64_t requested = 0;
    for (const FileReader::Stream& stream : streams_) {
      const auto [begin, end] = stream.requestedBlockRange();
      requested += end - begin;
    }
    status.requestedBlocks = requested;
  }
  return status;
}
