/*
 * Screens chunk parts before use: the width must be in range before either index is looked at,
 * since the data index is measured against it.
 */
#include "chunkio/chunk_part_location.h"

bool isUsableChunkPart(const ChunkPart& part) {
  if (part.isStandard()) {
    return true;
  }
  std::uint8_t width = part.blocksInStripe();
  if (width < goal_limits::kMinDataParts || width > goal_limits::kMaxDataParts) {
    return false;
  }
  return part.isErasureData() ? part.dataPartIndex() < width
                              : part.parityPartIndex() < goal_limits::kMaxParityParts;
}
