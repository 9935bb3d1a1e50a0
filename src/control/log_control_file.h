// The control files that switch the program's logs while the volume is
// mounted: "/.-replayctl" (the replay log), "/.-logctl" (a copy of the
// program log, and its severity), "/.-execlogctl" (the execution log) and
// "/.-oplogctl" (the copy of the callback trace).
//
// Reading shows the log's status line. Writing "start <file name>" starts
// the log's output to that file, "stop" stops it; "/.-logctl" also takes
// "severity <level>". Commands come as UTF-8 or as UTF-16 text; a UTF-16
// name is opened and shown as UTF-8. A command without its argument, or with
// a level that is none, fails with `CommandArgumentException` (the writer's
// mistake); a file that cannot be opened with `Exception`.
//
// Anyone who may write these files makes the client open a file of their
// choosing: the mount is private to the mounting user, and every log file
// the client creates is readable by its owner only.
//
// The file keeps a pointer to the log object, which outlives it and guards
// its own state; the file itself has no state besides its name.

#pragma once

#include <string>

#include "controlfiles/oplog.h"
#include "controlfiles/rw_special_file.h"
#include "core/logger.h"

class ExecutionLog;
class ReplayLog;

template <typename T>
class LogControlSpecialFile : public RwSpecialFile {
 public:
  // `displayName` names the log in the failure text of "start".
  LogControlSpecialFile(T* log, std::string displayName)
      : log_(log), displayName_(std::move(displayName)) {}

  // The log's status and a line feed.
  std::string generateContent() override;

  bool handleCommand(const std::u16string& command) override;
  bool handleCommand(const std::string& command) override;

 protected:
  // A command whose first word is neither "start" nor "stop": `word` and the
  // text after it (blanks skipped). Not accepted here.
  virtual bool handleOtherCommand(const std::string& word, const std::string& rest);

 private:
  template <typename CharT>
  bool handle(const std::basic_string<CharT>& command);

  T* const log_;
  const std::string displayName_;
};

// "/.-logctl": the process-wide logger, and its minimum severity.
template <typename T>
class LevelAwareLogControlSpecialFile : public LogControlSpecialFile<T> {
 public:
  using LogControlSpecialFile<T>::LogControlSpecialFile;

 protected:
  // "severity <level>": DEBUG, INFO, WARNING, ERROR or CRITICAL in any case
  // of its letters; takes effect for the next line of every thread.
  bool handleOtherCommand(const std::string& word, const std::string& rest) override;
};

// The rest of `text` up to its first line feed without one carriage return
// before it; throws `CommandArgumentException` "no " + argumentName +
// " given" when that is empty.
template <typename CharT>
std::basic_string<CharT> readCommandArgument(const std::basic_string<CharT>& text,
                                             const std::string& argumentName);

extern template class LogControlSpecialFile<ReplayLog>;
extern template class LogControlSpecialFile<ExecutionLog>;
extern template class LogControlSpecialFile<LoggerProvider>;
extern template class LogControlSpecialFile<Oplog<char16_t>>;
extern template class LevelAwareLogControlSpecialFile<LoggerProvider>;
