#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace cli {

// The completion script of `shell` (bash, zsh, fish or powershell) for the
// program whose tree is under `root`.
base::Result<std::string> completionScript(const Command& root, std::string_view shell,
                                           bool withDescriptions);

}  // namespace cli
