/*
 * Builds the plain-text help of a command. helpText puts the long or short text above usageText,
 * which assembles the use line, the sorted list of listed subcommands and two aligned option
 * tables. optionLines does the column alignment, and useLine, which the manual page code also
 * uses, adds the optional [flags] mark. Hidden options are dropped before the tables are built,
 * and trailing white space, Unicode spaces included, is trimmed so the blocks join with exactly
 * one blank line.
 */
#include "cli/help.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace cli {
namespace {

// Minimum width of the name column in the command list; a longer name widens it.
constexpr size_t kMinNamePadding = 11;

// White space as Go's unicode.IsSpace has it.
bool isSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Decodes rune by rune and keeps the bytes up to the end of the last non-space rune, so "ab"
// followed by a space and a no-break space becomes "ab", and an all-space text becomes empty.
std::string trimRight(std::string_view text) {
  size_t end = 0;
  size_t i = 0;
  while (i < text.size()) {
    const base::DecodedRune decoded = base::decodeRune(text.substr(i));
    i += decoded.width;
    if (!isSpace(decoded.rune)) end = i;
  }
  return std::string(text.substr(0, end));
}

std::vector<const Command*> sortedChildren(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.children()) children.push_back(child.get());
  // stable_sort keeps siblings with equal names in declaration order.
  std::stable_sort(children.begin(), children.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return children;
}

bool listed(const Command& child) { return child.isAvailable() || child.isHelpCommand(); }

std::vector<const Option*> visible(const std::vector<const Option*>& options) {
  std::vector<const Option*> shown;
  for (const Option* option : options) {
    if (!option->hidden) shown.push_back(option);
  }
  return shown;
}

}  // namespace

std::string optionLines(std::vector<const Option*> options) {
  std::stable_sort(options.begin(), options.end(),
                   [](const Option* a, const Option* b) { return a->longName < b->longName; });
  std::vector<std::string> forms;
  size_t widest = 0;
  for (const Option* option : options) {
    // Options without a short name get six spaces, the width of "  -f, ", so all long names start
    // in one column, as in "  -f, --file string" and "      --verbose".
    std::string form = option->shortName != 0
                           ? std::string("  -") + option->shortName + ", --" + option->longName
                           : "      --" + option->longName;
    if (!option->typeWord().empty()) {
      form += ' ';
      form += option->typeWord();
    }
    widest = std::max(widest, form.size());
    forms.push_back(std::move(form));
  }
  // Further lines of a help text start in the help column too.
  const std::string indent = "\n" + std::string(widest + 3, ' ');
  std::string lines;
  for (size_t i = 0; i < options.size(); ++i) {
    lines += forms[i];
    // Pads each form to widest plus three: with forms of 19 and 15 characters the help texts get 3
    // and 7 spaces and all start after 22 characters.
    lines.append(widest - forms[i].size() + 3, ' ');
    for (const char c : options[i]->help + options[i]->defaultNote()) {
      if (c == '\n') {
        lines += indent;
      } else {
        lines += c;
      }
    }
    lines += '\n';
  }
  return lines;
}

std::string useLine(const Command& command) {
  std::string line =
      command.parent() != nullptr ? command.parent()->path() + " " + command.use() : command.use();
  // The [flags] mark counts visible inherited options as well as visible own ones.
  bool hasOptions = !visible(command.inheritedOptions()).empty();
  for (const auto& option : command.options()) hasOptions = hasOptions || !option.hidden;
  // It is not added when the use text already contains [flags], so it never appears twice.
  if (command.flagsInUseLine() && hasOptions && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string usageText(const Command& command) {
  std::string text = "Usage:";
  // A command that cannot run shows only the [command] line, and only if it has available
  // children.
  if (command.runnable()) text += "\n  " + useLine(command);
  const bool hasChildren = command.hasAvailableChildren();
  if (hasChildren) text += "\n  " + command.path() + " [command]";

  if (hasChildren) {
    // Every sibling counts for the width, hidden ones too.
    size_t padding = kMinNamePadding;
    for (const auto& child : command.children()) {
      // Width is counted in runes rather than bytes.
      padding = std::max(padding, base::runeCount(child->name()));
    }
    text += "\n\nAvailable Commands:";
    for (const Command* child : sortedChildren(command)) {
      if (!listed(*child)) continue;
      text += "\n  " + base::padRight(child->name(), padding) + " " + child->shortText();
    }
  }

  std::vector<const Option*> own;
  for (const auto& option : command.options()) own.push_back(&option);
  own = visible(own);
  // trimRight drops the newline optionLines ends with, since blocks are joined by leading newlines
  // and one final newline ends the text.
  if (!own.empty()) text += "\n\nFlags:\n" + trimRight(optionLines(own));

  const auto inherited = visible(command.inheritedOptions());
  if (!inherited.empty()) text += "\n\nGlobal Flags:\n" + trimRight(optionLines(inherited));

  if (hasChildren) {
    text +=
        "\n\nUse \"" + command.path() + " [command] --help\" for more information about a command.";
  }
  text += '\n';
  return text;
}

std::string helpText(const Command& command) {
  std::string text;
  // The long text wins when present; a command with neither text starts straight with Usage.
  const std::string& about = command.longText().empty() ? command.shortText() : command.longText();
  if (!about.empty()) text = trimRight(about) + "\n\n";
  // Any subcommand counts here, hidden ones too, unlike in the usage block.
  if (command.runnable() || !command.children().empty()) text += usageText(command);
  return text;
}

}  // namespace cli
