// `ChunkWriter`: writes new data into one chunk of one file under the
// master's write lock on that chunk. It collects the blocks handed to it into
// stripes of the chunk's combined stripe width (the least common multiple of
// the widths of its parts), completes partial stripes by reading the missing
// data from the chunkservers, hands every stripe to one stripe writer per
// part width, counts the blocks still being written and reports the file
// length reached when it unlocks the chunk.
//
// `StripeWriterSet`: one write-back run of a chunk writer, opened by
// `ChunkWriter::init`. It owns the stripe writers of the run and the state
// their send workers report into. Closing the set (destroying it) drops the
// stripe writers without finishing them; the stripes they left unconfirmed
// stay in the chunk writer and the next set sends them again.
//
// The writer never retries: every failure goes to its caller, who decides,
// and what survives a failed run (the lock, the stripes in flight, the
// assembled blocks) is sent by the next run.
//
// Threads: one thread at a time drives a writer and its set (the owner of
// the write-back run, or the truncating thread); the fields other than the
// block map are not locked. `blocksMutex_` guards the block map and the
// count of blocks in flight, which other threads may ask about during a run.
// Send workers only touch a set's shared state under its mutex. A set whose
// one width has one part (a chain of copies) takes no send worker: the
// thread that drives it sends and receives itself in `processOperations`.
// Lock order: a set's mutex, then the writer's block mutex.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunkio/chunk_part_location.h"
#include "chunkio/stripe_assembler.h"
#include "chunkio/stripe_writer.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"

class ChunkWriter;
class MasterClient;

class StripeWriterSet {
 public:
  StripeWriterSet(StripeWriterSet&&) noexcept = default;
  StripeWriterSet& operator=(StripeWriterSet&&) noexcept = default;
  StripeWriterSet(const StripeWriterSet&) = delete;
  StripeWriterSet& operator=(const StripeWriterSet&) = delete;
  // Drops the stripe writers unfinished (their workers go back to the pool,
  // their sockets are closed), so no completion arrives afterwards.
  ~StripeWriterSet() = default;

  // Starts the stripes that are ready, waits up to `waitUs` for a completion
  // when none could be started, completes what was acknowledged and rethrows
  // the stored failure of a stripe writer (on every later call too). With
  // nothing left to write it finishes the stripe writers: the set is idle.
  // `timer` bounds the reads that complete partial stripes.
  void processOperations(std::int64_t waitUs, const Timeout& timer);
  // Everything handed to the set is written and its writers are finished.
  bool isIdle() const { return stripeWriters_.empty(); }
  // Whether the last `processOperations` completed a stripe.
  bool madeProgress() const { return progress_; }

 private:
  friend class ChunkWriter;

  // What the send workers report; it outlives the set while they hold it.
  // The owner waiting for completions is woken by a failure, or once the
  // stripes in flight have fallen to `wakeAt`: half the write window while
  // more stripes may follow (with a full window the owner then completes
  // half of it and starts as many in one go, rather than waking for every
  // acknowledgement), none when the writer is finishing and has nothing
  // more to start.
  struct SharedState {
    Mutex mutex;
    std::condition_variable condition;
    std::exception_ptr error GUARDED_BY(mutex);
    std::vector<AssembledStripe*> completed GUARDED_BY(mutex);
    std::uint32_t inFlight GUARDED_BY(mutex) = 0;
    std::uint32_t wakeAt GUARDED_BY(mutex) = 0;

    bool ownerToWake() const REQUIRES(mutex) {
      return error != nullptr || (!completed.empty() && inFlight <= wakeAt);
    }
  };

  explicit StripeWriterSet(ChunkWriter& writer);
  // Whether the set's one stripe writer is served by this thread.
  bool servedHere() const {
    return stripeWriters_.size() == 1 && stripeWriters_.front()->servedByOwner();
  }

  ChunkWriter* writer_;
  std::shared_ptr<SharedState> state_;
  // Declared after the state: destroyed first.
  std::vector<std::unique_ptr<StripeWriter>> stripeWriters_;
  bool progress_ = false;
};

class ChunkWriter : public StatsCountable<ChunkWriter> {
 public:
  static std::string statsTypeName() { return "ChunkWriter"; }

  // Locks the chunk (`lockId` 0 asks for a new lock, another id locks again
  // under that id); a failed lock passes on. `noMtimeUpdate` asks the master
  // to leave the file's modification time alone.
  ChunkWriter(MasterClient& masterClient, std::uint32_t inode, std::uint32_t chunkIndex,
              std::uint32_t lockId, bool noMtimeUpdate);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  // Talks to nobody: no unlock, no write end.
  ~ChunkWriter() = default;

  // Locks the chunk again under the current lock id, unless it is locked.
  void lockChunk(bool noMtimeUpdate);
  // Makes the next `lockChunk` ask the master (after a failed run).
  void clearLocked() { locked_ = false; }
  // Ends the lock, reporting the end of the data written; returns the file
  // length as it now stands.
  std::uint64_t unlockChunk(bool noMtimeUpdate);

