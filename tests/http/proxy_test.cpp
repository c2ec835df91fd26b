// Proxies from the environment: libcurl's own variables plus the upper-case
// HTTP_PROXY, which a CGI environment must not trust.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/curl/curl_transport.hpp"
#include "http_test_support.hpp"

namespace {

using vorn::httptest::EnvGuard;
using vorn::httptest::RawRequest;
using vorn::httptest::RawServer;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { vorn::httptest::clearNetworkEnvironment(env_); }

  // Sends one GET to `url` with a transport of its own (no connection left
  // over from another case).
  base::Result<api::HttpResponse> get(const std::string& url) {
    auto transport = api::createCurlTransport();
    if (!transport) return base::fail(std::move(transport.error()));
    api::HttpRequest request{"GET", url, {{"Authorization", "Bearer t"}}, "", nullptr};
    return (*transport)->send(request);
  }

  EnvGuard env_;
  RawServer target_{[](const RawRequest&) { return RawServer::answer(200, "direct"); }};
  // Answers absolute-form requests itself, like a caching proxy would.
  RawServer proxy_{[](const RawRequest&) { return RawServer::answer(200, "proxied"); }};
};

TEST_F(ProxyTest, HttpRequestsFollowTheProxyVariables) {
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_.port());
  const std::string nowhere = "127.0.0.1:" + std::to_string(vorn::httptest::closedPort());
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"upper case", {{"HTTP_PROXY", proxy}}, true},
      {"upper case with scheme", {{"HTTP_PROXY", "http://" + proxy}}, true},
      {"upper case, lower case empty", {{"HTTP_PROXY", proxy}, {"http_proxy", ""}}, true},
      {"upper case, host excluded by NO_PROXY",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "example.com,127.0.0.1"}},
       false},
      {"upper case, host excluded by no_proxy",
       {{"HTTP_PROXY", proxy}, {"no_proxy", "127.0.0.1"}},
       false},
      {"upper case, everything excluded", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "*"}}, false},
      {"upper case in a CGI program", {{"HTTP_PROXY", proxy}, {"REQUEST_METHOD", "GET"}}, false},
      {"lower case in a CGI program", {{"http_proxy", proxy}, {"REQUEST_METHOD", "GET"}}, true},
      {"lower case wins over upper case", {{"http_proxy", proxy}, {"HTTP_PROXY", nowhere}}, true},
      {"lower case, host excluded", {{"http_proxy", proxy}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"https proxy only", {{"HTTPS_PROXY", nowhere}, {"https_proxy", nowhere}}, false},
      {"nothing set", {}, false},
  };
  size_t proxiedBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    for (const auto& [name, value] : c.environment) env.set(name, value);
    auto response = get(target_.url() + "/api/v1/vorn-jobs/x/status");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, c.proxied ? "proxied" : "direct");
    const auto seen = proxy_.requests();
    ASSERT_EQ(seen.size(), proxiedBefore + (c.proxied ? 1 : 0));
    if (c.proxied) {
      EXPECT_EQ(seen.back().requestLine(),
                "GET " + target_.url() + "/api/v1/vorn-jobs/x/status HTTP/1.1");
      EXPECT_NE(seen.back().head.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);
    }
    proxiedBefore = seen.size();
  }
}

// Through a proxy tunnel the proxy's own "200 Connection established" is not
// the service's answer: when TLS then fails, the request fails.
TEST_F(ProxyTest, HttpsGoesThroughTheProxyTunnelAndItsAnswerIsNotTheServices) {
  RawServer tunnel(
      [](const RawRequest&) { return std::string("HTTP/1.1 200 Connection established\r\n\r\n"); },
      {.closeAfterReply = true});
  env_.set("HTTPS_PROXY", tunnel.url());
  auto response = get("https://127.0.0.1:" + std::to_string(target_.port()) + "/x");
  ASSERT_FALSE(response) << "status " << response->status << " body " << response->body;
  const auto seen = tunnel.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine(),
            "CONNECT 127.0.0.1:" + std::to_string(target_.port()) + " HTTP/1.1");
  EXPECT_TRUE(target_.requests().empty());
}

}  // namespace
