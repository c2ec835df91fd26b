#pragma once

#include <string>
#include <string_view>

namespace local {

// `bytes` random bytes from the kernel as lower-case hexadecimal.
std::string randomHex(std::size_t bytes);

// A random (version 4) UUID in its 36-character text form.
std::string newUuid();

// Compares two secrets in time that depends only on their lengths, so a
// caller learns nothing from how long a wrong token takes to refuse.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Workspace names become folder names: 1 to 128 of letters, digits, '.', '_'
// and '-', starting with a letter or digit (so never "." or "..").
bool validWorkspaceId(std::string_view id);

// An uploaded file's name is placed in a job's folder as it is: one path
// component of 1 to 255 bytes, not "." or "..", without '/' or NUL.
bool validFileName(std::string_view name);

}  // namespace local
