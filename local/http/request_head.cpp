/*
 * Decides from a parsed request head alone whether to refuse a request before its body is read,
 * and with which status.
 */
#include "local/http/request_head.hpp"

#include <iterator>

namespace local {

bool bodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool expectsBody(const http::request_parser<http::empty_body>& header) {
  // A chunked request, or one with a Content-Length above zero, has a body; a length of 0, or no
  // length at all, counts as none.
  return header.chunked() || (header.content_length() && *header.content_length() > 0);
}

std::optional<HeadRefusal> headRefusal(const http::request_parser<http::empty_body>& header,
                                       std::size_t maxHeaderCount) {
  const auto& head = header.get();
  // Checks run in order and the first failure wins: a head with two Host headers and too many
  // fields gets 400, not 431. The unread flag is set to true outright for the Transfer-Encoding
  // and missing-length refusals.
  const bool unread = expectsBody(header);
  if (head.count(http::field::host) > 1) {
    return HeadRefusal{400, "a request must have one Host header", unread};
  }
  if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > maxHeaderCount) {
    return HeadRefusal{431, "request header fields too large", unread};
  }
  if (head.find(http::field::transfer_encoding) != head.end() && !header.chunked()) {
    return HeadRefusal{400, "unsupported Transfer-Encoding", true};
  }
  if (!header.content_length() && !header.chunked() && bodyMethod(head.method_string())) {
    return HeadRefusal{411, "a request body needs a Content-Length", true};
  }
  if (head.target().size() > kMaxTargetBytes) {
    return HeadRefusal{414, "request target too long", unread};
  }
  return std::nullopt;
}

}  // namespace local
