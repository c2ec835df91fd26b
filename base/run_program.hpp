#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace base {

// Runs a helper program to its end: `program` (an absolute path) with
// `args`, standard input from /dev/null, standard output and error into one
// pipe that is read whole, no other descriptor of the caller, every signal
// at its default and a minimal environment (PATH only). Returns what it
// wrote when it exits with status 0; otherwise fails with "<program> exited
// with status N: <its last lines>" (or "was killed by signal N").
base::Result<std::string> runProgram(const std::filesystem::path& program,
                                     const std::vector<std::string>& args);

}  // namespace base
