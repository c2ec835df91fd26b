#include "api/url.hpp"

#include <algorithm>
#include <optional>

#include "base/go_quote.hpp"
#include "base/text.hpp"

namespace api {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return base::hexDigitValue(c) >= 0; }

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

// Bytes a host may hold unescaped (ASCII only; other bytes pass).
bool isHostByte(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool isUserinfoByte(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// The first bad %-escape in a URL part, or in a host the first byte that may
// not stand there (a host escapes only non-ASCII bytes, and "%25").
std::optional<std::string> escapeProblem(std::string_view part, bool host) {
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      const std::string_view escape = part.substr(i, 3);
      if (escape.size() < 3 || !isHex(escape[1]) || !isHex(escape[2]) ||
          (host && base::hexDigitValue(escape[1]) < 8 && escape != "%25")) {
        return "invalid URL escape " + base::goQuote(escape);
      }
      i += 2;
    } else if (host && static_cast<unsigned char>(c) < 0x80 && !isHostByte(c)) {
      return "invalid character " + base::goQuote(part.substr(i, 1)) + " in host name";
    }
  }
  return std::nullopt;
}

// An empty port or ":" followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  return colonPort.empty() ||
         (colonPort[0] == ':' && std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit));
}

std::optional<std::string> hostProblem(std::string_view host) {
  std::string_view colonPort;
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    colonPort = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort))
    return "invalid port " + base::goQuote(colonPort) + " after host";
  return escapeProblem(host, true);
}

}  // namespace

// The scheme is letters first, then letters, digits, "+", "-", "."; a URL
// without one is refused. Without "//" the rest is opaque and the URL has no
// host. Refused: control bytes anywhere, a bad port, a host byte outside
// letters, digits and -._~!$&'()*+,;=:[]<>" (non-ASCII passes), malformed
// %-escapes in userinfo, host and path. The query is not checked. The fragment
// is ignored, as in the error text.
base::Result<UrlParts> parseUrl(std::string_view url) {
  const std::string_view whole = url.substr(0, url.find('#'));
  const auto refuse = [whole](std::string_view problem) {
    return base::fail("parse " + base::goQuote(maskUrlPassword(whole)) + ": " +
                      std::string(problem));
  };
  if (std::any_of(whole.begin(), whole.end(), isControl))
    return refuse("invalid control character in URL");

  UrlParts parts;
  std::string_view rest = whole;
  for (size_t i = 0; i < whole.size(); ++i) {
    const char c = whole[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return refuse("missing protocol scheme");
      parts.scheme = lower(whole.substr(0, i));
      rest = whole.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (parts.scheme.empty()) {
    // "host:8080/x" reads as a path whose first segment holds a colon.
    if (!rest.starts_with('/') &&
        rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return refuse("first path segment in URL cannot contain colon");
    }
    return refuse("missing protocol scheme");
  }
  if (!rest.starts_with('/')) return parts;  // opaque: no host, nothing more to check

  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    parts.host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userinfo = authority.substr(0, at);
      parts.host = authority.substr(at + 1);
      if (!std::all_of(parts.userinfo.begin(), parts.userinfo.end(), isUserinfoByte)) {
        return refuse("invalid userinfo");
      }
      if (auto problem = escapeProblem(parts.userinfo, false)) return refuse(*problem);
    }
    if (auto problem = hostProblem(parts.host)) return refuse(*problem);
  }
  if (auto problem = escapeProblem(rest, false)) return refuse(*problem);
  return parts;
}

std::string hostName(const UrlParts& parts) {
  std::string_view host = parts.host;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  return lower(host);
}

std::string maskUrlPassword(std::string_view url) {
  // The userinfo stands between "//" and the last "@" before the path.
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  const size_t start = slashes + 2;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, colon + 1));
  shown += "***";
  shown += url.substr(at);
  return shown;
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(segment.size());
  for (const char c : segment) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      escaped += '%';
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0x0f];
    }
  }
  return escaped;
}

}  // namespace api
