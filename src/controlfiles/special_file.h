// The control files of the volume root ("/.-stats", "/.-params", ...): small
// virtual files that the volume serves from objects of this family instead of
// asking the cluster.
//
// Every class of the family derives virtually from `SpecialFile`, so that a
// file combining two behaviours (a cached text that also takes commands) has
// one `SpecialFile` and one `StatelessIoSpecialFile` below it. A control file
// lives as long as the client core and is called from any of the volume's
// worker threads at once; each derived class says what it guards.
//
// Reading a control file goes through a `Descriptor` that `open` returns and
// the volume keeps with the handle until the handle is closed.

#pragma once

#include <cstdint>
#include <memory>

#include "protocol/serialization_records.h"

class SpecialFile {
 public:
  // One open handle of a control file.
  class Descriptor {
   public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    virtual ~Descriptor() = default;

    // Copies up to `size` bytes of the file from `offset` into `buffer` and
    // returns how many. Default: `VyrError` 4 (permission denied).
    virtual std::int64_t read(char* buffer, std::uint64_t offset, std::uint64_t size);
    // Hands `size` bytes written at `offset` to the file and returns how many
    // it took. Default: `VyrError` 4 (permission denied).
    virtual std::uint64_t write(const char* buffer, std::uint64_t offset, std::uint64_t size);
  };

  // A descriptor of a file of class `File`; the file outlives it.
  template <typename File>
  class FileDescriptor : public Descriptor {
   public:
    explicit FileDescriptor(File& file) : file_(file) {}

    File& file() const { return file_; }

   private:
    File& file_;
  };

  SpecialFile() = default;
  SpecialFile(const SpecialFile&) = delete;
  SpecialFile& operator=(const SpecialFile&) = delete;
  virtual ~SpecialFile() = default;

  virtual std::unique_ptr<Descriptor> open() = 0;
  // The attributes the volume reports for the file. Default:
  // `defaultAttributes()`.
  virtual Attributes getattr();

  // A regular file, mode 0444, one link, owner and group 0, every time 0,
  // length 0.
  static Attributes defaultAttributes();
};
