#pragma once

#include <string_view>

namespace base {

// Writes straight to file descriptor 1 or 2 with no buffering of our own, so
// that standard output and standard error reach a shared pipe in the order
// they were written and a line is visible as soon as it is printed.
// A write to a closed pipe ends the process (SIGPIPE), as for any CLI tool.
void printOut(std::string_view text);
void printErr(std::string_view text);

}  // namespace base
