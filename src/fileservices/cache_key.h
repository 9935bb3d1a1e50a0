// How a path addresses the metadata caches. Master requests always carry the
// path as the volume gave it; the caches use the key's value, which is the
// path itself, or its lower-case fold when lookups ignore case. The fold is
// made on first use only, so an operation answered without touching a cache
// never pays for it.
//
// A key refers to the caller's string, which must outlive it; keys are
// neither copied nor shared between threads.

#pragma once

#include <string>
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

  const std::string& value() {
    if (!caseInsensitive_) {
      return path_;
    }
    if (!folded_) {
      folded_ = true;
      foldedPath_ = toLowerUtf8(path_);
    }
    return foldedPath_;
  }

 private:
  const std::string& path_;
  std::string foldedPath_;
  bool folded_ = false;
  bool caseInsensitive_;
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
