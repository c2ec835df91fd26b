/*
 * Reads environment variables, treating an empty value like an unset one, with getEnvWithFallback
 * layering a second variable under the first.
 */
#include "cmd/vorn/env.hpp"

#include <cstdlib>

namespace vorn {

std::string getEnvOrDefault(const char* key, const std::string& defaultValue) {
  const char* value = std::getenv(key);
  return value != nullptr && *value != '\0' ? std::string(value) : defaultValue;
}

std::string getEnvWithFallback(const char* primary, const char* fallback,
                               const std::string& defaultValue) {
  return getEnvOrDefault(primary, getEnvOrDefault(fallback, defaultValue));
}

}  // namespace vorn
