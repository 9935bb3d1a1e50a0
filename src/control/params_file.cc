/*
 * Shows client parameters as a table and changes the settable ones on command. One map drives both
 * sides: its entries point at atomics inside the configuration record, so a successful `set`
 * writes straight to the record and the next generated table reads it back from there.
 */
#include "control/params_file.h"

#include <cstdint>
#include <vector>

#include "config/configuration.h"
#include "controlfiles/command_file.h"
#include "controlfiles/text_table.h"
#include "core/exceptions.h"
#include "master/master_client.h"

ParamsSpecialFile::ParamsSpecialFile(MasterClient* masterClient, Configuration& configuration)
    : masterClient_(masterClient) {
  // An entry added here gets its "rw" row and its `set` command without further code.
  values_.emplace("check-read-crc",
                  std::make_unique<SettableAtomicValue<bool>>(&configuration.checkReadCrc));
  values_.emplace("registration-flags", std::make_unique<SettableAtomicValue<std::uint64_t>>(
                                            &configuration.registrationFlags));
}

std::string ParamsSpecialFile::generateContent() {
  TextTable table(6);
  auto addRow = [&table](const std::string& name, const char* writability,
                         const std::string& value) {
    table.addCell(name);
    table.addCell(writability);
    table.addCell(value);
    table.endRow();
  };
  addRow("Name", "Writability", "Value");
  addRow("chunk-size", "ro", toString(masterClient_->chunkSize()));
  addRow("master-uuid", "ro", masterClient_->getMasterUuid());
  for (const auto& [name, value] : values_) {
    addRow(name, "rw", value->toString());
  }
  return table.render("", false) + "\n";
}

bool ParamsSpecialFile::handleCommand(const std::string& command) {
  std::vector<std::string> words;
  std::size_t position = 0;
  // Runs of blanks separate words once and blanks at either end vanish: "  set check-read-crc
  // off " gives three words. Only the space separates, so a tab or line feed stays part of its
  // word.
  while (position < command.size()) {
    std::size_t start = command.find_first_not_of(' ', position);
    if (start == std::string::npos) {
      break;
    }
    std::size_t end = command.find(' ', start);
    if (end == std::string::npos) {
      end = command.size();
    }
    words.push_back(command.substr(start, end - start));
    position = end;
  }
  if (words.size() != 3 || words[0] != "set") {
    return false;
  }
  // An unknown name returns false just like a malformed command; only a refused value throws.
  auto found = values_.find(words[1]);
  if (found == values_.end()) {
    return false;
  }
  try {
    found->second->set(words[2]);
  } catch (const ConfigurationException& e) {
    throw CommandArgumentException(e.what());
  }
  return true;
}
