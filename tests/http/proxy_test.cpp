// Proxies from the environment: libcurl's own variables plus the upper-case
// HTTP_PROXY, which a CGI environment must not trust; never any proxy for
// this machine's own names and addresses.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/curl/curl_transport.hpp"
#include "http_test_support.hpp"

namespace {

using vorn::httptest::EnvGuard;
using vorn::httptest::RawRequest;
using vorn::httptest::RawServer;
using vorn::httptest::RawServerOptions;

constexpr const char* kPath = "/api/v1/vorn-jobs/x/status";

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

  // Every variable that names a proxy, all naming proxy_, and a proxy
  // exception list that names none of the tests' hosts.
  void setEveryProxyVariable(EnvGuard& env) const {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.set(name, proxy_.url());
    }
    env.set("no_proxy", "example.org");
    env.set("NO_PROXY", "example.org");
  }

  // Checks that a GET to `url` came straight to `target`, and never to proxy_.
  void expectDirect(const std::string& url, const RawServer& target) {
    auto response = get(url);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "direct");
    const auto seen = target.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine(), std::string("GET ") + kPath + " HTTP/1.1");
    EXPECT_TRUE(proxy_.requests().empty()) << proxy_.requests()[0].requestLine();
  }

  static std::string answerDirect(const RawRequest&) { return RawServer::answer(200, "direct"); }

  EnvGuard env_;
  RawServer target_{&answerDirect};
  // Answers absolute-form requests itself, like a caching proxy would, and
  // opens no tunnel: an https request sent to it fails at once.
  RawServer proxy_{[](const RawRequest& request) {
    return request.requestLine().starts_with("CONNECT ") ? RawServer::answer(403, "no tunnels")
                                                         : RawServer::answer(200, "proxied");
  }};
};

// 0.0.0.0 is not a loopback address, so the proxy variables decide for it,
// yet a connection to it reaches this machine (Linux takes it for the local
// host): a case that goes direct reaches target_ without a name lookup.
TEST_F(ProxyTest, HttpRequestsFollowTheProxyVariables) {
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_.port());
  const std::string nowhere = "127.0.0.1:" + std::to_string(vorn::httptest::closedPort());
  const std::string url = "http://0.0.0.0:" + std::to_string(target_.port()) + kPath;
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
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "example.com,0.0.0.0"}},
       false},
      {"upper case, host excluded by no_proxy",
       {{"HTTP_PROXY", proxy}, {"no_proxy", "0.0.0.0"}},
       false},
      {"upper case, everything excluded", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "*"}}, false},
      {"upper case in a CGI program", {{"HTTP_PROXY", proxy}, {"REQUEST_METHOD", "GET"}}, false},
      {"lower case in a CGI program", {{"http_proxy", proxy}, {"REQUEST_METHOD", "GET"}}, true},
      {"lower case wins over upper case", {{"http_proxy", proxy}, {"HTTP_PROXY", nowhere}}, true},
      {"lower case, host excluded", {{"http_proxy", proxy}, {"NO_PROXY", "0.0.0.0"}}, false},
      {"all_proxy", {{"all_proxy", proxy}}, true},
      {"https proxy only", {{"HTTPS_PROXY", nowhere}, {"https_proxy", nowhere}}, false},
      {"nothing set", {}, false},
  };
  size_t proxiedBefore = 0;
  size_t directBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    for (const auto& [name, value] : c.environment) env.set(name, value);
    auto response = get(url);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, c.proxied ? "proxied" : "direct");
    const auto proxied = proxy_.requests();
    const auto direct = target_.requests();
    ASSERT_EQ(proxied.size(), proxiedBefore + (c.proxied ? 1 : 0));
    ASSERT_EQ(direct.size(), directBefore + (c.proxied ? 0 : 1));
    if (c.proxied) {
      EXPECT_EQ(proxied.back().requestLine(), "GET " + url + " HTTP/1.1");
      EXPECT_NE(proxied.back().head.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(direct.back().requestLine(), std::string("GET ") + kPath + " HTTP/1.1");
    }
    proxiedBefore = proxied.size();
    directBefore = direct.size();
  }
}

