/*
 * Feeds stripe requests to one chunk's `StripeReader` and answers which blocks are still
 * outstanding. Callers speak in chunk blocks and the reader in stripes, so the methods convert
 * with `blocksInStripe()`. `requestBlocks` either opens a first batch or tops up a running one; a
 * hole, which has no stripe reader, must not reach it.
 */
#include "datacache/file_reader_stream.h"

#include <algorithm>

#include "core/logger.h"
#include "core/stats_registry.h"

namespace {

struct Statistics {
  Counter& streamsCreated = StatsRegistry::instance().getCounter("FileReaderVyr.streams.created");
  Counter& requestsTotal =
      StatsRegistry::instance().getCounter("FileReaderVyr.enqueued-requests.total");
  Counter& requestsInitial =
      StatsRegistry::instance().getCounter("FileReaderVyr.enqueued-requests.initial");
  Counter& requestsContinuation =
      StatsRegistry::instance().getCounter("FileReaderVyr.enqueued-requests.continuation");
};

Statistics& stats() {
  static Statistics statistics;
  return statistics;
}

// Registered when the program starts, so they show before the first read.
[[maybe_unused]] Statistics& registeredAtStart = stats();

}  // namespace

FileReader::Stream::Stream(std::uint32_t chunkIndexArg, const ChunkLocationInfo& location)
    : chunkIndex(chunkIndexArg), chunkId(location.chunkId) {
  // Counted before the stripe reader is built, so a stream whose construction throws is counted
  // too.
  stats().streamsCreated.increment();
  if (chunkId != kEmptyChunkId) {
    stripeReader_ =
        std::make_unique<StripeReader>(location.chunkId, location.chunkVersion, location.locations);
  }
}

bool FileReader::Stream::hasBlocksRequested() const {
  VYR_ASSERT(stripeReader_ != nullptr || chunkId == kEmptyChunkId);
  return stripeReader_ != nullptr &&
         stripeReader_->requestedStripeIndexBegin() < stripeReader_->requestedStripeIndexEnd();
}

bool FileReader::Stream::hasBlockRequested(std::uint32_t blockIndex) const {
  VYR_ASSERT(stripeReader_ != nullptr || chunkId == kEmptyChunkId);
  if (stripeReader_ == nullptr) {
    return false;
  }
  const std::uint32_t stripe = blockIndex / stripeReader_->blocksInStripe();
  return stripe >= stripeReader_->requestedStripeIndexBegin() &&
         stripe < stripeReader_->requestedStripeIndexEnd();
}

std::pair<std::uint32_t, std::uint32_t> FileReader::Stream::requestedBlockRange() const {
  VYR_ASSERT(stripeReader_ != nullptr || chunkId == kEmptyChunkId);
  if (stripeReader_ == nullptr) {
    return {0, 0};
  }
  const std::uint32_t k = stripeReader_->blocksInStripe();
  return {stripeReader_->requestedStripeIndexBegin() * k,
          stripeReader_->requestedStripeIndexEnd() * k};
}

void FileReader::Stream::requestBlocks(std::uint32_t blockIndex, std::uint32_t blockRangeEnd,
                                       std::uint32_t window) {
  VYR_ASSERT(stripeReader_ != nullptr);
  VYR_ASSERT(blockIndex < blockRangeEnd);
  const std::uint32_t k = stripeReader_->blocksInStripe();
  // Rounds up so that a partly wanted last stripe is included. With 3 blocks per stripe, blocks
  // [4, 10) and window 1, the end is stripe 4 and the first stripe is 1, so min(3, 2) = 2 stripes
  // are requested: 1 and 2.
  const std::uint32_t stripeRangeEnd = (blockRangeEnd + k - 1) / k;
  if (!hasBlocksRequested()) {
    const std::uint32_t stripeIndexToRequest = blockIndex / k;
    VYR_ASSERT(stripeIndexToRequest < stripeRangeEnd);
    const std::uint32_t count =
        window == 0 ? 1 : std::min(stripeRangeEnd - stripeIndexToRequest, 2 * window);
    stripeReader_->requestStripes(stripeIndexToRequest, count);
    stats().requestsTotal.increment();
    stats().requestsInitial.increment();
    return;
  }
  if (window == 0) {
    return;
  }
  VYR_ASSERT(hasBlockRequested(blockIndex));
  const std::uint32_t begin = stripeReader_->requestedStripeIndexBegin();
  const std::uint32_t end = stripeReader_->requestedStripeIndexEnd();
  // In the same example, once stripe 1 is read, [2, 3) is outstanding: one stripe is not more than
  // the window and 3 is below the end 4, so stripe 3 is requested. Requests carry on from `end`,
  // which leaves no gap.
  if (end - begin > window || end >= stripeRangeEnd) {
    return;
  }
  stripeReader_->requestStripes(end, std::min(stripeRangeEnd - end, window));
  stats().requestsTotal.increment();
  stats().requestsContinuation.increment();
}
