#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cli {

enum class OptionKind {
  Text,      // type word "string"
  Integer,   // 64-bit signed, type word "int"
  Switch,    // on or off, no type word
  TextList,  // every occurrence appends one whole value, type word "stringArray"
};

// One option of a command: its description and, once parsed, its value.
struct Option {
  std::string longName;
  char shortName = 0;  // 0 when the option has no short letter
  OptionKind kind = OptionKind::Text;
  std::string help;
  bool hideDefault = false;    // never show a default note (secrets)
  bool hidden = false;         // left out of help and completion
  bool completeFiles = false;  // values are file paths: completion offers file names

  std::string defaultText;
  // The default as help shows it, where it must differ from the value itself
  // (a password in a URL masked).
  std::optional<std::string> shownDefault;
  std::int64_t defaultInteger = 0;
  bool defaultSwitch = false;

  // Current values, starting at the defaults.
  std::string text;
  std::int64_t integer = 0;
  bool on = false;
  std::vector<std::string> list;
  bool changed = false;  // given on the command line

  // Applies one value as typed; the error text is the parser's reason.
  base::Result<void> set(std::string_view value);

  // The note after the help text, such as ` (default "x")`, or empty.
  std::string defaultNote() const;
  // "string", "int", "stringArray" or empty for a switch.
  std::string_view typeWord() const;
  bool takesValue() const { return kind != OptionKind::Switch; }
};

Option textOption(std::string longName, char shortName, std::string defaultValue, std::string help);
Option integerOption(std::string longName, char shortName, std::int64_t defaultValue,
                     std::string help);
Option switchOption(std::string longName, char shortName, bool defaultValue, std::string help);
Option textListOption(std::string longName, char shortName, std::string help);

// Integer literal as Go's strconv.ParseInt(text, 0, 64) reads it: optional
// sign, 0x / 0o / 0b prefixes, a leading 0 for octal, underscores between
// digits. Errors read like Go's: strconv.ParseInt: parsing "x": invalid syntax.
base::Result<std::int64_t> parseInteger(std::string_view text);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
base::Result<bool> parseSwitch(std::string_view text);

}  // namespace cli
