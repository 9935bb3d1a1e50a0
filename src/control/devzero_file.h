// "/.-devzero": reads as endless zeros and swallows every write, so that
// the volume's own path can be measured without the cluster. It has no
// state and needs no lock.

#pragma once

#include <cstdint>

#include "controlfiles/stateless_io_special_file.h"

class DevZeroSpecialFile : public StatelessIoSpecialFile {
 public:
  // What the file reports as its length: 2^47 bytes (128 TiB).
  static constexpr std::uint64_t kLength = std::uint64_t{1} << 47;

  // `size` zero bytes at any offset: never short, never at the end.
  std::int64_t read(char* buffer, std::uint64_t offset, std::uint64_t size) override;
  // Discards the data; all of it is taken.
  std::uint64_t write(const char* buffer, std::uint64_t offset, std::uint64_t size) override;
  // A regular file, mode 0666, one link, of `kLength` bytes.
  Attributes getattr() override;
};
