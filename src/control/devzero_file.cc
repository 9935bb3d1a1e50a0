/*
 * Fills reads with zeros and reports each write as taken in full without looking at its data; the
 * offset plays no part in either.
 */
#include "control/devzero_file.h"

#include <cstring>

std::int64_t DevZeroSpecialFile::read(char* buffer, std::uint64_t, std::uint64_t size) {
  std::memset(buffer, 0, size);
  return static_cast<std::int64_t>(size);
}

std::uint64_t DevZeroSpecialFile::write(const char*, std::uint64_t, std::uint64_t size) {
  return size;
}

Attributes DevZeroSpecialFile::getattr() {
  Attributes attributes = defaultAttributes();
  attributes.mode = 0666;
  attributes.length = kLength;
  return attributes;
}
