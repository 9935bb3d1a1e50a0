/*
 * Marks the usable parts in bitsets by width, where several locations of one part count once. The
 * first search to succeed fixes the width and the later ones are skipped. If none succeeds,
 * locations_ stays empty, which is what makes the plan unreadable.
 */
#include "chunkio/chunk_read_plan.h"

#include "core/logger.h"

ChunkReadPlan::ChunkReadPlan(const std::vector<ChunkPartLocation>& locations) {
  for (const ChunkPartLocation& location : locations) {
    const ChunkPart& part = location.chunkPart;
    if (!isUsableChunkPart(part)) {
      continue;
    }
    if (part.isStandard()) {
      dataPartsAvailable_[0].set(0);
    } else if (part.isErasureData()) {
      dataPartsAvailable_[part.blocksInStripe()].set(part.dataPartIndex());
    } else {
      VYR_ASSERT(part.isErasureParity());
      parityPartsAvailable_[part.blocksInStripe()].set(part.parityPartIndex());
    }
  }

  if (dataPartsAvailable_[0].test(0)) {
    width_ = 1;
  }
  for (std::size_t k = goal_limits::kMinDataParts; width_ == -1 && k < kWidths; ++k) {
    if (dataPartsAvailable_[k].count() == k) {
      width_ = static_cast<std::int32_t>(k);
    }
  }
  for (std::size_t k = goal_limits::kMinDataParts; width_ == -1 && k < kWidths; ++k) {
    // Width 3 with data parts 0 and 2 and parity part 1 gives 2 + 1 >= 3: the missing data part
    // can be computed.
    if (dataPartsAvailable_[k].count() + parityPartsAvailable_[k].count() >= k) {
      width_ = static_cast<std::int32_t>(k);
    }
  }
  if (width_ == -1) {
    return;
  }
  for (const ChunkPartLocation& location : locations) {
    if (isUsableChunkPart(location.chunkPart) && location.chunkPart.blocksInStripe() == width_) {
      locations_.push_back(location);
    }
  }
}

const std::vector<ChunkPartLocation>& ChunkReadPlan::locations() const {
  VYR_ASSERT(isReadable());
  return locations_;
}
