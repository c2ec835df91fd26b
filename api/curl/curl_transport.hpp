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
// None of these proxies is used for localhost, *.localhost, 127.0.0.0/8,
// [::1] or [::ffff:127.0.0.0/104]: those are always reached directly.
//
// A 3xx answer with a Location header comes back with redirectUrl set to that
// location made absolute against the request's URL.
//
// A failure after the answer's header has arrived is not reported: the answer
// is returned with the part of the body that was read.
base::Result<std::unique_ptr<HttpTransport>> createCurlTransport();

}  // namespace api
