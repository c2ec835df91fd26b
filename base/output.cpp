#include "base/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"

namespace base {
namespace {

// The errno of the first failed write of each stream, 0 while none failed.
int outFailure = 0;
int errFailure = 0;

void print(int fd, int& failure, std::string_view text) {
  if (failure != 0) return;
  const int error = writeAll(fd, text);
  // A closed pipe ends the process by SIGPIPE; where that signal is ignored,
  // the reader has gone away all the same and nothing needs saying.
  if (error != 0 && error != EPIPE) failure = error;
}

}  // namespace

void printOut(std::string_view text) { print(STDOUT_FILENO, outFailure, text); }
void printErr(std::string_view text) { print(STDERR_FILENO, errFailure, text); }

std::string outputFailure() {
  if (outFailure != 0) return "write /dev/stdout: " + errnoText(outFailure);
  if (errFailure != 0) return "write /dev/stderr: " + errnoText(errFailure);
  return {};
}

}  // namespace base
