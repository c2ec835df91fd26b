#pragma once

#include <string_view>

#include "api/settings.hpp"
#include "base/error.hpp"

namespace api {

// The commands word the missing token three ways. Users and their scripts
// have seen each of them, so they stay as they are, side by side here:
// - most commands name the older variable:
inline constexpr std::string_view kTokenRequired =
    "API token required. Set VORN_API_TOKEN or use --token";
// - `vorn url` names the newer one:
inline constexpr std::string_view kTokenRequiredForURL =
    "API token required. Set VORN_TOKEN or use --token";
// - the running-job lookup of exec and ssh, shown only as a verbose warning
//   before the submission's own check speaks:
inline constexpr std::string_view kTokenRequiredForLookup = "API token required";

// Fails with `message` when the settings hold no token.
inline base::Result<void> requireToken(const Settings& settings,
                                       std::string_view message = kTokenRequired) {
  if (settings.apiToken.empty()) return base::fail(std::string(message));
  return {};
}

}  // namespace api
