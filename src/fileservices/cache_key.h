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
    if (size <= kInlineFold) {
      // One pass without an early exit, which the compiler vectorises: the
      // letters are lowered while the top bits tell whether the path was
      // ASCII, the only case folded here.
      const char* __restrict in = path_.data();
      char* __restrict out = inlineFold_;
      unsigned char topBits = 0;
      for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        topBits |= c;
        out[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + ('a' - 'A') : c);
      }
      if (topBits < 0x80) {
        foldedValue_ = std::string_view(inlineFold_, size);
        return;
      }
    }
    foldedPath_ = toLowerUtf8(path_);
    foldedValue_ = foldedPath_;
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
