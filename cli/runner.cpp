/*
 * Runs one command line in stages. resolve walks the words that name subcommands, skipping each
 * option and any value it owns. parseOptions applies the remaining options through Option::set and
 * keeps the positional words. execute then prints help, checks the positional count against the
 * command's ArgRule, or calls the handler. Every failure after resolution goes through
 * failCommand, so it prints the message and the usage block and returns the error's exit status,
 * while an unknown root word gets its own message with suggestions and status 1.
 */
#include "cli/runner.hpp"

#include <algorithm>

#include "base/go_quote.hpp"
#include "base/output.hpp"
#include "cli/builtins.hpp"
#include "cli/complete.hpp"
#include "cli/help.hpp"

namespace cli {
namespace {

// Only A–Z change, so any other byte, including each byte of a UTF-8 letter, compares exactly.
std::string asciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Whether an option word, written without "=", is followed by its value.
// An unknown option is taken to carry a value, so `vorn -w ws run` still
// finds `run`; -h/--help is a switch on every command.
bool takesNextWord(const Command& command, std::string_view word) {
  if (word.starts_with("--")) {
    const std::string_view name = word.substr(2);
    if (name == "help") return false;
    const Option* option = command.findOption(name);
    return option == nullptr || option->takesValue();
  }
  // Reached only for a bare two-character word such as "-w", so its one letter decides.
  const char letter = word[1];
  if (letter == 'h') return false;
  const Option* option = command.findShort(letter);
  return option == nullptr || option->takesValue();
}

// The flag as error messages name it, e.g. "-w, --workspace", or "--state" when there is no short
// letter.
std::string flagName(const Option& option) {
  if (option.shortName != 0) return std::string("-") + option.shortName + ", --" + option.longName;
  return "--" + option.longName;
}

// Wraps the parser's reason into the full message, e.g. invalid argument "abc" for "-p, --port"
// flag: followed by Option::set's error text.
base::Result<void> applyValue(Option& option, std::string_view value) {
  auto applied = option.set(value);
  if (!applied) {
    return base::fail("invalid argument " + base::goQuote(value) + " for " +
                      base::goQuote(flagName(option)) + " flag: " + applied.error().message());
  }
  return {};
}

std::string quotedLetter(char letter) {
  return base::goQuoteRune(static_cast<unsigned char>(letter));
}

int failCommand(const Command& command, const base::Error& error) {
  base::printErr("Error: " + error.message() + "\n");
  base::printErr(usageText(command) + "\n");
  return error.exitStatus();
}

// Example: an Exactly rule with count 2 and three positionals fails with "accepts 2 arg(s),
// received 3". Under None, the first positional is reported as an unknown command.
base::Result<void> checkArgRule(const Command& command, const std::vector<std::string>& args) {
  const ArgRule& rule = command.argRule();
  const auto count = static_cast<size_t>(rule.count);
  const size_t received = args.size();
  switch (rule.kind) {
    case ArgRule::Kind::Any:
      return {};
    case ArgRule::Kind::None:
      if (!args.empty()) {
        return base::fail("unknown command " + base::goQuote(args[0]) + " for " +
                          base::goQuote(command.path()));
      }
      return {};
    case ArgRule::Kind::Exactly:
      if (received != count) {
        return base::fail("accepts " + std::to_string(count) + " arg(s), received " +
                          std::to_string(received));
      }
      return {};
    case ArgRule::Kind::AtLeast:
      if (received < count) {
        return base::fail("requires at least " + std::to_string(count) + " arg(s), only received " +
                          std::to_string(received));
      }
      return {};
  }
  return {};
}

}  // namespace

// commandWord marks the indices used as command names, so rest keeps every other word in its
// original order. Example: with -w unknown or taking a value, ["-w","ws","run","x"] skips "ws",
// descends into run, and stops at "x", leaving rest ["-w","ws","x"].
Resolution resolve(Command& root, const std::vector<std::string>& args) {
  Resolution resolution;
  Command* current = &root;
  std::vector<bool> commandWord(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // No word after "--" is ever taken as a command name.
    if (word == "--") break;
    if (word.starts_with('-')) {
      // Only a word without an attached value can own the next word; "--x=v", "-pe" and "-w=v"
      // never skip one.
      const bool bareLong = word.starts_with("--") && word.find('=') == std::string::npos;
      const bool bareShort = word.size() == 2 && word[1] != '=';
      if ((bareLong || bareShort) && takesNextWord(*current, word)) ++i;
      continue;
    }
    if (word.empty()) continue;
    Command* child = current->findChild(word);
    if (child == nullptr) {
      // Below the root, a word that names no child is a positional argument of the command reached
      // so far, not an error.
      if (current == &root) {
        resolution.unknown = true;
        resolution.unknownWord = word;
      }
      break;
    }
    commandWord[i] = true;
    current = child;
  }
  resolution.command = current;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!commandWord[i]) resolution.rest.push_back(args[i]);
  }
  return resolution;
}

