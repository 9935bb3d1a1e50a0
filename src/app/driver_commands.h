// The three driver commands of the program: install the kit's driver, remove
// it, or report its status. Each logs its progress at INFO and writes one JSON
// object to its output (standard output in the program), so that an installer
// reads the result from that stream alone.
//
// Run once on the main thread, after the configured logger is in place. The
// kit and the stream belong to the caller.

#pragma once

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
  DriverKit& kit_;
  std::ostream& out_;
};
