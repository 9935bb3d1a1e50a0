/*
 * Runs the command before dropping the cached text; an exception from the command skips
 * clearContent and reaches the caller.
 */
#include "controlfiles/rw_special_file.h"

std::uint64_t RwSpecialFile::write(const char* buffer, std::uint64_t offset, std::uint64_t size) {
  std::uint64_t consumed = WritableSpecialFile::write(buffer, offset, size);
  clearContent();
  return consumed;
}

Attributes RwSpecialFile::getattr() {
  Attributes attributes = CachedReadSpecialFile::getattr();
  attributes.mode = 0666;
  return attributes;
}
