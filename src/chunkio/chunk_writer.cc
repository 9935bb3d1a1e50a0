/*
 * Turns blocks of new file data into stripes and drives them to the chunkservers. Blocks enter
 * through addBlock and gather in the assembler; each processOperations call takes the ready
 * stripes, fills their gaps by reading, moves them to stripesInFlight_ and hands them to the set's
 * stripe writers. Completion callbacks queue a pointer in the shared state; the driving thread
 * then retires those stripes and raises completedEnd_, which unlockChunk reports. A run opens with
 * init and repeats processOperations until the set is idle. A stripe leaves stripesInFlight_ only
 * once confirmed, so a later init can send it again.
 */
#include "chunkio/chunk_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <set>
#include <utility>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/stripe.h"
#include "chunkio/stripe_reader.h"
#include "chunkio/task_splitter.h"
#include "config/configuration.h"
#include "core/block_buffer.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "master/master_client.h"

namespace {

// A read that completes a partial stripe gets at most this long per attempt.
constexpr std::int64_t kPrepareStripeTimeoutNs = 2'000'000'000;

// Zeroes the bytes of the block outside its span.
void zeroOutsideSpan(DataCacheBlock& block) {
  std::uint8_t* bytes = block.buffer.data();
  std::memset(bytes, 0, block.offsetInBlock);
  const std::uint32_t end = block.offsetInBlock + block.sizeInBlock;
  std::memset(bytes + end, 0, kVyrBlockSize - end);
}

}  // namespace

// ---------------------------------------------------------------------------
// StripeWriterSet

StripeWriterSet::StripeWriterSet(ChunkWriter& writer)
    : writer_(&writer), state_(std::make_shared<SharedState>()) {}

void StripeWriterSet::processOperations(std::int64_t waitUs, const Timeout& timer) {
  ChunkWriter& writer = *writer_;
  progress_ = false;
  const bool assemblerHasWork = writer.finishing_ ? writer.assembler_->hasAnyStripe()
                                                  : writer.assembler_->hasCompleteStripe();
  // Idle means nothing in flight, no stripe waiting for its read and nothing the assembler would
  // release. Unless the writer is finishing, incomplete stripes do not count, so a set can be idle
  // while they wait for more data.
  if (writer.stripesInFlight_.empty() && !writer.currentStripe_ && !assemblerHasWork) {
    for (const std::unique_ptr<StripeWriter>& stripeWriter : stripeWriters_) {
      stripeWriter->finish();
    }
    stripeWriters_.clear();
    return;
  }

  bool started = false;
  // takeNextStripe also returns null for a stripe that must wait for its read, which ends the loop
  // although work is left; a later call resumes it.
  while (AssembledStripe* stripe = writer.takeNextStripe(timer)) {
    writer.startStripe(*this, *stripe);
    started = true;
  }

  // Nothing more to start: only the end of the last stripe matters.
  const bool lastStripes =
      writer.finishing_ && !writer.currentStripe_ && !writer.assembler_->hasAnyStripe();
  SharedState& state = *state_;
  {
    MutexLock lock(state.mutex);
    // Set before the wait below, whose condition reads it: with a window of 16 the owner wakes
    // once 8 remain in flight, at the tail only at 0.
    state.wakeAt = lastStripes ? 0 : processConfiguration().writeWindow / 2;
  }
  const std::int64_t wait = started ? 0 : waitUs;
  // The state's mutex is not held here, because both the predicate and the completion callback
  // lock it.
  if (servedHere()) {
    // This thread sends, and waits on the socket rather than for a worker.
    stripeWriters_.front()->serve(wait, [&state] {
      MutexLock lock(state.mutex);
      return state.ownerToWake();
    });
  }
  MutexLock lock(state.mutex);
  if (!servedHere() && wait > 0) {
    state.condition.wait_for(lock.native(), std::chrono::microseconds(wait),
                             [&state]() REQUIRES(state.mutex) { return state.ownerToWake(); });
  }
  progress_ = !state.completed.empty();
  // Confirmed stripes are retired before a failure is rethrown; otherwise the next run would send
  // them again.
  for (AssembledStripe* stripe : state.completed) {
    writer.completeStripe(stripe);
  }
  state.completed.clear();
  if (state.error != nullptr) {
    std::rethrow_exception(state.error);
  }
}