// Levenshtein distance kept in one row, where diagonal carries the previous row's row[j-1].
// Example: "serv" against "serve" gives 1, and "stauts" against "status" gives 2.
size_t editDistance(std::string_view a, std::string_view b) {
  const std::string left = asciiLower(a);
  const std::string right = asciiLower(b);
  std::vector<size_t> row(right.size() + 1);
  for (size_t j = 0; j <= right.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= left.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= right.size(); ++j) {
      const size_t above = row[j];
      const size_t cost = left[i - 1] == right[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[right.size()];
}

std::vector<std::string> suggestionsFor(const Command& root, const std::string& typed) {
  std::vector<std::string> suggestions;
  const std::string lowered = asciiLower(typed);
  for (const auto& child : root.children()) {
    if (!child->isAvailable()) continue;
    const std::string name = child->name();
    // Suggests a child within distance 2 or whose lowered name starts with the lowered word, so
    // "STA" offers "status".
    if (editDistance(typed, name) <= 2 || asciiLower(name).starts_with(lowered)) {
      suggestions.push_back(name);
    }
  }
  return suggestions;
}

base::Result<std::vector<std::string>> parseOptions(Command& command,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-" and any word not starting with '-' are positional.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    const bool hasNext = i + 1 < args.size();
    if (word[1] == '-') {
      // A bare "--" ends option parsing, and every later word becomes positional, even one that
      // starts with '-'.
      if (word.size() == 2) {
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          args.end());
        break;
      }
      std::string_view name = std::string_view(word).substr(2);
      // Rejects "---x" and "--=x".
      if (name[0] == '-' || name[0] == '=') return base::fail("bad flag syntax: " + word);
      const size_t equals = name.find('=');
      const bool attached = equals != std::string_view::npos;
      const std::string_view value = attached ? name.substr(equals + 1) : std::string_view();
      name = name.substr(0, equals);
      Option* option = command.findOption(name);
      if (option == nullptr) return base::fail("unknown flag: --" + std::string(name));
      base::Result<void> applied;
      if (attached) {
        applied = applyValue(*option, value);
      } else if (!option->takesValue()) {
        // A switch written without "=" is set to "true"; "--name=false" reaches set with its own
        // value.
        applied = applyValue(*option, "true");
      } else if (hasNext) {
        // A value option takes the next word whatever it looks like, even "-x".
        applied = applyValue(*option, args[++i]);
      } else {
        return base::fail("flag needs an argument: " + word);
      }
      if (!applied) return std::unexpected(applied.error());
      continue;
    }
    // A group of short letters: -pe, -wNAME, -w=NAME, -w NAME.
    const std::string group = word.substr(1);
    std::string_view letters = group;
    // Switch letters chain until a value letter takes the rest of the group. Example: "-pwNAME"
    // sets p to true and gives w "NAME".
    while (!letters.empty()) {
      const char letter = letters[0];
      Option* option = command.findShort(letter);
      if (option == nullptr) {
        return base::fail("unknown shorthand flag: " + quotedLetter(letter) + " in -" + group);
      }
      base::Result<void> applied;
      if (letters.size() > 2 && letters[1] == '=') {
        applied = applyValue(*option, letters.substr(2));
        letters = {};
      } else if (!option->takesValue()) {
        applied = applyValue(*option, "true");
        letters.remove_prefix(1);
      } else if (letters.size() > 1) {
        applied = applyValue(*option, letters.substr(1));
        letters = {};
      } else if (hasNext) {
        applied = applyValue(*option, args[++i]);
        letters = {};
      } else {
        return base::fail("flag needs an argument: " + quotedLetter(letter) + " in -" + group);
      }
      if (!applied) return std::unexpected(applied.error());
    }
  }
  return positional;
}

int execute(Command& root, const std::vector<std::string>& args) {
  // Builtins are added first so completion and resolve both see help and completion.
  installBuiltins(root);
  // Only as the very first word: `vorn foo __complete` is an unknown command.
  if (!args.empty() && isCompletionRequest(args[0])) return serveCompletion(root, args);
  Resolution resolution = resolve(root, args);
  if (resolution.unknown) {
    std::string message = "unknown command " + base::goQuote(resolution.unknownWord) + " for " +
                          base::goQuote(root.path());
    const auto suggestions = suggestionsFor(root, resolution.unknownWord);
    if (!suggestions.empty()) {
      message += "\n\nDid you mean this?\n";
      for (const auto& name : suggestions) message += "\t" + name + "\n";
    }
    base::printErr("Error: " + message + "\n");
    base::printErr("Run '" + root.path() + " --help' for usage.\n");
    return 1;
  }

  Command& command = *resolution.command;
  // Must precede parseOptions, since --help is parsed as an option and findOption("help") is
  // dereferenced unchecked below.
  command.ensureHelpOption();
  auto positional = parseOptions(command, resolution.rest);
  if (!positional) return failCommand(command, positional.error());
  // Help, or a command without a handler, prints help and returns 0 before any positional-count
  // check.
  if (command.findOption("help")->on || !command.runnable()) {
    base::printOut(helpText(command));
    return 0;
  }
  if (auto rule = checkArgRule(command, *positional); !rule) {
    return failCommand(command, rule.error());
  }
  const Invocation invocation(command, std::move(*positional));
  auto result = command.handler()(invocation);
  if (!result) return failCommand(command, result.error());
  // On success, the handler's own integer becomes the exit status.
  return *result;
}

}  // namespace cli
