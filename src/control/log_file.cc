/*
 * Passes the written text unchanged to the logger and reports success.
 */
#include "control/log_file.h"

#include "core/logger.h"

bool LogSpecialFile::handleCommand(const std::string& command) {
  getLogger().log(kInfo) << command;
  return true;
}