// ---------------------------------------------------------------------------
// ChunkWriter

ChunkWriter::ChunkWriter(MasterClient& masterClient, std::uint32_t inode, std::uint32_t chunkIndex,
                         std::uint32_t lockId, bool noMtimeUpdate)
    : masterClient_(masterClient),
      inode_(inode),
      chunkIndex_(chunkIndex),
      chunkSize_(masterClient.chunkSize()),
      lockId_(lockId) {
  lock(lockId, noMtimeUpdate);
}

void ChunkWriter::lock(std::uint32_t lockId, bool noMtimeUpdate) {
  // If this call throws, no field has changed yet, so the earlier lock state and layout stand.
  WriteChunkAnswer answer = masterClient_.writeChunk(inode_, chunkIndex_, lockId, noMtimeUpdate);
  lockId_ = answer.lockId;
  lengthAtLock_ = answer.fileLength;
  chunkId_ = answer.chunk.chunkId;
  chunkVersion_ = answer.chunk.chunkVersion;
  locations_ = std::move(answer.chunk.locations);
  locked_ = true;
  lockTime_.start();
  // Once a block was added, the assembler holds data cut for this stripe size, so a later lock
  // keeps both; init then checks that the new locations still fit.
  if (!layoutFixed_) {
    // Parts this client cannot use count as absent.
    std::uint32_t combined = 1;
    for (const ChunkPartLocation& location : locations_) {
      if (isUsableChunkPart(location.chunkPart)) {
        const std::uint32_t width = location.chunkPart.blocksInStripe();
        // Least common multiple: widths 4 and 6 give 1, then 4, then 4 * 6 / 2 = 12, a stripe that
        // either width divides evenly.
        combined = combined * width / std::gcd(combined, width);
      }
    }
    combinedStripeSize_ = combined;
    assembler_.emplace(combinedStripeSize_, static_cast<std::uint32_t>(chunkSize_ >> 16));
  }
}

void ChunkWriter::lockChunk(bool noMtimeUpdate) {
  if (!locked_) {
    lock(lockId_, noMtimeUpdate);
  }
}

// Reports only confirmed data: completedEnd_ is a file offset, 0 if no stripe was completed. After
// a write that ended inside the file, the length from the lock is returned.
std::uint64_t ChunkWriter::unlockChunk(bool noMtimeUpdate) {
  masterClient_.writeChunkEnd(chunkId_, inode_, lockId_, completedEnd_, noMtimeUpdate);
  return std::max(lengthAtLock_, completedEnd_);
}

void ChunkWriter::addBlock(DataCacheBlock block) {
  VYR_ASSERT(block.sizeInBlock > 0);
  {
    MutexLock lock(blocksMutex_);
    ++blocksBeingProcessed_[block.blockIndex];
    ++blocksInFlight_;
  }
  layoutFixed_ = true;
  assembler_->addBlock(std::make_shared<DataCacheBlock>(std::move(block)));
  lastWrite_.start();
}

void ChunkWriter::addData(std::uint64_t offsetInChunk, std::uint64_t size,
                          const std::uint8_t* bytes) {
  // 1000 bytes at offset 65000 become 536 bytes at the end of block 0 and 464 at the start of
  // block 1. A size of 0 adds nothing, so addBlock never gets an empty span from here.
  while (size > 0) {
    DataCacheBlock block(chunkIndex_, static_cast<std::uint32_t>(offsetInChunk >> 16),
                         &writeCacheBlockBufferPool());
    VYR_ASSERT(block.buffer.isAllocated());
    const auto offsetInBlock = static_cast<std::uint32_t>(offsetInChunk & 0xFFFF);
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kVyrBlockSize - offsetInBlock, size));
    block.expand(offsetInBlock, piece, bytes);
    addBlock(std::move(block));
    offsetInChunk += piece;
    bytes += piece;
    size -= piece;
  }
}

bool ChunkWriter::canAcceptBlocks(std::size_t stripesElsewhere) const {
  return !currentStripe_ && !finishing_ &&
         stripesElsewhere + stripesInFlight_.size() + assembler_->completeStripeCount() <
             processConfiguration().writeWindow;
}

bool ChunkWriter::isDraining() const {
  return finishing_ && !currentStripe_ && !assembler_->hasAnyStripe() &&
         !stripesInFlight_.empty();
}

