#include "app/driver_commands.h"

#include <nlohmann/json.hpp>

#include "core/exception.h"
#include "core/logger.h"
#include "kit/ecbfs_connect_error.h"

namespace {

// Keys in byte order, four blanks of indentation, UTF-8 as it is.
void writeResult(std::ostream& out, const nlohmann::json& result) {
  out << result.dump(4) << '\n' << std::flush;
}

void reportReboot(std::ostream& out, std::uint32_t rebootNeeded) {
  if (rebootNeeded != 0) {
    getLogger().log(kInfo) << "The driver reports that a reboot is required.";
  }
  writeResult(out, nlohmann::json{{"reboot_required", rebootNeeded != 0}});
}

std::string versionText(const ModuleStatus& status) {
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
  getLogger().log(kInfo) << "Installing CBFS Connect driver " << driversPath;
  std::uint32_t rebootNeeded = 0;
  try {
    rebootNeeded =
        kit_.install(driversPath, kProductName,
                     DriverKit::kModuleNetworkRedirector | DriverKit::kModuleMountNotifier);
  } catch (const ECBFSConnectError& e) {
    if (e.code() == DriverKit::kAccessDenied) {
      throw Exception("Administrator rights are required to install the driver.");
    }
    throw;
  }
  getLogger().log(kInfo) << "CBFS Connect drivers successfully installed.";
  reportReboot(out_, rebootNeeded);
}

void DriverCommands::uninstallDriver(const std::string& driversPath) {
  getLogger().log(kInfo) << "Uninstalling CBFS Connect driver " << driversPath;
  std::uint32_t rebootNeeded = 0;
  try {
    rebootNeeded = kit_.uninstall(driversPath, kProductName);
  } catch (const ECBFSConnectError& e) {
    if (e.code() == DriverKit::kAccessDenied) {
      throw Exception("Administrator rights are required to uninstall the driver.");
    }
    throw;
  }
  getLogger().log(kInfo) << "CBFS Connect drivers successfully uninstalled.";
  reportReboot(out_, rebootNeeded);
}

void DriverCommands::printDriverStatus() {
  ModuleStatus status = kit_.moduleStatus(kProductName, DriverKit::kModuleDriver);
  if (!status.installed) {
    getLogger().log(kInfo) << "Driver status: not installed";
    writeResult(out_, nlohmann::json{{"driver_installed", false}});
    return;
  }
  std::string version = versionText(status);
  bool running = status.serviceState == DriverKit::kServiceRunning;
  getLogger().log(kInfo) << "Driver status: installed; version " << version << "; service "
                         << (running ? "running" : "not running");
  writeResult(out_, nlohmann::json{{"driver_installed", true},
                                   {"driver_version", version},
                                   {"service_running", running}});
}
