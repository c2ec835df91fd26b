// The client: request URLs, headers, the texts of build and transport
// failures, and path segment escaping.

#include "api/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/curl/curl_transport.hpp"
#include "http_test_support.hpp"

namespace {

using vorn::httptest::EnvGuard;
using vorn::httptest::RawRequest;
using vorn::httptest::RawServer;

// Records requests and answers each with `answer`.
class FakeTransport : public api::HttpTransport {
 public:
  // Keeps every request it is given and returns the same `answer` each time, so a test can set a
  // failure once for all its cases.
  base::Result<api::HttpResponse> send(const api::HttpRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  std::vector<api::HttpRequest> requests;
  // By default every request succeeds with status 200 and body "{}".
  base::Result<api::HttpResponse> answer = api::HttpResponse{200, "{}", ""};
};

// Puts `transport` in place of the process-wide one for the life of the
// guard.
class TransportOverride {
 public:
  // The override is process-wide. Copying is deleted so that exactly one destructor puts the null
  // transport back.
  explicit TransportOverride(api::HttpTransport* transport) {
    api::setHttpTransportForTesting(transport);
  }
  TransportOverride(const TransportOverride&) = delete;
  TransportOverride& operator=(const TransportOverride&) = delete;
  ~TransportOverride() { api::setHttpTransportForTesting(nullptr); }
};

api::Client clientFor(std::string baseUrl, std::string token = "tok") {
  return api::Client(api::Settings{std::move(baseUrl), std::move(token), false});
}

class ClientTest : public ::testing::Test {
 protected:
  // The transport is built after the environment is cleared, and then installed. The ASSERT stops
  // the test if curl cannot be set up.
  void SetUp() override {
    vorn::httptest::clearNetworkEnvironment(env_);
    auto created = api::createCurlTransport();
    ASSERT_TRUE(created) << created.error().message();
    transport_ = std::move(*created);
    override_.emplace(transport_.get());
  }

