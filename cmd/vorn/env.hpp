#pragma once

#include <string>

namespace vorn {

// The value of environment variable `key`, or `defaultValue` when it is unset
// or empty.
std::string getEnvOrDefault(const char* key, const std::string& defaultValue);

// `primary` if set and not empty, else `fallback` if set and not empty, else
// `defaultValue`.
std::string getEnvWithFallback(const char* primary, const char* fallback,
                               const std::string& defaultValue);

}  // namespace vorn
