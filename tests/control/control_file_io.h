// Reading and writing a control file through a descriptor, as the volume
// does, for the control-file tests.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controlfiles/special_file.h"
#include "core/exception.h"

namespace control_test {

// The whole text of the file through a new descriptor, which is closed again.
inline std::string readFile(SpecialFile& file) {
  auto descriptor = file.open();
  std::string text;
  char buffer[4096];
  for (std::uint64_t offset = 0;;) {
    std::int64_t n = descriptor->read(buffer, offset, sizeof(buffer));
    if (n <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// What a write of `text` at offset 0 gives: "" when it succeeds, the
// `Exception`'s text, or "status <n>" for a `VyrError`.
inline std::string writeFile(SpecialFile& file, const std::string& text) {
  auto descriptor = file.open();
  try {
    EXPECT_EQ(descriptor->write(text.data(), 0, text.size()), text.size());
  } catch (const Exception& e) {
    return e.what();
  } catch (const VyrError& e) {
    return "status " + std::to_string(static_cast<int>(e.status()));
  }
  return "";
}

}  // namespace control_test
