#pragma once

#include <memory>

#include "api/http.hpp"
#include "base/error.hpp"

namespace api {

// The libcurl transport: one easy handle whose connections are kept open and
// reused from request to request; HTTP/1.1 only; no cookies, no redirects,
// no overall time-out.
//
// Environment it reads at each request:
//   SSL_CERT_FILE, SSL_CERT_DIR - trusted roots instead of the system's
//                                 (/etc/ssl/certs, looked up by hash);
//   http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy,
//   NO_PROXY                    - as libcurl reads them;
//   HTTP_PROXY                  - for http:// when http_proxy is unset or
//                                 empty, except in a CGI environment
//                                 (REQUEST_METHOD set), where a client can
//                                 set it through a "Proxy:" header.
//
// A failure after the answer's header has arrived is not reported: the answer
// is returned with the part of the body that was read.
base::Result<std::unique_ptr<HttpTransport>> createCurlTransport();

}  // namespace api
