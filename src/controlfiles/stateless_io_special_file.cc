/*
 * Passes each handle's reads, writes and close on to the file that opened it, so handles share
 * whatever state the file keeps. A file overrides only the operations it supports; the others
 * throw.
 */
#include "controlfiles/stateless_io_special_file.h"

#include "core/exception.h"

// Runs inside a destructor, where an escaping exception would end the process; the file must still
// exist at this point.
StatelessIoSpecialFile::Descriptor::~Descriptor() { file().onDescriptorClosed(); }

std::int64_t StatelessIoSpecialFile::Descriptor::read(char* buffer, std::uint64_t offset,
                                                      std::uint64_t size) {
  return file().read(buffer, offset, size);
}

std::uint64_t StatelessIoSpecialFile::Descriptor::write(const char* buffer, std::uint64_t offset,
                                                        std::uint64_t size) {
  return file().write(buffer, offset, size);
}

std::unique_ptr<SpecialFile::Descriptor> StatelessIoSpecialFile::open() {
  return std::make_unique<Descriptor>(*this);
}

std::int64_t StatelessIoSpecialFile::read(char*, std::uint64_t, std::uint64_t) {
  throw VyrError(VyrStatus::kOperationNotSupported);
}

std::uint64_t StatelessIoSpecialFile::write(const char*, std::uint64_t, std::uint64_t) {
  throw VyrError(VyrStatus::kOperationNotSupported);
}
