/*
 * Answers a shell's completion request. serveCompletion drops the request word, and completeWords
 * splits the rest into the words already typed and the current word. It resolves the typed words
 * to a command and lets readWords scan what is left to learn which options are set, whether one
 * waits for its value and whether -- was given. The current word then picks one case: a file-name
 * value, an option name or a subcommand name. formatCompletion renders the choices and directive
 * as text.
 */
#include "cli/complete.hpp"

#include <optional>

#include "base/output.hpp"
#include "cli/runner.hpp"

namespace cli {
namespace {

// The first argument that asks for completion; only kRequest also asks for descriptions.
constexpr std::string_view kRequest = "__complete";
constexpr std::string_view kRequestNoDesc = "__completeNoDesc";

// Tabs and line breaks would break the answer's line format.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Each such byte becomes one space, so a CRLF pair turns into two spaces and the length is
    // kept.
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

// The commands a command list shows: help is listed, hidden ones are not.
bool listed(const Command& child) { return child.isAvailable() || child.isHelpCommand(); }

// What the completed words (command words removed) say about the command
// being typed.
struct Typed {
  // Options recognised in the words, in order, with repeats kept.
  std::vector<const Option*> given;
  // Words taken neither as an option nor as an option's value, including a lone "-" and every word
  // after --.
  std::vector<std::string> positional;
  const Option* awaitingValue =
      nullptr;                // the last word is an option whose value is the current word
  bool endOfOptions = false;  // a lone -- was given
};

// Walks the words left to right and consumes an option's separate value word. For example {"-vf",
// "out", "x"}, with f taking a value and v not, records v and f as given, skips "out" as f's value
// and keeps "x" as positional. An unknown long option is dropped without consuming the next word.
Typed readWords(const Command& command, const std::vector<std::string>& words) {
  Typed typed;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool last = i + 1 == words.size();
    if (typed.endOfOptions || word.size() < 2 || word[0] != '-') {
      typed.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      typed.endOfOptions = true;
      continue;
    }
    if (word[1] == '-') {
      const std::string_view name = std::string_view(word).substr(2);
      const size_t equals = name.find('=');
      const Option* option = command.findOption(name.substr(0, equals));
      if (option == nullptr) continue;
      typed.given.push_back(option);
      // With "--name=value" the value is attached; only a bare "--name" takes the next word, or
      // the current word when it is the last one.
      if (equals == std::string_view::npos && option->takesValue()) {
        if (last) {
          typed.awaitingValue = option;
        } else {
          ++i;
        }
      }
      continue;
    }
    // A group of short letters; a letter that takes a value ends it.
    for (size_t j = 1; j < word.size(); ++j) {
      const Option* option = command.findShort(word[j]);
      // An unknown letter stops the group, keeping the options found before it.
      if (option == nullptr) break;
      typed.given.push_back(option);
      if (!option->takesValue()) continue;
      // Only when the value letter ends the word is the value in the next word; "-fx" carries it
      // as "x".
      if (j + 1 == word.size()) {
        if (last) {
          typed.awaitingValue = option;
        } else {
          ++i;
        }
      }
      break;
    }
  }
  return typed;
}

// An option word being typed that already holds the start of its value:
// "--file=x", "-fx", "-f=x", "-pfx". `option` is null for an option the
// command does not know.
struct AttachedValue {
  const Option* option = nullptr;
  size_t valueStart = 0;
};

// Returns nullopt when no value has been started, so the caller lists option names instead.
// Traced: "--file=x" gives file and valueStart 7, "-f=x" gives 3 because the '=' is skipped, and
// "-pfx" with p a switch gives f and 3.
std::optional<AttachedValue> attachedValue(const Command& command, std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return std::nullopt;
  if (word[1] == '-') {
    const size_t equals = word.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return AttachedValue{command.findOption(word.substr(2, equals - 2)), equals + 1};
  }
  for (size_t j = 1; j < word.size(); ++j) {
    const Option* option = command.findShort(word[j]);
    // An unknown letter yields a null option, which makes the caller offer nothing for this word.
    if (option == nullptr) return AttachedValue{nullptr, word.size()};
    if (!option->takesValue()) continue;
    if (j + 1 == word.size()) return std::nullopt;  // "-f" itself; its value is the next word
    size_t start = j + 1;
    if (word[start] == '=') ++start;
    return AttachedValue{option, start};
  }
  return std::nullopt;
}

// Offers each form that starts with the current word: with "-" an option file with short name f
// yields "--file" and "-f", while "--" yields only "--file". An option already given is left out
// unless it is a TextList, which may repeat.
void addOptionChoices(Completion& completion, const Option& option, const Typed& typed,
                      std::string_view current) {
  if (option.hidden) return;
  if (option.kind != OptionKind::TextList) {
    for (const Option* given : typed.given) {
      if (given == &option) return;
    }
  }
  const std::string longForm = "--" + option.longName;
  if (longForm.starts_with(current)) completion.choices.push_back({longForm, option.help});
  if (option.shortName != 0) {
    const std::string shortForm = std::string("-") + option.shortName;
    if (shortForm.starts_with(current)) completion.choices.push_back({shortForm, option.help});
  }
}

void addCommandChoices(Completion& completion, const Command& parent, std::string_view current) {
  for (const auto& child : parent.children()) {
    const std::string name = child->name();
    if (listed(*child) && name.starts_with(current)) {
      completion.choices.push_back({name, child->shortText()});
    }
  }
}

}  // namespace

