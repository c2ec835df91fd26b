#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace cli {

// Shell completion asks the program itself what may come next:
//
//   vorn __complete <words before the cursor...> <current word>
//   vorn __completeNoDesc <words before the cursor...> <current word>
//
// The words are passed with the shell's quoting removed; the current word is
// the part of the word under the cursor before the cursor ("" after a space).
// These hidden first words exist only as the very first argument: they are
// no commands, so help, command lists and suggestions never show them.
//
// The answer on standard output, exit status 0 whatever was typed:
//
//   value<TAB>description      one line per choice, already filtered by the
//   value                      current word; no description with NoDesc or
//   ...                        when there is none
//   :choices                   last line: offer only the choices above (when
//                              there are none, offer nothing; no file names)
//   :files <n>                 or: complete the current word as a file name,
//                              keeping its first n characters (the option
//                              part, as in "--file=" or "-f"); no choices
//
// The directive is always the last line; a choice never holds a tab or a
// line break (they are turned into spaces).

struct Choice {
  std::string value;
  std::string description;
};

struct Completion {
  enum class Directive { Choices, Files };
  std::vector<Choice> choices;
  Directive directive = Directive::Choices;
  size_t keptPrefix = 0;  // Files: characters of the current word that are not the file name
};

// Whether `word` (a command line's first argument) asks for completion.
bool isCompletionRequest(std::string_view word);

// What may stand in the last word of `words` (the words after the program's
// name, the last one being the current word; none is the same as one empty
// word). Defines -h/--help on the command being typed.
Completion completeWords(Command& root, const std::vector<std::string>& words);

// The answer text described above.
std::string formatCompletion(const Completion& completion, bool withDescriptions);

// Serves `args` = {"__complete" or "__completeNoDesc", words...}: prints the
// answer and returns the exit status. Runs no handler.
int serveCompletion(Command& root, const std::vector<std::string>& args);

}  // namespace cli
