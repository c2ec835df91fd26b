#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace api {

// What the client needs of a request URL once it parses. The views point
// into the parsed text.
struct UrlParts {
  std::string scheme;         // lower case
  std::string_view host;      // with its port, as written: "h:8443", "[::1]"
  std::string_view userinfo;  // before "@", empty when none
};

// Parses a request URL the way the service's other clients do:
//   scheme ":" ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment]
// The error says what is wrong: parse "<url>": missing protocol scheme, ...
// (the URL shown with its password masked).
base::Result<UrlParts> parseUrl(std::string_view url);

// The host name of a parsed URL without its port, in lower case: "h",
// "[::1]".
std::string hostName(const UrlParts& parts);

// `url` as every text vorn prints shows it: a password in its userinfo
// ("https://user:secret@host") becomes "***". Works on any text, also one
// that does not parse as a URL.
std::string maskUrlPassword(std::string_view url);

// An identifier as one path segment: every byte other than ASCII letters,
// digits, "-", ".", "_" and "~" becomes "%" and two upper-case hex digits.
std::string escapePathSegment(std::string_view segment);

}  // namespace api
