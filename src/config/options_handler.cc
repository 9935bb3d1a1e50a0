/*
 * Walks the command-line words once, left to right, and turns each option into a call of its
 * setter as soon as it is met. Words that are not options either pick a subcommand, which adds its
 * own options to the table for the words that follow, or are returned as positional arguments.
 * Both option forms, long and grouped letters, find their definition in the same table and share
 * the helpers that locate, record and apply a value. The help text is built from the same table.
 */
#include "config/options_handler.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/logger.h"

namespace {

// A lone "-" is an ordinary word, but "-5" counts as an option.
bool looksLikeOption(const std::string& word) { return word.size() >= 2 && word[0] == '-'; }

}  // namespace

OptionsHandler& OptionsHandler::addOption(const OptionDefinition& definition) {
  // The default runs through the stored copy. With an empty default text the setter is not called,
  // so the field keeps the value it had.
  const OptionDefinition& stored = options_.emplace_back(definition);
  if (!stored.defaultText().empty()) {
    stored.applyValue(stored.defaultText());
  }
  return *this;
}

OptionsHandler& OptionsHandler::addSubcommand(SubcommandDefinition subcommand) {
  subcommands_.push_back(std::move(subcommand));
  return *this;
}

// The first match in the order of adding wins, so a later definition with the same name is never
// reached.
const OptionDefinition* OptionsHandler::findOption(const std::string& name) const {
  for (const auto& option : options_) {
    if (option.longName() == name) return &option;
  }
  return nullptr;
}

const OptionDefinition* OptionsHandler::findOption(char letter) const {
  for (const auto& option : options_) {
    if (option.shortLetter() == letter) return &option;
  }
  return nullptr;
}

void OptionsHandler::applyDetachedValue(const OptionDefinition& option,
                                        const std::string& typedName,
                                        const std::vector<std::string>& arguments,
                                        std::size_t& index) {
  const bool haveNext = index + 1 < arguments.size();
  // A required value takes the next word even if it starts with a dash. An optional one leaves
  // such a word to be parsed as an option, so a value like "-5" must then be attached, as in
  // "--name=-5".
  if (haveNext &&
      (option.argumentKind() == kRequiredArgument || !looksLikeOption(arguments[index + 1]))) {
    // `index` is the loop variable of parse, so moving it keeps the value from being read again as
    // a word of its own.
    ++index;
    applyValueAt(option, arguments, index, 0);
  } else if (option.argumentKind() == kOptionalArgument) {
    option.applyWithoutValue();
  } else {
    throw OptionsHandlerException(typedName + " requires an argument");
  }
}

void OptionsHandler::applyValueAt(const OptionDefinition& option,
                                  const std::vector<std::string>& arguments, std::size_t index,
                                  std::size_t offset) {
  // A nested parse works on a different argument list, so its positions would mean nothing to
  // readers of valueSources.
  if (parseDepth_ == 1) {
    valueSources_.push_back({option.longName(), index, offset});
  }
  option.applyValue(arguments[index].substr(offset));
}

