#include "cli/help.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace cli {
namespace {

constexpr size_t kMinNamePadding = 11;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimRight(std::string text) {
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  return text;
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && isSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::vector<const Command*> sortedChildren(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.children()) children.push_back(child.get());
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
  std::string lines;
  for (size_t i = 0; i < options.size(); ++i) {
    lines += forms[i];
    lines.append(widest - forms[i].size() + 3, ' ');
    lines += trim(options[i]->help);
    lines += options[i]->defaultNote();
    lines += '\n';
  }
  return lines;
}

std::string useLine(const Command& command) {
  std::string line =
      command.parent() != nullptr ? command.parent()->path() + " " + command.use() : command.use();
  const bool hasOptions = !command.options().empty() || !command.inheritedOptions().empty();
  if (command.flagsInUseLine() && hasOptions && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string usageText(const Command& command) {
  std::string text = "Usage:";
  if (command.runnable()) text += "\n  " + useLine(command);
  const bool hasChildren = command.hasAvailableChildren();
  if (hasChildren) text += "\n  " + command.path() + " [command]";

  if (hasChildren) {
    size_t padding = kMinNamePadding;
    for (const auto& child : command.children()) {
      if (listed(*child)) padding = std::max(padding, base::runeCount(child->name()));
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
  if (!own.empty()) text += "\n\nFlags:\n" + trimRight(optionLines(own));

  const auto inherited = visible(command.inheritedOptions());
  if (!inherited.empty()) text += "\n\nGlobal Flags:\n" + trimRight(optionLines(inherited));

  if (hasChildren) {
    text += "\n\nUse \"" + command.path() + " [command] --help\" for more information about a command.";
  }
  text += '\n';
  return text;
}

std::string helpText(const Command& command) {
  std::string text;
  const std::string& about = command.longText().empty() ? command.shortText() : command.longText();
  const std::string trimmed = trimRight(about);
  if (!trimmed.empty()) text = trimmed + "\n\n";
  if (command.runnable() || command.hasAvailableChildren()) text += usageText(command);
  return text;
}

}  // namespace cli
