/*
 * Checks client-chosen names and ids character by character, in ASCII only.
 */
#include "local/model/ids.hpp"

namespace local {
namespace {

// ASCII ranges only, unlike std::isalnum, so the locale cannot change the result.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool validWorkspaceId(std::string_view id) {
  if (id.empty() || id.size() > 128 || !isAlnum(id.front())) return false;
  for (const char c : id) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool validFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Any other byte, spaces included, is allowed.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool validUuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Dashes must sit at 8, 13, 18 and 23, and hex digits elsewhere must be lower case, so an
    // upper-case UUID is refused.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace local
