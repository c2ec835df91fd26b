#pragma once

#include "api/http.hpp"

// The one symbol libvorn_http.so exports: creates the libcurl transport, or
// returns nullptr when libcurl cannot be started. The caller owns the result.
extern "C" api::HttpTransport* vorn_http_create_transport();

namespace api {

inline constexpr char kHttpModuleFactoryName[] = "vorn_http_create_transport";
using HttpModuleFactory = decltype(&vorn_http_create_transport);

}  // namespace api
