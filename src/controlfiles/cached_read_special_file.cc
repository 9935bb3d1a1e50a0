/*
 * Serves reads and size queries from one cached text under one mutex. Both go through
 * `currentContent`, which alone calls the generator, so the size and the bytes agree while the
 * text stays valid.
 */
#include "controlfiles/cached_read_special_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/clock.h"

CachedReadSpecialFile::CachedReadSpecialFile() : CachedReadSpecialFile(steadyClockNowNs) {}

// The second initialiser calls `clock_`, so that member must stay declared first.
CachedReadSpecialFile::CachedReadSpecialFile(Clock clock)
    : clock_(std::move(clock)), generatedAtNs_(clock_()) {}

const std::string& CachedReadSpecialFile::currentContent() {
  // Empty means "no text", so a generator that returns an empty string runs again on every call.
  if (content_.empty() || clock_() - generatedAtNs_ > kContentValidityNs) {
    // Into a new string first: a failed generation keeps the old text.
    std::string content = generateContent();
    content_ = std::move(content);
    // Read after generation, so that a slow one does not use up the validity.
    generatedAtNs_ = clock_();
  }
  return content_;
}

std::string CachedReadSpecialFile::getContent() {
  MutexLock lock(contentMutex_);
  return currentContent();
}

std::int64_t CachedReadSpecialFile::read(char* buffer, std::uint64_t offset, std::uint64_t size) {
  MutexLock lock(contentMutex_);
  const std::string& content = currentContent();
  // Also keeps the subtraction below from wrapping around. Of a 10-byte text, offset 8 and size 4
  // yield 2 bytes.
  if (offset >= content.size()) {
    return 0;
  }
  std::uint64_t count = std::min<std::uint64_t>(size, content.size() - offset);
  std::memcpy(buffer, content.data() + offset, count);
  return static_cast<std::int64_t>(count);
}

Attributes CachedReadSpecialFile::getattr() {
  Attributes attributes = defaultAttributes();
  MutexLock lock(contentMutex_);
  attributes.length = currentContent().size();
  return attributes;
}

void CachedReadSpecialFile::clearContent() {
  MutexLock lock(contentMutex_);
  content_.clear();
}