bool ChunkWriter::hasPendingWork() const {
  return !stripesInFlight_.empty() || currentStripe_.has_value() ||
         (finishing_ ? assembler_->hasAnyStripe() : assembler_->hasCompleteStripe());
}

bool ChunkWriter::shouldUnlock() const {
  if (!stripesInFlight_.empty() || currentStripe_ || assembler_->hasAnyStripe()) {
    return false;
  }
  return finishing_ || lockTime_.elapsedNs() > processConfiguration().maxChunkLockTime / 2 * 1000;
}

std::int32_t ChunkWriter::blocksInFlightCount() const {
  MutexLock lock(blocksMutex_);
  return blocksInFlight_;
}

bool ChunkWriter::hasBlocksInFlight(std::uint32_t first, std::uint32_t last) const {
  MutexLock lock(blocksMutex_);
  // Entries are erased when their count reaches zero, so the first key not below `first` decides
  // the answer alone.
  auto it = blocksBeingProcessed_.lower_bound(first);
  return it != blocksBeingProcessed_.end() && it->first <= last;
}

StripeWriterSet ChunkWriter::init() {
  StripeWriterSet set(*this);

  // Usable parts by width. A layout that cannot hold the data would take
  // stripes as written that reached no chunkserver: without a standard copy,
  // some width must have all of its data parts or parity to stand in.
  std::map<std::uint32_t, std::vector<ChunkPartLocation>> groups;
  std::map<std::uint32_t, std::set<ChunkPart>> partsOfWidth;
  for (const ChunkPartLocation& location : locations_) {
    if (isUsableChunkPart(location.chunkPart)) {
      const std::uint32_t width = location.chunkPart.blocksInStripe();
      groups[width].push_back(location);
      partsOfWidth[width].insert(location.chunkPart);
    }
  }
  // A part counts once however many locations it has: width 3 with data parts 0 and 1 and parity 0
  // counts 3 and passes, while data parts 0 and 1 alone fail.
  const bool canHoldData =
      std::any_of(partsOfWidth.begin(), partsOfWidth.end(),
                  [](const auto& entry) { return entry.second.size() >= entry.first; });
  if (!canHoldData) {
    throw ConnectionException("cannot write chunk #" + std::to_string(chunkId_) +
                              " - not enough parts available");
  }
  for (const auto& [width, locations] : groups) {
    // Matters after a new lock with the layout already fixed: stripes of 6 blocks can be cut into
    // widths 2 and 3, but not into 4.
    if (combinedStripeSize_ % width != 0) {
      throw ConnectionException("unexpected new chunk part " +
                                locations.front().chunkPart.toString() +
                                " appeared when retrying writing chunk with combined stripe size " +
                                std::to_string(combinedStripeSize_));
    }
  }

  // A chain of copies, the usual layout, is served by the write-back thread
  // itself; several widths or parts go to send workers.
  StripeWriter::Settings settings = StripeWriter::Settings::fromProcessConfiguration();
  settings.ownerServesOnePart = groups.size() == 1;
  for (const auto& [width, locations] : groups) {
    set.stripeWriters_.push_back(std::make_unique<StripeWriter>(
        chunkId_, chunkVersion_, locations,
        [state = set.state_](std::exception_ptr failure) {
          MutexLock lock(state->mutex);
          state->error = std::move(failure);
          state->condition.notify_all();
        },
        settings));
  }
  // Any read these stripes needed was done before they went in flight, so they go out as they are,
  // without another one.
  for (AssembledStripe& stripe : stripesInFlight_) {
    startStripe(set, stripe);
  }
  return set;
}

// Cuts the file length first to this chunk, then to the stripe; data started but not yet confirmed
// counts as well. With 3 blocks to a stripe (196608 bytes) and 200000 bytes in the chunk, stripe 0
// returns 196608, stripe 1 returns 3392 and stripe 2 returns 0.
std::uint64_t ChunkWriter::validLength(std::uint32_t stripeIndex) const {
  const std::uint64_t fileLength = std::max(startedEnd_, lengthAtLock_);
  const std::uint64_t chunks = (fileLength + chunkSize_ - 1) / chunkSize_;
  std::uint64_t chunkData = 0;
  if (chunkIndex_ + std::uint64_t{1} < chunks) {
    chunkData = chunkSize_;
  } else if (chunkIndex_ + std::uint64_t{1} == chunks) {
    chunkData = fileLength - chunkStart();
  }
  const std::uint64_t stripeBytes = std::uint64_t{combinedStripeSize_} * kVyrBlockSize;
  const std::uint64_t stripes = (chunkData + stripeBytes - 1) / stripeBytes;
  if (stripeIndex + std::uint64_t{1} < stripes) {
    return stripeBytes;
  }
  if (stripeIndex + std::uint64_t{1} == stripes) {
    return chunkData - std::uint64_t{stripeIndex} * stripeBytes;
  }
  return 0;
}

