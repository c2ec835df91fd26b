#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/http/api_server.hpp"
#include "local/http/asio.hpp"
#include "local/run/job_runner.hpp"
#include "local/service/service_store.hpp"

namespace local {

// What forwarding needs of the service.
struct ForwardContext {
  ServiceStore& store;
  JobRunner& runner;
  const ServerLimits& limits;
  int servicePort = 0;
  // Marks requests this service forwarded, so that one that comes back to it
  // (a job that passes requests to the service's own port) is refused
  // instead of going round forever.
  std::string loopMark;
};

// The subdomain of a request whose Host is "<subdomain>.localhost" (with or
// without a port); nullopt for every other request.
std::optional<std::string> forwardedSubdomain(std::string_view host);

// Serves one request for a job's subdomain whose header `parser` has read
// from `client`: sends it on, body and all as it arrives, to the port of the
// running job behind `subdomain` and streams the answer back; an upgraded
// connection (WebSocket) is tunnelled both ways after the 101. The job's
// port must be one its own processes listen on. The connection is not
// reused afterwards. `upstream` points at the connection to the job while
// it is open, so that a stop can close it.
asio::awaitable<void> forwardToJob(const ForwardContext& context, beast::tcp_stream& client,
                                   beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& parser,
                                   std::string subdomain, std::string clientAddress,
                                   beast::tcp_stream*& upstream);

}  // namespace local
