// Turns the command line into the configuration record: the options handler
// with the option table, the parse, then the positional mount point, the
// defaults that need the system (the local host name), validation and the
// password, in that order. Also composes the help text.
//
// Each step after the handler's parse is virtual, so that a platform provider
// can add options and change steps. The handler's setters keep references to
// the record and to this provider's handler: both must outlive every parse.
// Built, used once and destroyed on the main thread at start-up.

#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/option_table.h"
#include "config/options_handler.h"

// What the parse needs from layers above the configuration.
struct ProviderServices {
  // The machine's host name; throws SocketException when the system has none.
  std::function<std::string()> localHostname;
  PrefetchPatternCounter countPrefetchPatterns;
  // The stream that the password line is read from; not owned.
  std::istream* passwordInput = &std::cin;
  // The descriptor behind `passwordInput`, or -1. When it is a terminal the
  // line is read with echo off, after a prompt on `promptOutput`.
  int passwordTerminal = -1;
  std::ostream* promptOutput = &std::cerr;
};

// The longest password read from a file or from standard input, in bytes.
inline constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

class ConfigurationProvider {
 public:
  explicit ConfigurationProvider(ProviderServices services);
  ConfigurationProvider(const ConfigurationProvider&) = delete;
  ConfigurationProvider& operator=(const ConfigurationProvider&) = delete;
  virtual ~ConfigurationProvider();

  // `arguments` holds `argumentCount` (at least 1) UTF-8 words, the program
  // name first. Throws an Exception (or subclass) at the first error; the
  // record keeps what was set until then. Runs once per provider.
  void parse(int argumentCount, const char* const* arguments, Configuration& configuration);

  // The usage lines and `optionsHelpText`, without a final line break.
  std::string helpText(bool showHidden) const;
  // From "where options are:" on.
  std::string optionsHelpText(bool showHidden) const;

  // Where the values of the long option `name` stood in the parsed command
  // line: the index into `arguments` as `parse` got them (program name
  // included) and the value's first character in that word. The entry uses
  // it to blank the password in the process's own arguments.
  struct ArgumentText {
    int argument;
    std::size_t offset;
  };
  std::vector<ArgumentText> commandLineValues(const std::string& name) const;

  // "vyr-client" until a parse takes the name the program was started with.
  const std::string& programName() const { return programName_; }

 protected:
  virtual void defineOptions(Configuration& configuration, OptionsHandler& handler);
  // Fills in the local host name, cut before its first dot, unless one was
  // given; runs in every mode.
  virtual void applyDefaults(Configuration& configuration);
  virtual void validate(Configuration& configuration);
  // Takes the password from the password file, else from one line of the
  // password input unless Kerberos is on; nothing when a password was given
  // or help or version was asked for. Either source holds at most
  // `kMaxPasswordBytes`; the file must be a regular file.
  virtual void readPasswordFile(Configuration& configuration);
  // Exactly one positional word, the mount point, outside help and version.
  virtual void parsePositional(Configuration& configuration,
                               const std::vector<std::string>& positional);

  OptionsHandler handler_;

 private:
  std::string programName_ = "vyr-client";
  // 1 when the parsed arguments began with the program name.
  int argumentShift_ = 0;
  ProviderServices services_;
};
