// The control file that stands for a path of the block-files option: it
// cannot be opened and has no attributes, so the path reads as absent
// whatever the cluster holds there.

#pragma once

#include <memory>

#include "controlfiles/special_file.h"

class NonexistentSpecialFile : public SpecialFile {
 public:
  // Both fail with `VyrError` 3 (no such file or directory).
  std::unique_ptr<Descriptor> open() override;
  Attributes getattr() override;
};
