/*
 * Sends the changed span of each stripe to one block writer per chunk part, with parity computed
 * on the way. The constructor builds a writer for each usable part and ties it either to a pool
 * worker or to a multiplexer that is polled only inside serve. writeStripe hands data and parity
 * blocks to post, which picks the route by the entry's worker pointer. Entries hold plain pointers
 * into workers_, and the workers are given plain pointers to the writers, so detaching comes
 * before destruction.
 */
#include "chunkio/stripe_writer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "chunkio/data_cache_block.h"
#include "chunkio/erasure_coder.h"
#include "chunkio/task_splitter.h"
#include "config/configuration.h"
#include "core/block_buffer.h"
#include "core/clock.h"
#include "core/logger.h"

// The values are matched to the fields by position, so a change in the field order must be
// repeated here.
StripeWriter::Settings StripeWriter::Settings::fromProcessConfiguration() {
  const Configuration& configuration = processConfiguration();
  return Settings{configuration.maxConnPerSendThread,
                  configuration.minSendThreadsPerWritebackThread, configuration.csConnectTimeout,
                  configuration.csWriteTimeout};
}

StripeWriter::StripeWriter(std::uint64_t chunkId, std::uint32_t chunkVersion,
                           const std::vector<ChunkPartLocation>& locations, ErrorCallback onError,
                           const Settings& settings, Pool<ConnectionEventWorker>& workerPool,
                           ConnectionPool& connectionPool)
    : workerPool_(workerPool), onError_(onError) {
  VYR_ASSERT(!locations.empty());
  VYR_ASSERT(settings.maxConnPerSendThread > 0);
  const std::uint32_t blocksInStripe = locations.front().chunkPart.blocksInStripe();
  // Parts in order of width, then part byte; each keeps the master's order
  // of its locations. Parts the client cannot use are left out.
  std::map<ChunkPart, std::vector<ChunkPartLocation>> organizer;
  for (const ChunkPartLocation& cpl : locations) {
    VYR_ASSERT(cpl.chunkPart.blocksInStripe() == blocksInStripe);
    if (isUsableChunkPart(cpl.chunkPart)) {
      organizer[cpl.chunkPart].push_back(cpl);
    }
  }

  const std::size_t parts = organizer.size();
  const bool ownerServes = settings.ownerServesOnePart && parts == 1;
  // Enough workers for maxConnPerSendThread parts each, and at least the configured minimum unless
  // there are fewer parts: 5 parts at 2 per thread with a minimum of 2 give max(3, 2) = 3. Even a
  // single part gives one worker, so the modulo below has a divisor.
  const std::size_t workerCount =
      ownerServes ? 0
                  : std::max<std::size_t>(
                        (parts + settings.maxConnPerSendThread - 1) / settings.maxConnPerSendThread,
                        std::min<std::size_t>(parts, settings.minSendThreadsPerWritebackThread));
  try {
    workers_.reserve(workerCount);
    for (std::size_t i = 0; i < workerCount; ++i) {
      workers_.push_back(workerPool_.acquire());
    }
    dataConns_.resize(blocksInStripe);
    for (auto& [chunkPart, partLocations] : organizer) {
      auto writer = std::make_unique<MultiplexableBlockWriter>(chunkId, chunkVersion, partLocations,
                                                               connectionPool);
      if (ownerServes) {
        ownerServed_ = std::make_unique<Multiplexer>(1);
        ownerServed_->setConnectTimeout(3 * settings.csConnectTimeoutUs);
        ownerServed_->setNoDataTimeout(settings.csWriteTimeoutUs);
        ownerServed_->add(writer.get());
        auto& entries = chunkPart.isErasureParity() ? parityConns_ : dataConns_;
        const std::size_t index = chunkPart.isErasureParity() ? chunkPart.parityPartIndex()
                                  : chunkPart.isStandard()    ? 0
                                                              : chunkPart.dataPartIndex();
        if (entries.size() <= index) {
          entries.resize(index + 1u);
        }
        entries[index] = ConnectionEntry{std::move(writer), nullptr};
      } else if (chunkPart.isStandard()) {
        VYR_ASSERT(organizer.size() == 1);
        dataConns_[0] = ConnectionEntry{std::move(writer), &workers_[0]};
      } else if (chunkPart.isErasureData()) {
        const std::uint8_t index = chunkPart.dataPartIndex();
        dataConns_[index] = ConnectionEntry{std::move(writer), &workers_[index % workerCount]};
      } else {
        VYR_ASSERT(chunkPart.isErasureParity());
        const std::uint8_t index = chunkPart.parityPartIndex();
        // Slots that a resize skips have no blockWriter, which the other methods read as a part
        // without a location.
        if (parityConns_.size() <= index) {
          parityConns_.resize(index + 1u);
        }
        // Continues the rotation behind the data parts: with width 3 and 2 workers, data parts 0
        // to 2 go to workers 0, 1, 0 and parity part 0 to worker 1.
        parityConns_[index] =
            ConnectionEntry{std::move(writer), &workers_[(index + blocksInStripe) % workerCount]};
      }
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the workers have to go back to
    // the pool here.
    ownerServed_.reset();
    dataConns_.clear();
    parityConns_.clear();
    returnWorkers();
    throw;
  }

  for (ConnectionEventWorker& worker : workers_) {
    std::vector<Multiplexable*> served;
    for (const std::vector<ConnectionEntry>* entries : {&dataConns_, &parityConns_}) {
      for (const ConnectionEntry& entry : *entries) {
        if (entry.blockWriter != nullptr && entry.worker == &worker) {
          served.push_back(entry.blockWriter.get());
        }
      }
    }
    if (!served.empty()) {
      // Set before the connections, so that a failure on one of them finds its handler.
      worker.setErrorHandler(onError);
      worker.setConnections(std::move(served), 3 * settings.csConnectTimeoutUs,
                            settings.csWriteTimeoutUs);
    }
  }
}

StripeWriter::~StripeWriter() {
  // Unregistered while the writers' sockets are still open.
  ownerServed_.reset();
  // The workers must let go of the writers before these are destroyed.
  returnWorkers();
  parityConns_.clear();
  dataConns_.clear();
}

void StripeWriter::returnWorkers() {
  for (ConnectionEventWorker& worker : workers_) {
    worker.clearConnections();
    workerPool_.release(std::move(worker));
  }
  workers_.clear();
}

// Gives the worker's index, or -1 when no writer serves the part. A part served by the owner
// reports 0, which cannot clash with a worker because that mode has none.
int StripeWriter::workerOf(const ChunkPart& part) const {
  const ConnectionEntry* entry = nullptr;
  if (part.isStandard() || part.isErasureData()) {
    const std::size_t index = part.isStandard() ? 0 : part.dataPartIndex();
    entry = index < dataConns_.size() ? &dataConns_[index] : nullptr;
  } else if (part.isErasureParity() && part.parityPartIndex() < parityConns_.size()) {
    entry = &parityConns_[part.parityPartIndex()];
  }
  if (entry == nullptr || entry->blockWriter == nullptr) {
    return -1;
  }
  if (entry->worker == nullptr) {
    return 0;
  }
  return static_cast<int>(entry->worker - workers_.data());
}

void StripeWriter::post(const ConnectionEntry& entry, std::shared_ptr<DataCacheBlock> block,
                        MultiplexableBlockWriter::Completion completion) {
  // Taken on the calling thread before the block moves on, so its bytes must be final by now.
  const std::uint32_t crc = block->crc(kCrc32cPolynomialId);
  MultiplexableBlockWriter* writer = entry.blockWriter.get();
  if (entry.worker == nullptr) {
    // Served by the owner: queued on the connection, sent by `serve`.
    if (!failed_) {
      // Skipped after a failure, which has gone to onError_ already.
      writer->writeBlock(std::move(block), crc, std::move(completion));
    }
    return;
  }
  entry.worker->post(
      [writer, block = std::move(block), crc, completion = std::move(completion)]() mutable {
        writer->writeBlock(std::move(block), crc, std::move(completion));
      });
}

void StripeWriter::writeStripe(const AssembledStripe& stripe, Completion completion) {
  VYR_ASSERT(stripe.blocks.size() == blocksInStripe());
  VYR_ASSERT(!stripe.blocks.empty());
  const std::uint32_t k = blocksInStripe();

  if (k == 1) {
    VYR_ASSERT(dataConns_.size() == 1 && dataConns_[0].blockWriter != nullptr);
    VYR_ASSERT(parityConns_.empty());
    VYR_ASSERT(stripe.blocks.size() == 1);
    const std::shared_ptr<DataCacheBlock>& block = stripe.blocks[0];
    if (block != nullptr && block->sizeInBlock > 0) {
      // At width 1 the stripe index and the block index are the same number.
      VYR_ASSERT(stripe.stripeIndex == stripe.blocks[0]->blockIndex);
      post(dataConns_[0], block, std::move(completion));
    }
    return;
  }

  TaskSplitter splitter(std::move(completion));
  ErasureCoder coder(k);
  // Start values that the first block with data replaces; without data they leave the start above
  // the end. Data at 100 to 200 in one block and 4096 to 5096 in another gives the span 100 to
  // 5096, which every parity block then carries.
  std::uint32_t spanStart = kVyrBlockSize;
  std::uint32_t spanEnd = 0;
  for (std::uint32_t i = 0; i < k; ++i) {
    const ChunkPart part =
        ChunkPart::makeData(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(i));
    const std::shared_ptr<DataCacheBlock>& block = stripe.blocks[i];
    if (block == nullptr) {
      // Absent blocks enter the parity as zeros.
      coder.addZeroDataPart(part);
      continue;
    }
    VYR_ASSERT(block->blockIndex / blocksInStripe() == stripe.stripeIndex);
    // Added even when the block has nothing to send, as parity needs the contents of every data
    // part.
    coder.addSource(part, block->buffer.data());
    if (block->sizeInBlock > 0) {
      spanStart = std::min(spanStart, block->offsetInBlock);
      spanEnd = std::max(spanEnd, block->offsetInBlock + block->sizeInBlock);
      // A part without a writer is not sent, but its data still counts in the span and the parity.
      if (dataConns_[i].blockWriter != nullptr) {
        TaskSplitter::Subtask subtask = splitter.newSubtask();
        post(dataConns_[i], block, [subtask]() mutable { subtask.finish(); });
      }
    }
  }

  // Parity of a stripe without changed data would have an empty span, which
  // no block write may carry: such a stripe sends nothing.
  std::vector<std::pair<std::size_t, std::shared_ptr<DataCacheBlock>>> parityBlocks;
  if (spanEnd > spanStart) {
    for (std::size_t j = 0; j < parityConns_.size(); ++j) {
      if (parityConns_[j].blockWriter == nullptr) {
        continue;
      }
      auto block = std::make_shared<DataCacheBlock>(
          0, stripe.stripeIndex * k, &writeCacheBlockBufferPool(), DataCacheBlock::Fill::kWhole);
      VYR_ASSERT(block->buffer.isAllocated());
      coder.addDestination(
          ChunkPart::makeParity(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(j)),
          block->buffer.data());
      parityBlocks.emplace_back(j, std::move(block));
    }
  }
  if (!parityBlocks.empty()) {
    // Runs once for all destinations, and before post takes the checksums of the parity blocks.
    coder.computeParity();
    for (auto& [j, block] : parityBlocks) {
      block->offsetInBlock = spanStart;
      block->sizeInBlock = spanEnd - spanStart;
      TaskSplitter::Subtask subtask = splitter.newSubtask();
      post(parityConns_[j], std::move(block), [subtask]() mutable { subtask.finish(); });
    }
  }
  // Comes after the last newSubtask, so the splitter is not finished while subtasks are still
  // being handed out.
  splitter.finish();
}

// Polls at least once, even with a waitUs of zero or less, and asks done after each poll. A
// failure, including one thrown by done, goes to onError_ instead of the caller.
void StripeWriter::serve(std::int64_t waitUs, const std::function<bool()>& done) {
  if (ownerServed_ == nullptr || failed_) {
    return;
  }
  try {
    const Timeout timeout{std::chrono::microseconds(std::max<std::int64_t>(waitUs, 0))};
    do {
      ownerServed_->poll(timeout.remainingUs());
    } while (!done() && timeout.remainingUs() > 0);
  } catch (...) {
    reportFailure(std::current_exception());
  }
}

// Reports once: failed_ is set before the callback, so a call from there back into serve or
// stopServing returns at once. Needs ownerServed_, which the callers have checked.
void StripeWriter::reportFailure(std::exception_ptr failure) {
  if (failed_) {
    return;
  }
  failed_ = true;
  try {
    ownerServed_->removeAll();
  } catch (...) {
    // The writers are not served any more either way.
  }
  if (onError_) {
    onError_(std::move(failure));
  }
}

void StripeWriter::stopServing() {
  if (ownerServed_ == nullptr || failed_) {
    return;
  }
  try {
    ownerServed_->removeAll();
  } catch (...) {
    reportFailure(std::current_exception());
  }
}

// Detaches the writers from the multiplexer and the workers first, so that nothing else serves a
// writer while its own finish runs on the calling thread.
void StripeWriter::finish() {
  stopServing();
  for (ConnectionEventWorker& worker : workers_) {
    worker.clearConnections();
  }
  for (const std::vector<ConnectionEntry>* entries : {&dataConns_, &parityConns_}) {
    for (const ConnectionEntry& entry : *entries) {
      if (entry.blockWriter != nullptr) {
        entry.blockWriter->finish();
      }
    }
  }
}
