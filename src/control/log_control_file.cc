/*
 * Lets a log be started, stopped and queried through a control file, with one template serving
 * several log types. Reads give the log's status line. Narrow and UTF-16 writes meet in one
 * parser, which splits off the first word, handles "start" and "stop" itself and passes other
 * words to a virtual hook, where the level-aware variant adds "severity". The overloads of
 * `statusOf`, `start` and `stop` adapt each log type to the template.
 */
#include "control/log_control_file.h"

#include "config/configuration.h"
#include "controlfiles/command_file.h"
#include "core/exception.h"
#include "core/execution_log.h"
#include "core/text_conversion.h"
#include "fileservices/replay_log.h"

namespace {

// The log objects' operations by type. Each start exists for a narrow and
// a UTF-16 name.

std::string statusOf(ReplayLog& log) { return log.status(); }
std::string statusOf(ExecutionLog& log) { return log.status(); }
std::string statusOf(LoggerProvider&) { return getLogger().statusLine(); }
std::string statusOf(Oplog<char16_t>& log) { return log.status(); }

void start(ReplayLog& log, const std::string& name) { log.start(name); }
void start(ReplayLog& log, const std::u16string& name) { log.start(std::u16string_view(name)); }
void start(ExecutionLog& log, const std::string& name) { log.open(name); }
void start(ExecutionLog& log, const std::u16string& name) { log.open(name); }
// The provider argument only selects the overload; the work is done on the logger that
// `getLogger()` returns. The UTF-16 form below converts the name and ends up here.
void start(LoggerProvider&, const std::string& name) {
  getLogger().startTee(name, processConfiguration().logMicroseconds);
}
void start(LoggerProvider& provider, const std::u16string& name) {
  start(provider, toNarrow(name));
}
void start(Oplog<char16_t>& log, const std::string& name) { log.startLogging(name); }
void start(Oplog<char16_t>& log, const std::u16string& name) { log.startLogging(name); }

void stop(ReplayLog& log) { log.stop(); }
void stop(ExecutionLog& log) { log.close(); }
void stop(LoggerProvider&) { getLogger().stopTee(); }
void stop(Oplog<char16_t>& log) { log.stopLogging(); }

// Line ends count as blanks, so "stop\n" still yields the word "stop".
template <typename CharT>
bool isBlank(CharT c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Widens unit by unit, which is correct for ASCII only; it lets one literal be compared with
// commands of either width.
template <typename CharT>
std::basic_string<CharT> fromAscii(const char* text) {
  return std::basic_string<CharT>(text, text + std::char_traits<char>::length(text));
}

// A word or level as narrow text. It is only ever compared with ASCII
// words, so every other UTF-16 unit becomes '?' (which matches none), and
// text that is no valid UTF-16 cannot fail the conversion.
std::string asciiOf(const std::string& text) { return text; }
std::string asciiOf(const std::u16string& text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    ascii += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return ascii;
}

}  // namespace

// The argument ends at the first line feed, or at the end of the text if there is none, and loses
// one carriage return before it: "my log.txt\r\nrest" gives "my log.txt". Other blanks stay, since
// a file name may contain them. An empty result throws.
template <typename CharT>
std::basic_string<CharT> readCommandArgument(const std::basic_string<CharT>& text,
                                             const std::string& argumentName) {
  std::basic_string<CharT> argument = text.substr(0, text.find(CharT('\n')));
  if (!argument.empty() && argument.back() == CharT('\r')) {
    argument.pop_back();
  }
  if (argument.empty()) {
    throw CommandArgumentException("no " + argumentName + " given");
  }
  return argument;
}

template std::string readCommandArgument(const std::string&, const std::string&);
template std::u16string readCommandArgument(const std::u16string&, const std::string&);

template <typename T>
std::string LogControlSpecialFile<T>::generateContent() {
  return statusOf(*log_) + "\n";
}

template <typename T>
bool LogControlSpecialFile<T>::handleCommand(const std::u16string& command) {
  return handle(command);
}

template <typename T>
bool LogControlSpecialFile<T>::handleCommand(const std::string& command) {
  return handle(command);
}

// False reports the word as not handled; a derived file overrides this to add commands.
template <typename T>
bool LogControlSpecialFile<T>::handleOtherCommand(const std::string&, const std::string&) {
  return false;
}

// Splits "start  my log.txt\n" into the word "start" and the rest "my log.txt\n", leaving the line
// end for `readCommandArgument` to cut. A blank or empty command gives an empty word, which
// matches neither command here and goes to the hook.
template <typename T>
template <typename CharT>
bool LogControlSpecialFile<T>::handle(const std::basic_string<CharT>& command) {
  std::size_t position = 0;
  while (position < command.size() && isBlank(command[position])) {
    ++position;
  }
  const std::size_t wordStart = position;
  while (position < command.size() && !isBlank(command[position])) {
    ++position;
  }
  const std::basic_string<CharT> word = command.substr(wordStart, position - wordStart);
  while (position < command.size() && isBlank(command[position])) {
    ++position;
  }
  const std::basic_string<CharT> rest = command.substr(position);

  if (word == fromAscii<CharT>("start")) {
    // A missing file name is the writer's mistake; a file that cannot be
    // opened is not.
    try {
      start(*log_, readCommandArgument(rest, "filename"));
    } catch (const CommandArgumentException&) {
      // Keeps the argument type while adding the file's name, with the first exception attached as
      // the cause.
      throw CommandArgumentException("failed to write to " + displayName_ + " control file",
                                     std::current_exception());
    } catch (const Exception& e) {
      throw Exception("failed to write to " + displayName_ + " control file", e);
    }
    return true;
  }
  if (word == fromAscii<CharT>("stop")) {
    stop(*log_);
    return true;
  }
  // The hook gets the rest with non-ASCII units of a UTF-16 command replaced by '?', so it suits
  // keywords but not file names.
  return handleOtherCommand(asciiOf(word), asciiOf(rest));
}

// Accepts the level in any letter case: "severity info" is compared as "INFO". Trailing blanks are
// not removed, so "info " matches no level and throws. A match changes the minimum of the logger
// behind `getLogger()`.
template <typename T>
bool LevelAwareLogControlSpecialFile<T>::handleOtherCommand(const std::string& word,
                                                            const std::string& rest) {
  if (word != "severity") {
    return false;
  }
  std::string level = readCommandArgument(rest, "severity");
  for (char& c : level) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  // Stepping by one relies on the severities being consecutive integers from `kDebug` to
  // `kCritical`.
  for (std::int32_t severity = kDebug; severity <= kCritical; ++severity) {
    if (level == severityName(severity)) {
      getLogger().setMinSeverity(static_cast<Severity>(severity));
      return true;
    }
  }
  throw CommandArgumentException("invalid severity level given");
}

// The member bodies live in this source file, so each log type used elsewhere must be instantiated
// here. A new type also needs its own `statusOf`, both `start` overloads and `stop`.
template class LogControlSpecialFile<ReplayLog>;
template class LogControlSpecialFile<ExecutionLog>;
template class LogControlSpecialFile<LoggerProvider>;
template class LogControlSpecialFile<Oplog<char16_t>>;
template class LevelAwareLogControlSpecialFile<LoggerProvider>;
