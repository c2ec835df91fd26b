#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace cli {

// The full help of a command: its long text (or short text), a blank line and
// the usage block.
std::string helpText(const Command& command);

// The usage block, ending in a newline: "Usage:", the command list, "Flags:",
// "Global Flags:" and the closing "Use ..." line, as the command has them.
std::string usageText(const Command& command);

// The use line: the parents' names, the use text and " [flags]".
std::string useLine(const Command& command);

// One line per option, sorted by long name, help texts aligned three spaces
// after the longest option form.
std::string optionLines(std::vector<const Option*> options);

}  // namespace cli
