#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/option.hpp"

namespace cli {

class Command;

// How many positional arguments a command accepts. `none` refuses any word
// as an unknown command; `exactly(0)` counts them instead.
struct ArgRule {
  enum class Kind { Any, None, Exactly, AtLeast };
  Kind kind = Kind::Any;
  int count = 0;

  static ArgRule any() { return {}; }
  static ArgRule none() { return {Kind::None, 0}; }
  static ArgRule exactly(int n) { return {Kind::Exactly, n}; }
  static ArgRule atLeast(int n) { return {Kind::AtLeast, n}; }
};

// What a handler receives: the positional arguments (options removed) and
// read access to the values of its own and its inherited options.
class Invocation {
 public:
  Invocation(const Command& command, std::vector<std::string> args)
      : command_(command), args_(std::move(args)) {}

  const std::vector<std::string>& args() const { return args_; }
  const Command& command() const { return command_; }

  // Values by long name; the option must exist on the command or an ancestor.
  const std::string& text(std::string_view longName) const;
  std::int64_t integer(std::string_view longName) const;
  bool on(std::string_view longName) const;
  const std::vector<std::string>& list(std::string_view longName) const;
  // Whether the option was given on the command line.
  bool changed(std::string_view longName) const;

 private:
  const Option& option(std::string_view longName) const;
  const Command& command_;
  std::vector<std::string> args_;
};

// Runs a command. Its value is the exit status of a command that did its
// work (0, or the status of what it ran, such as a job that ended non-zero);
// its error is printed with the usage block and ends the process with the
// error's exit status.
using Handler = std::function<base::Result<int>(const Invocation&)>;
// A handler whose success always ends with status 0.
using PlainHandler = std::function<base::Result<void>(const Invocation&)>;

// One command of the tree. The root's options are global: every command below
// it accepts them and lists them under "Global Flags:".
class Command {
 public:
  // `use` is the name followed by an argument synopsis ("run [script]").
  Command(std::string use, std::string shortText, std::string longText = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& setArgRule(ArgRule rule);
  Command& setHandler(Handler handler);
  Command& setHandler(PlainHandler handler);
  Command& setHidden(bool hidden);
  // Show the use line without the " [flags]" suffix.
  Command& setFlagsInUseLine(bool show);

  Option& addOption(Option option);
  // Takes ownership and returns the added command.
  Command& addCommand(std::unique_ptr<Command> child);

  std::string name() const;
  const std::string& use() const { return use_; }
  const std::string& shortText() const { return short_; }
  const std::string& longText() const { return long_; }
  const ArgRule& argRule() const { return argRule_; }
  const Handler& handler() const { return handler_; }
  bool runnable() const { return static_cast<bool>(handler_); }
  bool hidden() const { return hidden_; }
  bool flagsInUseLine() const { return flagsInUseLine_; }

  Command* parent() const { return parent_; }
  const Command& root() const;
  // Names from the root down: "vorn cron add".
  std::string path() const;

  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* findChild(std::string_view name) const;
  // Shown in command lists and suggestions (the help command is listed but
  // never suggested).
  bool isAvailable() const;
  bool hasAvailableChildren() const;

  std::vector<Option>& options() { return options_; }
  const std::vector<Option>& options() const { return options_; }
  // Own options first, then each ancestor's, nearest first.
  const Option* findOption(std::string_view longName) const;
  Option* findOption(std::string_view longName);
  Option* findShort(char letter);
  const Option* findShort(char letter) const;
  // The options inherited from ancestors, as the help lists them.
  std::vector<const Option*> inheritedOptions() const;

  // Defines -h/--help unless the command already has it.
  void ensureHelpOption();
  bool isHelpCommand() const;

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  ArgRule argRule_;
  Handler handler_;
  bool hidden_ = false;
  bool flagsInUseLine_ = true;
  std::vector<Option> options_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
};

}  // namespace cli