  // The block's span must not be empty.
  void addBlock(DataCacheBlock block);
  // Splits the bytes into blocks of the write cache's pool and adds them.
  void addData(std::uint64_t offsetInChunk, std::uint64_t size, const std::uint8_t* bytes);

  // Whether more blocks may be added: not while a stripe waits for the read
  // that completes it, nor once the stripes in flight and those complete and
  // not yet started fill the write window, nor when finishing. So a write-back
  // hands over a window's worth of blocks at once and starts them together.
  // `stripesElsewhere` are stripes of the same write-back that another
  // writer of the file still has in flight: they share the window.
  bool canAcceptBlocks(std::size_t stripesElsewhere = 0) const;
  bool hasPendingWork() const;
  // Finishing, every stripe started, and some still wait for their
  // acknowledgement: only the drain and the unlock are left.
  bool isDraining() const;
  std::size_t stripesInFlightCount() const { return stripesInFlight_.size(); }
  // No more blocks will come: incomplete stripes are written too.
  void markFinishing() { finishing_ = true; }
  bool isFinishing() const { return finishing_; }
  // Nothing is left to write and the run is finishing, or the lock is older
  // than half of max-chunk-lock-time.
  bool shouldUnlock() const;
  std::uint64_t timeSinceLastWrite() const { return lastWrite_.elapsedUs(); }
  std::uint64_t timeSinceLock() const { return lockTime_.elapsedUs(); }
  std::int32_t blocksInFlightCount() const EXCLUDES(blocksMutex_);
  // Whether a block with an index in [first, last] waits for its write.
  bool hasBlocksInFlight(std::uint32_t first, std::uint32_t last) const EXCLUDES(blocksMutex_);

  // Opens a stripe-writer set for one run and starts again, oldest first,
  // the stripes a failed run left in flight. Throws `ConnectionException`
  // when the layout cannot hold the data or does not fit the stripes built.
  StripeWriterSet init();

  std::uint32_t inode() const { return inode_; }
  std::uint32_t chunkIndex() const { return chunkIndex_; }
  std::uint32_t lockId() const { return lockId_; }
  bool isLocked() const { return locked_; }
  std::uint32_t combinedStripeSize() const { return combinedStripeSize_; }

 private:
  friend class StripeWriterSet;

  // Asks the master for the lock and takes over its reply.
  void lock(std::uint32_t lockId, bool noMtimeUpdate);
  // The next stripe to write, or null: a stripe whose missing data must be
  // read waits while a stripe of the same index is in flight.
  AssembledStripe* takeNextStripe(const Timeout& timer);
  // Reads stripe `stripeIndex` of the combined width from the chunkservers.
  std::vector<std::shared_ptr<DataCacheBlock>> prepareStripe(std::uint32_t stripeIndex,
                                                             const Timeout& timer);
  // Fills what the stripe lacks from the blocks read: empty slots take the
  // read block with an empty span, partial blocks the bytes around their span.
  static void mergeReadBlocks(AssembledStripe& stripe,
                              std::vector<std::shared_ptr<DataCacheBlock>> read);
  // How many bytes of stripe `stripeIndex` hold file data already.
  std::uint64_t validLength(std::uint32_t stripeIndex) const;
  void startStripe(StripeWriterSet& set, AssembledStripe& stripe);
  void completeStripe(AssembledStripe* stripe);
  std::uint64_t chunkStart() const { return std::uint64_t{chunkIndex_} * chunkSize_; }

  MasterClient& masterClient_;
  const std::uint32_t inode_;
  const std::uint32_t chunkIndex_;
  const std::uint64_t chunkSize_;
  std::uint32_t lockId_;
  std::uint64_t lengthAtLock_ = 0;
  std::uint64_t chunkId_ = 0;
  std::uint32_t chunkVersion_ = 0;
  std::vector<ChunkPartLocation> locations_;
  bool locked_ = false;
  bool finishing_ = false;
  // Set again by every lock until the first block arrives, fixed afterwards.
  bool layoutFixed_ = false;
  std::uint32_t combinedStripeSize_ = 1;
  std::optional<StripeAssembler> assembler_;
  std::optional<AssembledStripe> currentStripe_;
  // Oldest first; elements never move, so the sets point at them.
  std::list<AssembledStripe> stripesInFlight_;

  mutable Mutex blocksMutex_;
  std::map<std::uint32_t, std::int32_t> blocksBeingProcessed_ GUARDED_BY(blocksMutex_);
  std::int32_t blocksInFlight_ GUARDED_BY(blocksMutex_) = 0;

  Stopwatch lockTime_;
  Stopwatch lastWrite_;
  std::uint64_t startedEnd_ = 0;
  std::uint64_t completedEnd_ = 0;
};
