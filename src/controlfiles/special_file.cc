/*
 * Supplies the family's fallbacks: a descriptor refuses whichever of read and write its subclass
 * does not override, and a file without its own getattr reports the read-only default attributes.
 */
#include "controlfiles/special_file.h"

#include "core/exception.h"

std::int64_t SpecialFile::Descriptor::read(char*, std::uint64_t, std::uint64_t) {
  throw VyrError(VyrStatus::kPermissionDenied);
}

std::uint64_t SpecialFile::Descriptor::write(const char*, std::uint64_t, std::uint64_t) {
  throw VyrError(VyrStatus::kPermissionDenied);
}

Attributes SpecialFile::getattr() { return defaultAttributes(); }

Attributes SpecialFile::defaultAttributes() {
  Attributes attributes;
  attributes.type = 'f';
  attributes.mode = 0444;
  attributes.nlink = 1;
  return attributes;
}
