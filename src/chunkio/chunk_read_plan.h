// Which stripe width a chunk is read in. Given every location of a chunk's
// parts, the plan prefers a standard copy, then the narrowest width whose
// data parts are all there (no decoding), then the narrowest width that can
// be decoded (data and parity parts together at least the width), and keeps
// the locations of that width in the order given. Locations of parts this
// client cannot use are left out as if absent. A plain value.

#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "chunkio/chunk_part_location.h"

class ChunkReadPlan {
 public:
  explicit ChunkReadPlan(const std::vector<ChunkPartLocation>& locations);

  bool isReadable() const { return !locations_.empty(); }
  // 1 for standard copies, 2..21 for erasure coding, -1 when unreadable.
  std::int32_t width() const { return width_; }
  const std::vector<ChunkPartLocation>& locations() const;

 private:
  static constexpr std::size_t kWidths = goal_limits::kMaxDataParts + 1;

  std::vector<ChunkPartLocation> locations_;
  std::int32_t width_ = -1;
  // Entry k, bit i: data part i of width k is present; bit 0 of entry 0: a
  // standard copy is.
  std::array<std::bitset<goal_limits::kMaxDataParts>, kWidths> dataPartsAvailable_;
  // Entry k, bit j: parity part j of width k is present.
  std::array<std::bitset<goal_limits::kMaxParityParts>, kWidths> parityPartsAvailable_;
};
