#include "cli/command.hpp"

#include <cstdlib>

namespace cli {

Command::Command(std::string use, std::string shortText, std::string longText)
    : use_(std::move(use)), short_(std::move(shortText)), long_(std::move(longText)) {}

Command& Command::setArgRule(ArgRule rule) {
  argRule_ = rule;
  return *this;
}

Command& Command::setHandler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Command& Command::setHandler(PlainHandler handler) {
  return setHandler(
      Handler([plain = std::move(handler)](const Invocation& invocation) -> base::Result<int> {
        if (auto done = plain(invocation); !done) return base::fail(std::move(done.error()));
        return 0;
      }));
}

Command& Command::setHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

Command& Command::setFlagsInUseLine(bool show) {
  flagsInUseLine_ = show;
  return *this;
}

Option& Command::addOption(Option option) {
  options_.push_back(std::move(option));
  return options_.back();
}

Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::name() const {
  const auto space = use_.find(' ');
  return space == std::string::npos ? use_ : use_.substr(0, space);
}

const Command& Command::root() const {
  const Command* command = this;
  while (command->parent_ != nullptr) command = command->parent_;
  return *command;
}

std::string Command::path() const {
  return parent_ == nullptr ? name() : parent_->path() + " " + name();
}

Command* Command::findChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

bool Command::isHelpCommand() const {
  return parent_ != nullptr && parent_->parent_ == nullptr && name() == "help";
}

bool Command::isAvailable() const {
  if (hidden_ || isHelpCommand()) return false;
  return runnable() || hasAvailableChildren();
}

bool Command::hasAvailableChildren() const {
  for (const auto& child : children_) {
    if (child->isAvailable()) return true;
  }
  return false;
}

namespace {

// Own options first, then the root's (global) ones; -h/--help is always local.
template <typename Match>
const Option* lookUp(const Command& command, Match match) {
  for (const auto& option : command.options()) {
    if (match(option)) return &option;
  }
  if (command.parent() == nullptr) return nullptr;
  for (const auto& option : command.root().options()) {
    if (option.longName != "help" && match(option)) return &option;
  }
  return nullptr;
}

}  // namespace

const Option* Command::findOption(std::string_view longName) const {
  return lookUp(*this, [&](const Option& option) { return option.longName == longName; });
}

Option* Command::findOption(std::string_view longName) {
  return const_cast<Option*>(static_cast<const Command*>(this)->findOption(longName));
}

const Option* Command::findShort(char letter) const {
  if (letter == 0) return nullptr;
  return lookUp(*this, [&](const Option& option) { return option.shortName == letter; });
}

Option* Command::findShort(char letter) {
  return const_cast<Option*>(static_cast<const Command*>(this)->findShort(letter));
}

std::vector<const Option*> Command::inheritedOptions() const {
  std::vector<const Option*> inherited;
  if (parent_ == nullptr) return inherited;
  for (const auto& option : root().options()) {
    if (option.longName == "help" || findOption(option.longName) != &option) continue;
    inherited.push_back(&option);
  }
  return inherited;
}

void Command::ensureHelpOption() {
  for (const auto& option : options_) {
    if (option.longName == "help") return;
  }
  Option help =
      switchOption("help", findShort('h') == nullptr ? 'h' : 0, false, "help for " + name());
  addOption(std::move(help));
}

const Option& Invocation::option(std::string_view longName) const {
  const Option* found = command_.findOption(longName);
  if (found == nullptr) std::abort();  // a handler asked for an option it never defined
  return *found;
}

const std::string& Invocation::text(std::string_view longName) const {
  return option(longName).text;
}
std::int64_t Invocation::integer(std::string_view longName) const {
  return option(longName).integer;
}
bool Invocation::on(std::string_view longName) const { return option(longName).on; }
const std::vector<std::string>& Invocation::list(std::string_view longName) const {
  return option(longName).list;
}
bool Invocation::changed(std::string_view longName) const { return option(longName).changed; }

}  // namespace cli
