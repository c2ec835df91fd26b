#pragma once

// The checks on a request's header that come before anything else is done
// with it (routing, the token, the body), as pure functions of the parsed
// header so that they can be tested on any bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "local/http/asio.hpp"

namespace local {

// Longer request targets are answered 414.
inline constexpr std::size_t kMaxTargetBytes = 8192;

// Whether a method carries a body that needs framing (Content-Length or
// chunked).
bool bodyMethod(std::string_view method);

// Whether a body follows the header (chunked, or a Content-Length above 0).
bool expectsBody(const http::request_parser<http::empty_body>& header);

// Why a request is refused before routing: more than one Host, more header
// fields than `maxHeaderCount` (431), a Transfer-Encoding other than chunked,
// a body method without framing (411), a target over kMaxTargetBytes (414).
// `bodyUnread` says whether the client may still be sending a body.
struct HeadRefusal {
  int status = 400;
  std::string message;
  bool bodyUnread = false;
};
std::optional<HeadRefusal> headRefusal(const http::request_parser<http::empty_body>& header,
                                       std::size_t maxHeaderCount);

}  // namespace local
