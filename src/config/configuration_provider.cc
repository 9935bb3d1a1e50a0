/*
 * Fills the configuration record from the command line in one pass and obtains the password from a
 * file or an input stream. `parse` drives the steps, and they communicate through the record: the
 * options set the mode, which later decides whether a mount point and a password are needed at
 * all. A step that fails throws, which skips the steps after it. The helpers at the top bound how
 * much password text is read and undo their changes to descriptors and the terminal when they go
 * out of scope.
 */
#include "config/configuration_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "config/tokenize.h"
#include "core/exceptions.h"
#include "core/logger.h"

namespace {

// With the limit at 64 * 1024 this reads "longer than 65536 bytes".
const std::string kTooLong = "longer than " + std::to_string(kMaxPasswordBytes) + " bytes";

// Owns an open descriptor, so that every throw in `readWholeFile` still closes it. It cannot be
// copied, because a second close could hit a number that was reused meanwhile.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() { ::close(descriptor_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// The whole file, which must be a regular file of at most
// `kMaxPasswordBytes`: a device (/dev/zero), a FIFO or a huge file would
// otherwise hang the start or fill the memory.
std::string readWholeFile(const std::string& path) {
  // Not blocking, so that opening a FIFO without a writer returns at once.
  const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    throw Exception("error opening password file");
  }
  const Descriptor file(opened);
  struct stat status {};
  // Asks about the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced in between.
  if (::fstat(file.get(), &status) != 0) {
    throw Exception("error reading password file");
  }
  if (!S_ISREG(status.st_mode)) {
    throw Exception("error opening password file: not a regular file");
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxPasswordBytes) {
    throw Exception("error reading password file: " + kTooLong);
  }
  // One byte more than allowed shows a file that grew meanwhile.
  std::string content(kMaxPasswordBytes + 1, '\0');
  std::size_t length = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the end of the file or
  // a full buffer.
  while (length < content.size()) {
    const ssize_t count = ::read(file.get(), content.data() + length, content.size() - length);
    // A signal interrupted the read before it delivered anything; trying again loses no data.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      throw Exception("error reading password file");
    }
    if (count == 0) {
      break;
    }
    length += static_cast<std::size_t>(count);
  }
  // Exactly 65536 bytes pass; only a read that filled the extra byte, 65537 in all, is refused.
  if (length > kMaxPasswordBytes) {
    throw Exception("error reading password file: " + kTooLong);
  }
  content.resize(length);
  return content;
}

// Turns echo off on a terminal for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int terminal) : terminal_(terminal) {
    // Without the saved settings there is nothing to restore, so `active_` stays false and the
    // destructor leaves the terminal alone.
    if (::tcgetattr(terminal_, &saved_) != 0) {
      return;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(terminal_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) {
      ::tcsetattr(terminal_, TCSANOW, &saved_);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int terminal_;
  termios saved_{};
  bool active_ = false;
};

// One line of `input` without its line feed; the end of input ends it too.
std::string readBoundedLine(std::istream& input) {
  std::string line;
  // `c` is an int so that the end-of-input value stays distinct from every byte, 0xFF included.
  for (int c; (c = input.get()) != std::char_traits<char>::eof() && c != '\n';) {
    // Tested before appending: a line of exactly 65536 bytes is accepted and the next byte throws.
    // A carriage return before the line feed counts too, as it is stripped only later.
    if (line.size() == kMaxPasswordBytes) {
      throw Exception("error reading password from standard input: " + kTooLong);
    }
    line.push_back(static_cast<char>(c));
  }
  return line;
}

// Removes the whole run at the end, so "secret\r\n\n" becomes "secret"; line ends inside the text
// stay.
void dropTrailingLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
}

}  // namespace

ConfigurationProvider::ConfigurationProvider(ProviderServices services)
    : services_(std::move(services)) {}

ConfigurationProvider::~ConfigurationProvider() = default;

void ConfigurationProvider::parse(int argumentCount, const char* const* arguments,
                                  Configuration& configuration) {
  // A process may be started with no arguments at all, not even its name.
  const char* const* first = arguments;
  if (argumentCount >= 1 && arguments[0] != nullptr) {
    programName_ = arguments[0];
    ++first;
    // The handler sees the words without the program name, so its indices are one lower than those
    // in `arguments`.
    argumentShift_ = 1;
  }
  defineOptions(configuration, handler_);
  // A negative count is treated as zero and gives an empty list.
  std::vector<std::string> words(first, arguments + std::max(argumentCount, 0));
  // The handler's parse is evaluated first, as the argument, so the mode is already set when the
  // positional words are checked.
  parsePositional(configuration, handler_.parse(words));
  applyDefaults(configuration);
  validate(configuration);
  // Last, so that an error in an earlier step ends the parse before the user is prompted.
  readPasswordFile(configuration);
}

