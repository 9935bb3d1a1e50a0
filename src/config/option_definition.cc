/*
 * Holds what is known about one option, applies values to it and renders its help text. The
 * builders overwrite one field each, so they can be chained in any order and the last call for a
 * field wins. applyValue() and formatUsage() read the fields later, and applyValue() takes the
 * option's name for its error from displayName().
 */
#include "config/option_definition.h"

#include "core/exceptions.h"

// Leaves hidden_ false and setter_ empty. Calling an empty std::function throws
// std::bad_function_call, so setter() must come before applyValue().
OptionDefinition::OptionDefinition(char shortName, std::string name, ArgumentKind argument,
                                   std::string description, std::string valueName,
                                   std::string defaultValue)
    : argument_(argument),
      shortName_(shortName),
      name_(std::move(name)),
      description_(std::move(description)),
      valueName_(std::move(valueName)),
      defaultValue_(std::move(defaultValue)) {}

OptionDefinition& OptionDefinition::shortName(char letter) {
  shortName_ = letter;
  return *this;
}

OptionDefinition& OptionDefinition::name(std::string name) {
  name_ = std::move(name);
  return *this;
}

OptionDefinition& OptionDefinition::argument(ArgumentKind kind) {
  argument_ = kind;
  return *this;
}

OptionDefinition& OptionDefinition::description(std::string text) {
  description_ = std::move(text);
  return *this;
}

OptionDefinition& OptionDefinition::valueName(std::string text) {
  valueName_ = std::move(text);
  return *this;
}

OptionDefinition& OptionDefinition::defaultValue(std::string text) {
  defaultValue_ = std::move(text);
  return *this;
}

OptionDefinition& OptionDefinition::hidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

OptionDefinition& OptionDefinition::setter(Setter setter) {
  setter_ = std::move(setter);
  return *this;
}

void OptionDefinition::applyValue(const std::string& value) const {
  try {
    setter_(value);
  } catch (const Exception& e) {
    // For "8:4" given to read-window the text becomes: '8:4' is not a correct value for the
    // --read-window option which expects min:max|N.
    std::string text =
        "'" + value + "' is not a correct value for the " + displayName() + " option";
    if (!valueName_.empty()) {
      text += " which expects " + valueName_;
    }
    throw OptionsHandlerException(text, e);
  }
}

std::string OptionDefinition::displayName() const {
  if (name_.empty()) {
    return std::string("-") + shortName_;
  }
  return "--" + name_;
}

std::string OptionDefinition::formatUsage() const {
  std::string usage;
  if (shortName_ != 0) {
    usage += '-';
    usage += shortName_;
  }
  if (!name_.empty()) {
    // Four spaces take the width of "-x, ", so long names line up with or without a letter.
    usage += usage.empty() ? "    " : ", ";
    usage += "--" + name_;
  }
  // A lone letter is parted from its value by a space, as in "-x name" or "-x [name]"; a long name
  // uses "=", as in "--host=name" or "--tls[=yes|no]".
  const bool letterOnly = shortName_ != 0 && name_.empty();
  if (argument_ == kOptionalArgument) {
    usage += (letterOnly ? " [" : "[=") + valueName_ + "]";
  } else if (argument_ == kRequiredArgument) {
    usage += (letterOnly ? " " : "=") + valueName_;
  }
  return usage;
}
