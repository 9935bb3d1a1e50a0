// "/.-log": whatever is written becomes one INFO line of the program log,
// interior line breaks included, so that a script can mark its steps in the
// client's log. Every text is accepted; the file cannot be read.

#pragma once

#include <string>

#include "controlfiles/command_file.h"

class LogSpecialFile : public WritableSpecialFile {
 public:
  using WritableSpecialFile::handleCommand;
  bool handleCommand(const std::string& command) override;
};
