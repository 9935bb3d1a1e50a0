// A control file whose handles carry no state: every read and write of a
// handle goes straight to the file, and closing a handle tells the file.
// Everything a handle would remember lives in the file, shared by all its
// handles; the derived classes guard it.

#pragma once

#include <cstdint>
#include <memory>

#include "controlfiles/special_file.h"

class StatelessIoSpecialFile : public virtual SpecialFile {
 public:
  // Forwards read and write to the file; its destruction (the handle's close)
  // calls the file's `onDescriptorClosed`.
  class Descriptor : public SpecialFile::FileDescriptor<StatelessIoSpecialFile> {
   public:
    using FileDescriptor::FileDescriptor;
    ~Descriptor() override;

    std::int64_t read(char* buffer, std::uint64_t offset, std::uint64_t size) override;
    std::uint64_t write(const char* buffer, std::uint64_t offset, std::uint64_t size) override;
  };

  std::unique_ptr<SpecialFile::Descriptor> open() override;

  // Defaults: `VyrError` 39 (operation not supported).
  virtual std::int64_t read(char* buffer, std::uint64_t offset, std::uint64_t size);
  virtual std::uint64_t write(const char* buffer, std::uint64_t offset, std::uint64_t size);
  // Called when any handle of the file is closed. Default: nothing. Must not
  // throw.
  virtual void onDescriptorClosed() {}
};
