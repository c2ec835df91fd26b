// Raw bytes as requests to vorn-local: its HTTP parser with the server's
// limits, the checks on a request's header, the routing from the raw target,
// the token, and the routes over a state in memory; an upload's body goes
// through the multipart reader. Requests follow each other on one
// connection while it is kept open. Every answer is a well-formed API answer.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "local/http/api_routes.hpp"
#include "local/http/api_server.hpp"
#include "local/http/asio.hpp"
#include "local/http/forwarder.hpp"
#include "local/http/multipart.hpp"
#include "local/http/request_head.hpp"
#include "tests/fuzz/fake_service.hpp"
#include "tests/fuzz/local_answer_check.hpp"

namespace {

constexpr std::string_view kToken = "token-1";

// Feeds `bytes` to a parser until it is done (with `headerOnly`, until its
// header is: the server reads the header alone before it picks the body's
// parser, which refuses a parser that has begun a body) or needs more; the
// bytes used.
template <typename Parser>
std::size_t put(Parser& parser, std::string_view bytes, local::beast::error_code& ec,
                bool headerOnly = false) {
  std::size_t used = 0;
  while (!parser.is_done() && !(headerOnly && parser.is_header_done()) && used < bytes.size()) {
    const std::size_t n =
        parser.put(local::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  return used;
}

void refuse(local::Answer& res, int status, std::string_view message) {
  local::sendError(res, status, message);
}

// Serves the first request in `bytes`; the bytes it used, 0 when the
// connection ends after it (or no whole request is there).
std::size_t serveOne(fuzz::FakeService& service, std::string_view bytes) {
  namespace http = local::http;
  const local::ServerLimits limits;
  local::beast::error_code ec;
  http::request_parser<http::empty_body> header;
  header.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  header.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::size_t used = put(header, bytes, ec, true);
  local::Answer res;
  if (ec == http::error::header_limit) {
    refuse(res, 431, "request header fields too large");
    fuzz::checkAnswer(res);
    return 0;
  }
  if (ec || !header.is_header_done()) return 0;

  auto& head = header.get();
  const local::RequestHead request{std::string(head.method_string()), std::string(head.target())};
  if (auto refusal = local::headRefusal(header, limits.maxHeaderCount)) {
    refuse(res, refusal->status, refusal->message);
    fuzz::checkAnswer(res);
    return 0;
  }
  if (local::forwardedSubdomain(head[http::field::host])) return 0;
  const auto segments = local::pathSegments(request.target);
  if (!segments) return 0;
  const local::Endpoint endpoint = local::endpointOf(*segments);
  if (endpoint == local::Endpoint::none) return 0;
  if (!local::bearerMatches(head[http::field::authorization], kToken)) return 0;
  const bool keepAlive = head.keep_alive();

  if (endpoint == local::Endpoint::upload) {
    const auto boundary = local::multipartBoundary(head[http::field::content_type]);
    http::request_parser<http::string_body> body(std::move(header));
    used += put(body, bytes.substr(used), ec);
    if (ec || !body.is_done() || !boundary) return 0;
    local::MultipartReader reader(*boundary, {});
    if (reader.feed(body.get().body())) (void)reader.finish();
    return keepAlive ? used : 0;
  }

  std::string text;
  if (local::expectsBody(header)) {
    if (header.content_length() && *header.content_length() > limits.maxJsonBytes) return 0;
    http::request_parser<http::string_body> body(std::move(header));
    body.body_limit(limits.maxJsonBytes);
    used += put(body, bytes.substr(used), ec);
    if (ec || !body.is_done()) return 0;
    text = std::move(body.get().body());
  }
  (void)local::statusRequestJob(request.method, *segments);
  local::routeJson(service.api, request, *segments, text, res);
  fuzz::checkAnswer(res);
  return keepAlive ? used : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::FakeService service;
  for (int requests = 0; requests < 16 && !bytes.empty(); ++requests) {
    const std::size_t used = serveOne(service, bytes);
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  return 0;
}
