#include "config/configuration_provider.h"

#include <algorithm>
#include <fstream>

#include "config/tokenize.h"
#include "core/exceptions.h"
#include "core/logger.h"

namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    throw Exception("error opening password file");
  }
  std::string content;
  char buffer[4096];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) {
    throw Exception("error reading password file");
  }
  return content;
}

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
  }
  defineOptions(configuration, handler_);
  std::vector<std::string> words(first, arguments + std::max(argumentCount, 0));
  parsePositional(configuration, handler_.parse(words));
  applyDefaults(configuration);
  validate(configuration);
  readPasswordFile(configuration);
}

void ConfigurationProvider::defineOptions(Configuration& configuration, OptionsHandler& handler) {
  ::defineOptions(configuration, handler, services_.countPrefetchPatterns);
}

void ConfigurationProvider::applyDefaults(Configuration& configuration) {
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
    std::getline(*services_.passwordInput, configuration.password);
  } else {
    return;
  }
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
