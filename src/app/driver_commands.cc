/*
 * Carries out a driver change or a status query through the kit and reports the outcome as log
 * lines and as JSON. Installing and uninstalling differ only in their texts and in the kit call,
 * so both pass these to changeDriver, which runs the call and translates a refusal. The JSON is
 * written last, so a command whose kit call throws leaves the output stream empty.
 */
#include "app/driver_commands.h"

#include <nlohmann/json.hpp>

#include "core/exception.h"
#include "core/logger.h"
#include "kit/ecbfs_connect_error.h"

namespace {

// Keys in byte order, four blanks of indentation, UTF-8 as it is.
void writeResult(std::ostream& out, const nlohmann::json& result) {
  // The flush hands the object over at once, even when the stream is buffered, as a pipe usually
  // is.
  out << result.dump(4) << '\n' << std::flush;
}

std::string driverVersionText(const ModuleStatus& status) {
  std::string text;
  for (std::uint32_t part : {status.versionHigh >> 16, status.versionHigh & 0xFFFFu,
                             status.versionLow >> 16, status.versionLow & 0xFFFFu}) {
    if (!text.empty()) {
      text += '.';
    }
    text += std::to_string(part);
  }
  return text;
}

}  // namespace

void DriverCommands::installDriver(const std::string& driversPath) {
  changeDriver({"Installing CBFS Connect driver ", "CBFS Connect drivers successfully installed.",
                "Administrator rights are required to install the driver."},
               driversPath, [&] {
                 // Capturing by reference is enough, because changeDriver runs the lambda before
                 // it returns.
                 return kit_.install(
                     driversPath, kProductName,
                     DriverKit::kModuleNetworkRedirector | DriverKit::kModuleMountNotifier);
               });
}

void DriverCommands::uninstallDriver(const std::string& driversPath) {
  changeDriver(
      {"Uninstalling CBFS Connect driver ", "CBFS Connect drivers successfully uninstalled.",
       "Administrator rights are required to uninstall the driver."},
      driversPath, [&] { return kit_.uninstall(driversPath, kProductName); });
}

void DriverCommands::changeDriver(const ChangeTexts& texts, const std::string& driversPath,
                                  const std::function<std::uint32_t()>& change) {
  getLogger().log(kInfo) << texts.starting << driversPath;
  std::uint32_t rebootNeeded = 0;
  try {
    rebootNeeded = change();
  } catch (const ECBFSConnectError& e) {
    // Only this code gets a text of its own. The bare rethrow below keeps the type and code of the
    // others, which runClient needs for its "Error <code>" line.
    if (e.code() == DriverKit::kAccessDenied) {
      throw Exception(texts.accessDenied);
    }
    throw;
  }
  getLogger().log(kInfo) << texts.done;
  if (rebootNeeded != 0) {
    getLogger().log(kInfo) << "The driver reports that a reboot is required.";
  }
  writeResult(out_, nlohmann::json{{"reboot_required", rebootNeeded != 0}});
}

void DriverCommands::printDriverStatus() {
  ModuleStatus status = kit_.moduleStatus(kProductName, DriverKit::kModuleDriver);
  // The version and the service state are read only past this check. The object written here has
  // neither key, so a reader must look at driver_installed first.
  if (!status.installed) {
    getLogger().log(kInfo) << "Driver status: not installed";
    writeResult(out_, nlohmann::json{{"driver_installed", false}});
    return;
  }
  std::string version = driverVersionText(status);
  bool running = status.serviceState == DriverKit::kServiceRunning;
  getLogger().log(kInfo) << "Driver status: installed; version " << version << "; service "
                         << (running ? "running" : "not running");
  writeResult(out_, nlohmann::json{{"driver_installed", true},
                                   {"driver_version", version},
                                   {"service_running", running}});
}
