#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace api {

struct Header {
  std::string name;
  std::string value;
};

// A request body produced while it is sent (file uploads), so that memory
// does not grow with its size. Its length is known before sending.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills up to `capacity` bytes of `buffer` with the next part of the body
  // and returns how many; returns an error when the body cannot be produced
  // (the transfer is then aborted).
  virtual base::Result<size_t> read(char* buffer, size_t capacity) = 0;
  // Starts the body again from its first byte, for a request that is sent
  // again (a kept-open connection turned out to be closed). Returns false
  // when the body cannot be produced again.
  virtual bool rewind() { return false; }
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  std::string url;     // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::string body;              // sent whole with its length, when `source` is null
  BodySource* source = nullptr;  // streamed body; not owned
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // For a redirect (3xx with a Location header): the URL it names, resolved
  // against the request's URL into an absolute one. Empty otherwise.
  std::string redirectUrl;
};

// Sends requests over one shared connection pool. Implementations never set
// a User-Agent, a Content-Type or any header the request does not carry,
// never send a body in chunks, never follow redirects themselves (the
// client decides what goes to the new address), never use a proxy for
// localhost or a loopback address, and have no overall time-out.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and reads the whole answer, whatever its status. On a
  // failure to send or receive, the error's text is the cause alone (the
  // caller adds method and URL). A failure after the answer's header arrived
  // is not one: the answer comes back with the part of the body that was read.
  virtual base::Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The process-wide transport, created on first use. The libcurl transport
// lives in a module loaded at that moment, so commands that send nothing
// never load libcurl or OpenSSL.
base::Result<HttpTransport*> httpTransport();

// Replaces the process-wide transport (unit tests); nullptr restores the
// default. Not owned.
void setHttpTransportForTesting(HttpTransport* transport);

}  // namespace api
