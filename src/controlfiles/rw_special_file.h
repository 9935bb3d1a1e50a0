// A control file with a generated text that also takes commands ("/.-params",
// the log control files): reads come from the cached text, a write runs a
// command and then empties the text, so that the next read shows the
// command's effect. A command that fails leaves the text as it was.

#pragma once

#include <cstdint>

#include "controlfiles/cached_read_special_file.h"
#include "controlfiles/command_file.h"

class RwSpecialFile : public virtual CachedReadSpecialFile, public virtual WritableSpecialFile {
 public:
  std::uint64_t write(const char* buffer, std::uint64_t offset, std::uint64_t size) override;
  // The cached text's attributes with mode 0666.
  Attributes getattr() override;
};