  // Members are destroyed in reverse order, so `override_` resets the process transport before
  // `transport_` frees the one it pointed to.
  EnvGuard env_;
  std::unique_ptr<api::HttpTransport> transport_;
  std::optional<TransportOverride> override_;
};

TEST_F(ClientTest, SendsTheBearerTokenAndAContentTypeOnlyWithABody) {
  // One server serves every case, so each case reads the last request recorded.
  RawServer server([](const RawRequest&) { return RawServer::answer(200, "{}"); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    const char* method;
    std::string token;
    std::string body;
    std::string contentType;
    std::string expectedHead;
    std::string base = {};  // the server's URL when empty
  };
  // Content-Length counts body bytes: `{"port": 22}` is 12 and `{"enabled":true}` is 16. Bodyless
  // methods send neither Content-Type nor Content-Length.
  const std::vector<Case> cases = {
      {"GET", "tok", "", "",
       "GET /api/v1/vorn-jobs/x/status HTTP/1.1\r\n" + host + "Authorization: Bearer tok\r\n"},
      // An empty token still sends the header.
      {"GET", "", "", "",
       "GET /api/v1/vorn-jobs/x/status HTTP/1.1\r\n" + host + "Authorization: Bearer \r\n"},
      {"DELETE", "tok", "", "",
       "DELETE /api/v1/vorn-jobs/x/status HTTP/1.1\r\n" + host + "Authorization: Bearer tok\r\n"},
      {"POST", "tok", "{\"port\": 22}", "application/json",
       "POST /api/v1/vorn-jobs/x/status HTTP/1.1\r\n" + host +
           "Authorization: Bearer tok\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"},
      {"PATCH", "tok", "{\"enabled\":true}", "application/json",
       "PATCH /api/v1/vorn-jobs/x/status HTTP/1.1\r\n" + host +
           "Authorization: Bearer tok\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"},
      // Credentials in the base URL do not replace the bearer token.
      {"GET", "tok", "", "",
       "GET /api/v1/vorn-jobs/x/status HTTP/1.1\r\n" + host + "Authorization: Bearer tok\r\n",
       "http://user:pw@127.0.0.1:" + std::to_string(server.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" token=" + c.token) + " " + c.base);
    auto client = clientFor(c.base.empty() ? server.url() : c.base, c.token);
    auto response = client.send(c.method, "/api/v1/vorn-jobs/x/status", c.body, c.contentType);
    ASSERT_TRUE(response) << response.error().error.message();
    EXPECT_EQ(response->status, 200);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The head is compared whole, so each case lists every header line the client sends, in order.
    EXPECT_EQ(requests.back().head, c.expectedHead);
    EXPECT_EQ(requests.back().body, c.body);
  }
}

// The path is appended to the base exactly as given: no slash is merged, no dot segment is
// resolved and the query is not reparsed.
TEST_F(ClientTest, SendsTheBasePlusThePathUnchanged) {
  RawServer server([](const RawRequest&) { return RawServer::answer(200, "{}"); });
  struct Case {
    std::string base;
    std::string path;
    std::string expectedTarget;
  };
  // Escaping turns the identifier's `/` and `?` into %2F and %3F, so they neither split the path
  // nor start a query.
  const std::vector<Case> cases = {
      {server.url(), "/api/v1/vorn-jobs/" + api::escapePathSegment("a/b?c") + "/status",
       "/api/v1/vorn-jobs/a%2Fb%3Fc/status"},
      // A trailing slash on the base doubles the slash.
      {server.url() + "/", "/api/v1/vorn-jobs/x/status", "//api/v1/vorn-jobs/x/status"},
      {server.url() + "/prefix", "/api/v1/vorn-cron", "/prefix/api/v1/vorn-cron"},
      {server.url(), "/api/v1/vorn-jobs?limit=0", "/api/v1/vorn-jobs?limit=0"},
      {server.url(), "/api/v1/vorn-jobs?limit=-5", "/api/v1/vorn-jobs?limit=-5"},
      // Dot segments are not resolved, whether from the base or an identifier.
      {server.url() + "/a/..", "/api/v1/vorn-jobs/" + api::escapePathSegment("..") + "/status",
       "/a/../api/v1/vorn-jobs/../status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + c.path);
    auto client = clientFor(c.base);
    auto response = client.send("GET", c.path);
    ASSERT_TRUE(response) << response.error().error.message();
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().requestLine(), "GET " + c.expectedTarget + " HTTP/1.1");
  }
}

TEST_F(ClientTest, TransportFailureNamesMethodUrlAndCause) {
  // Nothing answers on this port, so the request fails in the transport before any HTTP exchange.
  const int port = vorn::httptest::closedPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = clientFor(base);
  auto response = client.send("GET", "/api/v1/vorn-jobs/x/status");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, api::RequestError::Kind::Transport);
  const std::string& text = response.error().error.message();
  // The message is the method word, the quoted URL and then curl's text. The elapsed milliseconds
  // vary, so only the start and end are checked.
  const std::string prefix =
      "Get \"" + base +
      "/api/v1/vorn-jobs/x/status\": Couldn't connect to server: Failed to connect to "
      "127.0.0.1 port " +
      std::to_string(port) + " after ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with(" ms: Couldn't connect to server")) << text;
  // The cause stays reachable on its own.
  ASSERT_NE(response.error().error.cause(), nullptr);
  // The cause carries curl's text without the method and URL wrapping.
  EXPECT_TRUE(
      response.error().error.cause()->message().starts_with("Couldn't connect to server: "));
}

TEST_F(ClientTest, StreamedBodyFailureKeepsTheSourcesText) {
  // Claims 100000 bytes but serves only 40000 `x` bytes before failing. With 16384-byte reads that
  // is 16384, 16384 and 7232, then the error.
  class FailingSource : public api::BodySource {
   public:
    std::uint64_t size() const override { return 100000; }
    base::Result<size_t> read(char* buffer, size_t capacity) override {
      if (served_ >= 40000) return base::fail("file changed size while being sent");
      const size_t count = std::min<size_t>(capacity, 40000 - served_);
      std::fill(buffer, buffer + count, 'x');
      served_ += count;
      return count;
    }

   private:
    size_t served_ = 0;
  };
  RawServer server([](const RawRequest&) { return RawServer::answer(200, "{}"); });
  auto client = clientFor(server.url());
  FailingSource source;
  auto response =
      client.sendStream("POST", "/api/v1/vorn-files", source, "multipart/form-data; boundary=b");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, api::RequestError::Kind::Transport);
  // The source's own error text follows the method and URL, with no curl wording added.
  EXPECT_EQ(response.error().error.message(),
            "Post \"" + server.url() + "/api/v1/vorn-files\": file changed size while being sent");
}

// Uses the fake transport, so the failure text is built without any network.
TEST(ClientFailureText, MethodWordAndMaskedPassword) {
  FakeTransport fake;
  fake.answer = base::fail("boom");
  TransportOverride useFake(&fake);
  struct Case {
    const char* method;
    std::string base;
    std::string expected;
  };
  // A password in the URL is shown as `***` in the text, while a user name alone is left as it is.
  const std::vector<Case> cases = {
      {"GET", "https://h", "Get \"https://h/x\": boom"},
      {"POST", "https://h", "Post \"https://h/x\": boom"},
      {"PATCH", "https://h", "Patch \"https://h/x\": boom"},
      {"DELETE", "https://h", "Delete \"https://h/x\": boom"},
      {"GET", "https://user:s3cret@h", "Get \"https://user:***@h/x\": boom"},
      {"GET", "https://user@h", "Get \"https://user@h/x\": boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto client = clientFor(c.base);
    auto response = client.send(c.method, "/x");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, api::RequestError::Kind::Transport);
    EXPECT_EQ(response.error().error.message(), c.expected);
    // The transport got the URL as built, password included.
    ASSERT_FALSE(fake.requests.empty());
    // Masking affects only the message: the transport still received the full URL.
    EXPECT_EQ(fake.requests.back().url, c.base + "/x");
    EXPECT_EQ(fake.requests.back().method, c.method);
  }
}

// Shared by the URL checks and the build tests below.
struct UrlCase {
  std::string url;
  std::string expectedError;  // empty: the URL forms a request
};

TEST(CheckRequestUrl, AcceptsWhatFormsARequestAndSaysWhatIsWrongOtherwise) {
  const std::vector<UrlCase> cases = {
      {"https://api.nobrel.io/api/v1/vorn-jobs", ""},
      {"http://127.0.0.1:8080//api/v1/vorn-jobs", ""},
      {"HTTPS://API.EXAMPLE/x", ""},
      {"https://[::1]:8443/x", ""},
      {"http://h:/x", ""},
      {"http://user:pw@h/x", ""},
      {"http://h/a%2Fb", ""},
      {"http://h/x?q=%zz", ""},  // the query is not checked
      {"http://h/x#%zz", ""},    // nor the fragment
      {"ftp://h/x", ""},         // a request, refused when sent
      {"http:///x", ""},         // likewise: no host
      {"api.example.com/api/v1/vorn-jobs",
       "parse \"api.example.com/api/v1/vorn-jobs\": missing protocol scheme"},
      {"/api/v1/vorn-jobs", "parse \"/api/v1/vorn-jobs\": missing protocol scheme"},
      {":8080/api", "parse \":8080/api\": missing protocol scheme"},
      {"127.0.0.1:8080/api",
       "parse \"127.0.0.1:8080/api\": first path segment in URL cannot contain colon"},
      {"http://h\n/api", "parse \"http://h\\n/api\": invalid control character in URL"},
      {"http://h/api\x7f", "parse \"http://h/api\\x7f\": invalid control character in URL"},
      {std::string("http://h/\0", 10),
       "parse \"http://h/\\x00\": invalid control character in URL"},
      {"http://h:x/api", "parse \"http://h:x/api\": invalid port \":x\" after host"},
      {"http://h:80a/api", "parse \"http://h:80a/api\": invalid port \":80a\" after host"},
      {"http://[::1]x/api", "parse \"http://[::1]x/api\": invalid port \"x\" after host"},
      {"http://[::1/api", "parse \"http://[::1/api\": missing ']' in host"},
      {"http://a b/api", "parse \"http://a b/api\": invalid character \" \" in host name"},
      {"http://a{b/api", "parse \"http://a{b/api\": invalid character \"{\" in host name"},
      {"http://h%41/api", "parse \"http://h%41/api\": invalid URL escape \"%41\""},
      {"http://h/api/%zz/x", "parse \"http://h/api/%zz/x\": invalid URL escape \"%zz\""},
      {"http://h/api%4", "parse \"http://h/api%4\": invalid URL escape \"%4\""},
      {"http://us er@h/api", "parse \"http://us er@h/api\": invalid userinfo"},
      // The fragment is left out of the text, as it is of the request.
      {"http://h:x/api#top", "parse \"http://h:x/api\": invalid port \":x\" after host"},
  };
  // An empty expected error means the URL must be accepted, and any error is printed if it is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = api::checkRequestUrl(c.url);
    if (c.expectedError.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.expectedError);
    }
  }
}