// On null with currentStripe_ set, or if the read throws, the stripe stays there and the next call
// tries the read again, so its blocks are not lost.
AssembledStripe* ChunkWriter::takeNextStripe(const Timeout& timer) {
  // A stripe left waiting by an earlier call still needs its read.
  bool needsRead = currentStripe_.has_value();
  if (!currentStripe_) {
    if (!(finishing_ ? assembler_->hasAnyStripe() : assembler_->hasCompleteStripe())) {
      return nullptr;
    }
    currentStripe_ = assembler_->takeStripe();
    VYR_ASSERT(currentStripe_->blocks.size() == combinedStripeSize_);
    // A combined size of 1 has no parity to compute, so a partial block needs no read. In wider
    // stripes, a gap within the file's existing data must be read first, or the parity would not
    // match it.
    needsRead = combinedStripeSize_ != 1 &&
                !currentStripe_->hasCompletePrefix(validLength(currentStripe_->stripeIndex));
    if (!needsRead) {
      // What lies outside the spans is beyond the file's data: parity is
      // computed over zeros there.
      for (const std::shared_ptr<DataCacheBlock>& block : currentStripe_->blocks) {
        if (block != nullptr) {
          zeroOutsideSpan(*block);
        }
      }
    }
  }
  if (needsRead) {
    // The read must see what the stripe in flight of the same index writes.
    for (const AssembledStripe& inFlight : stripesInFlight_) {
      if (inFlight.stripeIndex == currentStripe_->stripeIndex) {
        return nullptr;
      }
    }
    const Timeout readTimer(steadyClockNowNs(),
                            std::min(timer.remainingNs(), kPrepareStripeTimeoutNs));
    mergeReadBlocks(*currentStripe_, prepareStripe(currentStripe_->stripeIndex, readTimer));
  }

  // Raised before anything is confirmed, so a later partial stripe of the same index sees this
  // data in validLength and waits to read it.
  startedEnd_ = std::max(startedEnd_, chunkStart() + currentStripe_->dataEnd());
  stripesInFlight_.push_back(std::move(*currentStripe_));
  currentStripe_.reset();
  return &stripesInFlight_.back();
}

void ChunkWriter::mergeReadBlocks(AssembledStripe& stripe,
                                  std::vector<std::shared_ptr<DataCacheBlock>> read) {
  for (std::size_t slot = 0; slot < stripe.blocks.size(); ++slot) {
    std::shared_ptr<DataCacheBlock>& own = stripe.blocks[slot];
    if (read[slot] == nullptr) {
      continue;
    }
    if (own == nullptr) {
      // Feeds the parity; nothing of it is sent.
      own = std::move(read[slot]);
      own->offsetInBlock = 0;
      own->sizeInBlock = 0;
    } else if (own->sizeInBlock != kVyrBlockSize) {
      const std::uint8_t* source = read[slot]->buffer.data();
      std::uint8_t* target = own->buffer.data();
      const std::uint32_t end = own->offsetInBlock + own->sizeInBlock;
      std::memcpy(target, source, own->offsetInBlock);
      std::memcpy(target + end, source + end, kVyrBlockSize - end);
    }
  }
}

