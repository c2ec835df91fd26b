/*
 * Formats C library errno texts in Go's lower-case style and joins them with an operation and a
 * path.
 */
#include "base/os_error.hpp"

#include <cctype>
#include <cstring>

namespace base {

std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) {
    // An empty text is left as it is; indexing it would be out of range.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

base::Error pathError(std::string_view op, std::string_view path, int error) {
  return base::Error(std::string(op) + " " + std::string(path) + ": " + errnoText(error));
}

}  // namespace base
