// The command-line machinery: a table of option definitions (and of
// subcommands), the parse of an argument list into setter calls and
// positional arguments, and the help text.
//
// Owned by the configuration provider and used on the main thread only. A
// setter may run a nested parse on the same handler (an alias option does);
// definitions are kept in a deque so that the definition whose setter is
// running stays in place while a nested parse appends a subcommand's options.

#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "config/option_definition.h"

struct SubcommandDefinition {
  std::string name;
  std::string description;
  std::vector<OptionDefinition> options;
  std::function<void()> setter_;  // runs when the subcommand is chosen; must be set

  void run() const;
};

class OptionsHandler {
 public:
  // Where a value given on the command line stood: the word (index into the
  // parsed arguments) and the first character of the value in it.
  struct ValueSource {
    std::string optionName;  // the long name; empty for a letter-only option
    std::size_t argument;
    std::size_t offset;
  };

  // Appends a copy of the definition and applies its default text, when it has
  // one, through its own setter.
  OptionsHandler& addOption(const OptionDefinition& definition);
  OptionsHandler& addSubcommand(SubcommandDefinition subcommand);

  // Parses the command-line words that follow the program name: calls the
  // setters in command-line order and returns the positional words. Throws an
  // OptionsHandlerException at the first error; setters that ran keep their
  // effect.
  std::vector<std::string> parse(const std::vector<std::string>& arguments);
  // The values the outermost parse applied, in command-line order (the nested
  // parse of an alias option records nothing).
  const std::vector<ValueSource>& valueSources() const { return valueSources_; }

  // The option lines (and, when subcommands exist, the subcommand lines) of the
  // help text; hidden options only when `showHidden`. No trailing newline.
  std::string printHelp(bool showHidden) const;

  void selectSubcommand(const SubcommandDefinition& subcommand);
  const std::string& selectedSubcommand() const { return selectedSubcommand_; }

 private:
  const OptionDefinition* findOption(const std::string& name) const;
  const OptionDefinition* findOption(char letter) const;

  // Applies a required or optional value that was not attached to its option
  // word; `index` points at that word and is moved past a consumed value.
  void applyDetachedValue(const OptionDefinition& option, const std::string& typedName,
                          const std::vector<std::string>& arguments, std::size_t& index);
  // Records where the value stood, then applies it.
  void applyValueAt(const OptionDefinition& option, const std::vector<std::string>& arguments,
                    std::size_t index, std::size_t offset);

  std::vector<SubcommandDefinition> subcommands_;
  std::string selectedSubcommand_;
  std::deque<OptionDefinition> options_;
  std::vector<ValueSource> valueSources_;
  int parseDepth_ = 0;
};
