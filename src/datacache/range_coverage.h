// Which bytes of a fixed-size range (a 64 KiB block of the chunkserver-held
// reader's cache) have been read, so that a block can leave the cache once
// its last byte was read. Covered ranges are kept disjoint and unordered: a
// block is read in a few pieces, so a short list beats an ordered structure.
// A plain value, used under its owner's lock.

#pragma once

#include <cstdint>
#include <vector>

class RangeCoverage {
 public:
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;  // exclusive

    bool operator==(const Range&) const = default;
  };

  explicit RangeCoverage(std::uint64_t rangeSize) : rangeSize_(rangeSize) {}

  // Marks [offset, offset + size) covered; the ranges it overlaps or touches
  // merge with it. Asserts that it lies inside the range.
  void add(std::uint64_t offset, std::uint64_t size);

  bool isEmpty() const { return ranges_.empty(); }
  // The whole range is covered.
  bool isFull() const { return ranges_.size() == 1 && ranges_.front() == Range{0, rangeSize_}; }
  std::uint64_t rangeSize() const { return rangeSize_; }
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  std::uint64_t rangeSize_;
  std::vector<Range> ranges_;
};
