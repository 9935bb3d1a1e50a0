#include "chunkio/erasure_coder.h"

#include <memory>
#include <unordered_map>

#include "chunkio/galois_matrix.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/zero_block_buffer.h"

namespace {

// The multipliers of the coding steps seen last, by stripe width, operation
// and the sets of source and destination slots. A multiplier depends on
// nothing else, so reusing one gives the same bytes as building it again,
// without generating and inverting a matrix for every stripe. The cache is
// small and starts afresh when full: a client reads few stripe layouts.
class MultiplierCache {
 public:
  static constexpr std::size_t kMaxEntries = 256;

  static MultiplierCache& instance() {
    static MultiplierCache cache;
    return cache;
  }

  std::shared_ptr<const GaloisMultiplier> find(std::uint64_t key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto found = multipliers_.find(key);
    return found == multipliers_.end() ? nullptr : found->second;
  }

  void add(std::uint64_t key, std::shared_ptr<const GaloisMultiplier> multiplier) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (multipliers_.size() >= kMaxEntries) {
      multipliers_.clear();
    }
    multipliers_.emplace(key, std::move(multiplier));
  }

 private:
  Mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const GaloisMultiplier>> multipliers_
      GUARDED_BY(mutex_);
};

// Width (5 bits), operation (1 bit), source slots (25 bits), destination
// slots (25 bits).
std::uint64_t cacheKey(std::uint64_t dataParts, bool recovery, std::uint64_t sourceSlots,
                       std::uint64_t destinationSlots) {
  return dataParts | (recovery ? 1u << 5 : 0u) | sourceSlots << 6 | destinationSlots << 31;
}

}  // namespace

ErasureCoder::ErasureCoder(std::uint64_t dataParts)
    : dataParts_(dataParts),
      sourceBuffers_(dataParts + goal_limits::kMaxParityParts, nullptr),
      destinationBuffers_(dataParts + goal_limits::kMaxParityParts, nullptr) {
  VYR_ASSERT(dataParts_ >= goal_limits::kMinDataParts && dataParts_ <= goal_limits::kMaxDataParts);
}

std::size_t ErasureCoder::slotOf(ChunkPart part) const {
  VYR_ASSERT(part.isErasure());
  VYR_ASSERT(part.blocksInStripe() == dataParts_);
  std::size_t slot =
      part.isErasureData() ? part.dataPartIndex() : dataParts_ + part.parityPartIndex();
  VYR_ASSERT(slot < sourceBuffers_.size());
  return slot;
}

void ErasureCoder::addSource(ChunkPart part, const std::uint8_t* buffer) {
  sourceBuffers_[slotOf(part)] = buffer;
}

void ErasureCoder::addDestination(ChunkPart part, std::uint8_t* buffer) {
  destinationBuffers_[slotOf(part)] = buffer;
}

void ErasureCoder::addZeroDataPart(ChunkPart part) {
  VYR_ASSERT(part.isErasureData());
  sourceBuffers_[slotOf(part)] = kZeroBlockBuffer.data();
}

void ErasureCoder::recoverData() {
  // The first k sources, data before parity, lower indices first.
  std::vector<std::size_t> sourceSlots;
  std::size_t i = 0;
  for (std::size_t slot = 0; slot < sourceBuffers_.size(); ++slot) {
    if (sourceBuffers_[slot] != nullptr) {
      if (i < dataParts_) sourceSlots.push_back(slot);
      sourceBuffers_[i] = sourceBuffers_[slot];
      ++i;
    }
  }
  VYR_ASSERT(i >= dataParts_);
  sourceBuffers_.resize(dataParts_);

  std::vector<std::size_t> wantedSlots;
  for (std::size_t d = 0; d < dataParts_; ++d) {
    if (destinationBuffers_[d] != nullptr) {
      destinationBuffers_[wantedSlots.size()] = destinationBuffers_[d];
      wantedSlots.push_back(d);
    }
  }
  if (wantedSlots.empty()) {
    return;
  }
  destinationBuffers_.resize(wantedSlots.size());

  std::uint64_t sourceMask = 0;
  std::uint64_t wantedMask = 0;
  for (std::size_t slot : sourceSlots) sourceMask |= std::uint64_t{1} << slot;
  for (std::size_t slot : wantedSlots) wantedMask |= std::uint64_t{1} << slot;
  std::uint64_t key = cacheKey(dataParts_, true, sourceMask, wantedMask);
  std::shared_ptr<const GaloisMultiplier> multiplier = MultiplierCache::instance().find(key);
  if (multiplier == nullptr) {
    // The generator's rows of the chosen sources map the data to them; the
    // inverse maps them back, and its rows of the wanted parts rebuild those.
    auto k = static_cast<int>(dataParts_);
    GaloisMatrix matrix(k + goal_limits::kMaxParityParts, k);
    for (std::size_t row = 0; row < sourceSlots.size(); ++row) {
      matrix.copyRow(row, sourceSlots[row]);
    }
    matrix.truncate(dataParts_);
    matrix.invert();
    for (std::size_t row = 0; row < wantedSlots.size(); ++row) {
      matrix.copyRow(row, wantedSlots[row]);
    }
    matrix.truncate(wantedSlots.size());
    multiplier = std::make_shared<const GaloisMultiplier>(matrix);
    MultiplierCache::instance().add(key, multiplier);
  }
  multiplier->multiply(sourceBuffers_, destinationBuffers_);
}

void ErasureCoder::computeParity() {
  for (std::size_t i = 0; i < dataParts_; ++i) {
    VYR_ASSERT(sourceBuffers_[i] != nullptr);
  }
  sourceBuffers_.resize(dataParts_);
  std::vector<std::size_t> paritySlots;
  std::size_t i = 0;
  for (std::size_t j = 0; j < goal_limits::kMaxParityParts; ++j) {
    if (destinationBuffers_[dataParts_ + j] != nullptr) {
      paritySlots.push_back(dataParts_ + j);
      destinationBuffers_[i] = destinationBuffers_[dataParts_ + j];
      ++i;
    }
  }
  VYR_ASSERT(i > 0);
  destinationBuffers_.resize(i);

  std::uint64_t parityMask = 0;
  for (std::size_t slot : paritySlots) parityMask |= std::uint64_t{1} << slot;
  std::uint64_t key = cacheKey(dataParts_, false, 0, parityMask);
  std::shared_ptr<const GaloisMultiplier> multiplier = MultiplierCache::instance().find(key);
  if (multiplier == nullptr) {
    auto k = static_cast<int>(dataParts_);
    GaloisMatrix matrix(k + goal_limits::kMaxParityParts, k);
    for (std::size_t row = 0; row < paritySlots.size(); ++row) {
      matrix.copyRow(row, paritySlots[row]);
    }
    matrix.truncate(paritySlots.size());
    multiplier = std::make_shared<const GaloisMultiplier>(matrix);
    MultiplierCache::instance().add(key, multiplier);
  }
  multiplier->multiply(sourceBuffers_, destinationBuffers_);
}
