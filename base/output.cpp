#include "base/output.hpp"

#include <unistd.h>

#include "base/file_descriptor.hpp"

namespace base {

// Nothing sensible is left to do with an unwritable stream.
void printOut(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

}  // namespace base
