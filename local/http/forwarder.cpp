/*
 * Forwards an HTTP request whose Host names "<subdomain>.localhost" to the loopback port of the
 * job behind that subdomain and relays the job's answer back. forwardedSubdomain takes the
 * subdomain from a Host header. forwardToJob checks the loop mark, looks up the job and checks
 * that it runs and listens, then connects and rewrites the connection-bound and forwarding
 * headers. It relays the request body piece by piece through relayBody, then reads answers until a
 * final one and relays it; a 101 answer to an upgrade request hands both sockets to tunnel.
 * Refusals are written as small JSON answers that end the connection.
 */
#include "local/http/forwarder.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace local {
namespace {

// The host must be longer than this suffix, so the subdomain is never empty.
constexpr std::string_view kLocalhostSuffix = ".localhost";
// Marks a request this service forwarded; its value is the service's own
// random mark.
constexpr std::string_view kLoopHeader = "X-Vorn-Local-Forwarded";
// Size of one body piece relayed at a time, and of the room reserved in the read buffer.
constexpr std::size_t kPiece = 64 * 1024;
// A job's answer header larger than this fails the read, which is answered with 502.
constexpr std::uint32_t kMaxAnswerHeaderBytes = 64 * 1024;

// Each char goes through unsigned char first, because std::tolower on a negative char is
// undefined.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The comma-separated tokens of a header value, trimmed and lower case.
std::vector<std::string> tokens(std::string_view value) {
  std::vector<std::string> out;
  // Example: " Upgrade, keep-alive ,," gives {"upgrade", "keep-alive"}; empty tokens between
  // commas are skipped.
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty()) out.push_back(lowered(token));
  }
  return out;
}

// Removes the fields that belong to one connection: the fixed ones, those the
// Connection header names, and `more`.
template <class Fields>
void dropConnectionFields(Fields& fields, std::initializer_list<std::string_view> more) {
  // Names are gathered first and erased afterwards, so fields are not erased while they are being
  // iterated.
  std::vector<std::string> names;
  for (const auto& field : fields) {
    if (field.name() == http::field::connection) {
      for (auto& token : tokens(field.value())) names.push_back(std::move(token));
    }
  }
  // The hop-by-hop fields of HTTP/1.1, removed whether or not Connection names them.
  for (std::string_view name :
       {"connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
        "te", "trailer", "upgrade"}) {
    names.emplace_back(name);
  }
  for (std::string_view name : more) names.emplace_back(name);
  for (const auto& name : names) {
    // The body's own framing goes on as it came, and so does the Host, even
    // when the Connection header names them.
    if (name == "content-length" || name == "transfer-encoding" || name == "host") continue;
    fields.erase(name);
  }
}

// Answers with {"error": message} and keep-alive off. A failed write is not reported, because the
// connection ends either way.
asio::awaitable<void> answerError(beast::tcp_stream& client, int status, std::string_view message,
                                  const ServerLimits& limits) {
  http::response<http::string_body> answer;
  answer.version(11);
  answer.result(static_cast<unsigned>(status));
  answer.set(http::field::content_type, "application/json");
  answer.keep_alive(false);
  answer.body() = nlohmann::json{{"error", message}}.dump();
  answer.prepare_payload();
  beast::error_code ec;
  client.expires_after(limits.bodyTimeout);
  co_await http::async_write(client, answer, asio::redirect_error(asio::use_awaitable, ec));
}

