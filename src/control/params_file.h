// "/.-params": a few run-time parameters of the client, and
// "set <name> <value>" for those that may change while the volume is
// mounted.
//
// The read-only rows come from the master client, the settable ones from the
// configuration record; both outlive the file. The map of settable values is
// filled by the constructor and never changes afterwards, so commands from
// several threads need no lock of this class: each value is exchanged
// atomically.

#pragma once

#include <map>
#include <memory>
#include <string>

#include "control/settable_value.h"
#include "controlfiles/rw_special_file.h"

class MasterClient;
struct Configuration;

class ParamsSpecialFile : public RwSpecialFile {
 public:
  ParamsSpecialFile(MasterClient* masterClient, Configuration& configuration);

  // "Name", "Writability", "Value"; chunk-size and master-uuid ("ro"), then
  // the settable parameters by name ("rw").
  std::string generateContent() override;

  using WritableSpecialFile::handleCommand;
  // Exactly three words separated by blanks: "set", a settable parameter's
  // name and its value. A value the parameter refuses fails the write with
  // `CommandArgumentException`, the parameter's text as its own.
  bool handleCommand(const std::string& command) override;

 private:
  MasterClient* const masterClient_;
  std::map<std::string, std::unique_ptr<SettableValue>> values_;
};
