/*
 * Keeps the covered ranges disjoint by folding those that a new range meets into it.
 */
#include "datacache/range_coverage.h"

#include <algorithm>

#include "core/logger.h"

void RangeCoverage::add(std::uint64_t offset, std::uint64_t size) {
  if (size == 0) {
    return;
  }
  VYR_ASSERT(offset + size <= rangeSize_);
  Range merged{offset, offset + size};
  // One pass is enough: stored ranges never touch each other, so growing cannot reach one already
  // passed over.
  std::erase_if(ranges_, [&merged](const Range& range) {
    if (range.end < merged.begin || range.begin > merged.end) {
      return false;
    }
    merged.begin = std::min(merged.begin, range.begin);
    merged.end = std::max(merged.end, range.end);
    return true;
  });
  ranges_.push_back(merged);
}
