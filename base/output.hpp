#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes straight to file descriptor 1 or 2 with no buffering of our own, so
// that standard output and standard error reach a shared pipe in the order
// they were written and a line is visible as soon as it is printed.
// A write to a closed pipe ends the process (SIGPIPE), as for any CLI tool.
// Any other failure (a full disk, an I/O error) is remembered, and later
// text for that stream is dropped, so that a report is never written with a
// gap in it.
void printOut(std::string_view text);
void printErr(std::string_view text);

// The first failure to write standard output or error as the user reads it,
// "write /dev/stdout: no space left on device"; empty when every write went
// through (or only a closed pipe refused one).
std::string outputFailure();

}  // namespace base
