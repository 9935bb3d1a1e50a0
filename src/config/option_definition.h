// One command-line option: its long name and letter, whether it takes a value,
// its help text and default, and the setter that applies a value.
//
// A definition is a value; the options handler stores copies. It is filled
// either at once by the constructor or through the chained builders, each of
// which returns the definition itself. Definitions are built and applied on
// the main thread at start-up.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum ArgumentKind : std::int32_t {
  kNoArgument = 0,
  kOptionalArgument = 1,
  kRequiredArgument = 2,
};

class OptionDefinition {
 public:
  // Applies one value; rejects a bad one by throwing an Exception.
  using Setter = std::function<void(const std::string&)>;

  OptionDefinition() = default;
  OptionDefinition(char shortName, std::string name, ArgumentKind argument, std::string description,
                   std::string valueName = {}, std::string defaultValue = {});

  OptionDefinition& shortName(char letter);
  OptionDefinition& name(std::string name);
  OptionDefinition& argument(ArgumentKind kind);
  OptionDefinition& description(std::string text);
  OptionDefinition& valueName(std::string text);
  OptionDefinition& defaultValue(std::string text);
  OptionDefinition& hidden(bool hidden);
  OptionDefinition& setter(Setter setter);

  ArgumentKind argumentKind() const { return argument_; }
  char shortLetter() const { return shortName_; }
  const std::string& longName() const { return name_; }
  const std::string& descriptionText() const { return description_; }
  const std::string& valueNameText() const { return valueName_; }
  const std::string& defaultText() const { return defaultValue_; }
  bool isHidden() const { return hidden_; }

  // Runs the setter. An Exception from it comes back as an
  // OptionsHandlerException that names the value and the option and chains
  // the setter's exception as its cause; anything else passes through.
  void applyValue(const std::string& value) const;
  // An option given without a value receives "1".
  void applyWithoutValue() const { applyValue("1"); }

  // "--name", or "-x" for an option that has only a letter.
  std::string displayName() const;
  // The left column of the option's help line, e.g. "-H, --host=name".
  std::string formatUsage() const;

 private:
  ArgumentKind argument_ = kNoArgument;
  char shortName_ = 0;
  std::string name_;
  std::string description_;
  std::string valueName_;
  bool hidden_ = false;
  std::string defaultValue_;
  Setter setter_;
};
