// The kit's driver operations: installing, removing and querying the kernel
// side on which every volume depends.
//
// The driver commands of the program call one operation once on the main
// thread. Every failure is thrown as `ECBFSConnectError` with a system error
// code; code `kAccessDenied` means the caller lacks the rights for it.

#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

// The name under which the kit registers its driver; the volume gives the kit
// the same name when it sets a volume up.
inline constexpr const char kProductName[] = "Vyr Client";

struct ModuleStatus {
  bool installed = false;
  // Four 16-bit version parts, two to a word, most significant first.
  std::uint32_t versionHigh = 0;
  std::uint32_t versionLow = 0;
  // `kServiceRunning` while the driver can serve a volume.
  std::uint32_t serviceState = 0;
};

class DriverKit {
 public:
  static constexpr std::int32_t kAccessDenied = EACCES;
  // Modules that an installation brings besides the driver itself.
  static constexpr std::uint32_t kModuleNetworkRedirector = 0x10000;
  static constexpr std::uint32_t kModuleMountNotifier = 0x20000;
  // The module whose status the driver information reports.
  static constexpr std::uint32_t kModuleDriver = 2;
  static constexpr std::uint32_t kServiceStopped = 1;
  static constexpr std::uint32_t kServiceRunning = 4;

  virtual ~DriverKit() = default;

  // Both return the reboot-needed value: 0 when no reboot is needed.
  virtual std::uint32_t install(const std::string& packagePath, const std::string& productName,
                                std::uint32_t modules) = 0;
  virtual std::uint32_t uninstall(const std::string& packagePath,
                                  const std::string& productName) = 0;
  virtual ModuleStatus moduleStatus(const std::string& productName, std::uint32_t module) = 0;
};