// Names and addresses that only look like this machine's go through the
// proxy, which gets them as written (libcurl looks no name up then).
TEST_F(ProxyTest, HostsThatAreNotLoopbackGoThroughTheProxy) {
  setEveryProxyVariable(env_);
  const std::string port = std::to_string(target_.port());
  const std::vector<std::string> hosts = {
      "service.test", "localhost.test",  "notlocalhost", "localhost.example.com", "localhostx",
      "128.0.0.1",    "126.255.255.255", "[::2]",        "[::ffff:128.0.0.1]",
  };
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    const std::string url = "http://" + hosts[i] + ":" + port + kPath;
    auto response = get(url);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "proxied");
    const auto seen = proxy_.requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().requestLine(), "GET " + url + " HTTP/1.1");
  }
  EXPECT_TRUE(target_.requests().empty());
}

// With every proxy variable set, this machine's own names and addresses are
// still reached directly.
TEST_F(ProxyTest, LoopbackHostsAreReachedDirectlyWhateverTheEnvironment) {
  setEveryProxyVariable(env_);
  struct Case {
    const char* host;
    const char* listenAddress;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1.2.3", "127.1.2.3"},
      // The short form of 127.0.0.1.
      {"127.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"LocalHost", "127.0.0.1"},
      {"foo.localhost", "127.0.0.1"},
      {"api.dev.LOCALHOST", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RawServer target(&answerDirect, RawServerOptions{.address = c.listenAddress});
    expectDirect("http://" + std::string(c.host) + ":" + std::to_string(target.port()) + kPath,
                 target);
  }
}

TEST_F(ProxyTest, LoopbackIpv6AddressesAreReachedDirectlyWhateverTheEnvironment) {
  if (!vorn::httptest::canListenOn("::1")) GTEST_SKIP() << "no IPv6 loopback on this machine";
  setEveryProxyVariable(env_);
  struct Case {
    const char* host;
    const char* listenAddress;
  };
  const std::vector<Case> cases = {
      {"[::1]", "::1"},
      {"[0:0:0:0:0:0:0:1]", "::1"},
      // 127.0.0.1 reached through an IPv6 socket.
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RawServer target(&answerDirect, RawServerOptions{.address = c.listenAddress});
    expectDirect("http://" + std::string(c.host) + ":" + std::to_string(target.port()) + kPath,
                 target);
  }
}

TEST_F(ProxyTest, HttpsToLoopbackHostsOpensNoProxyTunnel) {
  vorn::httptest::TempDir dir;
  const auto pki = vorn::httptest::makeTestPki(dir.path(), "loopback", 3000);
  setEveryProxyVariable(env_);
  env_.set("SSL_CERT_FILE", pki.caFile.string());
  vorn::httptest::RunningServer<httplib::SSLServer> server(
      [](httplib::SSLServer& s) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
          response.set_content("direct over TLS", "text/plain");
        });
      },
      pki.serverCert.c_str(), pki.serverKey.c_str());
  // The names the test certificate carries.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto response =
        get("https://" + std::string(host) + ":" + std::to_string(server.port()) + "/hello");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "direct over TLS");
  }
  EXPECT_TRUE(proxy_.requests().empty()) << proxy_.requests()[0].requestLine();
}

// Through a proxy tunnel the proxy's own "200 Connection established" is not
// the service's answer: when TLS then fails, the request fails.
TEST_F(ProxyTest, HttpsGoesThroughTheProxyTunnelAndItsAnswerIsNotTheServices) {
  RawServer tunnel(
      [](const RawRequest&) { return std::string("HTTP/1.1 200 Connection established\r\n\r\n"); },
      {.closeAfterReply = true});
  env_.set("HTTPS_PROXY", tunnel.url());
  const std::string authority = "service.test:" + std::to_string(target_.port());
  auto response = get("https://" + authority + "/x");
  ASSERT_FALSE(response) << "status " << response->status << " body " << response->body;
  const auto seen = tunnel.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine(), "CONNECT " + authority + " HTTP/1.1");
}

}  // namespace
