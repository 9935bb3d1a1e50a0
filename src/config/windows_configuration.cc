/*
 * Builds the Windows configuration record from the command line by extending the base provider's
 * steps. The platform options are added after the base ones, with setters that write straight into
 * the record. Three of them choose a driver command, and that choice steers the later steps:
 * validation, the password file and the usual handling of positional arguments are then left out.
 * The options must therefore have been parsed before those steps run.
 */
#include "config/windows_configuration.h"

#include "config/option_binders.h"
#include "config/option_value_parsers.h"
#include "core/exceptions.h"

namespace {

// The record that the platform provider fills is always its own kind.
WindowsConfiguration& platform(Configuration& configuration) {
  // The cast is not checked at run time; passing a record that was not created as a
  // WindowsConfiguration is undefined behaviour.
  return static_cast<WindowsConfiguration&>(configuration);
}

OptionDefinition option(std::string name, ArgumentKind argument, std::string valueName,
                        std::string description) {
  OptionDefinition definition;
  definition.name(std::move(name))
      .argument(argument)
      .valueName(std::move(valueName))
      .description(std::move(description));
  return definition;
}

OptionDefinition driverOption(std::string name, std::string description, WindowsConfiguration& c,
                              DriverCommand command) {
  OptionDefinition definition =
      option(std::move(name), kRequiredArgument, "drivers-path", std::move(description));
  // The setter holds the record by reference and the command by copy, so the record must outlive
  // the handler's use of it. Install and uninstall write the same two fields, so the last one on
  // the command line wins.
  definition.setter([&c, command](const std::string& path) {
    c.driverCommand = command;
    c.driversPath = path;
  });
  return definition;
}

OptionDefinition switchOption(std::string name, std::string defaultValue, std::string description,
                              bool& field) {
  OptionDefinition definition =
      option(std::move(name), kOptionalArgument, "yes|no", std::move(description));
  // Adding the finished definition to a handler applies this text at once, so the field holds its
  // default before any word is parsed.
  definition.defaultValue(std::move(defaultValue));
  return bindBool(definition, field);
}

}  // namespace

std::unique_ptr<WindowsConfiguration> WindowsConfigurationProvider::parseCommandLine(
    int argumentCount, const char* const* arguments) {
  auto configuration = std::make_unique<WindowsConfiguration>();
  parse(argumentCount, arguments, *configuration);
  // Set after the parse, so these values have the last word. The lookup mode is overwritten, while
  // fetch_or only adds bits and keeps the registration flags that are already set.
  configuration->lookupMode = kLookupMode;
  configuration->registrationFlags.fetch_or(kRegistrationFlags);
  return configuration;
}

void WindowsConfigurationProvider::defineOptions(Configuration& configuration,
                                                 OptionsHandler& handler) {
  // The base options go first because the help lists options in the order of adding, and a lookup
  // by name returns the earliest match.
  ConfigurationProvider::defineOptions(configuration, handler);
  WindowsConfiguration& c = platform(configuration);
  handler.addOption(driverOption("install-driver", "install the driver from the provided .cab file",
                                 c, kInstallDriver));
  handler.addOption(driverOption("uninstall-driver",
                                 "uninstall the driver contained in the provided .cab file", c,
                                 kUninstallDriver));
  // Sets only the command and leaves driversPath alone, since this option takes no path.
  handler.addOption(
      option("driver-info", kNoArgument, "", "print kernel driver information and exit")
          .setter([&c](const std::string&) { c.driverCommand = kDriverInfo; }));
  handler.addOption(switchOption("skip-unc-vyr-prefix", "no",
                                 "omit the 'VYR-' prefix in UNC paths created for VYR mounts",
                                 c.skipUncVyrPrefix));
  handler.addOption(
      switchOption("metawatch-subtree", "no",
                   "request notifications for all changes in subtree of opened directories",
                   c.metawatchSubtree));
  handler.addOption(switchOption("metawatch-subscribe-all", "no",
                                 "request notifications for all changes in mounted volume",
                                 c.metawatchSubscribeAll));
  handler.addOption(option("disable-sharing-restrictions", kOptionalArgument, "yes|no",
                           "disable obeying & placing inter-client file sharing restrictions")
                        .defaultValue("no")
                        .setter([&c](const std::string& value) {
                          // The option is worded as a negative but the field as a positive, so the
                          // value is inverted: the default "no" gives sharingRestrictions true.
                          // The starting value of `disable` does not matter, because parseBool
                          // either sets it or throws.
                          bool disable = false;
                          parseBool(value, disable);
                          c.sharingRestrictions = !disable;
                        }));
  handler.addOption(switchOption("workaround-stale-parent-metadata-after-move", "yes",
                                 "work around CBFS issue where it does not invalidate parent "
                                 "directory metadata as part of a move operation",
                                 c.workaroundStaleParentMetadataAfterMove));
  handler.addOption(switchOption("report-mtime-for-crtime", "yes",
                                 "report file creation time equal to its last modification time",
                                 c.reportMtimeForCrtime));
  handler.addOption(
      switchOption("ignore-no-buffer", "yes", "ignore FILE_FLAG_NO_BUFFERING", c.ignoreNoBuffer));
}

// A driver command needs no mount settings, so the base rules are applied only when none was
// chosen.
void WindowsConfigurationProvider::validate(Configuration& configuration) {
  if (platform(configuration).driverCommand == kNoDriverCommand) {
    ConfigurationProvider::validate(configuration);
  }
}

// Skipped for driver commands in the same way, so the base step that reads the password file does
// not run for them.
void WindowsConfigurationProvider::readPasswordFile(Configuration& configuration) {
  if (platform(configuration).driverCommand == kNoDriverCommand) {
    ConfigurationProvider::readPasswordFile(configuration);
  }
}

// The path of a driver command is the value of its option, not a positional word. In
// "--install-driver a.cab extra" the option consumes "a.cab", and "extra" is left over and
// reported. Only the first leftover word is named in the message.
void WindowsConfigurationProvider::parsePositional(Configuration& configuration,
                                                   const std::vector<std::string>& positional) {
  if (platform(configuration).driverCommand == kNoDriverCommand) {
    ConfigurationProvider::parsePositional(configuration, positional);
  } else if (!positional.empty()) {
    throw ConfigurationException("superfluous arguments: " + positional.front() + " ...");
  }
}
