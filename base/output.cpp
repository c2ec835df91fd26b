#include "base/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

void writeAll(int fd, std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible left to do with an unwritable stream
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace base
