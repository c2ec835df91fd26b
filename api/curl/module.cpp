/*
 * Exposes createCurlTransport through one C symbol that a loader can find by name.
 */
#include "api/curl/module.hpp"

#include "api/curl/curl_transport.hpp"

extern "C" __attribute__((visibility("default"))) api::HttpTransport* vorn_http_create_transport() {
  auto transport = api::createCurlTransport();
  return transport ? transport->release() : nullptr;
}
