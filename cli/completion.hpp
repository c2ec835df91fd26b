#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace cli {

// The completion script of `shell` (bash, zsh, fish or powershell) for the
// program whose tree is under `root`. The script asks the program for its
// choices (cli/complete.hpp); `withDescriptions` false makes it ask with
// __completeNoDesc.
base::Result<std::string> completionScript(const Command& root, std::string_view shell,
                                           bool withDescriptions);

}  // namespace cli
