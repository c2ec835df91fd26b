/*
 * Parses option values and describes options for help. parseInteger accepts an optional sign, a
 * 0b, 0o or 0x prefix or a leading 0 for octal, and underscores between digits; it and parseSwitch
 * fail with messages of the form "strconv.<func>: parsing <quoted text>: <reason>". Option::set
 * routes a value to the parser of the option's kind and sets changed only on success. defaultNote
 * and typeWord give the text shown after an option in help and manual pages, and the factories
 * build an option whose current value equals its default.
 */
#include "cli/option.hpp"

#include <array>
#include <limits>

#include "base/go_quote.hpp"

namespace cli {
namespace {

// ASCII-only lowercasing, independent of the locale, for base prefixes and hex digits.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

base::Error numberError(std::string_view func, std::string_view text, std::string_view reason) {
  return base::Error("strconv." + std::string(func) + ": parsing " + base::goQuote(text) + ": " +
                     std::string(reason));
}

// Underscores may only stand between digits (a base prefix counts as a digit).
bool underscoresWellPlaced(std::string_view s) {
  // saw holds the class of the previous character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else. So "1_000" and "0x_ff" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

base::Result<std::int64_t> parseInteger(std::string_view text) {
  constexpr std::string_view kFunc = "ParseInt";
  if (text.empty()) return base::fail(numberError(kFunc, text, "invalid syntax"));
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    // A lone sign has no digits.
    if (digits.empty()) return base::fail(numberError(kFunc, text, "invalid syntax"));
  }
  unsigned base = 10;
  // A prefix needs a character after it: a bare "0" takes the octal branch and parses as 0, while
  // in "0x" the x is read as an octal digit and fails.
  if (digits[0] == '0') {
    if (digits.size() >= 3 && lower(digits[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      // A leading 0 without a letter means octal, so "010" is 8 and "08" is invalid syntax.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  std::uint64_t value = 0;
  bool sawUnderscore = false;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return base::fail(numberError(kFunc, text, "invalid syntax"));
    }
    if (digit >= base) return base::fail(numberError(kFunc, text, "invalid syntax"));
    // Checks before multiplying that value * base + digit fits in 64 unsigned bits. Range errors
    // are reported before misplaced underscores, which are checked only after the loop.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return base::fail(numberError(kFunc, text, "value out of range"));
    }
    value = value * base + digit;
  }
  if (sawUnderscore && !underscoresWellPlaced(text)) {
    return base::fail(numberError(kFunc, text, "invalid syntax"));
  }
  // The magnitude limit is 2^63: "9223372036854775808" is out of range, but with a minus sign it
  // is the minimum int64, returned directly because negating it as int64 would overflow.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && value >= kLimit)
    return base::fail(numberError(kFunc, text, "value out of range"));
  if (negative && value > kLimit) return base::fail(numberError(kFunc, text, "value out of range"));
  if (negative) {
    return value == kLimit ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value);
}

base::Result<bool> parseSwitch(std::string_view text) {
  // Only these exact spellings are accepted; "yes" or "TRUE " fails.
  static constexpr std::array<std::string_view, 6> kOn{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kOff{"0", "f", "F", "FALSE", "false", "False"};
  for (const auto word : kOn) {
    if (text == word) return true;
  }
  for (const auto word : kOff) {
    if (text == word) return false;
  }
  return base::fail("strconv.ParseBool: parsing " + base::goQuote(text) + ": invalid syntax");
}

base::Result<void> Option::set(std::string_view value) {
  switch (kind) {
    case OptionKind::Text:
      text = value;
      break;
    case OptionKind::Integer: {
      auto parsed = parseInteger(value);
      // On a failed parse the option keeps its value and changed is left as it was.
      if (!parsed) return std::unexpected(parsed.error());
      integer = *parsed;
      break;
    }
    case OptionKind::Switch: {
      auto parsed = parseSwitch(value);
      if (!parsed) return std::unexpected(parsed.error());
      on = *parsed;
      break;
    }
    // Each set appends, so repeating a TextList option collects every value.
    case OptionKind::TextList:
      list.emplace_back(value);
      break;
  }
  // changed is set even when the value equals the default.
  changed = true;
  return {};
}

std::string Option::defaultNote() const {
  if (hideDefault) return {};
  switch (kind) {
    case OptionKind::Text:
      // A Text default shows only when non-empty; shownDefault, if set, replaces the displayed
      // text, not the default itself.
      return defaultText.empty()
                 ? std::string()
                 : " (default " + base::goQuote(shownDefault.value_or(defaultText)) + ")";
    case OptionKind::Integer:
      // A default of 5 gives " (default 5)"; a zero integer, a false switch and any list add
      // nothing.
      return defaultInteger == 0 ? std::string()
                                 : " (default " + std::to_string(defaultInteger) + ")";
    case OptionKind::Switch:
      return defaultSwitch ? " (default true)" : std::string();
    case OptionKind::TextList:
      return {};
  }
  return {};
}

std::string_view Option::typeWord() const {
  switch (kind) {
    case OptionKind::Text:
      return "string";
    case OptionKind::Integer:
      return "int";
    case OptionKind::Switch:
      // Switches take no value word, so help shows no type after them.
      return "";
    case OptionKind::TextList:
      return "stringArray";
  }
  return "";
}

Option textOption(std::string longName, char shortName, std::string defaultValue,
                  std::string help) {
  Option option;
  option.longName = std::move(longName);
  option.shortName = shortName;
  option.kind = OptionKind::Text;
  option.help = std::move(help);
  // defaultValue is copied before it is moved into text, so both fields hold it.
  option.defaultText = defaultValue;
  option.text = std::move(defaultValue);
  return option;
}

Option integerOption(std::string longName, char shortName, std::int64_t defaultValue,
                     std::string help) {
  Option option;
  option.longName = std::move(longName);
  option.shortName = shortName;
  option.kind = OptionKind::Integer;
  option.help = std::move(help);
  option.defaultInteger = defaultValue;
  option.integer = defaultValue;
  return option;
}

Option switchOption(std::string longName, char shortName, bool defaultValue, std::string help) {
  Option option;
  option.longName = std::move(longName);
  option.shortName = shortName;
  option.kind = OptionKind::Switch;
  option.help = std::move(help);
  option.defaultSwitch = defaultValue;
  option.on = defaultValue;
  return option;
}

Option textListOption(std::string longName, char shortName, std::string help) {
  Option option;
  option.longName = std::move(longName);
  option.shortName = shortName;
  option.kind = OptionKind::TextList;
  option.help = std::move(help);
  return option;
}

}  // namespace cli
