// Any JSON request body for each of vorn-local's endpoints (the first byte
// picks the endpoint), through the real routes and service operations over
// a state in memory: every answer is a well-formed API answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "local/http/api_routes.hpp"
#include "tests/fuzz/fake_service.hpp"
#include "tests/fuzz/local_answer_check.hpp"

namespace {

struct Endpoint {
  const char* method;
  const char* target;
};

constexpr Endpoint kEndpoints[] = {
    {"POST", "/api/v1/vorn-jobs"},
    {"PATCH", "/api/v1/vorn-jobs/job-1"},
    {"PATCH", "/api/v1/vorn-jobs/job-2"},
    {"POST", "/api/v1/vorn-jobs/job-1/access"},
    {"POST", "/api/v1/vorn-jobs/job-2/access"},
    {"POST", "/api/v1/vorn-cron"},
    {"PATCH", "/api/v1/vorn-cron/cron-1"},
    {"PATCH", "/api/v1/vorn-cron/none"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Endpoint& endpoint = kEndpoints[data[0] % std::size(kEndpoints)];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::FakeService service;
  const local::RequestHead head{endpoint.method, endpoint.target};
  const auto segments = local::pathSegments(head.target);
  local::Answer res;
  local::routeJson(service.api, head, *segments, body, res);
  fuzz::checkAnswer(res);
  return 0;
}
