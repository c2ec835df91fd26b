#pragma once

#include "cli/command.hpp"

namespace cli {

// Adds the `help` command and the `completion` group (bash, zsh, fish,
// powershell) to the root, after the commands registered so far. Does
// nothing the second time.
void installBuiltins(Command& root);

}  // namespace cli
