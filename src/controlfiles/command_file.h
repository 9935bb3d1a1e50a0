// A control file that takes commands: one write of one line at the start of
// the file runs one command.
//
// The written bytes, without trailing blanks, tabs and line ends, go first to
// the narrow `handleCommand` (UTF-8 or ASCII text); when it does not accept
// them, they are read as UTF-16LE and go to the wide form, whose default
// converts to UTF-8 and asks the narrow form again. So a file that handles
// only narrow text takes commands from tools writing either encoding.
// A derived class that overrides one form only should say
// `using WritableSpecialFile::handleCommand;` to keep the other visible.
//
// Commands run on the volume's worker threads without any lock of this
// class; the handlers guard their own state.

#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "controlfiles/stateless_io_special_file.h"
#include "core/exception.h"

class WritableSpecialFile : public virtual StatelessIoSpecialFile {
 public:
  // True when the command was accepted. Default: the text converted to UTF-8
  // through the narrow form.
  virtual bool handleCommand(const std::u16string& command);
  // True when the command was accepted. Default: false.
  virtual bool handleCommand(const std::string& command);

  // Runs the command written; returns `size`. At an offset other than 0 fails
  // with `VyrError` 6 (invalid argument); a text no form accepts fails with
  // `UnknownCommandException`.
  std::uint64_t write(const char* buffer, std::uint64_t offset, std::uint64_t size) override;
  // Regular file, mode 0666, one link, length 0.
  Attributes getattr() override;
};

// A write that is no command of the control file: "special file: could not
// parse '" + text + "'". The volume reports it to the writer as an invalid
// argument.
class UnknownCommandException : public Exception {
 public:
  explicit UnknownCommandException(const std::string& command)
      : Exception("special file: could not parse '" + command + "'") {}
};

// A command that the control file knows, given an argument that it cannot
// take (a missing path, say). The volume reports it to the writer as an
// invalid argument, as it does a text that is no command; the text is the
// file's own.
class CommandArgumentException : public Exception {
 public:
  explicit CommandArgumentException(const std::string& message) : Exception(message) {}
  CommandArgumentException(const std::string& message, const std::exception_ptr& cause)
      : Exception(message, cause) {}
};