std::vector<std::string> OptionsHandler::parse(const std::vector<std::string>& arguments) {
  // Counts nested parses. The destructor restores the depth even when a setter throws.
  struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(++d) {}
    ~Depth() { --depth; }
  } depth(parseDepth_);
  std::vector<std::string> positional;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& word = arguments[index];
    if (word == "--") {
      // Everything after "--" is positional as it stands, without being matched against options or
      // subcommands.
      positional.insert(positional.end(), arguments.begin() + index + 1, arguments.end());
      break;
    }
    if (!looksLikeOption(word)) {
      if (auto it = std::find_if(subcommands_.begin(), subcommands_.end(),
                                 [&](const auto& s) { return s.name == word; });
          it != subcommands_.end()) {
        // This empties the subcommand list, so later plain words are taken as positional
        // arguments.
        selectSubcommand(*it);
      } else if (!subcommands_.empty()) {
        throw OptionsHandlerException("Expected a subcommand, but got a positional argument '" +
                                      word + "' which does not match any subcommand.");
      } else {
        positional.push_back(word);
      }
      continue;
    }
    if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      // Refused before the lookup, because an empty name would match an option that has only a
      // letter.
      if (equals == 2) {
        throw OptionsHandlerException("malformed long option --=");
      }
      // For "--log=5" the equals sign is at 5, so the name is the 3 characters from 2. Without
      // one, the rest of the word is the name.
      const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
      const OptionDefinition* option = findOption(name);
      if (option == nullptr) {
        throw OptionsHandlerException("--" + name + " is not a recognized option");
      }
      if (option->argumentKind() == kNoArgument) {
        if (equals != std::string::npos) {
          throw OptionsHandlerException(
              "--" + name + " does not allow an extra argument: " + word.substr(equals + 1));
        }
        option->applyWithoutValue();
      } else if (equals != std::string::npos) {
        // "--name=" passes an empty value, since the offset may equal the length of the word.
        applyValueAt(*option, arguments, index, equals + 1);
      } else {
        applyDetachedValue(*option, "--" + name, arguments, index);
      }
      continue;
    }
    // A group of short options: "-abc" is "-a -b -c" until a letter that takes
    // a value, which swallows the rest of the word.
    for (std::size_t at = 1; at < word.size(); ++at) {
      const char letter = word[at];
      const OptionDefinition* option = findOption(letter);
      if (option == nullptr) {
        throw OptionsHandlerException(std::string("-") + letter + " is not a recognized option");
      }
      if (option->argumentKind() == kNoArgument) {
        option->applyWithoutValue();
      } else if (at + 1 < word.size()) {
        applyValueAt(*option, arguments, index, at + 1);
        break;
      } else {
        // This is the last letter, so the loop ends here; `word` still refers to the group even if
        // `index` has moved on to the value.
        applyDetachedValue(*option, std::string("-") + letter, arguments, index);
      }
    }
  }
  return positional;
}

void SubcommandDefinition::run() const {
  VYR_ASSERT(setter_);
  setter_();
}

void OptionsHandler::selectSubcommand(const SubcommandDefinition& chosen) {
  // `chosen` lives in the list that is cleared below.
  const SubcommandDefinition subcommand = chosen;
  selectedSubcommand_ = subcommand.name;
  subcommand.run();
  // Appending at the end of a deque leaves references to its elements valid, which a running
  // setter relies on. Unlike addOption, this does not apply the default texts.
  options_.insert(options_.end(), subcommand.options.begin(), subcommand.options.end());
  subcommands_.clear();
}

std::string OptionsHandler::printHelp(bool showHidden) const {
  std::string help;
  if (!subcommands_.empty()) {
    std::size_t nameWidth = 0;
    for (const auto& subcommand : subcommands_) {
      nameWidth = std::max(nameWidth, subcommand.name.size());
    }
    help += "subcommands:";
    for (const auto& subcommand : subcommands_) {
      help += "\n  " + subcommand.name;
      help.append(nameWidth + 1 - subcommand.name.size(), ' ');
      help += subcommand.description;
    }
    help += "\n\noptions:";
  }

  // Usages are formatted first because the column width depends on the longest one. Hidden options
  // that are not shown do not widen it.
  std::vector<std::pair<const OptionDefinition*, std::string>> lines;
  std::size_t usageWidth = 0;
  for (const auto& option : options_) {
    if (option.isHidden() && !showHidden) continue;
    lines.emplace_back(&option, option.formatUsage());
    usageWidth = std::max(usageWidth, lines.back().second.size());
  }
  for (const auto& [option, usage] : lines) {
    help += "\n  " + usage;
    // With usages of 10 and 14 characters, the padding is 6 and 2 spaces, so the descriptions line
    // up.
    help.append(usageWidth - usage.size() + 2, ' ');
    help += option->descriptionText();
    if (!option->defaultText().empty()) {
      help += " (default: " + option->defaultText() + ")";
    }
  }
  return help;
}
