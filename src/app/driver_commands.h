// The three driver commands of the program: install the kit's driver, remove
// it, or report its status. Each logs its progress at INFO and writes one JSON
// object to its output (standard output in the program), so that an installer
// reads the result from that stream alone.
//
// Run once on the main thread, after the configured logger is in place. The
// kit and the stream belong to the caller.

#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "kit/driver_kit.h"

class DriverCommands {
 public:
  DriverCommands(DriverKit& kit, std::ostream& out) : kit_(kit), out_(out) {}

  // A refusal for lack of rights becomes Exception "Administrator rights are
  // required to install the driver."; other kit failures pass unchanged.
  void installDriver(const std::string& driversPath);
  // As installDriver, with "... to uninstall the driver.".
  void uninstallDriver(const std::string& driversPath);
  // Kit failures pass unchanged.
  void printDriverStatus();

 private:
  struct ChangeTexts {
    const char* starting;  // followed by the path
    const char* done;
    const char* accessDenied;
  };

  // Logs progress, runs `change`, turns a refusal for lack of rights into
  // an Exception, and writes whether a reboot is needed.
  void changeDriver(const ChangeTexts& texts, const std::string& driversPath,
                    const std::function<std::uint32_t()>& change);

  DriverKit& kit_;
  std::ostream& out_;
};
