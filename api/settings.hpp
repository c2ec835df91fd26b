#pragma once

#include <string>
#include <string_view>

namespace api {

// The job service used when neither --api nor VORN_API_URL names one.
inline constexpr std::string_view kDefaultApiUrl = "https://api.nobrel.io";
// The domain under which the service serves job subdomains; a job's public
// URL is "https://" + subdomain + "." + kAppsDomain.
inline constexpr std::string_view kAppsDomain = "apps.nobrel.io";

// The global settings, fixed by option parsing before any handler runs.
struct Settings {
  std::string apiURL;
  std::string apiToken;
  bool verbose = false;
};

}  // namespace api