bool isCompletionRequest(std::string_view word) {
  return word == kRequest || word == kRequestNoDesc;
}

Completion completeWords(Command& root, const std::vector<std::string>& words) {
  Completion completion;
  const std::string current = words.empty() ? std::string() : words.back();
  const std::vector<std::string> before(words.begin(),
                                        words.empty() ? words.end() : words.end() - 1);
  const Resolution resolution = resolve(root, before);
  // Words before the cursor that name no known command give an empty Choices answer, so the shell
  // offers nothing.
  if (resolution.unknown) return completion;
  Command& command = *resolution.command;
  // Defining -h/--help here lets it appear among the option choices.
  command.ensureHelpOption();
  const Typed typed = readWords(command, resolution.rest);

  // The current word is an option's value: offer file names for a completeFiles option, otherwise
  // nothing.
  if (typed.awaitingValue != nullptr) {
    if (typed.awaitingValue->completeFiles) completion.directive = Completion::Directive::Files;
    return completion;
  }
  if (typed.endOfOptions) return completion;

  if (current.starts_with('-')) {
    if (const auto attached = attachedValue(command, current)) {
      if (attached->option != nullptr && attached->option->completeFiles) {
        completion.directive = Completion::Directive::Files;
        // keptPrefix is the byte offset where the value starts, so "--file=ab" keeps 7 characters
        // and "ab" is completed as a file name.
        completion.keptPrefix = attached->valueStart;
      }
      return completion;
    }
    for (const auto& option : command.options())
      addOptionChoices(completion, option, typed, current);
    for (const Option* option : command.inheritedOptions()) {
      addOptionChoices(completion, *option, typed, current);
    }
    return completion;
  }

  if (command.isHelpCommand()) {
    // help takes a command path: offer the subcommands of what it names so far.
    const Resolution named = resolve(root, typed.positional);
    if (!named.unknown && named.rest.empty())
      addCommandChoices(completion, *named.command, current);
    return completion;
  }
  // Subcommands are offered only in the first positional place.
  if (typed.positional.empty()) addCommandChoices(completion, command, current);
  return completion;
}

// Traced: choices {"--file", "path"} and {"-f", "path"} with descriptions give
// "--file\tpath\n-f\tpath\n:choices\n".
std::string formatCompletion(const Completion& completion, bool withDescriptions) {
  std::string text;
  for (const Choice& choice : completion.choices) {
    text += oneLine(choice.value);
    if (withDescriptions && !choice.description.empty()) text += "\t" + oneLine(choice.description);
    text += "\n";
  }
  if (completion.directive == Completion::Directive::Files) {
    text += ":files " + std::to_string(completion.keptPrefix) + "\n";
  } else {
    text += ":choices\n";
  }
  return text;
}

int serveCompletion(Command& root, const std::vector<std::string>& args) {
  const bool withDescriptions = !args.empty() && args[0] == kRequest;
  // An empty args gives no words, which completeWords treats as one empty current word, offering
  // the root's subcommands.
  const std::vector<std::string> words(args.empty() ? args.end() : args.begin() + 1, args.end());
  base::printOut(formatCompletion(completeWords(root, words), withDescriptions));
  return 0;
}

}  // namespace cli