// A base that does not parse fails before the transport is called. The error names the joined URL,
// base plus path.
TEST(ClientBuild, MalformedBaseIsABuildErrorAndSendsNothing) {
  FakeTransport fake;
  TransportOverride useFake(&fake);
  const std::vector<UrlCase> cases = {
      {"api.example.com", "parse \"api.example.com/api/v1/vorn-jobs\": missing protocol scheme"},
      {"127.0.0.1:8080",
       "parse \"127.0.0.1:8080/api/v1/vorn-jobs\": first path segment in URL cannot contain colon"},
      {"https://h:x", "parse \"https://h:x/api/v1/vorn-jobs\": invalid port \":x\" after host"},
      {"https://h\t", "parse \"https://h\\t/api/v1/vorn-jobs\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = clientFor(c.url);
    auto response = client.send("POST", "/api/v1/vorn-jobs", "{}", "application/json");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, api::RequestError::Kind::Build);
    EXPECT_EQ(response.error().error.message(), c.expectedError);
  }
  // Checked after all cases: no case reached the transport.
  EXPECT_TRUE(fake.requests.empty());
}

// These bases parse but cannot be sent. They are reported as transport failures, yet the fake
// never sees them. The scheme is lowered in the text ("FTP" becomes "ftp"), and "localhost:8080"
// parses with the scheme "localhost".
TEST(ClientBuild, UnsupportedSchemeOrMissingHostFailsLikeTransportWithoutSending) {
  FakeTransport fake;
  TransportOverride useFake(&fake);
  const std::vector<UrlCase> cases = {
      {"ftp://h", "Get \"ftp://h/api/v1/vorn-jobs/x/status\": unsupported protocol scheme \"ftp\""},
      {"FTP://h", "Get \"FTP://h/api/v1/vorn-jobs/x/status\": unsupported protocol scheme \"ftp\""},
      {"localhost:8080",
       "Get \"localhost:8080/api/v1/vorn-jobs/x/status\": unsupported protocol "
       "scheme \"localhost\""},
      {"http://", "Get \"http:///api/v1/vorn-jobs/x/status\": http: no Host in request URL"},
      {"https:", "Get \"https:/api/v1/vorn-jobs/x/status\": http: no Host in request URL"},
      {"https://user@",
       "Get \"https://user@/api/v1/vorn-jobs/x/status\": http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = clientFor(c.url);
    auto response = client.send("GET", "/api/v1/vorn-jobs/x/status");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, api::RequestError::Kind::Transport);
    EXPECT_EQ(response.error().error.message(), c.expectedError);
  }
  EXPECT_TRUE(fake.requests.empty());
}

