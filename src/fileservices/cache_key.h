// How a path addresses the metadata caches. Master requests always carry the
// path as the volume gave it; the caches use the key's value, which is the
// path itself, or its lower-case fold when lookups ignore case. The fold is
// made on first use only, so an operation answered without touching a cache
// never pays for it.
//
// A key refers to the caller's string, which must outlive it; keys are
// neither copied nor shared between threads.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/text_conversion.h"
#include "datacache/path_sequence_predictor.h"

class CacheKey {
 public:
  CacheKey(const std::string& path, bool caseInsensitive)
      : path_(path), caseInsensitive_(caseInsensitive) {}
  CacheKey(const CacheKey&) = delete;
  CacheKey& operator=(const CacheKey&) = delete;

  const std::string& path() const { return path_; }
  bool caseInsensitive() const { return caseInsensitive_; }

  // Valid as long as the key.
  std::string_view value() {
    if (!caseInsensitive_) {
      return path_;
    }
    if (!folded_) {
      folded_ = true;
      fold();
    }
    return foldedValue_;
  }

 private:
  // Paths of this length or less in plain ASCII, nearly all of them, are
  // folded into the key itself: a cached lookup then allocates nothing.
  static constexpr std::size_t kInlineFold = 192;

  void fold() {
    const std::size_t size = path_.size();
    if (size <= kInlineFold && foldAscii(path_.data(), size, inlineFold_)) {
      foldedValue_ = std::string_view(inlineFold_, size);
      return;
    }
    foldedPath_ = toLowerUtf8(path_);
    foldedValue_ = foldedPath_;
  }

  // Lowers the ASCII letters of `in` into `out`, eight bytes at a time;
  // false when `in` is not plain ASCII (then `out` holds nothing useful).
  static bool foldAscii(const char* in, std::size_t size, char* out) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kTopBits = 0x80 * kOnes;
    std::uint64_t topBits = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t bytes;
      std::memcpy(&bytes, in + i, 8);
      topBits |= bytes;
      // Per byte below 0x80, its top bit: set from 'A' on, set above 'Z';
      // both sums stay inside their byte.
      const std::uint64_t low = bytes & ~kTopBits;
      const std::uint64_t fromA = low + (0x80 - 'A') * kOnes;
      const std::uint64_t aboveZ = low + (0x7f - 'Z') * kOnes;
      const std::uint64_t upper = (fromA ^ aboveZ) & ~bytes & kTopBits;
      bytes |= upper >> 2;  // 0x20: the lower-case bit
      std::memcpy(out + i, &bytes, 8);
    }
    for (; i < size; ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      topBits |= c;
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return (topBits & kTopBits) == 0;
  }

  const std::string& path_;
  std::string foldedPath_;
  std::string_view foldedValue_;
  bool folded_ = false;
  bool caseInsensitive_;
  char inlineFold_[kInlineFold];
};

// The keys of a node and of its parent directory: for "/a/b" the parent is
// "/a" and the name "b"; for "/a" the parent is the root "/".
class NodeKeys {
 public:
  NodeKeys(const std::string& path, bool caseInsensitive)
      : node(path, caseInsensitive),
        parentPath(splitPath(path).first),
        parent(parentPath, caseInsensitive),
        name(splitPath(path).second) {}
  NodeKeys(const NodeKeys&) = delete;
  NodeKeys& operator=(const NodeKeys&) = delete;

  CacheKey node;
  // Declared before `parent`, which refers to it.
  const std::string parentPath;
  CacheKey parent;
  const std::string name;
};
