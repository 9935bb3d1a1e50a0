// The platform's part of the configuration: the record with the fields that
// the driver commands and the volume's platform switches read, and the
// provider that appends their options to the base table, lets a driver
// command replace the mount, and fixes two settings after every parse.
//
// Built and filled on the main thread at start-up; read-only afterwards, like
// the base record.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "config/configuration_provider.h"

enum DriverCommand : std::int32_t {
  kNoDriverCommand = 0,
  kInstallDriver = 1,
  kUninstallDriver = 2,
  kDriverInfo = 3,
};

struct WindowsConfiguration : Configuration {
  DriverCommand driverCommand = kNoDriverCommand;
  std::string driversPath;
  bool skipUncVyrPrefix{};
  bool metawatchSubtree{};
  bool metawatchSubscribeAll{};
  bool workaroundStaleParentMetadataAfterMove{};
  bool reportMtimeForCrtime{};
  bool ignoreNoBuffer{};
};

class WindowsConfigurationProvider : public ConfigurationProvider {
 public:
  // Path lookups the client asks of the master, and the bits it always
  // registers with; both are set after every parse and no option changes them.
  static constexpr std::uint32_t kLookupMode = 2;
  static constexpr std::uint64_t kRegistrationFlags = 0x61;

  using ConfigurationProvider::ConfigurationProvider;

  // Parses into a new record and returns it; throws what the parse throws,
  // and the record is gone then.
  std::unique_ptr<WindowsConfiguration> parseCommandLine(int argumentCount,
                                                         const char* const* arguments);

 protected:
  // The base table, then the platform options.
  void defineOptions(Configuration& configuration, OptionsHandler& handler) override;
  // With a driver command: no validation, no password and no mount point.
  void validate(Configuration& configuration) override;
  void readPasswordFile(Configuration& configuration) override;
  void parsePositional(Configuration& configuration,
                       const std::vector<std::string>& positional) override;
};