std::vector<std::shared_ptr<DataCacheBlock>> ChunkWriter::prepareStripe(std::uint32_t stripeIndex,
                                                                        const Timeout& timer) {
  StripeReader reader(chunkId_, chunkVersion_, locations_);
  const std::uint32_t readerWidth = reader.blocksInStripe();
  const auto blocksInChunk = static_cast<std::uint32_t>(chunkSize_ >> 16);
  // With a combined size of 6 and a reader width of 2, stripe 1 starts at block 6 and takes the
  // reader's stripes 3, 4 and 5.
  std::uint32_t nextBlockIndex = stripeIndex * combinedStripeSize_;
  std::vector<std::shared_ptr<DataCacheBlock>> collected;
  while (collected.size() < combinedStripeSize_ && nextBlockIndex < blocksInChunk) {
    reader.requestStripes(nextBlockIndex / readerWidth, 1);
    Stripe stripe = reader.readStripe(timer);
    while (stripe.size() > 0 && stripe.firstBlockIndex() < nextBlockIndex) {
      stripe.takeFirstBlock();
    }
    VYR_ASSERT(stripe.firstBlockIndex() == nextBlockIndex && stripe.size() > 0);
    while (stripe.size() > 0 && collected.size() < combinedStripeSize_ &&
           nextBlockIndex < blocksInChunk) {
      DataCacheBlock block = stripe.takeFirstBlock();
      block.moveToPool(writeCacheBlockBufferPool());
      block.chunkIndex = chunkIndex_;
      VYR_ASSERT(block.blockIndex == nextBlockIndex);
      collected.push_back(std::make_shared<DataCacheBlock>(std::move(block)));
      ++nextBlockIndex;
    }
  }
  reader.cancel();
  // Pads the slots past the chunk's end with null: in a chunk of 1024 blocks cut by 3, stripe 341
  // starts at block 1023 and gets one block and two nulls.
  collected.resize(combinedStripeSize_);
  return collected;
}

void ChunkWriter::startStripe(StripeWriterSet& set, AssembledStripe& stripe) {
  const std::uint32_t slots = combinedStripeSize_;
  std::shared_ptr<StripeWriterSet::SharedState> state = set.state_;
  AssembledStripe* completed = &stripe;
  {
    MutexLock lock(state->mutex);
    // Raised before any part is handed over, because the callback lowers it and may run on a send
    // worker at once.
    ++state->inFlight;
  }
  // Holds the state rather than the set, which may be gone by then. The stripe pointer is only
  // queued here; the driving thread follows it later.
  TaskSplitter splitter([state, completed] {
    bool wake = false;
    {
      MutexLock lock(state->mutex);
      state->completed.push_back(completed);
      --state->inFlight;
      wake = state->ownerToWake();
    }
    // Woken after the mutex is let go, the writer's thread does not block on
    // it at once.
    if (wake) {
      state->condition.notify_all();
    }
  });
  for (const std::unique_ptr<StripeWriter>& stripeWriter : set.stripeWriters_) {
    const std::uint32_t width = stripeWriter->blocksInStripe();
    VYR_ASSERT(stripe.blockCount() % width == 0);
    for (std::uint32_t i = 0; i < slots / width; ++i) {
      AssembledStripe subStripe;
      // For width 2, stripe 4 of 6 blocks becomes stripes 12, 13 and 14, made of slots 0-1, 2-3
      // and 4-5.
      subStripe.stripeIndex = stripe.stripeIndex * (slots / width) + i;
      subStripe.blocks.assign(stripe.blocks.begin() + i * width,
                              stripe.blocks.begin() + (i + 1) * width);
      if (subStripe.isEmpty()) {
        continue;
      }
      TaskSplitter::Subtask subtask = splitter.newSubtask();
      stripeWriter->writeStripe(subStripe, [subtask]() mutable { subtask.finish(); });
    }
  }
  splitter.finish();
}

void ChunkWriter::completeStripe(AssembledStripe* stripe) {
  completedEnd_ = std::max(completedEnd_, chunkStart() + stripe->dataEnd());
  {
    MutexLock lock(blocksMutex_);
    for (const std::shared_ptr<DataCacheBlock>& block : stripe->blocks) {
      // Blocks read in to fill a gap have an empty span and were not counted by addBlock.
      if (block == nullptr || block->sizeInBlock == 0) {
        continue;
      }
      auto it = blocksBeingProcessed_.find(block->blockIndex);
      VYR_ASSERT(it != blocksBeingProcessed_.end() && it->second > 0);
      if (--it->second == 0) {
        blocksBeingProcessed_.erase(it);
      }
      --blocksInFlight_;
    }
  }
  // Compared by address, since two stripes of one index can be in flight. This comes last: it
  // destroys the stripe, and the pointer dangles afterwards.
  stripesInFlight_.remove_if([stripe](const AssembledStripe& entry) { return &entry == stripe; });
}
