#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Random identifiers and secrets, read from the kernel (getrandom). They fail
// only where the kernel refuses getrandom altogether (a kernel before 3.17,
// or a seccomp filter that forbids the call); the error then says so. They
// never fall back to a weaker source.

// `bytes` random bytes as lower-case hexadecimal (2 * `bytes` characters).
Result<std::string> randomHex(std::size_t bytes);

// A random (version 4) UUID in its 36-character text form.
Result<std::string> newUuid();

// Compares two secrets in time that depends only on their lengths, so a
// caller learns nothing from how long a wrong token takes to refuse.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
