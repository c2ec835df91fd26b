#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace cli {

// Runs one command line (the arguments after the program's name) against
// the tree under `root`: resolves the command, parses its options, prints
// help or the failure ("Error: ..." and the usage block on standard error)
// and returns the process's exit status: 0, 1 for a failure of the command
// line, or what the handler gives (cli/command.hpp).
//
// The first call adds the built-in `help` and `completion` commands to the
// root, after the commands registered so far.
// A first word `__complete` or `__completeNoDesc` answers a shell's
// completion request instead (cli/complete.hpp).
int execute(Command& root, const std::vector<std::string>& args);

// Where the walk over command words ended.
struct Resolution {
  Command* command = nullptr;
  std::vector<std::string> rest;  // the arguments minus the command words
  std::string unknownWord;        // set when a root-level word names no command
  bool unknown = false;
};

// Follows the words that name subcommands, skipping options and their values.
Resolution resolve(Command& root, const std::vector<std::string>& args);

// The commands suggested for a mistyped word at the root, in registration order.
std::vector<std::string> suggestionsFor(const Command& root, const std::string& typed);

// Byte-wise edit distance, ignoring ASCII letter case.
size_t editDistance(std::string_view a, std::string_view b);

// Parses the options of `command` (its own and the global ones) from `args`
// and returns the positional arguments.
base::Result<std::vector<std::string>> parseOptions(Command& command,
                                                    const std::vector<std::string>& args);

}  // namespace cli