// Every byte outside the unreserved set becomes `%` plus two upper-case hex digits. UTF-8 such as
// é is escaped byte by byte, and ".." passes unchanged.
TEST(EscapePathSegment, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string segment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"a b%", "a%20b%25"},
      {"#+&=:@", "%23%2B%26%3D%3A%40"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      {"..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::escapePathSegment(c.segment), c.expected) << c.segment;
  }
}

// The test program has no transport module beside it: loading it fails with
// the path it tried, and the client reports that as a transport failure.
TEST(HttpTransportLoader, MissingModuleIsATransportFailureNamingThePath) {
  // The loader's path is found from the running test binary, so the expected text is built from
  // that binary's directory.
  const auto directory = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  if (std::filesystem::exists(directory / "libvorn_http.so"))
    GTEST_SKIP() << "a module lies beside the tests";
  // Clears any override so that `httpTransport` goes to the real loader.
  api::setHttpTransportForTesting(nullptr);
  auto transport = api::httpTransport();
  ASSERT_FALSE(transport);
  const std::string& text = transport.error().message();
  EXPECT_TRUE(
      text.starts_with("cannot load the HTTP module " + directory.parent_path().string() + "/"))
      << text;
  EXPECT_NE(text.find("/vorn/libvorn_http.so: "), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;

  auto client = clientFor("https://h");
  auto response = client.send("GET", "/x");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, api::RequestError::Kind::Transport);
  // The client wraps the load error like any transport failure: the method word, the quoted URL,
  // then the loader's own text.
  EXPECT_EQ(response.error().error.message(), "Get \"https://h/x\": " + text);
}

}  // namespace
