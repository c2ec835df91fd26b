#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// The C library's text for an errno value with a lower-case first letter,
// as Go words it ("no such file or directory").
std::string errnoText(int error);

// "open /tmp/x: permission denied".
base::Error pathError(std::string_view op, std::string_view path, int error);

}  // namespace base
