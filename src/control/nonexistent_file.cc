/*
 * Refuses both opening and attribute lookup with the same error, without consulting any state.
 */
#include "control/nonexistent_file.h"

#include "core/exception.h"

std::unique_ptr<SpecialFile::Descriptor> NonexistentSpecialFile::open() {
  throw VyrError(VyrStatus::kNoSuchFileOrDirectory);
}

Attributes NonexistentSpecialFile::getattr() { throw VyrError(VyrStatus::kNoSuchFileOrDirectory); }