std::vector<ConfigurationProvider::ArgumentText> ConfigurationProvider::commandLineValues(
    const std::string& name) const {
  std::vector<ArgumentText> found;
  for (const OptionsHandler::ValueSource& source : handler_.valueSources()) {
    if (source.optionName == name) {
      // With a program name present, word 2 of the handler is index 3 of `arguments`. An option
      // given several times yields one entry for each recorded value.
      found.push_back({static_cast<int>(source.argument) + argumentShift_, source.offset});
    }
  }
  return found;
}

// The call needs its `::`, because inside the class this member's name hides the free function.
void ConfigurationProvider::defineOptions(Configuration& configuration, OptionsHandler& handler) {
  ::defineOptions(configuration, handler, services_.countPrefetchPatterns);
}

void ConfigurationProvider::applyDefaults(Configuration& configuration) {
  // A name that was given is kept whole, dots included; only the system's name is shortened below.
  if (!configuration.localHostname.empty()) {
    return;
  }
  std::string name;
  try {
    name = services_.localHostname();
  } catch (const SocketException& e) {
    throw Exception(std::string("Unable to retrieve local hostname; specify it ") +
                    "in the --local-hostname parameter: " + e.what());
  }
  // For example "web1.example.org" gives "web1", while a name without a dot is taken as it is.
  std::vector<std::string> pieces = tokenize(name, ".", kKeepEmptyTokens, 1);
  configuration.localHostname = pieces.size() >= 2 ? pieces.front() : name;
}

void ConfigurationProvider::validate(Configuration& configuration) {
  validateConfiguration(configuration);
}

void ConfigurationProvider::readPasswordFile(Configuration& configuration) {
  if (configuration.mode != Configuration::kRun || !configuration.password.empty()) {
    return;
  }
  if (!configuration.passwordFile.empty()) {
    configuration.password = readWholeFile(configuration.passwordFile);
  } else if (!configuration.kerberos) {
    // Lives until the end of this branch, so echo comes back even when reading the line throws.
    std::optional<EchoOff> echoOff;
    if (services_.passwordTerminal >= 0 && ::isatty(services_.passwordTerminal)) {
      *services_.promptOutput << "Password: " << std::flush;
      echoOff.emplace(services_.passwordTerminal);
    }
    configuration.password = readBoundedLine(*services_.passwordInput);
    if (echoOff) {
      // The line feed typed was not shown either.
      *services_.promptOutput << std::endl;
    }
  } else {
    // Kerberos without a password file: the password stays empty and nobody is prompted.
    return;
  }
  // Both sources arrive here; a password given as an option returned earlier and keeps its line
  // ends.
  dropTrailingLineEnds(configuration.password);
}

void ConfigurationProvider::parsePositional(Configuration& configuration,
                                            const std::vector<std::string>& positional) {
  if (configuration.mode != Configuration::kRun) {
    return;
  }
  if (positional.empty()) {
    throw ConfigurationException("mount point argument not provided");
  }
  // Names only the first extra word: "/mnt a b" reports "a".
  if (positional.size() > 1) {
    throw ConfigurationException("superfluous arguments: " + positional[1] + " ...");
  }
  configuration.mountPoint = positional[0];
}

std::string ConfigurationProvider::helpText(bool showHidden) const {
  return programName_ + " - VYR native client program\n\n" + "usage: " + programName_ +
         " [options...] mountpoint\n\n" + optionsHelpText(showHidden);
}

std::string ConfigurationProvider::optionsHelpText(bool showHidden) const {
  std::string text = "where options are:\n\n";
  text += handler_.printHelp(showHidden);
  text += "\n\npossible severity values are:";
  // Relies on the severities being consecutive integers from `kDebug` to `kCritical`.
  for (std::int32_t severity = kDebug; severity <= kCritical; ++severity) {
    text += ' ';
    text += severityName(severity);
  }
  text +=
      "\n\nTimeouts should be specified in <number><unit> form with 'h', 'min', 's', 'ms', and "
      "'us' as the possible units, e.g. 100us, 3s, 2h.";
  text +=
      "\n\nSizes and bandwidths should be specified in <number><unit> form with 'B', 'KiB', "
      "'MiB' and 'GiB' as the possible units, e.g., 1B, 100MiB, 3GiB.";
  return text;
}