// Sends everything `parser` reads from `from` on to `to` through
// `serializer`, whose header has been written. False when either side fails.
template <bool isRequest>
asio::awaitable<bool> relayBody(beast::tcp_stream& from, beast::flat_buffer& buffer,
                                http::parser<isRequest, http::buffer_body>& parser,
                                beast::tcp_stream& to,
                                http::serializer<isRequest, http::buffer_body>& serializer,
                                std::chrono::milliseconds idle) {
  // The buffer_body points into `piece`. After a read, body.size holds the room still left, so the
  // bytes read are piece.size() - body.size. Example: a 1000-byte read into 65536 bytes leaves
  // 64536, which gives 1000.
  std::vector<char> piece(kPiece);
  // Beast reads no more than the buffer has room for: without room, a body
  // would come in pieces of 512 bytes.
  buffer.reserve(kPiece);
  // The loop ends only when the serializer has written the whole body, including the final empty
  // piece that follows the parser's end.
  while (!serializer.is_done()) {
    auto& body = parser.get().body();
    beast::error_code ec;
    if (!parser.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      from.expires_after(idle);
      co_await http::async_read_some(from, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      // need_buffer means the piece is full, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      body.size = piece.size() - body.size;
      body.data = piece.data();
      body.more = !parser.is_done();
      // A read may bring framing alone (a chunk's header). An empty piece
      // must not reach the serializer: chunked, it would go out as the
      // last chunk and end the body early.
      if (body.size == 0) {
        if (body.more) continue;
        body.data = nullptr;
      }
    } else {
      // The parser is done: an empty piece with more=false lets the serializer finish the body,
      // for example by writing the last chunk.
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    to.expires_after(idle);
    co_await http::async_write(to, serializer, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer here means the serializer has sent the piece and wants the next one.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return true;
}

// Copies bytes from `from` to `to` until either side ends or pauses longer
// than `idle`.
asio::awaitable<void> pump(beast::tcp_stream& from, beast::tcp_stream& to,
                           std::chrono::milliseconds idle) {
  // Any read error ends the copy, including end of stream and the idle timeout.
  std::array<char, 16 * 1024> data{};
  for (;;) {
    beast::error_code ec;
    from.expires_after(idle);
    const std::size_t read = co_await from.async_read_some(
        asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    to.expires_after(idle);
    co_await asio::async_write(to, asio::buffer(data.data(), read),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  beast::error_code ignored;
  // A half-close, so the reader on `to` sees the end of this direction while the other direction
  // can go on.
  to.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Writes what is left in `buffer` to `to`.
asio::awaitable<bool> flush(beast::flat_buffer& buffer, beast::tcp_stream& to) {
  // Bytes the parsers read past the upgrade answer's header sit in the buffers and must go out
  // before the raw copying starts.
  if (buffer.size() == 0) co_return true;
  beast::error_code ec;
  co_await asio::async_write(to, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
  buffer.consume(buffer.size());
  co_return !ec;
}

// Tunnels an upgraded connection both ways until one side ends.
asio::awaitable<void> tunnel(beast::tcp_stream& client, beast::flat_buffer& clientBuffer,
                             beast::tcp_stream& upstream, beast::flat_buffer& upstreamBuffer,
                             std::chrono::milliseconds idle) {
  // The client's leftover bytes go to the job, and the job's leftover bytes go to the client.
  if (!co_await flush(clientBuffer, upstream) || !co_await flush(upstreamBuffer, client)) {
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // This timer never expires by itself; only the spawned pump's completion cancels it. Waiting on
  // it keeps the streams, which that pump uses by reference, alive until it ends.
  asio::steady_timer ended(executor, asio::steady_timer::time_point::max());
  bool upDone = false;
  // The client-to-job direction runs as its own coroutine on the same executor.
  asio::co_spawn(executor, pump(client, upstream, idle), [&](std::exception_ptr) {
    upDone = true;
    ended.cancel();
  });
  co_await pump(upstream, client, idle);
  // The job's side ended: end the other direction too.
  client.cancel();
  upstream.cancel();
  // The wait ends with operation_aborted once the completion handler cancels the timer, and is
  // skipped when that already happened.
  if (!upDone) {
    beast::error_code ec;
    co_await ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

std::optional<std::string> forwardedSubdomain(std::string_view hostHeader) {
  std::string host = lowered(hostHeader);
  // Cuts off the port after the last colon. Example: "App-1.LocalHost:8080" becomes
  // "app-1.localhost", and then "app-1" below.
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.size() <= kLocalhostSuffix.size() || !host.ends_with(kLocalhostSuffix)) {
    return std::nullopt;
  }
  host.resize(host.size() - kLocalhostSuffix.size());
  // Only a-z, 0-9 and '-' pass, so "a.b.localhost" is refused because of its dot.
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) return std::nullopt;
  return host;
}

asio::awaitable<void> forwardToJob(const ForwardContext& context, beast::tcp_stream& client,
                                   beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& header,
                                   std::string subdomain, std::string clientAddress,
                                   beast::tcp_stream*& upstreamSlot) {
  const ServerLimits& limits = context.limits;
  const auto refuse = [&](int status, std::string_view message) {
    return answerError(client, status, message, limits);
  };
  auto& head = header.get();
  // The service's own mark means this request went out through this service and came back through
  // a job's port; forwarding it again would loop.
  if (head[kLoopHeader] == context.loopMark) {
    co_return co_await refuse(508, "the request came back to the service through a job's port");
  }
  // The lookup failing gives 500; finding no job gives 404.
  auto job = context.store.jobBySubdomain(subdomain);
  if (!job) co_return co_await refuse(500, "cannot look up the job behind this address");
  if (!*job) co_return co_await refuse(404, "no job serves this address");
  const std::string jobId = (*job)->id;
  const int port = static_cast<int>((*job)->urlPort);
  if (!context.runner.running(jobId)) {
    co_return co_await refuse(503, "the job behind this address is not running");
  }
  // A job port equal to the service's port would send the request straight back to the service.
  if (port == context.servicePort || !context.runner.listensOn(jobId, port)) {
    co_return co_await refuse(502, "the job behind this address does not listen on its port");
  }

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream upstream(executor);
  // The caller can reach the upstream stream through the slot while forwarding lasts. ClearSlot is
  // declared after `upstream`, so it resets the slot on every return before the stream is
  // destroyed.
  upstreamSlot = &upstream;
  struct ClearSlot {
    beast::tcp_stream*& slot;
    ~ClearSlot() { slot = nullptr; }
  } clearSlot{upstreamSlot};

  beast::error_code ec;
  upstream.expires_after(limits.forwardConnectTimeout);
  co_await upstream.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await refuse(502, "the job behind this address does not answer on its port");
  upstream.socket().set_option(tcp::no_delay(true), ec);

  const bool headOnly = head.method() == http::verb::head;
  const std::string upgradeTo(head[http::field::upgrade]);
  const auto connectionTokens = tokens(head[http::field::connection]);
  // An upgrade needs both a non-empty Upgrade header and "upgrade" among the Connection tokens.
  // The tokens are lower case, so "Keep-Alive, Upgrade" matches.
  const bool upgrade = !upgradeTo.empty() &&
                       std::find(connectionTokens.begin(), connectionTokens.end(), "upgrade") !=
                           connectionTokens.end();
  const bool expectsContinue = beast::iequals(head[http::field::expect], "100-continue");
  const std::string host(head[http::field::host]);

  // The header already parsed moves into a buffer_body parser, which reads the body from the bytes
  // left in `buffer` and then from the client.
  http::request_parser<http::buffer_body> request(std::move(header));
  auto& forwarded = request.get();
  // The service's token and the client's cookies for the service are not
  // the job's business; the forwarding headers are the service's own.
  dropConnectionFields(
      forwarded, {"authorization", "cookie", "expect", "forwarded", "x-forwarded-for",
                  "x-forwarded-host", "x-forwarded-proto", "x-real-ip", lowered(kLoopHeader)});
  forwarded.set("X-Forwarded-For", clientAddress);
  forwarded.set("X-Forwarded-Host", host);
  forwarded.set("X-Forwarded-Proto", "http");
  forwarded.set(kLoopHeader, context.loopMark);
  if (upgrade) {
    forwarded.set(http::field::connection, "Upgrade");
    forwarded.set(http::field::upgrade, upgradeTo);
  } else {
    // Without an upgrade the job is asked to close after one answer, so each forwarded request
    // gets its own upstream connection.
    forwarded.set(http::field::connection, "close");
  }
  if (expectsContinue) {
    // The job never sees the Expect header, so the go-ahead comes from here.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    client.expires_after(limits.bodyTimeout);
    co_await asio::async_write(client, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }

  http::request_serializer<http::buffer_body> requestOut(forwarded);
  upstream.expires_after(limits.forwardIdleTimeout);
  co_await http::async_write_header(upstream, requestOut,
                                    asio::redirect_error(asio::use_awaitable, ec));
  // No byte has reached the client yet, so a 502 can still be answered. A failed body relay below
  // sends nothing more.
  if (ec) co_return co_await refuse(502, "the job behind this address does not answer on its port");
  if (!co_await relayBody(client, buffer, request, upstream, requestOut,
                          limits.forwardIdleTimeout)) {
    co_return;
  }

  beast::flat_buffer upstreamBuffer;
  for (;;) {
    http::response_parser<http::buffer_body> answer;
    // The answer's body is not limited in size; only its header is.
    answer.body_limit(std::numeric_limits<std::uint64_t>::max());
    answer.header_limit(kMaxAnswerHeaderBytes);
    // A HEAD answer has no body even when it carries a Content-Length, so the parser must not wait
    // for one.
    if (headOnly) answer.skip(true);
    upstream.expires_after(limits.forwardIdleTimeout);
    co_await http::async_read_header(upstream, upstreamBuffer, answer,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return co_await refuse(502, "the job behind this address sent no valid answer");
    const unsigned status = answer.get().result_int();
    if (status == 101 && upgrade) {
      auto& switching = answer.get();
      const std::string protocol(switching[http::field::upgrade]);
      // The protocol is saved first because dropConnectionFields removes Upgrade; it is set back
      // for the client.
      dropConnectionFields(switching, {});
      switching.set(http::field::connection, "Upgrade");
      switching.set(http::field::upgrade, protocol);
      http::response_serializer<http::buffer_body> out(switching);
      client.expires_after(limits.forwardIdleTimeout);
      co_await http::async_write_header(client, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // `buffer` holds whatever the client sent after its upgrade request.
      co_await tunnel(client, buffer, upstream, upstreamBuffer, limits.forwardIdleTimeout);
      co_return;
    }
    // A switch the client did not ask for leaves nothing to relay.
    if (status == 101) {
      co_return co_await refuse(502, "the job behind this address sent no valid answer");
    }
    // Other interim answers (102, 103) are not passed on; the final one follows.
    if (status >= 100 && status < 200) continue;

    auto& final = answer.get();
    dropConnectionFields(final, {});
    final.set(http::field::connection, "close");
    http::response_serializer<http::buffer_body> out(final);
    client.expires_after(limits.forwardIdleTimeout);
    co_await http::async_write_header(client, out, asio::redirect_error(asio::use_awaitable, ec));
    // For HEAD the header is the whole answer.
    if (ec || headOnly) break;
    if (!co_await relayBody(upstream, upstreamBuffer, answer, client, out,
                            limits.forwardIdleTimeout)) {
      co_return;
    }
    break;
  }
  // Reached only after a break. The half-close tells the client that the answer has ended,
  // matching the Connection: close sent with it.
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace local
